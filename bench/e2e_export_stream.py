#!/usr/bin/env python3
"""Account export through the page: the page streams 64 MiB into an archive
through append_account_export_bundle, 64 KiB per call passed as a plain array
of numbers (the page's contract), then finishes it (full flush). Throughput is
timed in the page from the first append to the finished file, and the file is
checked byte for byte afterwards.

The bridge carries such arrays as raw bytes through its web process extension.
Measured in the same run and page, rounds interleaved:
- export, byte way: what the app does;
- export, JSON way: the same export with the bridge forced to today's JSON
  text (test builds: window.__HOST_IPC_FORCE_JSON__), the baseline of the 4x
  target;
- bare round trip, byte way: the same 1,024 calls with the same arrays to the
  bridge's test echo, which the UI process answers as soon as it has the
  bytes (same page-side conversion, same extension, same user message and
  reply; no gate, command, file or flush): the baseline of the 0.8x target;
- bare handler, JSON text: the same JSON text posted to the WebKit script
  message handler and answered there at once: the floor of the JSON way.

Usage: scripts/with-session python3 bench/e2e_export_stream.py [rounds] [folder]
"""

import hashlib
import os
import sys
import tempfile

from e2e_common import build_app, median
from harness import App

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
FOLDER = sys.argv[2] if len(sys.argv) > 2 else None

CHUNK = 64 * 1024
CALLS = 1024
TOTAL = CHUNK * CALLS
DISTINCT = 16  # chunks the page cycles through, so values vary along the file
ECHO = "__bridge_echo__"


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
"""

LOOP = """
const [cmd, op, calls, json, done] = arguments;
const chunks = window.benchChunks;
const ipc = window.__HOST_IPC__;
const handler = window.webkit.messageHandlers.ipc;
window.__HOST_IPC_FORCE_JSON__ = json;
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < calls; i++) {
    const bytes = chunks[i % chunks.length];
    if (cmd === 'handler') await handler.postMessage(
        {echo: 'null', pad: JSON.stringify({operationId: op, bytes})});
    else await ipc.invoke(cmd, {operationId: op, bytes});
  }
  const t1 = performance.now();
  if (cmd === 'append_account_export_bundle')
    await ipc.invoke('finish_account_export_bundle', {operationId: op});
  const t2 = performance.now();
  done({ms: t2 - t0, finishMs: t2 - t1});
})().catch(e => done({error: String(e)})).finally(() => {
  window.__HOST_IPC_FORCE_JSON__ = false;
});
"""


def loop(app, command, op, json=False):
    result = app.run_async_js(LOOP, command, op, CALLS, json, timeout=600)
    if "error" in result:
        raise RuntimeError(f"{command}: {result['error']}")
    return result["ms"] / 1000, result["finishMs"] / 1000


def export_once(app, folder, expected_sha, name, json):
    reserved = app.answer(app.start("reserve_account_export"), timeout=30)
    op = reserved["value"]
    begin = app.start("begin_account_export_bundle", {"operationId": op, "fileName": name})
    app.save_in_folder("Save account export", folder)
    began = app.answer(begin, timeout=30)
    if began != {"ok": True, "value": {"saved": True, "fileName": None}}:
        raise RuntimeError(f"begin: {began}")
    seconds, finish = loop(app, "append_account_export_bundle", op, json)
    app.answer(app.start("cancel_account_export", {"operationId": op}), timeout=30)
    path = os.path.join(folder, name)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    size = os.path.getsize(path)
    os.remove(path)
    if size != TOTAL or digest.hexdigest() != expected_sha:
        raise RuntimeError(f"the archive holds {size} bytes, not the bytes sent")
    return seconds, finish


def main():
    binary = build_app()
    chunks = [chunk_bytes(k) for k in range(DISTINCT)]
    digest = hashlib.sha256()
    for i in range(CALLS):
        digest.update(chunks[i % DISTINCT])
    expected_sha = digest.hexdigest()

    ways = ("bytes", "json", "echo", "handler")
    times = {way: [] for way in ways}
    finishes = []
    with tempfile.TemporaryDirectory(dir=FOLDER, prefix="vx-export-bench-") as folder:
        with App(binary) as app:
            app.set_script_timeout(600)
            app.run_js(SETUP, CHUNK, DISTINCT)
            # The echo tells which way its bytes took: the byte way must be in
            # use, or the figures below would compare the JSON way with itself.
            echo = app.invoke(ECHO, {"bytes": [1, 2, 3]})
            if echo.get("value") != {"raw": 3}:
                raise RuntimeError(f"the byte way is not in use: {echo}")
            loop(app, ECHO, "warm-up")
            loop(app, "handler", "warm-up")
            # Rounds interleave the ways so drift on the machine hits all alike.
            for r in range(ROUNDS):
                for way, json in (("bytes", False), ("json", True)):
                    seconds, finish = export_once(app, folder, expected_sha, f"{way}{r}.tar", json)
                    times[way].append(seconds)
                    finishes.append(finish)
                times["echo"].append(loop(app, ECHO, "baseline")[0])
                times["handler"].append(loop(app, "handler", "baseline")[0])

    mb = TOTAL / 1e6
    # Medians, and the best round of each way: on a machine shared with other
    # work a round can lose a lot to a stall, and the best round shows the
    # way's own cost.
    rate = {way: mb / median(times[way]) for way in ways}
    best = {way: mb / min(times[way]) for way in ways}

    def row(label, way):
        rounds = ", ".join(f"{mb / t:.1f}" for t in times[way])
        print(f"  {label:42} {rate[way]:6.1f} MB/s, best {best[way]:6.1f}  ({rounds})")

    def ratio(label, a, b, target):
        print(f"  {label:42} {rate[a] / rate[b]:5.2f}x, best {best[a] / best[b]:5.2f}x"
              f"  (target >= {target})")

    print(f"{TOTAL >> 20} MiB in {CALLS} calls of {CHUNK >> 10} KiB, median of {ROUNDS} rounds")
    row("export, byte way (append x 1024 + finish)", "bytes")
    row("export, JSON way (the same, forced)", "json")
    row("bare round trip, byte way (test echo)", "echo")
    row("bare handler, JSON text", "handler")
    print(f"  finish alone (the full flush): {median(finishes) * 1000:.0f} ms")
    ratio("export byte way / export JSON way", "bytes", "json", 4)
    ratio("export byte way / bare byte round trip", "bytes", "echo", 0.8)


if __name__ == "__main__":
    main()
