#!/usr/bin/env python3
"""Cold start to page loaded, and idle memory, of the app against surf (a
minimal WebKitGTK browser) loading the same page with the same files.

The app's files (the page, its scripts, style sheet and icons) are fetched
from a running copy of the app, so they are the bytes it serves, and are
served to surf over HTTP from 127.0.0.1: the page asks for them by absolute
path ("/assets/...", "/favicon.ico"), which a file:// page would look for at
the root of the file system.

"Loaded" is WebKit's load-finished for the app (test builds print it when
VX_REPORT_PAGE_LOADED is set) and, for surf, its window title losing the
"[nn%]" progress prefix, which surf drops when the load finishes. Both runs
poll the window titles the same way, so the polling costs both alike. Each
run gets fresh home folders; the file-system cache stays warm. Everything
the benchmark writes lives in one temporary folder, removed at the end.

Usage: scripts/with-session python3 bench/startup_vs_surf.py [runs]
"""

import base64
import functools
import http.server
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from e2e_common import ROOT, build_app, end_tree, median, tree_memory_kib
from harness import App, Desktop

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
IDLE_SECONDS = 3
SURF_LOADED = r"^[^[].*\| Vendelorbix$"


def web_paths():
    """The path of every file the app serves: everything in web/ but its
    build file."""
    web = os.path.join(ROOT, "web")
    for folder, _, names in os.walk(web):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), web)
            if rel != "CMakeLists.txt":
                yield "/" + rel.replace(os.sep, "/")


FETCH_BASE64 = """const [path, done] = arguments;
fetch(path).then(r => r.ok ? r.arrayBuffer() : null).then(buffer => {
  if (!buffer) return done(null);
  const bytes = new Uint8Array(buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 8192)
    text += String.fromCharCode(...bytes.subarray(i, i + 8192));
  done(btoa(text));
}, () => done(null));"""


def copy_site(binary, site):
    """Writes the files as the running app serves them under site/."""
    with App(binary) as app:
        for path in web_paths():
            encoded = app.run_async_js(FETCH_BASE64, path)
            if encoded is None:
                raise RuntimeError(f"the app did not serve {path}")
            target = os.path.join(site, path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(base64.b64decode(encoded))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(site):
    """An HTTP server on 127.0.0.1 for site/, on a thread of its own."""
    handler = functools.partial(QuietHandler, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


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


def measure(binary, work):
    site = os.path.join(work, "site")
    copy_site(binary, site)
    server = serve(site)
    page = f"http://127.0.0.1:{server.server_address[1]}/index.html"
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
                    results[name].append(one_run(desktop, ["surf", page], env, False))
    finally:
        desktop.close()
        server.shutdown()
        server.server_close()
    return results


def main():
    binary = build_app()
    work = tempfile.mkdtemp(prefix="vx-startup-")
    try:
        results = measure(binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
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
