"""End-to-end tests of the tray as a StatusNotifierItem: the real app on a
session bus of the test's own, with a stand-in StatusNotifierWatcher that
also plays the panel (the host) reading and calling the item.

Needs Debian's GLib bindings, which import only in Debian's own interpreter:
  VX_APP=build/dev/vendelorbix /usr/bin/python3 -m unittest e2e_sni_test
"""

import array
import collections
import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib

from harness import (EXIT_STATUS_WRAPPER, QUICK_CAPTURE, RECORD_EVENTS, App, built_in_icons,
                     contrast_ratio, exit_status_env, relative_luminance, wait_for)

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

# Long enough for a second event to arrive if one were coming.
SETTLE = 1.0

# A generous bound for what must not stall: a round trip of the page to the
# app (some milliseconds when nothing holds the main loop), a call to the
# item answered. A call that carries 64 MB may take its transfer longer.
DEADLINE = 2.0
TRANSFER_DEADLINE = 60.0

# Soon after the app starts, however late the watcher answers.
A_FEW_SECONDS = 8.0

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""


class PrivateBus:
    """A session bus for one test group: the other groups' apps never see
    the stand-in watcher. max_message_size: the bus drops a connection
    that sends a larger message (the default is nearly unlimited)."""

    def __init__(self, max_message_size=None):
        self.folder = tempfile.mkdtemp(prefix="vx-bus-")
        config = os.path.join(self.folder, "session.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>'
                    "<include>/usr/share/dbus-1/session.conf</include>")
            if max_message_size:
                f.write(f'<limit name="max_message_size">{max_message_size}</limit>')
            f.write("</busconfig>\n")
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                      "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


