#!/usr/bin/env python3
"""Command round trip page -> host -> page through the bridge, against a bare
echo through the same WebKit message handler (which test builds answer in
the handler itself: the limit any bridge on this handler can reach).

Usage: scripts/with-session python3 bench/e2e_bridge_roundtrip.py [calls] [rounds]
"""

import sys

from e2e_common import build_app, median
from harness import App

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7

SCRIPT = """
const [calls, rounds, done] = arguments;
const ipc = window.__HOST_IPC__;
const handler = window.webkit.messageHandlers.ipc;
const kinds = {
  echo: () => handler.postMessage({echo: 'null'}),
  present_capture_window: () => ipc.invoke('present_capture_window'),
  refused_command: () => ipc.invoke('x').catch(() => null),
};
(async () => {
  const out = {};
  for (const k in kinds) {
    out[k] = [];
    for (let i = 0; i < 200; i++) await kinds[k]();
  }
  // Rounds interleave the kinds so drift hits all of them alike.
  for (let r = 0; r < rounds; r++) {
    for (const k in kinds) {
      const t0 = performance.now();
      for (let i = 0; i < calls; i++) await kinds[k]();
      out[k].push((performance.now() - t0) * 1000 / calls);
    }
  }
  done(out);
})();
"""


def main():
    binary = build_app()
    with App(binary) as app:
        app.set_script_timeout(600)
        results = app.run_async_js(SCRIPT, CALLS, ROUNDS, timeout=600)
    echo = median(results["echo"])
    print(f"{CALLS} calls x {ROUNDS} rounds, median microseconds per round trip")
    print(f"  echo through the handler:   {echo:8.1f}")
    for kind in ("present_capture_window", "refused_command"):
        value = median(results[kind])
        print(f"  {kind:26}  {value:8.1f}   ratio {value / echo:.2f}x")


if __name__ == "__main__":
    main()
