#!/usr/bin/env python3
"""What a large request body costs the host, in the real app: how long the UI
process's main loop takes to answer while the page uploads a body, how much
memory the UI process adds for it, and how long the facility's `fetch`
command (the one that carries the body) and the whole upload take.

For each build given (alternated, one app per build and round):
- main loop: an X client in a process of the script's own sends the app's
  window a _NET_WM_PING again and again (GTK answers it on the main loop, as
  it handles every event there) and times each answer: the largest while the
  page uploads BIG bytes (a Uint8Array body POSTed through the client
  module's fetch to the local TLS server, which answers the body's length
  and SHA-256, checked here), against the median when idle;
- memory: the UI process's peak resident memory during that upload (the
  high-water mark reset just before it) over its resident memory just
  before, divided by the body size;
- `fetch` of SMALL bytes: plugin:http|fetch with the Uint8Array as
  clientConfig.data, as the client module sends it, timed in the page until
  it answers the request id (nothing is sent to the server; the request is
  cancelled after), and the whole upload of the same bytes (fetch, send,
  the server's answer), medians of the rounds.

Usage: scripts/with-session python3 bench/e2e_http_upload.py ROUNDS BINARY...
"""

import ctypes
import ctypes.util
import hashlib
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from e2e_common import median
from harness import App

import e2e_facilities_test as facilities

PINGING = len(sys.argv) > 1 and sys.argv[1] == "--ping"
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 and not PINGING else 3
BINARIES = [] if PINGING else sys.argv[2:]
BIG = 256 << 20
SMALL = 64 << 20
FETCH_CALLS = 5

SETUP = """
const [big, small, done] = arguments;
(async () => {
  const {facilities} = await import('/assets/index-vx01.js');
  window.benchFetch = (await facilities.http()).fetch;
  const body = new Uint8Array(big);
  for (let i = 0; i < big; i++) body[i] = %(pattern)s;
  window.benchBig = body;
  window.benchSmall = body.subarray(0, small);
})().then(() => done(true), e => done(String(e)));
""" % {"pattern": facilities.PATTERN_JS}

UPLOAD = """
const [url, which, done] = arguments;
(async () => {
  const t0 = performance.now();
  const response = await window.benchFetch(url, {method: 'POST', body: window[which]});
  const digest = await response.text();
  return {ms: performance.now() - t0, digest};
})().then(done, e => done({error: String(e)}));
"""

FETCH_COMMAND = """
const [url, done] = arguments;
(async () => {
  const ipc = window.__HOST_IPC__;
  const t0 = performance.now();
  const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {
      method: 'POST', url, headers: [], data: window.benchSmall, connectTimeout: null,
      timeout: null}});
  const ms = performance.now() - t0;
  await ipc.invoke('plugin:http|fetch_cancel', {rid});
  return {ms};
})().then(done, e => done({error: String(e)}));
"""

# ---- The main-loop probe: _NET_WM_PING over Xlib -------------------------------

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY = 1 << 19


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


class Pinger:
    """Pings a window on its own display connection and times the answers."""

    def __init__(self, display, window):
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.window = window
        self.root = x.XDefaultRootWindow(self.dpy)
        self.protocols = x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.ping_atom = x.XInternAtom(self.dpy, b"_NET_WM_PING", 0)
        x.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY)
        x.XFlush(self.dpy)
        self.fd = x.XConnectionNumber(self.dpy)
        self.serial = 0
        self.samples = []
        self.stop = threading.Event()
        self.thread = None

    def ping(self, timeout=10.0):
        """Seconds until the window answered one ping."""
        self.serial += 1
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = self.window
        event.xclient.message_type = self.protocols
        event.xclient.format = 32
        event.xclient.data[0] = self.ping_atom
        event.xclient.data[1] = self.serial
        event.xclient.data[2] = self.window
        start = time.perf_counter()
        self.x.XSendEvent(self.dpy, self.window, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.dpy)
        deadline = start + timeout
        while True:
            while self.x.XPending(self.dpy):
                got = XEvent()
                self.x.XNextEvent(self.dpy, ctypes.byref(got))
                c = got.xclient
                if (got.type == CLIENT_MESSAGE and c.message_type == self.protocols
                        and c.data[0] == self.ping_atom and c.data[1] == self.serial):
                    return time.perf_counter() - start
            left = deadline - time.perf_counter()
            if left <= 0:
                raise RuntimeError("the window did not answer a ping")
            select.select([self.fd], [], [], left)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class PingProcess:
    """Pings from a process of its own: in this one the test server's threads
    hold Python's interpreter lock for tens of milliseconds at a time (reading
    a large body), which would show as answers late."""

    def __init__(self, display, window):
        self.args = [sys.executable, os.path.abspath(__file__), "--ping", display, str(window)]
        self.proc = None

    def samples(self, count):
        out = subprocess.run(self.args + [str(count)], check=True, capture_output=True, text=True)
        return [float(x) for x in out.stdout.split()]

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.proc.stdout.readline()  # the first ping is answered: it runs

    def finish(self):
        out, _ = self.proc.communicate("")
        return [float(x) for x in out.split()]


