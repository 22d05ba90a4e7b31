"""End-to-end tests of the desktop shell around the page: the tray icon and
its menu, the QA launch switches and the save dialogs, on the real GTK backend
in a private X display.

Run one group: VX_APP=build/dev/vendelorbix python3 -m unittest e2e_shell_test.TrayMenuTest
"""

import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import (APP, APP_FOLDER, EXIT_STATUS_WRAPPER, OUT, PAGE_URL, QUICK_CAPTURE,
                     RECORD_EVENTS, App, AppTestCase, contrast_ratio, exit_status_env, wait_for)

OFFLINE_MARKER = "qa-simulate-offline.off"

# Long enough for the offline marker watcher (one look a second) to have
# looked at least twice, and for a second event to arrive if one were coming.
SETTLE = 2.2


class TrayMenuTest(unittest.TestCase):
    """The icon in an XEmbed tray host: a left click and the menu items
    present the window and tell the page where the request came from."""

    @classmethod
    def setUpClass(cls):
        cls.app = App(APP).__enter__()
        try:
            cls.icon = cls.app.start_tray_host()
            cls.app.run_js(RECORD_EVENTS, QUICK_CAPTURE)
        except BaseException:
            cls.app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def setUp(self):
        self.hide_and_forget()

    def hide_and_forget(self):
        # Each case starts from a hidden window and a page that has seen nothing.
        self.app.run_js("window.seen = [];")
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        wait_for(lambda: not self.app.window_info()["mapped"], what="the window to hide")

    def click_icon(self, button):
        self.app.x("xdotool", "mousemove", *map(str, self.icon), "click", str(button))

    def seen(self):
        return self.app.run_js("return window.seen")

    def assert_presented_with(self, source):
        wait_for(lambda: self.app.window_info()["mapped"], what="the window to be shown")
        wait_for(lambda: self.app.x("xdotool", "getactivewindow").strip() == self.app.window_id,
                 what="the window to have the focus")
        wait_for(self.seen, what="the quick-capture event")
        time.sleep(1)  # a second event, if any, arrives meanwhile
        self.assertEqual(self.seen(), [{"source": source}])

    def test_left_click_sends_one_event_and_opens_no_menu(self):
        self.click_icon(1)
        self.assert_presented_with("tray")
        self.assertEqual(self.app.windows_of_type("POPUP_MENU"), [])

    def test_menu_items_in_order(self):
        # The menu opens with its first item under Down; "Quit Vendelorbix",
        # the last, is TrayQuitTest's.
        cases = [(["Down"], "tray_record"), (["Down", "Down"], "tray")]
        for keys, source in cases:
            with self.subTest(source=source):
                self.hide_and_forget()
                self.click_icon(3)
                wait_for(lambda: self.app.windows_of_type("POPUP_MENU"), what="the menu")
                time.sleep(0.3)
                self.assertEqual(self.seen(), [], "the right button itself sends nothing")
                self.assertFalse(self.app.window_info()["mapped"])
                self.app.x("xdotool", "key", *keys, "Return")
                wait_for(lambda: not self.app.windows_of_type("POPUP_MENU"),
                         what="the menu to close")
                self.assert_presented_with(source)


class TrayQuitTest(unittest.TestCase):
    """"Quit Vendelorbix" ends the process, with status 0. The driver reaps
    the app it starts, so the app runs under a wrapper that writes down how
    it ended."""

    def test_quit_item_exits_with_status_zero(self):
        with tempfile.TemporaryDirectory() as out:
            status_file = os.path.join(out, "status")
            with App(EXIT_STATUS_WRAPPER, env=exit_status_env(status_file)) as app:
                icon = app.start_tray_host()
                app.x("xdotool", "mousemove", *map(str, icon), "click", "3")
                wait_for(lambda: app.windows_of_type("POPUP_MENU"), what="the menu")
                app.x("xdotool", "key", "Up", "Return")
                wait_for(lambda: os.path.exists(status_file), what="the app to end")
                with open(status_file) as f:
                    self.assertEqual(f.read().strip(), "0")


