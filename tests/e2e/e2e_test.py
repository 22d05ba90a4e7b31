"""End-to-end tests of the real app: the GTK backend, the page it serves and
the command bridge, driven through WebKitWebDriver on a private X display.

Run one group: VX_APP=build/dev/vendelorbix python3 -m unittest e2e_test.PageTest
"""

import os
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from harness import App, OutsideServer, wait_for

APP = os.environ.get("VX_APP", "build/dev/vendelorbix")
OUT = os.environ.get("VX_E2E_OUT", "build/e2e")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


class AppTestCase(unittest.TestCase):
    """One running app per group of tests."""

    @classmethod
    def setUpClass(cls):
        cls.app = App(APP).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def wait_mapped(self, mapped):
        wait_for(lambda: self.app.window_info()["mapped"] == mapped,
                 what=f"the window to be {'shown' if mapped else 'hidden'}")


class PageTest(AppTestCase):
    def test_page_comes_from_the_app_scheme(self):
        self.assertEqual(self.app.url(), "app://localhost/index.html")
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

    def test_close_hides_and_present_brings_it_back(self):
        pid = self.app.app_pid()
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        self.wait_mapped(False)
        time.sleep(0.3)
        os.kill(pid, 0)  # still running
        self.assertEqual(self.app.run_js("return document.title"), "Vendelorbix")
        answer = self.app.invoke("present_capture_window")
        self.assertEqual(answer, {"ok": True, "value": None, "type": "object", "isError": False})
        self.wait_mapped(True)


FORGE = """
    const done = arguments[arguments.length - 1];
    const handler = window.webkit && window.webkit.messageHandlers.ipc;
    if (!handler) return done('no handler');
    handler.postMessage({s: '0'.repeat(64), c: 'present_capture_window', a: '{}'}).then(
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
        got = self.app.run_async_js("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const page = await import("/assets/index-vx01.js");
              const seen = [];
              const stop = await page.listen("e2e://ping", (payload) => seen.push(payload));
              await page.invoke("plugin:event|emit", {event: "e2e://ping", payload: {n: 1}});
              await new Promise((r) => setTimeout(r, 200));
              await stop();
              await page.invoke("plugin:event|emit", {event: "e2e://ping", payload: {n: 2}});
              await new Promise((r) => setTimeout(r, 200));
              return seen;
            })().then(done, (e) => done({error: String(e)}));""")
        self.assertEqual(got, [{"n": 1}])

    def test_forged_messages_never_reach_the_dispatcher(self):
        # present_capture_window would show the hidden window: that is the
        # effect a forged message must not have.
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        self.wait_mapped(False)

        def from_top_frame():
            return self.app.run_async_js(FORGE)

        def from_child_frame():
            self.app.run_async_js("""
                const done = arguments[0];
                const f = document.createElement('iframe');
                f.src = '/index.html';
                f.onload = () => done();
                document.body.appendChild(f);""")
            self.app.switch_to_frame(0)
            try:
                self.assertEqual(self.app.run_js("return typeof window.__HOST_IPC__"), "undefined")
                return self.app.run_async_js(FORGE)
            finally:
                self.app.switch_to_frame(None)

        def from_blank_page():
            self.app.navigate("about:blank")
            try:
                self.assertEqual(self.app.run_js("return typeof window.__HOST_IPC__"), "undefined")
                return self.app.run_async_js(FORGE)
            finally:
                self.app.navigate("app://localhost/index.html")

        for sender in (from_top_frame, from_child_frame, from_blank_page):
            with self.subTest(sender=sender.__name__):
                self.assertEqual(sender(), "refused")
                time.sleep(0.3)
                self.assertFalse(self.app.window_info()["mapped"])

        # The same command through the bridge does show it.
        self.assertTrue(self.app.invoke("present_capture_window")["ok"])
        self.wait_mapped(True)

    def test_page_cannot_navigate_the_window_away(self):
        outside = OutsideServer()
        try:
            self.app.run_js("location.href = arguments[0] + '/page';", outside.origin)
            time.sleep(1)
            self.assertEqual(self.app.url(), "app://localhost/index.html")
            self.assertEqual(outside.hits, [])
            self.assertEqual(self.app.invoke("present_capture_window")["ok"], True)
        finally:
            outside.close()


class TrayTest(AppTestCase):
    """The tray icon in an XEmbed tray host; its events reach the page."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.icon = cls.app.start_tray_host()

    def click_icon(self, button):
        self.app.x("xdotool", "mousemove", *map(str, self.icon), "click", str(button))

    def test_1_left_click_presents_window_and_delivers_event(self):
        self.app.run_js("""window.seen = [];
            window.__HOST_IPC__.onEvent((name, payload) => {
              if (name.startsWith("vendelorbix://")) window.seen.push([name, payload]);
            });""")
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        self.wait_mapped(False)
        self.click_icon(1)
        self.wait_mapped(True)
        seen = wait_for(lambda: self.app.run_js("return window.seen"), what="the event")
        self.assertEqual(seen, [["vendelorbix://quick-capture/open", {"source": "tray"}]])

    def test_2_quit_item_ends_the_process(self):
        pid = self.app.app_pid()
        self.click_icon(3)
        time.sleep(0.5)
        self.app.x("xdotool", "key", "Up", "Return")

        def ended():
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            # A zombie is ended too; its parent (the driver) reaps it later.
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1].startswith("Z")

        wait_for(ended, what="the process to end")


if __name__ == "__main__":
    unittest.main()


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
