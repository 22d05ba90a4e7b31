"""End-to-end tests of the real app: the GTK backend, the page it serves and
the command bridge, driven through WebKitWebDriver on a private X display.

Run one group: VX_APP=build/dev/vendelorbix python3 -m unittest e2e_test.PageTest
"""

import os
import stat
import tempfile
import unittest

from harness import (APP, OUT, PAGE_URL, App, AppTestCase, OutsideServer, built_in_icons,
                     png_size, wait_for)


class PageTest(AppTestCase):
    def test_page_comes_from_the_app_scheme(self):
        self.assertEqual(self.app.url(), PAGE_URL)
        self.assertEqual(self.app.run_js("return document.title"), "Vendelorbix")

    def test_bridge_global_cannot_be_enumerated_replaced_or_changed(self):
        shape = self.app.run_js("""
            const d = Object.getOwnPropertyDescriptor(window, '__HOST_IPC__');
            return {enumerable: d.enumerable, writable: d.writable,
                    configurable: d.configurable, frozen: Object.isFrozen(d.value),
                    listed: Object.keys(window).includes('__HOST_IPC__'),
                    invoke: typeof d.value.invoke, onEvent: typeof d.value.onEvent};""")
        self.assertEqual(shape, {"enumerable": False, "writable": False, "configurable": False,
                                 "frozen": True, "listed": False, "invoke": "function",
                                 "onEvent": "function"})

    def test_policy_header_refuses_inline_script_and_outside_fetch(self):
        outside = OutsideServer()
        try:
            result = self.app.run_async_js("""
                const [origin, done] = arguments;
                const violations = [];
                document.addEventListener('securitypolicyviolation',
                                          e => violations.push(e.violatedDirective));
                const s = document.createElement('script');
                s.textContent = 'window.inlineRan = true;';
                document.head.appendChild(s);
                fetch(origin + '/data').then(() => 'fetched', () => 'refused').then(outcome =>
                  fetch('/index.html').then(r => done({
                    outcome, violations, inlineRan: window.inlineRan === true,
                    policy: r.headers.get('content-security-policy')})));""", outside.origin)
        finally:
            outside.close()
        self.assertFalse(result["inlineRan"])
        self.assertEqual(result["outcome"], "refused")
        self.assertEqual(outside.hits, [])
        self.assertIn("script-src-elem", result["violations"])
        self.assertIn("connect-src", result["violations"])
        self.assertIn("script-src 'self'", result["policy"])

    def test_screenshot_of_the_window(self):
        os.makedirs(OUT, exist_ok=True)
        path = os.path.join(OUT, "main-window.png")
        self.app.x("import", "-window", self.app.window_id, path)
        self.assertEqual(png_size(path), (1280, 820))


class WindowTest(AppTestCase):
    def wait_mapped(self, mapped):
        wait_for(lambda: self.app.window_info()["mapped"] == mapped,
                 what=f"the window to be {'shown' if mapped else 'hidden'}")

    def test_opens_at_configured_inner_size(self):
        info = self.app.window_info()
        self.assertEqual((info["width"], info["height"]), (1280, 820))
        self.assertEqual(self.app.run_js("return [innerWidth, innerHeight]"), [1280, 820])

    def test_resizing_stops_at_minimum(self):
        cases = [((500, 300), (960, 640)), ((1400, 500), (1400, 640)),
                 ((700, 900), (960, 900)), ((1300, 850), (1300, 850))]
        for requested, expected in cases:
            with self.subTest(requested=requested):
                self.app.x("xdotool", "windowsize", self.app.window_id, *map(str, requested))
                wait_for(lambda: self.app.run_js("return [innerWidth, innerHeight]")
                         == list(expected), what=f"inner size {expected}")
                info = self.app.window_info()
                self.assertEqual((info["width"], info["height"]), expected)

    def test_carries_the_default_window_icon(self):
        width, height, rgba = built_in_icons()["window"]
        # _NET_WM_ICON: one ARGB number a pixel, alpha in the top byte.
        argb = [a << 24 | r << 16 | g << 8 | b
                for r, g, b, a in zip(rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4])]
        self.assertEqual(self.app.window_icon(), [(32, 32, argb)])
        self.assertEqual((width, height), (32, 32))

    def test_close_hides_and_present_brings_it_back(self):
        pid = self.app.app_pid()
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        self.wait_mapped(False)
        self.assertEqual(self.app.run_js("return document.title"), "Vendelorbix")
        # The host answering a call after the close is the proof that the
        # close did not end it.
        answer = self.app.invoke("present_capture_window")
        self.assertEqual(answer, {"ok": True, "value": None, "type": "object", "isError": False})
        self.assertEqual(self.app.app_pid(), pid)
        self.wait_mapped(True)