class TrayColourTest(unittest.TestCase):
    """The tray glyph is a template: it must read in the tray it sits in. A
    tray that declares its colours gets the one it asks for; any other tray
    is taken to be drawn in the desktop's theme, and as many are not (tint2's
    black panel, GNOME's dark top bar under a light theme), the glyph then
    has a rim of the opposite shade. Each case saves its screenshot under
    build/e2e."""

    CASES = [
        # (name, the app's GTK theme, the tray's background, its declared foreground)
        ("light-theme", "Adwaita", "#f6f5f4", None),
        ("dark-theme", "Adwaita:dark", "#353535", None),
        ("tray-declares-dark", "Adwaita:dark", "#f6f5f4", (0x2e, 0x34, 0x36)),
        ("light-theme-black-tray", "Adwaita", "#000000", None),
        ("light-theme-white-tray", "Adwaita", "#ffffff", None),
        ("dark-theme-black-tray", "Adwaita:dark", "#000000", None),
        ("dark-theme-white-tray", "Adwaita:dark", "#ffffff", None),
    ]

    def icon_contrast(self, app, path):
        x, y, width, height = app.tray_icon_rect()
        pixels = app.desktop.screenshot(x, y, width, height, path)
        background = pixels[0][0]  # the glyph is a disc: its corners are the tray's
        return max(contrast_ratio(p, background) for row in pixels for p in row)

    def test_glyph_contrasts_with_the_tray(self):
        os.makedirs(OUT, exist_ok=True)
        for name, theme, background, declared in self.CASES:
            with self.subTest(name), App(APP, env={"GTK_THEME": theme}) as app:
                app.start_tray_host(background=background)
                if declared:
                    app.desktop.declare_tray_colours(declared)
                path = os.path.join(OUT, f"tray-icon-{name}.png")
                # The icon is drawn again once it is in the tray and when the
                # tray changes its colours: give it a moment.
                deadline = time.monotonic() + 15
                while True:
                    contrast = self.icon_contrast(app, path)
                    if contrast >= 3.0 or time.monotonic() > deadline:
                        break
                    time.sleep(0.25)
                self.assertGreaterEqual(contrast, 3.0, "contrast of glyph and tray")


SEAM_SHAPE = """
    const shape = (name) => {
      const d = Object.getOwnPropertyDescriptor(window, name);
      if (!d) return null;
      return {writable: d.writable, configurable: d.configurable, enumerable: d.enumerable,
              frozen: Object.isFrozen(d.value), keys: Object.getOwnPropertyNames(d.value)};
    };
    return {offline: shape('__VX_QA_SIMULATE_OFFLINE__'),
            sentry: shape('__VX_QA_SENTRY_TEST_ERROR__'),
            requested: window.__VX_QA_SENTRY_TEST_ERROR__ &&
                       window.__VX_QA_SENTRY_TEST_ERROR__.requested};"""

FIXED = {"writable": False, "configurable": False, "enumerable": False, "frozen": True}
OFFLINE_SHAPE = dict(FIXED, keys=["offline", "goOnline"])
SENTRY_SHAPE = dict(FIXED, keys=["requested"])

# Stands in for the seam on a page started without the switch: a watcher that
# looked at the marker would call it.
PROBE = """
    window.goOnlineCalls = 0;
    Object.defineProperty(window, '__VX_QA_SIMULATE_OFFLINE__',
                          {value: {goOnline() { window.goOnlineCalls++; }}});"""


