#!/usr/bin/env python3
"""Cold start to page loaded, and idle memory, of the app against surf (a
minimal WebKitGTK browser) loading the same page from a file.

"Loaded" is WebKit's load-finished for the app (test builds print it when
VX_REPORT_PAGE_LOADED is set) and, for surf, its window title losing the
"[nn%]" progress prefix, which surf drops when the load finishes. Both runs
poll the window titles the same way, so the polling costs both alike. Each
run gets fresh home folders; the file-system cache stays warm.

Usage: scripts/with-session python3 bench/startup_vs_surf.py [runs]
"""

import os
import select
import subprocess
import sys
import tempfile
import time

from e2e_common import build_app, end_tree, median, tree_memory_kib
from harness import App, Desktop

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
IDLE_SECONDS = 3
SURF_LOADED = r"^[^[].*\| Vendelorbix$"


def page_text(binary):
    with App(binary) as app:
        return app.run_async_js(
            "const done = arguments[0]; fetch('/index.html').then(r => r.text()).then(done);")


def fresh_env(desktop, home):
    env = dict(desktop.env)
    for var, sub in (("HOME", ""), ("XDG_DATA_HOME", ".local/share"),
                     ("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config")):
        path = os.path.join(home, sub)
        os.makedirs(path, exist_ok=True)
        env[var] = path
    return env


def title_seen(desktop, pattern):
    return desktop.run_ok(["xdotool", "search", "--name", pattern])


def one_run(desktop, args, env, loaded_on_stderr):
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE if loaded_on_stderr else subprocess.DEVNULL)
    buffered = b""
    try:
        while True:
            if time.monotonic() - start > 60:
                raise RuntimeError(f"{args[0]} did not load the page")
            if loaded_on_stderr:
                if select.select([proc.stderr], [], [], 0)[0]:
                    buffered += os.read(proc.stderr.fileno(), 65536)
                    if b"page loaded\n" in buffered:
                        break
                title_seen(desktop, "^never-matches$")
            elif title_seen(desktop, SURF_LOADED):
                break
        elapsed = time.monotonic() - start
        time.sleep(IDLE_SECONDS)
        rss, pss = tree_memory_kib(proc.pid)
        return elapsed, rss, pss
    finally:
        end_tree(proc)


def main():
    binary = build_app()
    work = tempfile.mkdtemp(prefix="vx-startup-")
    page = os.path.join(work, "index.html")
    with open(page, "w") as f:
        f.write(page_text(binary))
    desktop = Desktop(os.path.join(work, "desktop"))
    results = {"app": [], "surf": []}
    try:
        for run in range(RUNS):
            for name in ("app", "surf"):
                env = fresh_env(desktop, os.path.join(work, f"{name}-{run}"))
                if name == "app":
                    env["VX_REPORT_PAGE_LOADED"] = "1"
                    results[name].append(one_run(desktop, [binary], env, True))
                else:
                    results[name].append(one_run(desktop, ["surf", "file://" + page], env, False))
    finally:
        desktop.close()
    figures = {name: [median(v[i] for v in runs) for i in range(3)]
               for name, runs in results.items()}
    print(f"{RUNS} runs each, medians; memory summed over the process tree after "
          f"{IDLE_SECONDS} s idle")
    print(f"  {'':6} {'start (ms)':>11} {'RSS (MiB)':>10} {'PSS (MiB)':>10}")
    for name, (elapsed, rss, pss) in figures.items():
        print(f"  {name:6} {elapsed * 1000:11.0f} {rss / 1024:10.1f} {pss / 1024:10.1f}")
    (a_t, a_rss, a_pss), (s_t, s_rss, s_pss) = figures["app"], figures["surf"]
    print(f"  ratio  {a_t / s_t:10.2f}x {a_rss / s_rss:9.2f}x {a_pss / s_pss:9.2f}x")


if __name__ == "__main__":
    main()