class StandInWatcher:
    """org.kde.StatusNotifierWatcher on the bus, and the host behind it: it
    records the items that register and reads and calls them as a panel
    would. Its bus connection runs its own main loop on a thread; closing
    it gives up the watcher name.

    host: whether a host is registered (a desktop daemon's watcher with no
    panel behind it has none); set_host() changes it. answer_after: seconds
    the watcher takes to answer a registration (math.inf: it takes the name
    but never answers one); read_after: seconds it takes to answer a read of
    its properties. replace: takes the name from the watcher that has it."""

    def __init__(self, address, host=True, answer_after=0, read_after=0, replace=False):
        self.address = address
        self.host = host
        self.answer_after = answer_after
        self.read_after = read_after
        self.replace = replace
        self.unanswered = []  # invocations a silent watcher holds
        self.reads_answered = 0
        self.items = []  # (bus name, object path), in the order they registered
        self.lock = threading.Lock()
        started = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        if not started.wait(10) or self.failure:
            raise RuntimeError(f"the stand-in watcher did not start: {self.failure}")

    def _run(self, started):
        context = self.context = GLib.MainContext.new()
        context.push_thread_default()
        self.loop = GLib.MainLoop.new(context, False)
        try:
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                     Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self.bus = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            # No property getter: reads come to _on_call, which can answer late.
            self.bus.register_object("/StatusNotifierWatcher", info, self._on_call, None, None)
            # Do not queue; allow replacement, and replace when asked to.
            flags = 4 | 1 | (2 if self.replace else 0)
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       GLib.Variant("(su)", (WATCHER, flags)), None,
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
        if self.answer_after == math.inf:
            self.unanswered.append(invocation)
            return
        delay = (self.read_after if interface == PROPERTIES else
                 self.answer_after if method == "RegisterStatusNotifierItem" else 0)
        if delay:
            def answer(*_):
                self._answer(sender, args, invocation)
                return False
            later = GLib.timeout_source_new(int(delay * 1000))
            later.set_callback(answer)
            later.attach(self.context)
            return
        self._answer(sender, args, invocation)

    def _answer(self, sender, args, invocation):
        method = invocation.get_method_name()
        if method == "RegisterStatusNotifierItem":
            (service,) = args.unpack()
            # An item names either its object path (on the caller's
            # connection) or a bus name with the item at the usual path.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
            invocation.return_value(None)
        elif method == "Get":
            invocation.return_value(GLib.Variant("(v)", (self._property(args.unpack()[1]),)))
            self.reads_answered += 1
        elif method == "GetAll":
            names = ("RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered",
                     "ProtocolVersion")
            invocation.return_value(GLib.Variant("(a{sv})", ({n: self._property(n) for n in names},)))
            self.reads_answered += 1
        else:
            invocation.return_value(None)

    def _property(self, name):
        with self.lock:
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def set_host(self, present, announce):
        """A host comes (present) or goes, announced as real watchers do:
        "signal" (StatusNotifierHost(Un)Registered, the property to be read
        again), "property" (PropertiesChanged with the new value) or
        "invalidated" (PropertiesChanged naming the property only)."""
        self.host = present
        path, watcher = "/StatusNotifierWatcher", WATCHER
        if announce == "signal":
            signal = "StatusNotifierHostRegistered" if present else "StatusNotifierHostUnregistered"
            self.bus.emit_signal(None, path, watcher, signal, None)
        else:
            changed = {} if announce == "invalidated" else \
                {"IsStatusNotifierHostRegistered": GLib.Variant("b", present)}
            invalidated = ["IsStatusNotifierHostRegistered"] if announce == "invalidated" else []
            self.bus.emit_signal(None, path, PROPERTIES, "PropertiesChanged",
                                 GLib.Variant("(sa{sv}as)", (watcher, changed, invalidated)))
        self.bus.flush_sync(None)

    def close(self):
        self.loop.quit()
        self.thread.join(timeout=10)
        try:
            self.bus.close_sync(None)
        except GLib.Error:
            pass  # the bus went first

    # ---- the host's side ---------------------------------------------------

    def registered(self):
        with self.lock:
            return list(self.items)

    def call(self, interface, method, args=None, path=None, timeout=10):
        name, item_path = self.registered()[-1]
        reply = self.bus.call_sync(name, path or item_path, interface, method, args, None,
                                   Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return reply.unpack() if reply else None

    def item_properties(self):
        return self.call(PROPERTIES, "GetAll", GLib.Variant("(s)", (ITEM,)))[0]

    def menu_call(self, method, args, timeout=10):
        return self.call(MENU, method, args, path=self.item_properties()["Menu"],
                         timeout=timeout)


def id_array(item_id, count):
    """An "ai" of `count` copies of the id, made from its bytes: building it
    element by element would take the test longer than the app."""
    data = array.array("i", [item_id]) * count
    return GLib.Variant.new_from_bytes(GLib.VariantType.new("ai"), GLib.Bytes.new(data.tobytes()),
                                       True)


def event_array(item_id, kind, data, count):
    """An "a(isvu)" of `count` copies of one dbusmenu event, laid out from
    its bytes for the same reason: the entries, each aligned to 8 bytes,
    then the end of each entry as a framing offset."""
    one = GLib.Variant("(isvu)", (item_id, kind, data, 0)).get_data_as_bytes().get_data()
    stride = (len(one) + 7) // 8 * 8
    entries = ((one + bytes(stride - len(one))) * count)[:stride * (count - 1) + len(one)]
    # The offsets are as wide as the whole array's size needs.
    width, code = next((w, c) for w, c in ((1, "B"), (2, "H"), (4, "I"), (8, "Q"))
                       if len(entries) + w * count < 1 << (8 * w))
    offsets = array.array(code, range(len(one), stride * count, stride))
    return GLib.Variant.new_from_bytes(GLib.VariantType.new("a(isvu)"),
                                       GLib.Bytes.new(entries + offsets.tobytes()), True)


def start_trayer(env, procs):
    """Runs an XEmbed tray before the app starts (as prepare_home of App), so
    the app could choose it."""
    procs.append(subprocess.Popen(
        ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "48",
         "--heighttype", "pixel", "--height", "48", "--expand", "false"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


class TrayOnPrivateBus(unittest.TestCase):
    """The app on a session bus of the group's own with an XEmbed tray and a
    stand-in watcher made with WATCHER's arguments. The app runs under the
    exit-status wrapper: status_file appears when it ends."""

    WATCHER = {"host": True}
    BUS = {}

    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.out = tempfile.mkdtemp(prefix="vx-sni-")
        cls.status_file = os.path.join(cls.out, "status")
        cls.app = cls.watcher = None
        cls.bus = PrivateBus(**cls.BUS)
        try:
            cls.watcher = StandInWatcher(cls.bus.address, **cls.WATCHER)
            env = {"VX_APP_SESSION_BUS": cls.bus.address, "GTK_THEME": "Adwaita",
                   **exit_status_env(cls.status_file)}
            cls.app = App(EXIT_STATUS_WRAPPER, env=env,
                          prepare_home=lambda e: start_trayer(e, cls.procs)).__enter__()
            if not cls.watcher.answer_after:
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
        shutil.rmtree(cls.out, ignore_errors=True)

    def xembed_icon_shown(self):
        return self.app.tray_icon_rect() is not None

    def assert_xembed_icon(self, shown, what):
        wait_for(lambda: self.xembed_icon_shown() == shown, what=what)
        time.sleep(SETTLE)
        self.assertEqual(self.xembed_icon_shown(), shown, what)


class StatusNotifierTrayTest(TrayOnPrivateBus):
    """A desktop with both trays: an XEmbed tray and a StatusNotifierWatcher
    with a host. The item goes to the watcher, follows it when it goes and
    comes back, and does through it what the XEmbed icon does through the
    pointer. The cases run in order on one app; the last one quits it."""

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
        covered = collections.Counter(tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4)
                                      if argb[i] == 255)
        self.assertLess(relative_luminance(covered.most_common(1)[0][0]), 0.2,
                        "dark in a light theme")
        # Hosts do not say what their panel looks like: a rim of the other
        # shade makes the glyph read on a black and on a white one.
        for background in ((0, 0, 0), (255, 255, 255)):
            with self.subTest(background=background):
                shown = [tuple((argb[i + 1 + c] * argb[i] + background[c] * (255 - argb[i])) // 255
                               for c in range(3)) for i in range(0, len(argb), 4)]
                self.assertGreaterEqual(max(contrast_ratio(p, background) for p in shown), 3.0)

        # The XEmbed icon stands in until the watcher says a host shows the item.
        self.assert_xembed_icon(False, "no XEmbed icon beside the item")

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

    def menu_ids(self):
        _, (_, _, children) = self.watcher.menu_call(
            "GetLayout", GLib.Variant("(iias)", (0, -1, ["label"])))
        return {props["label"]: item_id for item_id, props, _ in children}

    def test_3_menu_over_dbusmenu(self):
        revision, (root, root_props, children) = self.watcher.menu_call(
            "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
        self.assertEqual((root, root_props), (0, {"children-display": "submenu"}))
        items = [(props["label"], props["enabled"]) for _, props, _ in children]
        self.assertEqual(items, [("Record", True), ("Quick Capture", True),
                                 ("Quit Vendelorbix", True)])
        ids = self.menu_ids()

        def event(item):
            return "Event", GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0))

        def event_group(item):
            # As xfce4-panel clicks, here with an id the menu does not have
            # and the click repeated: one event all the same.
            click = (item, "clicked", GLib.Variant("i", 0), 0)
            return "EventGroup", GLib.Variant(
                "(a(isvu))", ([(99, "clicked", GLib.Variant("i", 0), 0), click, click],))

        for way in (event, event_group):
            for label, source in (("Record", "tray_record"), ("Quick Capture", "tray")):
                with self.subTest(way=way.__name__, item=label):
                    self.hide_and_forget()
                    self.watcher.menu_call(*way(ids[label]))
                    wait_for(lambda: self.app.window_info()["mapped"],
                             what="the window to be shown")
                    wait_for(self.seen, what="the quick-capture event")
                    time.sleep(SETTLE)
                    self.assertEqual(self.seen(), [{"source": source}])

    def test_3a_group_calls_answer_each_known_item_once(self):
        ids = self.menu_ids()
        record, quick = ids["Record"], ids["Quick Capture"]
        cases = [
            ("GetGroupProperties",
             GLib.Variant("(aias)", ([quick, 99, -1, record, quick, 0], ["label", "no-such"])),
             ([(quick, {"label": "Quick Capture"}), (record, {"label": "Record"}), (0, {})],)),
            ("GetGroupProperties", GLib.Variant("(aias)", ([record], [])),
             ([(record, {"label": "Record", "enabled": True, "visible": True})],)),
            ("GetGroupProperties", GLib.Variant("(aias)", ([99, -1], ["label"])), ([],)),
            ("AboutToShowGroup", GLib.Variant("(ai)", ([0, record, 99],)), ([], [])),
            ("EventGroup", GLib.Variant("(a(isvu))", ([(0, "opened", GLib.Variant("i", 0), 0)],)),
             ([],)),
        ]
        for method, args, expected in cases:
            with self.subTest(method=method, args=str(args)):
                self.assertEqual(self.watcher.menu_call(method, args), expected)
        with self.assertRaisesRegex(GLib.Error, "InvalidArgs"):
            self.watcher.menu_call("EventGroup", GLib.Variant(
                "(a(isvu))", ([(99, "clicked", GLib.Variant("i", 0), 0)],)))

    def test_3b_floods_are_refused_without_stalling_the_page(self):
        # No host sends more than a few ids or events, but anything on the
        # bus can send millions of values: 2,000,000 copies of a valid id
        # once made the app build a reply of 176 MB on its main loop, and
        # lists of variable-size entries, or millions of values inside one
        # event's data, held the page for seconds while they were freed.
        self.app.run_js("window.seen = [];")
        record = self.menu_ids()["Record"]
        many_values = GLib.Variant("(" + "y" * 100 + ")", (0,) * 100)
        big_data = GLib.Variant.new_from_bytes(GLib.VariantType("a(" + "y" * 100 + ")"),
                                               GLib.Bytes(bytes(100 * 250_000)), True)
        refused = "LimitsExceeded"
        cases = [
            # A long list within the bound is answered as a short one.
            ("GetGroupProperties", (id_array(record, 1_000), GLib.Variant("as", ["label"])),
             ([(record, {"label": "Record"})],), DEADLINE),
            ("GetGroupProperties", (id_array(record, 2_000_000), GLib.Variant("as", ["label"])),
             refused, DEADLINE),
            ("AboutToShowGroup", (id_array(99, 7_000_000),), refused, DEADLINE),
            ("EventGroup", (event_array(record, "hovered", many_values, 250_000),), refused,
             TRANSFER_DEADLINE),
            ("Event", (GLib.Variant("i", record), GLib.Variant("s", "hovered"),
                       GLib.Variant.new_variant(big_data), GLib.Variant("u", 0)), refused,
             TRANSFER_DEADLINE),
            ("EventGroup", (GLib.Variant("a(isvu)", [(record, "hovered", big_data, 0)]),), refused,
             TRANSFER_DEADLINE),
        ]
        for row, (method, args, expected, deadline) in enumerate(cases):
            with self.subTest(row=row, method=method):
                def call():
                    try:
                        return self.watcher.menu_call(method, GLib.Variant.new_tuple(*args),
                                                      timeout=deadline)
                    except GLib.Error as e:
                        return e.message
                answer = self.round_trips_while(call, deadline)
                if expected == refused:
                    self.assertIn(refused, answer)
                else:
                    self.assertEqual(answer, expected)
        # The menu still answers after the floods.
        self.assertEqual(self.menu_ids()["Record"], record)
        self.assertEqual(self.seen(), [], "a hovered item does nothing")

    def round_trips_while(self, call, deadline):
        """Runs `call` on a thread and, until it is answered, has the page
        make round trips to the app: each must be answered within DEADLINE,
        and the call within `deadline`."""
        outcome = {}

        def run():
            try:
                outcome["value"] = call()
            except BaseException as e:  # raised again below
                outcome["error"] = e
        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def round_trip():
            answered = threading.Event()
            threading.Thread(target=lambda: (self.app.invoke("vx_round_trip"), answered.set()),
                             daemon=True).start()
            self.assertTrue(answered.wait(DEADLINE), "the page's round trip stalled")
        while thread.is_alive():
            round_trip()
        round_trip()  # the app lets go of the call's arguments after it answers
        thread.join(deadline)
        self.assertFalse(thread.is_alive(), "the call was not answered")
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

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



class HostlessWatcherTest(TrayOnPrivateBus):
    """A watcher with no host behind it, as a desktop daemon runs one under
    another desktop: the item registers but is shown by nobody, so the
    XEmbed icon stays; it follows hosts as they come and go, however the
    watcher tells."""

    WATCHER = {"host": False}

    def test_follows_the_host_both_ways(self):
        self.assert_xembed_icon(True, "the XEmbed icon while no host shows the item")
        for announce in ("signal", "property", "invalidated"):
            with self.subTest(announce):
                self.watcher.set_host(True, announce)
                self.assert_xembed_icon(False, "the XEmbed icon to go when a host comes")
                self.watcher.set_host(False, announce)
                self.assert_xembed_icon(True, "the XEmbed icon back when the host goes")
        self.assertEqual(len(self.watcher.registered()), 1, "registered once")


class SilentWatcherTest(TrayOnPrivateBus):
    """A watcher that takes the name but never answers the registration: the
    XEmbed icon stands in for as long as it stays silent."""

    WATCHER = {"answer_after": math.inf}

    def test_xembed_icon_while_the_watcher_is_silent(self):
        wait_for(lambda: self.watcher.unanswered, what="the registration to be asked")
        self.assert_xembed_icon(True, "the XEmbed icon while the registration is unanswered")


class LateWatcherTest(TrayOnPrivateBus):
    """A watcher that answers the registration late, as one busy at login
    may: the XEmbed icon stands in until then, and goes once the item is
    registered with the watcher's host; it does not stay as a second icon."""

    WATCHER = {"answer_after": 10.0}

    def answered(self):
        return self.watcher.registered()

    def test_xembed_icon_until_the_late_answer(self):
        wait_for(self.xembed_icon_shown, timeout=A_FEW_SECONDS, what="the XEmbed icon")
        self.assertFalse(self.answered(), "not answered yet")
        wait_for(self.answered, timeout=30, what="the late answer")
        self.assert_xembed_icon(False, "the XEmbed icon to go once the host shows the item")


class LateHostAnswerTest(LateWatcherTest):
    """The same with the registration answered at once and the question
    whether a host is there answered late."""

    WATCHER = {"read_after": 8.0}

    def answered(self):
        return self.watcher.reads_answered


class StaleHostAnswerTest(TrayOnPrivateBus):
    """A watcher slow to say whether a host is there is replaced meanwhile by
    one without a host: the first one's late "yes" no longer matters, and the
    XEmbed icon stays."""

    WATCHER = {"read_after": 4.0}

    def test_late_answer_of_a_replaced_watcher_changes_nothing(self):
        first = self.watcher
        wait_for(first.registered, what="the item to register")
        type(self).watcher = StandInWatcher(self.bus.address, host=False, replace=True)
        try:
            wait_for(self.watcher.registered, what="the item to register with the new watcher")
            wait_for(lambda: first.reads_answered, timeout=30,
                     what="the first watcher's late answer")
            self.assert_xembed_icon(True, "the XEmbed icon while the new watcher has no host")
        finally:
            first.close()


class SessionBusLossTest(TrayOnPrivateBus):
    """The app's session bus connections close under it: the app goes on,
    with its item in the XEmbed tray. The bus here drops a connection that
    sends a message larger than the item's icon, as a bus does with the
    oversized replies a flood of calls once made."""

    BUS = {"max_message_size": 4096}

    def test_1_dropped_connection_leaves_the_app_running(self):
        self.assert_xembed_icon(False, "the item in the watcher's host")
        with self.assertRaises(GLib.Error):
            self.watcher.item_properties()  # the answer carries the icon: too large
        wait_for(self.xembed_icon_shown, what="the XEmbed icon")
        self.assertEqual(self.app.invoke("vx_round_trip")["ok"], False, "the page is answered")
        self.assertFalse(os.path.exists(self.status_file), "the app is still running")

    def test_2_bus_gone_leaves_the_app_running(self):
        # Every connection of the app closes, GLib's shared one (used by the
        # settings behind the page) included. The web page's own process
        # ends with its bus; the app's does not: once the page's has ended,
        # the app still opens its menu from the XEmbed icon.
        app = self.app.app_pid()
        web = web_processes(app)
        self.assertTrue(web, "the page's own process")
        self.bus.close()
        wait_for(lambda: not web & web_processes(app), what="the page's process to end with its bus")
        icon = self.app._tray_icon_centre()
        self.assertTrue(icon, "the XEmbed icon")
        self.app.x("xdotool", "mousemove", *map(str, icon), "click", "3")
        wait_for(lambda: self.app.windows_of_type("POPUP_MENU"), what="the menu")
        self.app.x("xdotool", "key", "Escape")
        wait_for(lambda: not self.app.windows_of_type("POPUP_MENU"), what="the menu to close")
        self.assertFalse(os.path.exists(self.status_file), "the app is still running")
        self.assertTrue(self.app.window_info()["mapped"])


def web_processes(app_pid):
    """The WebKit web processes the app started."""
    found = set()
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile
        # "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == app_pid and name.startswith("WebKitWebProces"):
            found.add(int(entry))
    return found


if __name__ == "__main__":
    unittest.main()
