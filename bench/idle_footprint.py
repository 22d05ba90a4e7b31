#!/usr/bin/env python3
"""Threads and resident memory of the app process at idle, for one or more
builds measured side by side in the same run.

Each run starts every given binary in turn, with fresh home folders, on one
private X display with a window manager (tests/e2e/harness.py); waits for its
main window to be mapped, leaves it idle for IDLE_SECONDS (the page is loaded
long before), then reads the app process's /proc/PID/status (Threads, VmRSS)
and the names of its threads. Only the app process is counted: WebKit's web
and network processes are children with threads of their own.

Usage: scripts/with-session python3 bench/idle_footprint.py RUNS BINARY...
"""

import collections
import os
import subprocess
import sys
import tempfile
import time

from e2e_common import end_tree, median
from harness import Desktop, wait_for

IDLE_SECONDS = 15


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def thread_names(pid):
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass  # ended while we looked
    return names


def one_run(desktop, binary, home):
    env = dict(desktop.env)
    for var, sub in (("HOME", ""), ("XDG_DATA_HOME", ".local/share"),
                     ("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config")):
        path = os.path.join(home, sub)
        os.makedirs(path, exist_ok=True)
        env[var] = path
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
            timeout=60, what="the app window")
        time.sleep(IDLE_SECONDS)
        threads, rss = status_fields(proc.pid)
        return threads, rss, thread_names(proc.pid)
    finally:
        end_tree(proc)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    binaries = [os.path.abspath(b) for b in sys.argv[2:]]
    with tempfile.TemporaryDirectory(prefix="vx-idle-") as work:
        desktop = Desktop(os.path.join(work, "desktop"))
        results = {b: [] for b in binaries}
        try:
            for run in range(runs):
                for i, binary in enumerate(binaries):
                    results[binary].append(
                        one_run(desktop, binary, os.path.join(work, f"{i}-{run}")))
        finally:
            desktop.close()
    print(f"{runs} runs each, medians; the app process after {IDLE_SECONDS} s idle")
    first = None
    for binary, samples in results.items():
        threads = median(s[0] for s in samples)
        rss = median(s[1] for s in samples)
        first = first or (threads, rss)
        names = ", ".join(f"{n} x{c}" for n, c in samples[-1][2].most_common())
        print(f"  {binary}\n    threads {threads:g} ({threads / first[0]:.2f}x the first), "
              f"RSS {rss / 1024:.1f} MiB ({rss / first[1]:.3f}x the first)\n"
              f"    thread names (last run): {names}")


if __name__ == "__main__":
    main()
