"""End to end: signing in through the system browser, with the real app.

The page begins an attempt and hands the host an authorize URL; the host
opens its loopback start page in the default browser, which here is a
stand-in (stand_in_browser.py) registered through the test's XDG folders the
way a desktop registers one. The stand-in follows the start page's redirect
no further than reading it, then comes back to the loopback callback as the
provider would; the page gets the outcome and the window comes back.

Run: VX_APP=build/dev/vendelorbix python3 -m unittest e2e_oauth_test
"""

import base64
import hashlib
import json
import os
import re
import tempfile
import time
import unittest
import urllib.parse

from harness import (APP, EXIT_STATUS_WRAPPER, HERE, App, exit_status_env, python_command,
                     register_default_browser, wait_for)

STAND_IN = os.path.join(HERE, "stand_in_browser.py")

SECURITY_HEADERS = {
    "Cache-Control": "no-store",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": "default-src 'none'",
    "X-Content-Type-Options": "nosniff",
    "Connection": "close",
}


def browser_folder(env):
    return os.path.join(env["HOME"], "stand-in-browser")


def register_stand_in_browser(env):
    folder = browser_folder(env)
    os.makedirs(folder, exist_ok=True)
    register_default_browser(env, "vx-test-browser", python_command(STAND_IN, folder))


