#!/usr/bin/env python3
"""HTTP bodies through the page: 64 MiB read and 64 MiB sent by the page
through the HTTP facility's client module (`fetch`, the body read with
`getReader()`), from and to a local TLS server, in the real app.

Measured in the same run and page, rounds interleaved:
- download, byte way: what the app does (chunks come as Uint8Arrays in the
  extension's reply);
- download, base64 way: the same with the bridge forced to the JSON way
  (test builds: window.__HOST_IPC_FORCE_JSON__), each chunk base64 text in
  the JSON answer, decoded by the client: the baseline of the 4x target;
- bare host -> page transfer: the bridge's test echo asked for the same
  chunk sizes the download got, one call each, through the same extension
  and reply, without the facility or the network: the baseline of the 0.8x
  target;
- upload, byte way: the page POSTs a 64 MiB Uint8Array body (the client
  hands the bridge a Uint8Array over the body's bytes; the bridge carries
  them as raw bytes), the server answers its length and SHA-256;
- upload, JSON way: the same, forced to the JSON text (the bridge writes
  the bytes as an array of numbers): the baseline of 4x;
- bare page -> host transfer: the same 64 MiB Uint8Array, as the client
  hands it to the bridge, sent to the test echo under the same key path
  (context: the test server alone takes several times as long);
- the `curl` program sending the same 64 MiB to the same server (the
  baseline of the upload's 0.8x target) and reading the same 64 MiB from it
  (for reference), each a process of its own, start-up included: what the
  server and TLS alone take.

With `download` after the rounds, only the download's byte way and the bare
host -> page transfer run, alternated, and the download is split in the page
into its set-up (`fetch` until the head is in: the fetch and fetch_send
commands) and its body reads.

Usage: scripts/with-session python3 bench/e2e_http_transfer.py [rounds] [download]
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_common import build_app, median
from harness import App

import e2e_facilities_test as facilities

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
SIZE = 64 << 20
ECHO = "__bridge_echo__"

SETUP = """
const [size, done] = arguments;
(async () => {
  const {facilities} = await import('/assets/index-vx01.js');
  window.benchFetch = (await facilities.http()).fetch;
  const body = new Uint8Array(size);
  for (let i = 0; i < size; i++) body[i] = %(pattern)s;
  window.benchBody = body;
  window.benchChunks = [];
})().then(() => done(true), e => done(String(e)));
""" % {"pattern": facilities.PATTERN_JS}

DOWNLOAD = """
const [url, json, done] = arguments;
(async () => {
  window.__HOST_IPC_FORCE_JSON__ = json;
  const t0 = performance.now();
  const response = await window.benchFetch(url);
  const reader = response.body.getReader();
  const sizes = [];
  let total = 0;
  for (;;) {
    const {value, done: end} = await reader.read();
    if (end) break;
    sizes.push(value.length);
    total += value.length;
  }
  const ms = performance.now() - t0;
  if (!json) window.benchChunks = sizes;
  return {ms, total, chunks: sizes.length};
})().then(done, e => done({error: String(e)})).finally(() => {
  window.__HOST_IPC_FORCE_JSON__ = false;
});
"""

DOWNLOAD_SPLIT = """
const [url, done] = arguments;
(async () => {
  const t0 = performance.now();
  const response = await window.benchFetch(url);
  const t1 = performance.now();
  const reader = response.body.getReader();
  const sizes = [];
  let total = 0;
  for (;;) {
    const {value, done: end} = await reader.read();
    if (end) break;
    sizes.push(value.length);
    total += value.length;
  }
  const t2 = performance.now();
  window.benchChunks = sizes;
  return {setup: t1 - t0, reads: t2 - t1, ms: t2 - t0, total, chunks: sizes.length};
})().then(done, e => done({error: String(e)}));
"""

BARE_DOWN = """
const [echo, done] = arguments;
(async () => {
  const ipc = window.__HOST_IPC__;
  let total = 0;
  const t0 = performance.now();
  for (const n of window.benchChunks) {
    const answer = await ipc.invoke(echo, {answerBytes: n});
    total += answer.bytes.length;
  }
  return {ms: performance.now() - t0, total};
})().then(done, e => done({error: String(e)}));
"""

UPLOAD = """
const [url, json, done] = arguments;
(async () => {
  window.__HOST_IPC_FORCE_JSON__ = json;
  const t0 = performance.now();
  const response = await window.benchFetch(url, {method: 'POST', body: window.benchBody});
  const digest = await response.text();
  return {ms: performance.now() - t0, digest};
})().then(done, e => done({error: String(e)})).finally(() => {
  window.__HOST_IPC_FORCE_JSON__ = false;
});
"""

BARE_UP = """
const [echo, done] = arguments;
(async () => {
  const t0 = performance.now();
  const answer = await window.__HOST_IPC__.invoke(
      echo, {clientConfig: {method: 'POST', url: 'x', data: window.benchBody}});
  return {ms: performance.now() - t0, raw: answer.raw};
})().then(done, e => done({error: String(e)}));
"""


def run(app, script, *args):
    result = app.run_async_js(script, *args, timeout=900)
    if isinstance(result, dict) and "error" in result:
        raise RuntimeError(result["error"])
    return result


def curl_seconds(server, url, body=None):
    args = ["curl", "-sf", "-o", "/dev/null", "--cacert", server.ca_file,
            "--connect-to", f"::127.0.0.1:{server.port}", url]
    if body:
        args += ["--data-binary", "@" + body]
    start = time.perf_counter()
    subprocess.run(args, check=True)
    return time.perf_counter() - start


def load_average():
    return os.getloadavg()[0]


def download_split(app, down):
    """The download alone, set-up and body reads apart, beside the bare
    transfer of the same chunks."""
    keys = ("whole", "setup", "reads", "bare")
    times = {k: [] for k in keys}
    loads = []
    chunks = []
    run(app, DOWNLOAD_SPLIT, down)
    for _ in range(ROUNDS):
        loads.append(load_average())
        got = run(app, DOWNLOAD_SPLIT, down)
        if got["total"] != SIZE:
            raise RuntimeError(f"download: {got['total']} bytes")
        times["whole"].append(got["ms"])
        times["setup"].append(got["setup"])
        times["reads"].append(got["reads"])
        chunks.append(got["chunks"])
        bare = run(app, BARE_DOWN, ECHO)
        if bare["total"] != SIZE:
            raise RuntimeError(f"bare download: {bare['total']} bytes")
        times["bare"].append(bare["ms"])
    m = {k: median(times[k]) for k in keys}
    print(f"{SIZE >> 20} MiB down, median of {ROUNDS} rounds, load average "
          f"{min(loads):.1f}-{max(loads):.1f}; {min(chunks)}-{max(chunks)} chunks")
    for k in keys:
        print(f"  {k:6} {m[k]:7.1f} ms  ({', '.join(f'{t:.0f}' for t in times[k])})")
    print(f"  whole download / bare (rate): {m['bare'] / m['whole']:.2f}x; body reads / bare: "
          f"{m['bare'] / m['reads']:.2f}x; set-up {m['setup']:.1f} ms of the "
          f"{m['whole'] - m['bare']:.1f} ms gap")


def main():
    # VX_APP: a build to measure instead of the one build_app() makes.
    binary = os.environ.get("VX_APP") or build_app()
    folder = tempfile.mkdtemp(prefix="vx-http-bench-")
    server = facilities.ProductServer(folder)
    expected = f"{SIZE} {hashlib.sha256(facilities.pattern(SIZE)).hexdigest()}"

    def prepare(env):
        env["VX_TEST_HTTP_CONNECT_TO"] = f"::127.0.0.1:{server.port}"
        env["VX_TEST_HTTP_CA_FILE"] = server.ca_file

    ways = ("down_bytes", "down_base64", "down_bare", "up_bytes", "up_json", "up_bare",
            "down_curl", "up_curl")
    times = {way: [] for way in ways}
    loads = []
    try:
        with App(binary, prepare_home=prepare) as app:
            app.set_script_timeout(900)
            setup = run(app, SETUP, SIZE)
            if setup is not True:
                raise RuntimeError(f"set-up failed: {setup}")
            down = f"{facilities.ORIGIN}/big/{SIZE}"
            up = f"{facilities.ORIGIN}/digest"
            body = os.path.join(folder, "body")
            with open(body, "wb") as f:
                f.write(facilities.pattern(SIZE))
            if len(sys.argv) > 2 and sys.argv[2] == "download":
                download_split(app, down)
                return
            # Warm-up, and the chunk sizes the bare transfer repeats.
            run(app, DOWNLOAD, down, False)
            for r in range(ROUNDS):
                loads.append(load_average())
                for way, json in (("down_bytes", False), ("down_base64", True)):
                    got = run(app, DOWNLOAD, down, json)
                    if got["total"] != SIZE:
                        raise RuntimeError(f"{way}: {got['total']} bytes")
                    times[way].append(got["ms"] / 1000)
                got = run(app, BARE_DOWN, ECHO)
                if got["total"] != SIZE:
                    raise RuntimeError(f"bare download: {got['total']} bytes")
                times["down_bare"].append(got["ms"] / 1000)
                for way, json in (("up_bytes", False), ("up_json", True)):
                    got = run(app, UPLOAD, up, json)
                    if got["digest"] != expected:
                        raise RuntimeError(f"{way}: the server got {got['digest']}")
                    times[way].append(got["ms"] / 1000)
                got = run(app, BARE_UP, ECHO)
                if got["raw"] != SIZE:
                    raise RuntimeError(f"bare upload: {got['raw']} bytes carried raw")
                times["up_bare"].append(got["ms"] / 1000)
                times["down_curl"].append(curl_seconds(server, down))
                times["up_curl"].append(curl_seconds(server, up, body))
            chunks = run(app, "arguments[0](window.benchChunks.length)")
    finally:
        server.close()
        shutil.rmtree(folder, ignore_errors=True)

    mb = SIZE / 1e6
    rate = {way: mb / median(times[way]) for way in ways}
    best = {way: mb / min(times[way]) for way in ways}

    def row(label, way):
        rounds = ", ".join(f"{mb / t:.1f}" for t in times[way])
        print(f"  {label:44} {rate[way]:7.1f} MB/s, best {best[way]:7.1f}  ({rounds})")

    def ratio(label, a, b, target):
        note = f"target >= {target}" if target else "no target"
        print(f"  {label:44} {rate[a] / rate[b]:5.2f}x, best {best[a] / best[b]:5.2f}x  ({note})")

    print(f"{SIZE >> 20} MiB each way, median of {ROUNDS} rounds, load average "
          f"{min(loads):.1f}-{max(loads):.1f}; the download came in {chunks} chunks")
    row("download, byte way (getReader)", "down_bytes")
    row("download, base64 way (forced)", "down_base64")
    row("bare host -> page, same chunks (echo)", "down_bare")
    row("upload, byte way (fetch body)", "up_bytes")
    row("upload, JSON way (forced)", "up_json")
    row("bare page -> host, same bytes (echo)", "up_bare")
    row("curl from the same server (reference)", "down_curl")
    row("curl to the same server", "up_curl")
    ratio("download byte way / base64 way", "down_bytes", "down_base64", 4)
    ratio("download byte way / bare host -> page", "down_bytes", "down_bare", 0.8)
    ratio("download byte way / curl from the server", "down_bytes", "down_curl", None)
    ratio("upload byte way / JSON way", "up_bytes", "up_json", 4)
    ratio("upload byte way / curl to the server", "up_bytes", "up_curl", 0.8)
    ratio("upload byte way / bare page -> host", "up_bytes", "up_bare", None)


if __name__ == "__main__":
    main()
