#!/usr/bin/env python3
"""What request bodies a page makes cost the host, in the real app.

Held bodies: the page makes one 256 MiB Uint8Array and calls
`plugin:http|fetch` twelve times at once with it as the body (a POST to the
product origin, never sent), then cancels every request it got. The app
process's resident memory (VmRSS of the host alone; WebKit's web process is
counted apart) is read before, after the twelve answers and after the
cancels, and its peak (VmHWM, reset before each step) during the fetches.
The baseline is the same app before the fetches, in the same run; growth is
given in MB and in bodies.

Past the limit: a body of 256 MiB + 1 bytes (a Uint8Array, made before the
step) sent with `fetch` on the byte way and on the JSON way (forced, test
builds): the time until the refusal, and the peak growth of the host and of
the web process meanwhile. The baseline, in the same run and page: one
`fetch` of a 256 MiB body (exactly the limit) on the byte way, then
cancelled.

With VX_BASE set to another build, its held-bodies figures are measured in
the same run too (before the build under test); its past-the-limit step is
left out (on a build without the page-side refusal it takes minutes and
gigabytes).

Usage: scripts/with-session python3 bench/e2e_http_memory.py [rounds]
"""

import os
import sys
import time

from e2e_common import build_app, descendants, median
from harness import App

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
MIB = 1 << 20
BODY = 256 * MIB
CALLS = 12
URL = "https://www.vendelorbix.com/upload"

MAKE_BODIES = """
const [size, done] = arguments;
window.heldBody = new Uint8Array(size).fill(7);
window.pastBody = new Uint8Array(size + 1).fill(7);
done(true);
"""

FETCH_ALL = """
const [url, calls, done] = arguments;
const ipc = window.__HOST_IPC__;
const config = {method: 'POST', url, headers: [], data: window.heldBody};
const made = [];
for (let i = 0; i < calls; i++) made.push(ipc.invoke('plugin:http|fetch', {clientConfig: config}));
Promise.allSettled(made).then(results => {
  window.heldRids = results.filter(r => r.status === 'fulfilled').map(r => r.value);
  const refusals = [...new Set(results.filter(r => r.status === 'rejected').map(r => r.reason))];
  done({accepted: window.heldRids.length, refusals});
}, e => done({error: String(e)}));
"""

CANCEL_ALL = """
const [done] = arguments;
Promise.all(window.heldRids.map(rid => window.__HOST_IPC__.invoke('plugin:http|fetch_cancel', {rid})))
  .then(() => done(true), e => done({error: String(e)}));
"""

# One fetch with `body` on the given way: the milliseconds until its answer,
# which is cancelled when it made a request.
ONE_FETCH = """
const [url, which, json, done] = arguments;
const ipc = window.__HOST_IPC__;
window.__HOST_IPC_FORCE_JSON__ = json;
const t0 = performance.now();
const answer = ipc.invoke('plugin:http|fetch',
                          {clientConfig: {method: 'POST', url, headers: [], data: window[which]}});
window.__HOST_IPC_FORCE_JSON__ = false;
answer.then(async rid => {
  const ms = performance.now() - t0;
  await ipc.invoke('plugin:http|fetch_cancel', {rid});
  done({ms, ok: true});
}, e => done({ms: performance.now() - t0, ok: false, refusal: e}));
"""


def app_pids(binary):
    """The host process and its web process, among this script's descendants."""
    host = web = None
    real = os.path.realpath(binary)
    for pid in descendants(os.getpid()):
        try:
            exe = os.path.realpath(f"/proc/{pid}/exe")
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if exe == real:
            host = pid
        elif comm.startswith("WebKitWebProces"):
            web = pid
    return host, web


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == key:
                return int(value.split()[0])
    raise KeyError(key)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def run(app, script, *args):
    result = app.run_async_js(script, *args, timeout=900)
    if isinstance(result, dict) and "error" in result:
        raise RuntimeError(result["error"])
    return result


def settle(pid, seconds=1.0):
    """The host's memory once the last answers' work is over."""
    time.sleep(seconds)
    return status_kib(pid, "VmRSS")


