"""Runs the real app on a display of its own and drives its page.

Each App gets a private X server with a window manager (so size limits and
close requests behave as on a desktop), its own home folders, and a
WebKitWebDriver session that starts the binary with --automation. Standard
library only: the driver speaks W3C WebDriver over HTTP/JSON.
"""

import contextlib
import ctypes
import ctypes.util
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The program under test, and where tests leave pictures to look at.
APP = os.environ.get("VX_APP", "build/dev/vendelorbix")
OUT = os.environ.get("VX_E2E_OUT", os.path.join(ROOT, "build", "e2e"))

# Runs the program named by VX_REAL_APP and writes how it ended to the file
# VX_EXIT_STATUS_FILE: the driver reaps the app it starts, so a test that
# wants the exit status starts this instead.
EXIT_STATUS_WRAPPER = os.path.join(HERE, "exit_status_wrapper.sh")

PAGE_URL = "app://localhost/index.html"
# The app's folder in the XDG data and cache homes.
APP_FOLDER = "com.vendelorbix.desktop"

# The event a tray click or menu item sends the page.
QUICK_CAPTURE = "vendelorbix://quick-capture/open"

# Collects the payloads of the event named by the script's argument in
# window.seen. Once per page: every listener added would see every event.
RECORD_EVENTS = """
    window.seen = [];
    window.__HOST_IPC__.onEvent((name, payload) => {
      if (name === arguments[0]) window.seen.push(payload);
    });"""


class DriverError(Exception):
    pass


# Starting a display, a window manager, the driver and the app can take a
# while when the test groups run in parallel with a build-heavy machine.
STARTUP_TIMEOUT = 60.0


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """A private X server with a window manager, and home folders under
    `home`. Every process it spawns is ended by close()."""

    def __init__(self, home):
        self.procs = []
        self.env = dict(os.environ)
        for var, sub in (("HOME", ""), ("XDG_DATA_HOME", ".local/share"),
                         ("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config")):
            path = os.path.join(home, sub)
            os.makedirs(path, exist_ok=True)
            self.env[var] = path
        try:
            read_fd, write_fd = os.pipe()
            # -noreset: a server resets when its last client leaves, which the
            # first wmctrl probe can be while openbox is still connecting; the
            # reset drops openbox and the window manager never comes up.
            self.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                        "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,))
            os.close(write_fd)
            with os.fdopen(read_fd) as pipe:
                number = pipe.readline().strip()
            if not number:
                raise RuntimeError("Xvfb did not start")
            self.env["DISPLAY"] = f":{number}"
            self._start_window_manager()
        except BaseException:
            self.close()
            raise

    def _start_window_manager(self):
        # With several servers starting at once, a fresh server now and then
        # hangs up on its first client; openbox then exits ("Failed to open
        # the display") and a second try connects.
        for _ in range(5):
            wm = self.spawn(["openbox", "--sm-disable"])
            ready = wait_for(lambda: "up" if self.run_ok(["wmctrl", "-m"]) else
                             "exited" if wm.poll() is not None else None,
                             timeout=STARTUP_TIMEOUT, what="the window manager")
            if ready == "up":
                return
        raise RuntimeError("the window manager did not start")

    def spawn(self, args, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(args, env=kwargs.pop("env", self.env), **kwargs)
        self.procs.append(proc)
        return proc

    def start_tray(self, background=None):
        """Starts an XEmbed tray host (trayer, a GTK 2 program) in the top
        right corner; `background` ("#rrggbb") paints it in that colour, as
        a panel drawn in the desktop's theme would be."""
        env = dict(self.env)
        if background:
            rc = os.path.join(self.env["HOME"], "tray.gtkrc")
            with open(rc, "w") as f:
                f.write(f'style "panel" {{ bg[NORMAL] = "{background}" }}\nwidget "*" style "panel"\n')
            env["GTK2_RC_FILES"] = rc
        return self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                           "--width", "48", "--heighttype", "pixel", "--height", "48",
                           "--expand", "false"], env=env)

    def declare_tray_colours(self, foreground):
        """Sets _NET_SYSTEM_TRAY_COLORS on the XEmbed tray manager's window,
        as panels that tell their icons what colour to use do: `foreground`
        is (r, g, b), 8 bits each; the other three colours are left grey."""
        xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XGetSelectionOwner.restype = ctypes.c_ulong
        xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise RuntimeError("cannot open the display")
        try:
            manager = xlib.XGetSelectionOwner(display,
                                              xlib.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0))
            if not manager:
                raise RuntimeError("no XEmbed tray is running")
            values = [c * 257 for c in foreground] + [0x8000] * 9
            data = (ctypes.c_long * 12)(*values)
            xa_cardinal = 6
            xlib.XChangeProperty(display, manager,
                                 xlib.XInternAtom(display, b"_NET_SYSTEM_TRAY_COLORS", 0),
                                 xa_cardinal, 32, 0, data, 12)
        finally:
            xlib.XCloseDisplay(display)  # flushes the change

    def screenshot(self, x, y, width, height, path):
        """Saves that part of the screen as PNG and answers its pixels, rows
        of (r, g, b)."""
        self.x("import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", path)
        ppm = subprocess.run(["convert", path, "ppm:-"], capture_output=True, check=True).stdout
        fields = ppm.split(maxsplit=4)
        assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit PPM image"
        w, h, body = int(fields[1]), int(fields[2]), fields[4]
        return [[tuple(body[(row * w + col) * 3:(row * w + col) * 3 + 3]) for col in range(w)]
                for row in range(h)]

    def run_ok(self, args):
        return subprocess.run(args, env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              check=True).stdout

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []


class App:
    def __init__(self, binary, extra_args=(), beside=None, prepare_home=None, env=None):
        """beside: another App whose display and home folders this copy shares
        (a second running copy of the program for the same person).
        prepare_home: called with the environment before the program starts,
        to put files in its home folders (the program reads some only once).
        env: variables added to the environment of the driver and the app."""
        self.binary = os.path.abspath(binary)
        self.extra_args = list(extra_args)
        self.extra_env = dict(env or {})
        self.beside = beside
        self.prepare_home = prepare_home
        self.home = beside.home if beside else tempfile.mkdtemp(prefix="vx-e2e-")
        self.desktop = None
        self.log = None
        self.session = None
        self.window_id = None

    # ---- lifecycle -----------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _spawn(self, args, **kwargs):
        return self.desktop.spawn(args, **kwargs)

    def _start(self):
        self.desktop = self.beside.desktop if self.beside else Desktop(self.home)
        self.env = self.desktop.env
        if self.prepare_home:
            self.prepare_home(self.env)
        self.port = free_port()
        self.log = open(os.path.join(self.home, f"driver-{self.port}.log"), "wb")
        self._spawn(["WebKitWebDriver", f"--port={self.port}"], stderr=self.log,
                    env={**self.env, **self.extra_env})
        wait_for(self._driver_ready, timeout=STARTUP_TIMEOUT, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation"] + self.extra_args}}}}
        self.session = self._request("POST", "/session", caps)["sessionId"]
        self.window_id = wait_for(self._find_window, timeout=STARTUP_TIMEOUT, what="the app window")

    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        if self.log:
            self.log.close()
        if self.beside:
            return  # the display and folders belong to the first copy
        if self.desktop:
            self.desktop.close()
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- WebDriver -----------------------------------------------------------

    def _driver_ready(self):
        try:
            return self._request("GET", "/status", timeout=1).get("ready")
        except (OSError, DriverError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise DriverError(e.read().decode(errors="replace")) from None

    def _session(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def set_script_timeout(self, seconds):
        self._session("POST", "/timeouts", {"script": int(seconds * 1000)})

    def run_js(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async_js(self, script, *args, timeout=30):
        """Runs a script whose last argument is the callback that ends it."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout)

    def invoke(self, command, args=None, handler_script=None):
        """Calls the bridge from the page; {ok, value, type, isError}."""
        return self.run_async_js(
            """const [cmd, args, done] = arguments;
            window.__HOST_IPC__.invoke(cmd, args === null ? undefined : args).then(
              v => done({ok: true, value: v, type: typeof v, isError: false}),
              e => done({ok: false, value: e instanceof Error ? String(e) : e,
                         type: typeof e, isError: e instanceof Error}));""",
            command, args)

    def start(self, command, args=None):
        """Starts a bridge call from the page without waiting for it (its
        answer may wait for a dialog, or never come); answer() collects it."""
        call = f"c{time.monotonic_ns()}"
        self.run_js("""const [call, cmd, args] = arguments;
            const calls = window.__vxCalls = window.__vxCalls || {};
            window.__HOST_IPC__.invoke(cmd, args === null ? undefined : args).then(
              v => calls[call] = {ok: true, value: v},
              e => calls[call] = {ok: false, value: e});""", call, command, args)
        return call

    def answer(self, call, timeout=10.0):
        """Waits for the answer of a call start() began: {ok, value}. When it
        does not come, a picture of the screen is left in OUT: what held the
        call up is often a window in the way."""
        try:
            return wait_for(lambda: self.run_js("return (window.__vxCalls || {})[arguments[0]]",
                                                call),
                            timeout=timeout, what="the command's answer")
        except AssertionError:
            os.makedirs(OUT, exist_ok=True)
            self.x("import", "-window", "root", os.path.join(OUT, f"no-answer-{call}.png"))
            raise

    @contextlib.contextmanager
    def child_frame(self, src="/index.html"):
        """Adds a child frame showing `src` to the page and runs the body of
        the with-statement in it; back in the top frame, removes it."""
        self.run_async_js("""
            const [src, done] = arguments;
            const f = document.createElement('iframe');
            f.src = src;
            f.onload = () => done();
            document.body.appendChild(f);""", src)
        self.switch_to_frame(0)
        try:
            yield
        finally:
            self.switch_to_frame(None)
            self.run_js("document.querySelector('iframe').remove()")

    def navigate(self, url):
        self._session("POST", "/url", {"url": url})

    def reload(self):
        self._session("POST", "/refresh", {})

    def url(self):
        return self._session("GET", "/url")

    def switch_to_frame(self, index):
        self._session("POST", "/frame", {"id": index})

    # ---- the X window --------------------------------------------------------

    def x(self, *args):
        return self.desktop.x(*args)

    def app_windows(self):
        """The app's mapped top-level windows (the main window, a tray icon)."""
        try:
            ids = self.x("xdotool", "search", "--onlyvisible", "--classname", "vendelorbix").split()
        except subprocess.CalledProcessError:
            return []
        return ids

    def _find_window(self):
        # The tray icon carries the product name too; the window is the big one.
        taken = self.beside.window_id if self.beside else None
        for wid in self.app_windows():
            if wid != taken and self.window_info(wid)["width"] >= 200:
                return wid
        return None

    def window_info(self, wid=None):
        # xwininfo also reads the window manager's frame, which can vanish
        # under it while the window is being hidden or shown; ask again.
        for attempt in range(20):
            try:
                out = self.x("xwininfo", "-id", wid or self.window_id)
                break
            except subprocess.CalledProcessError:
                if attempt == 19:
                    raise
                time.sleep(0.05)
        info = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        return {"width": int(info["Width"]), "height": int(info["Height"]),
                "x": int(info["Absolute upper-left X"]), "y": int(info["Absolute upper-left Y"]),
                "mapped": info["Map State"] == "IsViewable"}

    def app_pid(self):
        return int(self.x("xdotool", "getwindowpid", self.window_id).strip())

    def listens_on(self, port):
        """Whether the app process itself has a socket listening on
        127.0.0.1 at the port. Asking the process, not the port, keeps a port
        it freed and another test then took from counting."""
        local = f"0100007F:{port:04X}"
        listening = set()
        with open("/proc/net/tcp") as table:
            next(table)  # the column names
            for line in table:
                fields = line.split()
                if fields[1] == local and fields[3] == "0A":  # 0A: LISTEN
                    listening.add(f"socket:[{fields[9]}]")
        fd_folder = f"/proc/{self.app_pid()}/fd"
        for fd in os.listdir(fd_folder):
            try:
                if os.readlink(os.path.join(fd_folder, fd)) in listening:
                    return True
            except FileNotFoundError:
                pass  # closed meanwhile
        return False

    # ---- the tray ------------------------------------------------------------

    def start_tray_host(self, background=None):
        """Starts an XEmbed tray host in the top right corner (see
        Desktop.start_tray) and answers the centre of the app's icon in it."""
        self.desktop.start_tray(background)
        return wait_for(self._tray_icon_centre, what="the tray icon")

    def tray_icon_rect(self):
        """(x, y, width, height) of the app's icon in an XEmbed tray, or None
        while it has none there."""
        for wid in self.app_windows():
            try:
                if wid != self.window_id and not self.window_type(wid):
                    info = self.window_info(wid)
                    return (info["x"], info["y"], info["width"], info["height"])
            except subprocess.CalledProcessError:
                pass  # gone between the search and the question
        return None

    def _tray_icon_centre(self):
        rect = self.tray_icon_rect()
        return rect and (rect[0] + rect[2] // 2, rect[1] + rect[3] // 2)

    def window_icon(self):
        """The main window's _NET_WM_ICON: a list of (width, height, pixels),
        pixels as ARGB numbers, rows top first."""
        out = self.x("xprop", "-id", self.window_id, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        _, _, values = out.partition("=")
        numbers = [int(v) for v in values.replace(",", " ").split()]
        icons = []
        while numbers:
            width, height = numbers[0], numbers[1]
            icons.append((width, height, numbers[2:2 + width * height]))
            numbers = numbers[2 + width * height:]
        return icons

    def window_type(self, wid):
        """The window's _NET_WM_WINDOW_TYPE without its prefix ("NORMAL",
        "POPUP_MENU", "DIALOG"), or None when it has none (a tray icon)."""
        out = self.x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE")
        _, _, value = out.partition("_NET_WM_WINDOW_TYPE_")
        return value.strip().split(",")[0] or None

    def windows_of_type(self, kind):
        found = []
        for wid in self.app_windows():
            try:
                if self.window_type(wid) == kind:
                    found.append(wid)
            except subprocess.CalledProcessError:
                pass  # gone between the search and the question
        return found

    # ---- dialogs -------------------------------------------------------------

    def focused_dialog(self, title):
        """Waits for the app's window titled `title` to be shown with the
        focus (keys typed then go to it), and answers its id."""
        def shown():
            try:
                found = self.x("xdotool", "search", "--onlyvisible", "--name",
                               f"^{title}$").split()
            except subprocess.CalledProcessError:
                return None
            active = self.x("xdotool", "getactivewindow").strip()
            return active if active in found else None
        return wait_for(shown, what=f"the dialog {title!r} with the focus")

    def save_in_folder(self, title, folder):
        """In the save dialog titled `title`: keeps the suggested name, puts
        the folder before it and confirms."""
        dialog = self.focused_dialog(title)
        self.x("xdotool", "key", "Home")
        self.x("xdotool", "type", "--delay", "10", folder.rstrip("/") + "/")
        self.x("xdotool", "key", "Return")
        self.wait_closed(dialog, title)

    def wait_closed(self, wid, what):
        def closed():
            try:
                return not self.window_info(wid)["mapped"]
            except subprocess.CalledProcessError:
                return True  # destroyed
        wait_for(closed, what=f"{what!r} to close")


class AppTestCase(unittest.TestCase):
    """One running app per group of tests."""

    @classmethod
    def setUpClass(cls):
        cls.app = App(APP).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()


def exit_status_env(status_file):
    """The variables with which EXIT_STATUS_WRAPPER runs the program under
    test and writes its exit status to `status_file`."""
    return {"VX_REAL_APP": os.path.abspath(APP), "VX_EXIT_STATUS_FILE": status_file}


def copy_without_extension(folder):
    """A copy of the program in `folder`, away from the web process extension
    folder the build puts beside it: the bridge then has no byte way."""
    binary = os.path.join(folder, os.path.basename(APP))
    try:
        os.link(os.path.abspath(APP), binary)
    except OSError:
        shutil.copy2(APP, binary)
    return binary


def register_default_browser(env, name, command):
    """Makes `command` (the program and its arguments; the URL to open is
    added last) the default handler of http and https URLs for everything
    started with env, as a desktop records a person's browser choice."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    entry = f"{name}.desktop"
    with open(os.path.join(apps, entry), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                "Exec=" + " ".join(f'"{part}"' for part in command) + " %u\n"
                "NoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n"
                f"x-scheme-handler/http={entry}\n"
                f"x-scheme-handler/https={entry}\n")


def python_command(script, *args):
    """A command line that runs the Python script with this interpreter."""
    return [sys.executable, script, *args]


class OutsideServer:
    """An HTTP server on loopback that records every request it gets."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"<title>outside</title>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def built_in_icons():
    """The icons compiled into the app, by name ("window", "tray"): (width,
    height, RGBA bytes), from the icon dump tool the build makes."""
    out = subprocess.run([os.environ["VX_ICON_DUMP"]], capture_output=True, text=True,
                         check=True).stdout
    icons = {}
    for line in out.splitlines():
        name, width, height, pixels = line.split()
        icons[name] = (int(width), int(height), bytes.fromhex(pixels))
    return icons


def relative_luminance(rgb):
    def linear(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast_ratio(a, b):
    la, lb = sorted((relative_luminance(a), relative_luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)