class QaSwitchTest(unittest.TestCase):
    """What the switches do in the real page (which spellings count is the
    unit tests' table). The offline marker exists before every start, so the
    offline seam goes online by itself only when its switch is on, and
    without it nothing looks at the marker."""

    def test_switches_by_launch_arguments(self):
        cases = [
            ([], False, False),
            (["--qa-sentry-test-error", "--qa-simulate-offline"], True, True),
        ]
        for args, offline, sentry in cases:
            with self.subTest(args=args):
                app = App(APP, extra_args=args)
                folder = os.path.join(app.home, ".local", "share", APP_FOLDER)
                os.makedirs(folder)
                open(os.path.join(folder, OFFLINE_MARKER), "w").close()
                with app:
                    shape = app.run_js(SEAM_SHAPE)
                    self.assertEqual(shape["offline"], OFFLINE_SHAPE if offline else None)
                    self.assertEqual(shape["sentry"], SENTRY_SHAPE if sentry else None)
                    self.assertEqual(shape["requested"], True if sentry else None)
                    if offline:
                        wait_for(lambda: app.run_js(
                            "return window.__VX_QA_SIMULATE_OFFLINE__.offline") is False,
                            what="the page to go online")
                    else:
                        app.run_js(PROBE)
                        time.sleep(SETTLE)
                        self.assertEqual(app.run_js("return window.goOnlineCalls"), 0)


class QaOfflineTest(unittest.TestCase):
    """--qa-simulate-offline: the page starts offline and goes online once the
    marker shows up in the app's data folder."""

    @classmethod
    def setUpClass(cls):
        cls.app = App(APP, extra_args=["--qa-simulate-offline"]).__enter__()
        cls.marker = os.path.join(cls.app.env["XDG_DATA_HOME"], APP_FOLDER, OFFLINE_MARKER)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def setUp(self):
        self.remove_marker()
        self.app.navigate(PAGE_URL)

    def remove_marker(self):
        if os.path.isdir(self.marker) and not os.path.islink(self.marker):
            os.rmdir(self.marker)
        elif os.path.lexists(self.marker):
            os.remove(self.marker)

    def offline(self):
        return self.app.run_js("return window.__VX_QA_SIMULATE_OFFLINE__.offline")

    def count_online_events(self):
        self.app.run_js("window.onlineEvents = 0;"
                        "window.addEventListener('online', () => window.onlineEvents++);")

    def online_events(self):
        return self.app.run_js("return window.onlineEvents")

    def test_marker_created_while_running(self):
        self.assertEqual(self.app.run_js(SEAM_SHAPE)["offline"], OFFLINE_SHAPE)
        self.count_online_events()
        # The getter has no setter: the page cannot switch it itself.
        self.app.run_js("window.__VX_QA_SIMULATE_OFFLINE__.offline = false;")
        time.sleep(SETTLE)
        self.assertIs(self.offline(), True)

        with open(self.marker, "w") as f:
            f.write("anything")
        wait_for(lambda: self.offline() is False, what="the page to go online")
        time.sleep(SETTLE)  # the watcher keeps calling; the page goes online once
        self.assertEqual(self.online_events(), 1)

        # Removing the marker does not take the page back offline; the next
        # load starts offline and stays so.
        self.remove_marker()
        time.sleep(SETTLE)
        self.assertIs(self.offline(), False)
        self.app.navigate(PAGE_URL)
        self.assertIs(self.offline(), True)
        time.sleep(SETTLE)
        self.assertIs(self.offline(), True)

    def test_each_load_starts_offline_and_the_marker_switches_it_again(self):
        open(self.marker, "w").close()
        wait_for(lambda: self.offline() is False, what="the page to go online")
        self.app.run_js("window.beforeReload = true;")
        self.app.navigate(PAGE_URL)
        self.assertIsNone(self.app.run_js("return window.beforeReload"), "a new page")
        wait_for(lambda: self.offline() is False, what="the new page to go online")

    def test_what_counts_as_the_marker(self):
        target = os.path.join(self.app.home, "marker-target")
        open(target, "w").close()
        cases = [("folder", lambda: os.mkdir(self.marker), True),
                 ("link to a file", lambda: os.symlink(target, self.marker), True),
                 ("link to nothing", lambda: os.symlink(target + "-missing", self.marker),
                  False)]
        for kind, create, counts in cases:
            with self.subTest(kind=kind):
                self.setUp()
                self.assertIs(self.offline(), True)
                self.count_online_events()
                create()
                if counts:
                    wait_for(lambda: self.offline() is False, what="the page to go online")
                    self.assertEqual(self.online_events(), 1)
                else:
                    time.sleep(SETTLE)
                    self.assertIs(self.offline(), True)
                    self.assertEqual(self.online_events(), 0)
        self.remove_marker()


