"""Stands in for the person's default web browser during browser sign-in.

Registered as the handler of http and https URLs in the test's own XDG
folders, so the app's "open in the default browser" call starts this script
with the launch URL. It plays the browser and the sign-in provider in one:

1. GET the launch URL, without following the redirect;
2. read the loopback callback address from the redirect's redirect_to;
3. GET that address with the query the test asked for (plan.json), as the
   provider would after the person signed in.

With "opens_nothing" in the plan it only records that it was started, as a
browser would that the person never looks at: the host keeps waiting.

With "idle_connection" in the plan it behaves as a browser that keeps a
spare connection: after the start page it opens a second connection to the
loopback port and leaves it idle (it writes the file "idle-open" then), and
only when the test writes the file "go" does it send the callback on that
connection, recording the raw answer.

Everything it saw goes to record.json for the test to check.
Usage: stand_in_browser.py FOLDER URL
"""

import http.client
import json
import os
import socket
import sys
import time
import urllib.parse


def get(url):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        conn.request("GET", parts.path + (f"?{parts.query}" if parts.query else ""))
        resp = conn.getresponse()
        body = resp.read().decode(errors="replace")
        return {"status": resp.status, "headers": dict(resp.getheaders()), "body": body}
    finally:
        conn.close()


def main(folder, url):
    record = {"launched_with": url}
    try:
        with open(os.path.join(folder, "plan.json")) as f:
            plan = json.load(f)
        if not plan.get("opens_nothing"):
            visit(folder, plan, url, record)
    except Exception as e:  # the test reports it; a browser has nobody to tell
        record["error"] = repr(e)
    write_record(folder, record)


def visit(folder, plan, url, record):
    record["start"] = start = get(url)
    location = start["headers"].get("Location", "")
    redirect_to = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query).get(
        "redirect_to", [""])[0]
    if start["status"] == 302 and redirect_to:
        record["callback_url"] = callback = f"{redirect_to}?{plan['callback_query']}"
        if plan.get("idle_connection"):
            record["callback_raw"] = callback_on_idle_connection(folder, callback)
        else:
            record["callback"] = get(callback)


def callback_on_idle_connection(folder, url):
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=60) as conn:
        with open(os.path.join(folder, "idle-open"), "w"):
            pass
        go = os.path.join(folder, "go")
        until = time.monotonic() + 60
        while not os.path.exists(go):
            if time.monotonic() > until:
                raise TimeoutError("the test never said go")
            time.sleep(0.02)
        request = (f"GET {parts.path}?{parts.query} HTTP/1.1\r\n"
                   f"Host: {parts.hostname}:{parts.port}\r\n\r\n")
        try:
            conn.sendall(request.encode())
        except OSError as e:  # the host may have closed it already
            return f"<send failed: {e.__class__.__name__}>"
        received = b""
        try:
            while chunk := conn.recv(4096):
                received += chunk
        except ConnectionResetError:
            pass
        return received.decode(errors="replace")


def write_record(folder, record):
    # Written whole, then renamed: the test never reads half a record.
    path = os.path.join(folder, "record.json")
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