def pkce_challenge(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def backend_host(app):
    """The backend is the connect-src origin that is allowed for both HTTPS
    and secure WebSockets."""
    policy = app.run_async_js("""
        const done = arguments[0];
        fetch('/index.html').then(r => done(r.headers.get('content-security-policy')));""")
    connect = re.search(r"connect-src ([^;]*)", policy).group(1).split()
    return [s[len("wss://"):] for s in connect if s.startswith("wss://")][0]


def authorize_query(attempt):
    return ("provider=google"
            f"&redirect_to={urllib.parse.quote(attempt['redirectTo'], safe='')}"
            f"&code_challenge={pkce_challenge('vx-e2e-verifier-' + attempt['attemptId'])}"
            "&code_challenge_method=s256&scopes=email+profile")


def accept_queue(port):
    """How many connections wait to be accepted on the listener at
    127.0.0.1:port (for a listening socket the kernel shows that count as
    its receive queue), or None when nothing listens there."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)  # the column names
        for line in table:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":  # 0A: LISTEN
                return int(fields[4].split(":")[1], 16)
    return None


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


class BrowserSignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(APP, prepare_home=register_stand_in_browser).__enter__()
        cls.folder = browser_folder(cls.app.env)
        cls.backend_host = backend_host(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def invoke(self, command, args=None):
        return self.app.invoke(command, args)

    def hide_window(self):
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        wait_for(lambda: not self.app.window_info()["mapped"], what="the window to be hidden")

    def sign_in(self, callback_query):
        """One attempt through the stand-in browser; returns the page's answer,
        the begin answer, the URL the page sent, the accepted form the browser
        must be sent to, and what the browser recorded."""
        record_path = os.path.join(self.folder, "record.json")
        if os.path.exists(record_path):
            os.remove(record_path)
        with open(os.path.join(self.folder, "plan.json"), "w") as f:
            json.dump({"callback_query": callback_query}, f)

        begun = self.invoke("desktop_oauth_begin")
        self.assertTrue(begun["ok"], begun)
        attempt = begun["value"]
        query = authorize_query(attempt)
        # Written as a person might: host in capitals, default port spelled
        # out. The browser must be sent the normalised form.
        sent = f"https://{self.backend_host.upper()}:443/auth/v1/authorize?{query}"
        accepted = f"https://{self.backend_host}/auth/v1/authorize?{query}"

        self.hide_window()
        waiting = self.app.start("desktop_oauth_open_and_wait",
                                 {"attemptId": attempt["attemptId"], "authorizeUrl": sent})
        # A whole sign-in (browser start, two requests) fits easily; the
        # generous limit only keeps a broken run from hanging.
        answer = self.app.answer(waiting, timeout=120)
        record = wait_for(lambda: read_json(record_path), timeout=60,
                          what="the stand-in browser's record")
        return answer, attempt, accepted, record

    def check_browser_trip(self, attempt, accepted, record):
        self.assertNotIn("error", record)
        port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)/auth/callback/[0-9a-f]{32}",
                                attempt["redirectTo"]).group(1))
        # The browser was given the loopback start page, never the backend.
        self.assertRegex(record["launched_with"], rf"^http://127\.0\.0\.1:{port}/start/[0-9a-f]{{64}}$")
        start = record["start"]
        self.assertEqual(start["status"], 302)
        self.assertEqual(start["headers"].get("Location"), accepted)
        self.assertEqual(start["headers"].get("Content-Length"), "0")
        self.assertEqual({k: start["headers"].get(k) for k in SECURITY_HEADERS}, SECURITY_HEADERS)
        self.assertEqual(record["callback_url"].split("?")[0], attempt["redirectTo"])
        callback = record["callback"]
        self.assertEqual(callback["status"], 200)
        self.assertIn("You can close this tab and return to Vendelorbix.", callback["body"])
        # The wait is over: the app no longer listens on its port.
        self.assertFalse(self.app.listens_on(port))

    def wait_shown(self):
        wait_for(lambda: self.app.window_info()["mapped"], timeout=30, what="the window to be shown")

    def test_code_comes_back_to_the_page_and_the_window_is_presented(self):
        answer, attempt, accepted, record = self.sign_in("code=e2e-Code.0_9~x&state=ignored")
        self.assertEqual(answer, {"ok": True, "value": {"status": "code", "code": "e2e-Code.0_9~x"}})
        self.wait_shown()
        self.check_browser_trip(attempt, accepted, record)
        # The attempt is over; its id no longer opens anything.
        again = self.invoke("desktop_oauth_open_and_wait",
                            {"attemptId": attempt["attemptId"], "authorizeUrl": accepted})
        self.assertEqual(again["value"], "oauth_attempt_unavailable")

    def test_provider_refusal_comes_back_as_provider_error(self):
        answer, attempt, accepted, record = self.sign_in(
            "error=access_denied&error_description=The+person+said+no")
        self.assertEqual(answer, {"ok": True, "value": {"status": "provider_error",
                                                        "errorCode": "access_denied"}})
        self.wait_shown()
        self.check_browser_trip(attempt, accepted, record)

    def test_a_cancel_while_the_browser_holds_an_idle_connection_ends_cancelled(self):
        # Some browsers open a spare connection beside the start request and
        # keep it for later; the provider's redirect may then come on it.
        for name in ("record.json", "idle-open", "go"):
            if os.path.exists(os.path.join(self.folder, name)):
                os.remove(os.path.join(self.folder, name))
        with open(os.path.join(self.folder, "plan.json"), "w") as f:
            json.dump({"callback_query": "code=abc", "idle_connection": True}, f)
        begun = self.invoke("desktop_oauth_begin")
        self.assertTrue(begun["ok"], begun)
        attempt = begun["value"]
        port = int(attempt["redirectTo"].split(":")[2].split("/")[0])
        url = f"https://{self.backend_host}/auth/v1/authorize?{authorize_query(attempt)}"
        self.hide_window()
        waiting = self.app.start("desktop_oauth_open_and_wait",
                                 {"attemptId": attempt["attemptId"], "authorizeUrl": url})
        wait_for(lambda: os.path.exists(os.path.join(self.folder, "idle-open")), timeout=60,
                 what="the browser's idle connection")
        # The wait has taken the idle connection and sits in its read.
        wait_for(lambda: accept_queue(port) == 0, what="the wait to accept the idle connection")

        cancelled = self.invoke("desktop_oauth_cancel", {"attemptId": attempt["attemptId"]})
        self.assertTrue(cancelled["ok"], cancelled)
        self.assertIsNone(cancelled["value"])
        # Seen while the idle connection still says nothing: a bound against
        # that read's own time-out of 5 s, not a speed figure.
        answer = self.app.answer(waiting, timeout=4)
        self.assertEqual(answer, {"ok": True, "value": {"status": "cancelled"}})
        # The provider's redirect now comes on that connection.
        with open(os.path.join(self.folder, "go"), "w"):
            pass
        record = wait_for(lambda: read_json(os.path.join(self.folder, "record.json")),
                          timeout=60, what="the stand-in browser's record")
        self.assertNotIn("error", record)
        self.assertEqual(record["start"]["status"], 302)
        # No success page: the browser finds the connection closed.
        self.assertNotIn("HTTP/", record["callback_raw"])
        self.assertFalse(self.app.window_info()["mapped"])
        self.assertFalse(self.app.listens_on(port))


class QuitDuringSignInTest(unittest.TestCase):
    """"Quit Vendelorbix" while a sign-in waits for a browser that never comes
    back ends the process at once with status 0, not when the wait would give
    up after 600 s. The driver reaps the app it starts, so the app runs under
    a wrapper that writes down how it ended."""

    def test_quit_ends_the_process_while_the_sign_in_waits(self):
        with tempfile.TemporaryDirectory() as out:
            status_file = os.path.join(out, "status")
            with App(EXIT_STATUS_WRAPPER, env=exit_status_env(status_file),
                     prepare_home=register_stand_in_browser) as app:
                icon = app.start_tray_host()
                folder = browser_folder(app.env)
                with open(os.path.join(folder, "plan.json"), "w") as f:
                    json.dump({"opens_nothing": True}, f)
                begun = app.invoke("desktop_oauth_begin")
                self.assertTrue(begun["ok"], begun)
                attempt = begun["value"]
                url = f"https://{backend_host(app)}/auth/v1/authorize?{authorize_query(attempt)}"
                # Not awaited: the answer would only come with the callback.
                app.start("desktop_oauth_open_and_wait",
                          {"attemptId": attempt["attemptId"], "authorizeUrl": url})
                record = wait_for(lambda: read_json(os.path.join(folder, "record.json")),
                                  timeout=60, what="the stand-in browser to be started")
                self.assertEqual(list(record), ["launched_with"])

                app.x("xdotool", "mousemove", *map(str, icon), "click", "3")
                wait_for(lambda: app.windows_of_type("POPUP_MENU"), what="the menu")
                asked = time.monotonic()
                app.x("xdotool", "key", "Up", "Return")
                wait_for(lambda: os.path.exists(status_file), timeout=30, what="the app to end")
                # A bound against the wait's 600 s, not a speed figure.
                self.assertLess(time.monotonic() - asked, 5)
                with open(status_file) as f:
                    self.assertEqual(f.read().strip(), "0")


if __name__ == "__main__":
    unittest.main()
