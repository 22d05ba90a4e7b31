"""End-to-end tests of the tray as a StatusNotifierItem: the real app on a
session bus of the test's own, with a stand-in StatusNotifierWatcher that
also plays the panel (the host) reading and calling the item.

Needs Debian's GLib bindings, which import only in Debian's own interpreter:
  VX_APP=build/dev/vendelorbix /usr/bin/python3 -m unittest e2e_sni_test
"""

import os
import subprocess
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib

from harness import App, built_in_icons, relative_luminance, wait_for

APP = os.environ.get("VX_APP", "build/dev/vendelorbix")
HERE = os.path.dirname(os.path.abspath(__file__))
EXIT_STATUS_WRAPPER = os.path.join(HERE, "exit_status_wrapper.sh")

QUICK_CAPTURE = "vendelorbix://quick-capture/open"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

# Long enough for a second event to arrive if one were coming.
SETTLE = 1.0

RECORD_EVENTS = """
    window.seen = [];
    window.__HOST_IPC__.onEvent((name, payload) => {
      if (name === arguments[0]) window.seen.push(payload);
    });"""

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""


class PrivateBus:
    """A session bus for one test group: the other groups' apps never see
    the stand-in watcher."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class StandInWatcher:
    """org.kde.StatusNotifierWatcher on the bus, and the host behind it: it
    records the items that register and reads and calls them as a panel
    would. Its bus connection runs its own main loop on a thread; closing
    it gives up the watcher name."""

    def __init__(self, address):
        self.address = address
        self.items = []  # (bus name, object path), in the order they registered
        self.lock = threading.Lock()
        started = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        if not started.wait(10) or self.failure:
            raise RuntimeError(f"the stand-in watcher did not start: {self.failure}")

    def _run(self, started):
        context = GLib.MainContext.new()
        context.push_thread_default()
        self.loop = GLib.MainLoop.new(context, False)
        try:
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                     Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self.bus = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.bus.register_object("/StatusNotifierWatcher", info, self._on_call,
                                     self._on_property, None)
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       GLib.Variant("(su)", (WATCHER, 4)), None,
                                       Gio.DBusCallFlags.NONE, 5000, None)
            if reply.unpack()[0] != 1:
                raise RuntimeError("the watcher name is taken")
        except Exception as e:  # reported to the constructor
            self.failure = e
            started.set()
            return
        started.set()
        self.loop.run()
        context.pop_thread_default()

    def _on_call(self, bus, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = args.unpack()
            # An item names either its object path (on the caller's
            # connection) or a bus name with the item at the usual path.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
        invocation.return_value(None)

    def _on_property(self, bus, sender, path, interface, name):
        with self.lock:
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def close(self):
        self.loop.quit()
        self.thread.join(timeout=10)
        self.bus.close_sync(None)

    # ---- the host's side ---------------------------------------------------

    def registered(self):
        with self.lock:
            return list(self.items)

    def call(self, interface, method, args=None, path=None):
        name, item_path = self.registered()[-1]
        reply = self.bus.call_sync(name, path or item_path, interface, method, args, None,
                                   Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply else None

    def item_properties(self):
        return self.call(PROPERTIES, "GetAll", GLib.Variant("(s)", (ITEM,)))[0]

    def menu_call(self, method, args):
        return self.call(MENU, method, args, path=self.item_properties()["Menu"])


def start_trayer(env, procs):
    """Runs an XEmbed tray before the app starts (as prepare_home of App), so
    the app could choose it."""
    procs.append(subprocess.Popen(
        ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "48",
         "--heighttype", "pixel", "--height", "48", "--expand", "false"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


class StatusNotifierTrayTest(unittest.TestCase):
    """A desktop with both trays: an XEmbed tray and a StatusNotifierWatcher.
    The item goes to the watcher, follows it when it goes and comes back, and
    does through it what the XEmbed icon does through the pointer. The cases
    run in order on one app; the last one quits it."""

    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.out = tempfile.mkdtemp(prefix="vx-sni-")
        cls.status_file = os.path.join(cls.out, "status")
        cls.app = cls.watcher = None
        cls.bus = PrivateBus()
        try:
            cls.watcher = StandInWatcher(cls.bus.address)
            env = {"DBUS_SESSION_BUS_ADDRESS": cls.bus.address, "GTK_THEME": "Adwaita",
                   "VX_REAL_APP": os.path.abspath(APP), "VX_EXIT_STATUS_FILE": cls.status_file}
            cls.app = App(EXIT_STATUS_WRAPPER, env=env,
                          prepare_home=lambda e: start_trayer(e, cls.procs)).__enter__()
            wait_for(cls.watcher.registered, what="the item to register")
            cls.app.run_js(RECORD_EVENTS, QUICK_CAPTURE)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.close()
        for proc in cls.procs:
            proc.terminate()
            proc.wait(timeout=10)
        if cls.watcher:
            cls.watcher.close()
        cls.bus.close()

    def hide_and_forget(self):
        self.app.run_js("window.seen = [];")
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        wait_for(lambda: not self.app.window_info()["mapped"], what="the window to hide")

    def seen(self):
        return self.app.run_js("return window.seen")

    def test_1_item_describes_itself_and_leaves_the_xembed_tray_alone(self):
        props = self.watcher.item_properties()
        self.assertEqual(
            {k: props[k] for k in ("Id", "Title", "ToolTip", "ItemIsMenu", "Category", "Status")},
            {"Id": "vendelorbix", "Title": "Vendelorbix", "ToolTip": ("", [], "Vendelorbix", ""),
             "ItemIsMenu": False, "Category": "ApplicationStatus", "Status": "Active"})

        (width, height, argb), = props["IconPixmap"]
        _, _, glyph = built_in_icons()["tray"]
        self.assertEqual((width, height, len(argb)), (36, 36, 36 * 36 * 4))
        self.assertEqual(bytes(argb[0::4]), glyph[3::4], "alpha first, carrying the glyph")
        colours = {tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4) if argb[i]}
        self.assertEqual(len(colours), 1, "one colour, as a template")
        self.assertLess(relative_luminance(colours.pop()), 0.2, "dark in a light theme")

        time.sleep(SETTLE)
        self.assertIsNone(self.app.tray_icon_rect(), "no XEmbed icon beside the item")

    def test_2_activate_presents_the_window_with_one_event(self):
        self.hide_and_forget()
        # Neither the middle button nor the wheel does anything.
        self.watcher.call(ITEM, "SecondaryActivate", GLib.Variant("(ii)", (10, 10)))
        self.watcher.call(ITEM, "Scroll", GLib.Variant("(is)", (120, "vertical")))
        time.sleep(SETTLE)
        self.assertEqual(self.seen(), [])
        self.assertFalse(self.app.window_info()["mapped"])

        self.watcher.call(ITEM, "Activate", GLib.Variant("(ii)", (10, 10)))
        wait_for(lambda: self.app.window_info()["mapped"], what="the window to be shown")
        wait_for(self.seen, what="the quick-capture event")
        time.sleep(SETTLE)
        self.assertEqual(self.seen(), [{"source": "tray"}])

    def test_3_menu_over_dbusmenu(self):
        revision, (root, root_props, children) = self.watcher.menu_call(
            "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
        self.assertEqual((root, root_props), (0, {"children-display": "submenu"}))
        items = [(props["label"], props["enabled"]) for _, props, _ in children]
        self.assertEqual(items, [("Record", True), ("Quick Capture", True),
                                 ("Quit Vendelorbix", True)])
        ids = {props["label"]: item_id for item_id, props, _ in children}

        for label, source in (("Record", "tray_record"), ("Quick Capture", "tray")):
            with self.subTest(label):
                self.hide_and_forget()
                self.watcher.menu_call("Event", GLib.Variant(
                    "(isvu)", (ids[label], "clicked", GLib.Variant("i", 0), 0)))
                wait_for(lambda: self.app.window_info()["mapped"], what="the window to be shown")
                wait_for(self.seen, what="the quick-capture event")
                time.sleep(SETTLE)
                self.assertEqual(self.seen(), [{"source": source}])

    def test_4_context_menu_opens_the_menu_where_asked(self):
        self.watcher.call(ITEM, "ContextMenu", GLib.Variant("(ii)", (300, 200)))
        menu = wait_for(lambda: self.app.windows_of_type("POPUP_MENU"), what="the menu")[0]
        info = self.app.window_info(menu)
        self.assertEqual((info["x"], info["y"]), (300, 200))
        self.app.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.app.windows_of_type("POPUP_MENU"), what="the menu to close")

    def test_5_follows_the_watcher_as_it_goes_and_comes_back(self):
        type(self).watcher.close()
        wait_for(self.app.tray_icon_rect, what="the icon in the XEmbed tray")

        type(self).watcher = StandInWatcher(self.bus.address)
        wait_for(self.watcher.registered, what="the item to register again")
        self.assertEqual(self.watcher.item_properties()["Id"], "vendelorbix")
        wait_for(lambda: self.app.tray_icon_rect() is None, what="the XEmbed icon to go")

    def test_6_quit_item_ends_the_process_with_status_zero(self):
        _, (_, _, children) = self.watcher.menu_call(
            "GetLayout", GLib.Variant("(iias)", (0, -1, ["label"])))
        quit_id = next(i for i, props, _ in children if props["label"] == "Quit Vendelorbix")
        try:
            self.watcher.menu_call("Event", GLib.Variant(
                "(isvu)", (quit_id, "clicked", GLib.Variant("i", 0), 0)))
        except GLib.Error:
            pass  # the answer may be lost with the process
        wait_for(lambda: os.path.exists(self.status_file), what="the app to end")
        with open(self.status_file) as f:
            self.assertEqual(f.read().strip(), "0")


if __name__ == "__main__":
    unittest.main()