def held_round(app, host):
    before = settle(host)
    reset_peak(host)
    got = run(app, FETCH_ALL, URL, CALLS)
    peak = status_kib(host, "VmHWM")
    after = settle(host)
    run(app, CANCEL_ALL)
    cancelled = settle(host)
    return {"before": before, "after": after, "peak": peak, "cancelled": cancelled,
            "accepted": got["accepted"], "refusals": got["refusals"]}


def past_round(app, host, web):
    out = {}
    for name, which, json in (("limit_bytes", "heldBody", False),
                              ("past_bytes", "pastBody", False),
                              ("past_json", "pastBody", True)):
        settle(host, 0.5)
        host_before, web_before = status_kib(host, "VmRSS"), status_kib(web, "VmRSS")
        reset_peak(host)
        reset_peak(web)
        got = run(app, ONE_FETCH, URL, which, json)
        out[name] = {"ms": got["ms"], "ok": got["ok"], "refusal": got.get("refusal"),
                     "host_growth": status_kib(host, "VmHWM") - host_before,
                     "web_growth": status_kib(web, "VmHWM") - web_before}
    return out


def measure(binary, rounds, past):
    held, pasts = [], []
    with App(binary) as app:
        app.set_script_timeout(900)
        if run(app, MAKE_BODIES, BODY) is not True:
            raise RuntimeError("the page could not make its bodies")
        host, web = app_pids(binary)
        if not host or not web:
            raise RuntimeError(f"app processes not found (host {host}, web {web})")
        for _ in range(rounds):
            held.append(held_round(app, host))
            if past:
                pasts.append(past_round(app, host, web))
    return held, pasts


def mb(kib):
    return kib * 1024 / 1e6


def report_held(label, rounds):
    print(f"{label}: twelve fetches of one {BODY // MIB} MiB body, {len(rounds)} rounds")
    for r in rounds:
        grown = r["after"] - r["before"]
        print(f"  before {mb(r['before']):7.0f} MB, after {mb(r['after']):7.0f} MB "
              f"(+{mb(grown):6.0f} MB = {grown * 1024 / BODY:4.2f} bodies), "
              f"peak +{mb(r['peak'] - r['before']):6.0f} MB, "
              f"after cancelling {mb(r['cancelled']):7.0f} MB "
              f"({mb(r['cancelled'] - r['before']):+5.0f} MB); "
              f"{r['accepted']} accepted")
    for refusal in sorted({t for r in rounds for t in r["refusals"]}):
        print(f"  refused: {refusal}")


def report_past(rounds):
    print(f"a body of {BODY // MIB} MiB + 1 bytes, against one of {BODY // MIB} MiB "
          f"(the baseline), {len(rounds)} rounds")
    base = median([r["limit_bytes"]["ms"] for r in rounds])
    for name, label in (("limit_bytes", "256 MiB, byte way (baseline)"),
                        ("past_bytes", "256 MiB + 1, byte way"),
                        ("past_json", "256 MiB + 1, JSON way (forced)")):
        ms = median([r[name]["ms"] for r in rounds])
        host = max(r[name]["host_growth"] for r in rounds)
        web = max(r[name]["web_growth"] for r in rounds)
        answers = {"accepted" if r[name]["ok"] else r[name]["refusal"] for r in rounds}
        print(f"  {label:32} {ms:8.1f} ms ({ms / base:5.3f}x the baseline), "
              f"peak growth host {mb(host):5.0f} MB, web process {mb(web):5.0f} MB; "
              f"{' / '.join(sorted(answers))}")


def main():
    # VX_APP: a build to measure instead of the one build_app() makes.
    binary = os.environ.get("VX_APP") or build_app()
    base = os.environ.get("VX_BASE")
    if base:
        base_held, _ = measure(base, ROUNDS, past=False)
    held, pasts = measure(binary, ROUNDS, past=True)
    load = os.getloadavg()[0]
    print(f"load average {load:.1f}")
    if base:
        report_held(f"before ({base})", base_held)
    report_held(f"now ({binary})", held)
    report_past(pasts)


if __name__ == "__main__":
    main()
