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

Everything it saw goes to record.json for the test to check.
Usage: stand_in_browser.py FOLDER URL
"""

import http.client
import json
import os
import sys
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
            visit(plan, url, record)
    except Exception as e:  # the test reports it; a browser has nobody to tell
        record["error"] = repr(e)
    write_record(folder, record)


def visit(plan, url, record):
    record["start"] = start = get(url)
    location = start["headers"].get("Location", "")
    redirect_to = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query).get(
        "redirect_to", [""])[0]
    if start["status"] == 302 and redirect_to:
        record["callback_url"] = callback = f"{redirect_to}?{plan['callback_query']}"
        record["callback"] = get(callback)


def write_record(folder, record):
    # Written whole, then renamed: the test never reads half a record.
    path = os.path.join(folder, "record.json")
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