class SaveDialogTest(AppTestCase):
    """The save dialogs that the page's export commands open, driven like a
    person would: type where to save, confirm or dismiss."""

    def setUp(self):
        self.out = self.empty_folder()

    def empty_folder(self):
        # Each save goes to a folder of its own: with files already there the
        # dialog offers completions while the path is typed, and Return then
        # picks one instead of saving.
        return tempfile.mkdtemp(dir=self.app.home, prefix="out-")

    # The page's call stays pending while the dialog is open: the tests start
    # it and collect its answer once the dialog has ended.
    def invoke(self, command, args=None):
        return self.app.answer(self.app.start(command, args))

    def dialog(self, title):
        return self.app.focused_dialog(title)

    def keys(self, *keys):
        self.app.x("xdotool", "key", *keys)

    def type(self, text):
        self.app.x("xdotool", "type", "--delay", "10", text)

    def save_as(self, path):
        self.keys("ctrl+a")
        self.type(path)
        self.keys("Return")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_capture_export_saves_under_the_suggested_name(self):
        contents = "Zeile eins – naïve café ✓ 🎙\r\nzweite Zeile\tohne Ende"
        cases = [("Weekly sync notes.md", "Weekly-sync-notes.md"),
                 ("réunion été.vtt", "r-union--t-.vtt"),
                 ("../../etc/passwd", "-..-etc-passwd.md")]
        for requested, name in cases:
            with self.subTest(requested=requested):
                call = self.app.start("save_capture_export",
                                      {"fileName": requested, "contents": contents})
                dialog = self.dialog("Save capture artifact")
                self.assertIn(f"0x{int(self.app.window_id):x}",
                              self.app.x("xprop", "-id", dialog, "WM_TRANSIENT_FOR"),
                              "the page's window is the dialog's parent")
                folder = self.empty_folder()
                self.app.save_in_folder("Save capture artifact", folder)
                self.assertEqual(self.app.answer(call),
                                 {"ok": True, "value": {"saved": True, "fileName": name}})
                self.assertEqual(os.listdir(folder), [name])
                self.assertEqual(self.read(os.path.join(folder, name)), contents.encode())

    def test_capture_export_under_a_name_typed_in_the_dialog(self):
        call = self.app.start("save_capture_export", {"fileName": "notes.md", "contents": "ü\n"})
        self.dialog("Save capture artifact")
        self.save_as(os.path.join(self.out, "typed_instead.txt"))
        self.assertEqual(self.app.answer(call),
                         {"ok": True, "value": {"saved": True, "fileName": "typed_instead.txt"}})
        self.assertEqual(os.listdir(self.out), ["typed_instead.txt"])
        self.assertEqual(self.read(os.path.join(self.out, "typed_instead.txt")), "ü\n".encode())

    def test_account_export_archive(self):
        chunks = [list(range(256)), [(i * 7919) % 256 for i in range(65536)], [], [0, 255, 10]]
        expected = b"".join(bytes(c) for c in chunks)
        # How the archive ends: finished (the closing cancel then finds nothing
        # to undo), or cancelled while still streaming (emptied).
        cases = [("finish", {"truncated": False}, expected),
                 ("cancel", {"truncated": True}, b"")]
        for ending, cancelled, contents in cases:
            with self.subTest(ending=ending):
                name = f"e2e-{ending}.tar"
                path = os.path.join(self.empty_folder(), name)
                operation = self.invoke("reserve_account_export")
                self.assertTrue(operation["ok"], operation)
                op = operation["value"]
                call = self.app.start("begin_account_export_bundle",
                                      {"operationId": op, "fileName": name})
                self.app.save_in_folder("Save account export", os.path.dirname(path))
                self.assertEqual(self.app.answer(call),
                                 {"ok": True, "value": {"saved": True, "fileName": None}})
                info = os.stat(path)
                self.assertEqual((info.st_size, stat.S_IMODE(info.st_mode)), (0, 0o600))
                for chunk in chunks:
                    self.assertEqual(self.invoke("append_account_export_bundle",
                                                 {"operationId": op, "bytes": chunk}),
                                     {"ok": True, "value": None})
                if ending == "finish":
                    self.assertEqual(self.invoke("finish_account_export_bundle",
                                                 {"operationId": op}),
                                     {"ok": True, "value": None})
                self.assertEqual(self.invoke("cancel_account_export", {"operationId": op}),
                                 {"ok": True, "value": cancelled})
                self.assertEqual(self.read(path), contents)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_dismissed_dialogs_save_nothing(self):
        def capture_export():
            return (self.app.start("save_capture_export", {"fileName": "x.md", "contents": "x"}),
                    None)

        def account_export():
            op = self.invoke("reserve_account_export")["value"]
            return self.app.start("begin_account_export_bundle",
                                  {"operationId": op, "fileName": "x.tar"}), op

        cases = [(capture_export, "Save capture artifact"),
                 (account_export, "Save account export")]
        for begin, title in cases:
            with self.subTest(command=begin.__name__):
                call, op = begin()
                dialog = self.dialog(title)
                # The dialog is pointed at an empty folder before it is
                # dismissed, so a save despite the dismissal would land there.
                folder = self.empty_folder()
                self.keys("Home")
                self.type(folder + "/")
                self.keys("Escape")
                self.app.wait_closed(dialog, title)
                self.assertEqual(self.app.answer(call),
                                 {"ok": True, "value": {"saved": False, "fileName": None}})
                self.assertEqual(os.listdir(folder), [])
                if op:
                    # Dismissing ended the operation: a new one can start, and
                    # the old id no longer reaches anything.
                    again = self.invoke("reserve_account_export")
                    self.assertTrue(again["ok"], again)
                    self.assertEqual(self.invoke("cancel_account_export", {"operationId": op}),
                                     {"ok": True, "value": {"truncated": False}})
                    self.invoke("cancel_account_export", {"operationId": again["value"]})


