"""Shared by the whole-process benchmarks of the real backend: an optimised
build with automation compiled in (the app still runs without it unless
started with --automation), and process-tree memory figures."""

import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

BUILD = os.path.join(ROOT, "build", "bench-e2e")


def build_app():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVENDELORBIX_AUTOMATION=ON",
                    "-DVENDELORBIX_TESTS=OFF", "-DVENDELORBIX_BENCH=OFF",
                    "-DVENDELORBIX_WERROR=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "vendelorbix"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "vendelorbix")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def tree_memory_kib(pid):
    """RSS and PSS of the process and everything it started (WebKit runs its
    web and network processes as children)."""
    rss = pss = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Rss":
                        rss += int(rest.split()[0])
                    elif key == "Pss":
                        pss += int(rest.split()[0])
        except OSError:
            pass
    return rss, pss


def end_tree(proc):
    """Ends a process this benchmark started, and the processes it started."""
    pids = descendants(proc.pid)
    for p in reversed(pids):
        try:
            os.kill(p, 15)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def median(values):
    return statistics.median(values)
