#!/usr/bin/env python3
"""Account export through the page: the page streams 64 MiB into an archive
through append_account_export_bundle, 64 KiB per call sent as a JSON array of
numbers (the page's contract), then finishes it (full flush). Throughput is
timed from the first append to the finished file.

Baseline, in the same run and the same page: the same 1,024 calls with the
same 64 KiB array argument sent to present_capture_window, which ignores it:
what the bridge itself costs to carry the chunks (page-side JSON, the WebKit
message, the host's gate and answer). Also shown, as floors: the same JSON
text posted to the WebKit message handler and answered there at once (test
builds only; what any host on this handler would pay), and JSON.stringify of
the chunks alone (the page's share of every way).

Usage: scripts/with-session python3 bench/e2e_export_stream.py [rounds] [folder]
"""

import hashlib
import os
import sys
import tempfile
import time

from e2e_common import build_app, median
from harness import App, wait_for

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
FOLDER = sys.argv[2] if len(sys.argv) > 2 else None

CHUNK = 64 * 1024
CALLS = 1024
TOTAL = CHUNK * CALLS
DISTINCT = 16  # chunks the page cycles through, so values vary along the file


def chunk_bytes(k):
    return bytes((i * 31 + (i >> 8) + k * 7) & 255 for i in range(CHUNK))


SETUP = """
const [chunk, distinct] = arguments;
window.benchChunks = [];
for (let k = 0; k < distinct; k++) {
  const a = new Array(chunk);
  for (let i = 0; i < chunk; i++) a[i] = (i * 31 + (i >> 8) + k * 7) & 255;
  window.benchChunks.push(a);
}
window.benchCalls = {};
"""

LOOP = """
const [cmd, op, calls, done] = arguments;
const chunks = window.benchChunks;
const ipc = window.__HOST_IPC__;
const handler = window.webkit.messageHandlers.ipc;
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < calls; i++) {
    const bytes = chunks[i % chunks.length];
    if (cmd === 'stringify') JSON.stringify({operationId: op, bytes});
    else if (cmd === 'handler') await handler.postMessage(
        {echo: 'null', pad: JSON.stringify({operationId: op, bytes})});
    else await ipc.invoke(cmd, {operationId: op, bytes});
  }
  if (cmd === 'append_account_export_bundle')
    await ipc.invoke('finish_account_export_bundle', {operationId: op});
  done({ms: performance.now() - t0});
})().catch(e => done({error: String(e)}));
"""

START = """
const [call, cmd, args] = arguments;
window.__HOST_IPC__.invoke(cmd, args).then(
  v => window.benchCalls[call] = {ok: true, value: v},
  e => window.benchCalls[call] = {ok: false, value: e});
"""


def call(app, command, args=None):
    key = f"c{time.monotonic_ns()}"
    app.run_js(START, key, command, args)
    return key


def answer(app, key):
    return wait_for(lambda: app.run_js("return window.benchCalls[arguments[0]]", key),
                    timeout=30, what=f"the answer of {key}")


def loop(app, command, op):
    result = app.run_async_js(LOOP, command, op, CALLS, timeout=600)
    if "error" in result:
        raise RuntimeError(f"{command}: {result['error']}")
    return result["ms"] / 1000


def export_once(app, folder, expected_sha, index):
    name = f"bench-{index}.tar"
    reserved = answer(app, call(app, "reserve_account_export"))
    op = reserved["value"]
    begin = call(app, "begin_account_export_bundle", {"operationId": op, "fileName": name})
    app.save_in_folder("Save account export", folder)
    began = answer(app, begin)
    if began != {"ok": True, "value": {"saved": True, "fileName": None}}:
        raise RuntimeError(f"begin: {began}")
    seconds = loop(app, "append_account_export_bundle", op)
    answer(app, call(app, "cancel_account_export", {"operationId": op}))
    path = os.path.join(folder, name)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    size = os.path.getsize(path)
    os.remove(path)
    if size != TOTAL or digest.hexdigest() != expected_sha:
        raise RuntimeError(f"the archive holds {size} bytes, not the bytes sent")
    return seconds


def main():
    binary = build_app()
    chunks = [chunk_bytes(k) for k in range(DISTINCT)]
    digest = hashlib.sha256()
    for i in range(CALLS):
        digest.update(chunks[i % DISTINCT])
    expected_sha = digest.hexdigest()

    with tempfile.TemporaryDirectory(dir=FOLDER, prefix="vx-export-bench-") as folder:
        with App(binary) as app:
            app.set_script_timeout(600)
            app.run_js(SETUP, CHUNK, DISTINCT)
            loop(app, "present_capture_window", "warm-up")
            times = {"export": [], "bridge": [], "handler": [], "stringify": []}
            # Rounds interleave the ways so drift on the machine hits all alike.
            for r in range(ROUNDS):
                times["bridge"].append(loop(app, "present_capture_window", "baseline"))
                times["handler"].append(loop(app, "handler", "baseline"))
                times["stringify"].append(loop(app, "stringify", "baseline"))
                times["export"].append(export_once(app, folder, expected_sha, r))

    mb = TOTAL / 1e6
    rate = {k: mb / median(v) for k, v in times.items()}
    print(f"{TOTAL >> 20} MiB in {CALLS} calls of {CHUNK >> 10} KiB, median of {ROUNDS} rounds")
    print(f"  export (append x {CALLS} + finish):  {median(times['export']):6.2f} s"
          f"  {rate['export']:7.1f} MB/s  (rounds: "
          + ", ".join(f"{mb / t:.1f}" for t in times["export"]) + ")")
    print(f"  bridge baseline (present_capture_window): {median(times['bridge']):6.2f} s"
          f"  {rate['bridge']:7.1f} MB/s")
    print(f"  same text through the bare handler:   {median(times['handler']):6.2f} s"
          f"  {rate['handler']:7.1f} MB/s")
    print(f"  page JSON.stringify alone:            {median(times['stringify']):6.2f} s"
          f"  {rate['stringify']:7.1f} MB/s")
    print(f"  export / bridge baseline throughput:  {rate['export'] / rate['bridge']:.2f}x")
    print(f"  export / bare handler throughput:     {rate['export'] / rate['handler']:.2f}x")


if __name__ == "__main__":
    main()