# A forged message asks for an export operation: had it reached the
# dispatcher, the page's own reservation afterwards would find the one
# operation slot taken.
FORGE = """
    const done = arguments[arguments.length - 1];
    const handler = window.webkit && window.webkit.messageHandlers.ipc;
    if (!handler) return done('no handler');
    handler.postMessage({s: '0'.repeat(64), c: 'reserve_account_export', a: '{}'}).then(
      v => done('answered: ' + JSON.stringify(v)), e => done('refused'));"""


class BridgeTest(AppTestCase):
    def test_round_trip(self):
        cases = [("present_capture_window", {"ok": True, "value": None, "type": "object"}),
                 ("x", {"ok": False, "value": "Command x not allowed by ACL", "type": "string"})]
        for command, expected in cases:
            with self.subTest(command=command):
                answer = self.app.invoke(command)
                self.assertFalse(answer.pop("isError"))
                self.assertEqual(answer, expected)

    def test_page_listener_gets_events_until_it_unlistens(self):
        # Events arrive in the order they were sent: once a later marker
        # event is there, an earlier event that was going to arrive has.
        got = self.app.run_async_js("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const page = await import("/assets/index-vx01.js");
              const seen = [];
              let marked = () => {};
              const marker = await page.listen("e2e://marker", () => marked());
              const markerArrives = () => new Promise((r) => { marked = r; });
              const emit = (event, payload) =>
                page.invoke("plugin:event|emit", {event, payload});
              const stop = await page.listen("e2e://ping", (payload) => seen.push(payload));
              let arrived = markerArrives();
              await emit("e2e://ping", {n: 1});
              await emit("e2e://marker", null);
              await arrived;
              await stop();
              arrived = markerArrives();
              await emit("e2e://ping", {n: 2});
              await emit("e2e://marker", null);
              await arrived;
              await marker();
              return seen;
            })().then(done, (e) => done({error: String(e)}));""")
        self.assertEqual(got, [{"n": 1}])

    def test_listeners_get_events_with_none_of_what_the_page_replaced(self):
        # Each replacement notes that it ran and does what the original did.
        # The first listener throws: the next one still gets the event, and
        # the failure is reported as uncaught (its text muted, as it is
        # thrown again from the bridge's own script).
        got = self.app.run_async_js("""
            const done = arguments[arguments.length - 1];
            const ipc = window.__HOST_IPC__;
            const event = "e2e://poisoned";
            const ran = [];
            const replaced = [];
            const replace = (owner, key, name) => {
              const original = owner[key];
              replaced.push(() => { owner[key] = original; });
              owner[key] = function (...args) {
                ran.push(name);
                return new.target ? new original(...args) : Reflect.apply(original, this, args);
              };
            };
            (async () => {
              await ipc.invoke("plugin:event|listen", {event});
              let reported;
              const failureReported = new Promise((r) => { reported = r; });
              window.onerror = (message) => { reported(String(message)); return true; };
              replace(Array, "from", "Array.from");
              replace(Set.prototype, "add", "Set add");
              replace(Set.prototype, "delete", "Set delete");
              replace(Set.prototype, Symbol.iterator, "Set iterator");
              replace(Set.prototype, "values", "Set values");
              replace(window, "setTimeout", "setTimeout");
              replace(window, "TypeError", "TypeError");
              let arrived;
              const payloadArrived = new Promise((r) => { arrived = r; });
              const unlistenThrowing = ipc.onEvent(() => { throw new Error("listener failure"); });
              const unlisten = ipc.onEvent((name, payload) => { if (name === event) arrived(payload); });
              let refused = "accepted";
              try { ipc.onEvent(5); } catch (e) { refused = e.constructor.name; }
              await ipc.invoke("plugin:event|emit", {event, payload: {n: 1}});
              const payload = await payloadArrived;
              const report = await failureReported;
              unlisten();
              unlistenThrowing();
              while (replaced.length) replaced.pop()();
              window.onerror = null;
              return {payload, failureReported: typeof report === "string", refused, ran};
            })().then(done, (e) => {
              while (replaced.length) replaced.pop()();
              done({error: String(e)});
            });""")
        self.assertEqual(got, {"payload": {"n": 1}, "failureReported": True,
                               "refused": "TypeError", "ran": []})

    def test_forged_messages_never_reach_the_dispatcher(self):
        def from_top_frame():
            return self.app.run_async_js(FORGE)

        def from_child_frame():
            with self.app.child_frame():
                self.assertEqual(self.app.run_js("return typeof window.__HOST_IPC__"), "undefined")
                return self.app.run_async_js(FORGE)

        def from_blank_page():
            self.app.navigate("about:blank")
            try:
                self.assertEqual(self.app.run_js("return typeof window.__HOST_IPC__"), "undefined")
                return self.app.run_async_js(FORGE)
            finally:
                self.app.navigate(PAGE_URL)

        for sender in (from_top_frame, from_child_frame, from_blank_page):
            with self.subTest(sender=sender.__name__):
                self.assertEqual(sender(), "refused")
                # The same command through the bridge finds the slot free.
                reserved = self.app.invoke("reserve_account_export")
                self.assertTrue(reserved["ok"], reserved)
                self.assertEqual(self.app.invoke("cancel_account_export",
                                                 {"operationId": reserved["value"]})["ok"], True)

    def test_page_cannot_navigate_the_window_away(self):
        outside = OutsideServer()
        try:
            # The navigation asks the host first, and a page that is allowed
            # to leave hears beforeunload as soon as the answer is back. A
            # bridge call sent after the navigation is answered after the
            # host's decision, so by then the page knows.
            answer = self.app.run_async_js("""
                const [origin, done] = arguments;
                let leaving = false;
                addEventListener('beforeunload', () => { leaving = true; });
                location.href = origin + '/page';
                setTimeout(() => window.__HOST_IPC__.invoke('desktop_oauth_cancel',
                                                            {attemptId: 'none'}).then(
                  () => done(leaving ? 'leaving' : 'staying'), (e) => done(String(e))), 0);""",
                outside.origin)
            self.assertEqual(answer, "staying")
            self.assertEqual(self.app.url(), PAGE_URL)
            self.assertEqual(outside.hits, [])
        finally:
            outside.close()


class SecretsTest(AppTestCase):
    """The session secret through the page, and a second copy beside the first."""

    def test_first_copy_holds_the_store_and_a_second_copy_starts_without_it(self):
        first = self.app.invoke("desktop_secret_get")
        self.assertTrue(first["ok"], first)
        snapshot = first["value"]
        self.assertTrue(snapshot["available"])
        instance, _, generation = snapshot["epoch"].partition("/")
        self.assertRegex(instance, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(generation, "0")

        second = App(APP, beside=self.app).__enter__()
        try:
            other = second.invoke("desktop_secret_get")
            self.assertTrue(other["ok"], other)
            self.assertFalse(other["value"]["available"])
            self.assertNotEqual(other["value"]["epoch"], snapshot["epoch"])
            # The first copy keeps its store while the second runs.
            self.assertTrue(self.app.invoke("desktop_secret_get")["value"]["available"])
        finally:
            second.close()


class DataHomeTest(unittest.TestCase):
    """A first start on an account whose data folder does not exist yet."""

    def test_missing_data_folder_is_made_private_and_the_store_is_available(self):
        with tempfile.TemporaryDirectory() as base:
            data_home = os.path.join(base, "fresh", "share")
            with App(APP, env={"XDG_DATA_HOME": data_home}) as app:
                answer = app.invoke("desktop_secret_get")
                self.assertTrue(answer["ok"], answer)
                self.assertTrue(answer["value"]["available"])
                self.assertEqual(stat.S_IMODE(os.stat(data_home).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