class QuitDuringExportTest(unittest.TestCase):
    """"Quit Vendelorbix" while exports are under way: a capture export stuck
    on a FIFO that nobody reads holds neither the other commands nor the
    exit, and an archive still being streamed is emptied before the process
    ends. The app runs under the wrapper that writes down how it ended."""

    def run_app(self, out):
        self.status_file = os.path.join(out, "status")
        return App(EXIT_STATUS_WRAPPER, env=exit_status_env(self.status_file))

    def quit(self, app, icon, before_return=lambda: None):
        app.x("xdotool", "mousemove", *map(str, icon), "click", "3")
        wait_for(lambda: app.windows_of_type("POPUP_MENU"), what="the menu")
        before_return()
        asked = time.monotonic()
        app.x("xdotool", "key", "Up", "Return")
        wait_for(lambda: os.path.exists(self.status_file), timeout=30, what="the app to end")
        with open(self.status_file) as f:
            return f.read().strip(), time.monotonic() - asked

    def save_over(self, app, title, path):
        """Saves to an existing path, confirming its replacement."""
        dialog = app.focused_dialog(title)
        app.x("xdotool", "key", "ctrl+a")
        app.x("xdotool", "type", "--delay", "10", path)
        app.x("xdotool", "key", "Return")

        def question():
            try:
                active = app.x("xdotool", "getactivewindow").strip()
            except subprocess.CalledProcessError:
                return False  # between the two windows
            return active != dialog

        wait_for(question, what="the question whether to replace the file")
        app.x("xdotool", "key", "Return")
        app.wait_closed(dialog, title)

    def test_fifo_reader_that_never_reads(self):
        saves = 5  # one more than the runtime has workers
        with tempfile.TemporaryDirectory() as out, self.run_app(out) as app:
            icon = app.start_tray_host()
            fifo = os.path.join(tempfile.mkdtemp(dir=app.home), "stuck.md")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            try:
                pid = app.app_pid()

                def writers():
                    fds = f"/proc/{pid}/fd"
                    return sum(1 for fd in os.listdir(fds)
                               if os.path.realpath(os.path.join(fds, fd)) == fifo)

                for _ in range(saves):
                    # More than the pipe holds: each save waits for room, and
                    # its answer may never come.
                    app.start("save_capture_export",
                              {"fileName": "stuck.md", "contents": "x" * 262144})
                    self.save_over(app, "Save capture artifact", fifo)
                wait_for(lambda: writers() >= saves, what="every save to be writing")
                other = app.invoke("reserve_account_export")
                self.assertTrue(other["ok"], other)
                status, took = self.quit(app, icon)
                self.assertEqual(status, "0")
                # A bound against waiting for the reader, not a speed figure.
                self.assertLess(took, 5)
            finally:
                os.close(reader)

    def test_archive_still_streaming(self):
        # Each way the app can be asked to end: the tray's Quit, and the
        # signal a session's logout sends (the status then still names it).
        # SIGINT is left out: the wrapper starts the app as a background job,
        # for which the shell ignores it, and the app keeps it ignored.
        ways = [("tray Quit", "0", self.quit),
                ("SIGTERM", str(128 + signal.SIGTERM), self.terminate)]
        for way, expected_status, end in ways:
            with self.subTest(way=way):
                self.stream_then_end(end, expected_status)

    def terminate(self, app, icon, before_return):
        return self.signal_app(app, signal.SIGTERM, before_return)

    def signal_app(self, app, signo, before_return):
        before_return()
        asked = time.monotonic()
        os.kill(app.app_pid(), signo)
        wait_for(lambda: os.path.exists(self.status_file), timeout=30, what="the app to end")
        with open(self.status_file) as f:
            return f.read().strip(), time.monotonic() - asked

    def stream_then_end(self, end, expected_status):
        """10 answered appends and 50 in flight, then the end: the archive
        that was never finished is left empty."""
        with tempfile.TemporaryDirectory() as out, self.run_app(out) as app:
            icon = app.start_tray_host()
            path = os.path.join(tempfile.mkdtemp(dir=app.home), "quit.tar")
            op = app.invoke("reserve_account_export")["value"]
            # Not awaited: the answer may never come.
            app.start("begin_account_export_bundle", {"operationId": op, "fileName": "quit.tar"})
            app.save_in_folder("Save account export", os.path.dirname(path))
            wait_for(lambda: os.path.exists(path), what="the archive")
            chunk = list(range(256)) * 64
            append = {"operationId": op, "bytes": chunk}
            for _ in range(10):
                self.assertEqual(app.invoke("append_account_export_bundle", append)["value"],
                                 None)
            self.assertEqual(os.path.getsize(path), 10 * len(chunk))

            def fifty_in_flight():
                app.run_js("""for (let i = 0; i < 50; i++)
                                window.__HOST_IPC__.invoke('append_account_export_bundle',
                                                           arguments[0]).catch(() => {});""",
                           append)

            status, _ = end(app, icon, before_return=fifty_in_flight)
            self.assertEqual(status, expected_status)
            self.assertEqual(os.path.getsize(path), 0)

if __name__ == "__main__":
    unittest.main()