def ping_main(display, window, count=None):
    """--ping: `count` pings, or pings until stdin ends; prints the times."""
    pinger = Pinger(display, window)
    samples = [pinger.ping()]
    if count is None:
        print("ready", flush=True)
        stop = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        while not stop.is_set():
            samples.append(pinger.ping())
            time.sleep(0.002)
    else:
        samples += [pinger.ping() for _ in range(count - 1)]
    pinger.close()
    print(" ".join(f"{x:.6f}" for x in samples))


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def run(app, script, *args):
    result = app.run_async_js(script, *args, timeout=900)
    if isinstance(result, dict) and "error" in result:
        raise RuntimeError(result["error"])
    return result


def measure(binary, server, folder):
    def prepare(env):
        env["VX_TEST_HTTP_CONNECT_TO"] = f"::127.0.0.1:{server.port}"
        env["VX_TEST_HTTP_CA_FILE"] = server.ca_file

    url = f"{facilities.ORIGIN}/digest"
    out = {}
    with App(binary, prepare_home=prepare) as app:
        app.set_script_timeout(900)
        setup = run(app, SETUP, BIG, SMALL)
        if setup is not True:
            raise RuntimeError(f"set-up failed: {setup}")
        pid = app.app_pid()
        pinger = PingProcess(app.env["DISPLAY"], int(app.window_id))
        # Warm-up: the first request starts the network thread and TLS.
        run(app, UPLOAD, url, "benchSmall")
        idle = pinger.samples(200)
        before = status_kib(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark
        pinger.start()
        got = run(app, UPLOAD, url, "benchBig")
        during = pinger.finish()
        peak = status_kib(pid, "VmHWM")
        if got["digest"] != server_digest(BIG):
            raise RuntimeError(f"the server got {got['digest']}")
        fetch_ms = [run(app, FETCH_COMMAND, url)["ms"] for _ in range(FETCH_CALLS)]
        upload_ms = []
        for _ in range(FETCH_CALLS):
            small = run(app, UPLOAD, url, "benchSmall")
            if small["digest"] != server_digest(SMALL):
                raise RuntimeError(f"the server got {small['digest']}")
            upload_ms.append(small["ms"])
    out["idle_ms"] = statistics.median(idle) * 1000
    out["stall_ms"] = max(during) * 1000
    out["pings"] = len(during)
    out["big_s"] = got["ms"] / 1000
    out["added"] = (peak - before) * 1024 / BIG
    out["rss_mb"] = before * 1024 / 1e6
    out["peak_mb"] = peak * 1024 / 1e6
    out["fetch_ms"] = median(fetch_ms)
    out["upload_ms"] = median(upload_ms)
    return out


_digests = {}


def server_digest(size):
    if size not in _digests:
        _digests[size] = f"{size} {hashlib.sha256(facilities.pattern(size)).hexdigest()}"
    return _digests[size]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--ping":
        return ping_main(sys.argv[2], int(sys.argv[3]),
                         int(sys.argv[4]) if len(sys.argv) > 4 else None)
    if not BINARIES:
        sys.exit(__doc__)
    folder = tempfile.mkdtemp(prefix="vx-http-upload-")
    server = facilities.ProductServer(folder)
    results = {b: [] for b in BINARIES}
    try:
        for r in range(ROUNDS):
            for binary in BINARIES:
                load = os.getloadavg()[0]
                got = measure(binary, server, folder)
                got["load"] = f"{load:.1f}-{os.getloadavg()[0]:.1f}"
                results[binary].append(got)
                print(f"round {r + 1}, {binary}: load {got['load']}; main loop: idle "
                      f"{got['idle_ms']:.1f} ms, largest during the {BIG >> 20} MiB upload "
                      f"{got['stall_ms']:.1f} ms ({got['pings']} pings, upload "
                      f"{got['big_s']:.2f} s); UI process {got['rss_mb']:.0f} MB before, peak "
                      f"{got['peak_mb']:.0f} MB, added {got['added']:.2f}x the body; "
                      f"fetch of {SMALL >> 20} MiB {got['fetch_ms']:.1f} ms, whole upload "
                      f"{got['upload_ms']:.1f} ms", flush=True)
    finally:
        server.close()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"\nmedians over {ROUNDS} rounds:")
    for binary, runs in results.items():
        def m(key):
            return median([x[key] for x in runs])
        print(f"  {binary}: main loop largest {m('stall_ms'):.1f} ms (idle {m('idle_ms'):.1f} ms); "
              f"added memory {m('added'):.2f}x the body; fetch {m('fetch_ms'):.1f} ms; "
              f"whole upload {m('upload_ms'):.1f} ms")
    if len(BINARIES) == 2:
        a, b = (results[x] for x in BINARIES)
        fa = median([x["fetch_ms"] for x in a])
        fb = median([x["fetch_ms"] for x in b])
        ua = median([x["upload_ms"] for x in a])
        ub = median([x["upload_ms"] for x in b])
        print(f"  fetch, first / second build (time): {fa / fb:.2f}x; "
              f"whole upload: {ua / ub:.2f}x")


if __name__ == "__main__":
    main()
