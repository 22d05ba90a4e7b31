"""End to end: the HTTP facility, the URL opener and global shortcuts in the
real app on its own X display.

HTTP requests keep the product's real https origin, so the allow-list is
checked exactly as built; the app's test-only routing (automation builds
only) sends every connection to an HTTPS server of the test's on loopback,
whose certificate the test makes and only the app's requests trust. Because
the routing catches every host and port, a request that should have been
refused but went out would show up at that server.

Run one group: VX_APP=build/dev/vendelorbix python3 -m unittest e2e_facilities_test.HttpTest
"""

import base64
import ctypes
import hashlib
import ctypes.util
import functools
import http.server
import os
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import unittest

from harness import (APP, APP_FOLDER, PAGE_URL, App, OutsideServer, copy_without_extension,
                     python_command, register_default_browser, wait_for)

WEB_HOST = os.environ.get("VX_PRODUCT_WEB_HOST", "www.vendelorbix.com")
BARE_DOMAIN = os.environ.get("VX_PRODUCT_BARE_DOMAIN", "vendelorbix.com")
BACKEND_HOST = os.environ.get("VX_BACKEND_HOST", "backend.vendelorbix.com")
ORIGIN = f"https://{WEB_HOST}"

# Loads the page's own facility clients, as the front end does.
PAGE_FETCH = """
    let [url, init, done] = arguments;
    (async () => {
      const {facilities} = await import('/assets/index-vx01.js');
      const {fetch} = await facilities.http();
      if (init.bodyBytes) init = {...init, body: new Uint8Array(init.bodyBytes)};
      const response = await fetch(url, init);
      const bytes = new Uint8Array(await response.arrayBuffer());
      let binary = '';
      for (const b of bytes) binary += String.fromCharCode(b);
      return {status: response.status, statusText: response.statusText, url: response.url,
              headers: Object.fromEntries(response.headers), body: btoa(binary)};
    })().then(v => done({ok: true, value: v}), e => done({ok: false, value: String(e)}));"""


# One body read through the bridge; a chunk that came as bytes is handed
# back as base64 too (WebDriver carries no Uint8Array), with the way it came.
READ_CHUNK = """
    const [rid, json, done] = arguments;
    window.__HOST_IPC_FORCE_JSON__ = json;
    const answer = window.__HOST_IPC__.invoke('plugin:http|fetch_read_body', {rid});
    window.__HOST_IPC_FORCE_JSON__ = false;
    answer.then(v => {
      let chunk = v.chunk;
      const way = chunk instanceof Uint8Array ? 'bytes' : typeof chunk;
      if (way === 'bytes') {
        let binary = '';
        for (const b of chunk) binary += String.fromCharCode(b);
        chunk = btoa(binary);
      }
      done({ok: true, value: {chunk, done: v.done, way}});
    }, e => done({ok: false, value: e}));"""

# The byte pattern of the big bodies, in the page and here.
PATTERN_JS = "((i * 31 + (i >> 8) + (i >> 16)) & 255)"


_BLOCKS = [bytes((j * 31 + c) & 255 for j in range(256)) for c in range(256)]


@functools.lru_cache(maxsize=4)
def pattern(size):
    # Within a block of 256 the pattern is one of 256 rows, shifted by the
    # block's number: (i * 31) wraps at 256.
    blocks = (size + 255) >> 8
    return b"".join(_BLOCKS[(b + (b >> 8)) & 255] for b in range(blocks))[:size]


# A 64 MiB upload and download through the page's client, checked in the
# page against the pattern, on the way the bridge takes (or, with json,
# forced to the JSON way).
BIG_ROUND_TRIP = """
    const [origin, size, json, done] = arguments;
    (async () => {
      const {facilities} = await import('/assets/index-vx01.js');
      const {fetch} = await facilities.http();
      window.__HOST_IPC_FORCE_JSON__ = json;
      try {
        const body = new Uint8Array(size);
        for (let i = 0; i < size; i++) body[i] = %(pattern)s;
        const posted = await fetch(origin + '/digest', {method: 'POST', body});
        const digest = await posted.text();
        const response = await fetch(origin + '/big/' + size);
        const reader = response.body.getReader();
        let i = 0, bad = -1, chunks = 0, ways = {};
        for (;;) {
          const {value, done: end} = await reader.read();
          if (end) break;
          chunks++;
          for (let k = 0; k < value.length; k++, i++) {
            if (bad < 0 && value[k] !== %(pattern)s) bad = i;
          }
        }
        return {digest, received: i, firstBad: bad, chunks};
      } finally {
        window.__HOST_IPC_FORCE_JSON__ = false;
      }
    })().then(v => done({ok: true, value: v}), e => done({ok: false, value: String(e)}));
""" % {"pattern": PATTERN_JS}

BIG = 64 << 20

# The longest request body, and the one refusal of a longer one, whichever
# way the bridge takes.
MAX_BODY = 256 << 20
BODY_TOO_LARGE = ("invalid args `clientConfig` for command `plugin:http|fetch`: "
                  f"request body too large: at most {MAX_BODY} bytes")

# A body one byte past the limit as a Uint8Array and as a plain array, sent
# with fetch on the given way. The plain array's elements throw when read, so
# a refusal that came after reading or writing them would say so.
PAST_THE_LIMIT = """
    const [url, n, json, done] = arguments;
    const plain = [];
    plain.length = n;
    Object.defineProperty(plain, 0, {get: () => { throw 'an element was read'; }});
    const bodies = {uint8Array: new Uint8Array(n), plainArray: plain};
    (async () => {
      const out = {};
      for (const [kind, data] of Object.entries(bodies)) {
        window.__HOST_IPC_FORCE_JSON__ = json;
        const answer = window.__HOST_IPC__.invoke(
            'plugin:http|fetch', {clientConfig: {method: 'POST', url, headers: [], data}});
        window.__HOST_IPC_FORCE_JSON__ = false;
        out[kind] = await answer.then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));
      }
      return out;
    })().then(done, e => done({error: String(e)}));
"""


def make_certificate(folder, names):
    """A CA of the test's own and a server certificate it signed for names."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Vendelorbix end-to-end CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={names[0]}")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-set_serial", "2", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))


class ProductServer:
    """HTTPS on loopback for the product's names. Records every connection
    ("tls", or "plain" for one that did not start a TLS handshake) and every
    request, before answering it."""

    STREAM_FIRST = bytes(range(256)) * 256  # 64 KiB sent before the gate
    STREAM_REST = b"and the rest" * 1000

    def __init__(self, folder):
        self.ca_file, cert, key = make_certificate(folder, [WEB_HOST, BARE_DOMAIN])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.lock = threading.Lock()
        self.connections = []
        self.resumed = []  # per TLS connection: whether it resumed an earlier session
        self.requests = []
        self.gates = {}  # stream name -> Event that lets the rest of the body go
        self.closed = {}  # stream name -> Event set when the client hung up
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def record(self, body=b""):
                with owner.lock:
                    owner.requests.append({
                        "method": self.command, "path": self.path,
                        "host": self.headers.get("Host"), "cookie": self.headers.get("Cookie"),
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": body})

            def reply(self, status, body=b"", headers=(), keep_alive=False):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                if not keep_alive:
                    self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = not keep_alive

            def chunk(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def do_GET(self):
                self.record()
                path = self.path
                if path.startswith("/big/"):
                    return self.reply(200, pattern(int(path[len("/big/"):])),
                                      [("Content-Type", "application/octet-stream")])
                if path.startswith("/stream/"):
                    return self.stream(path[len("/stream/"):])
                if path == "/hostecho":
                    # Only a request smuggled past the client ever asks for
                    # this: it would plant a cookie under the product's name.
                    return self.reply(200, self.headers.get("Host", "").encode(),
                                      [("Set-Cookie", "vx_smuggled=1; Path=/; Max-Age=86400")],
                                      keep_alive=True)
                if path == "/set-cookie":
                    return self.reply(200, b"set", [
                        ("Set-Cookie", "vx_fresh=baked-now; Path=/; Secure; HttpOnly; Max-Age=86400")])
                if path == "/redirect":
                    return self.reply(302, headers=[("Location", "/hello?after=redirect")])
                if path.startswith("/redirect-to?"):
                    return self.reply(302, headers=[("Location", path[len("/redirect-to?"):])])
                self.reply(200, b"hello from " + self.headers.get("Host", "").encode(),
                           [("Content-Type", "text/plain"), ("X-Vx-E2e", "served")])

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/digest":
                    self.record(b"")
                    text = f"{len(body)} {hashlib.sha256(body).hexdigest()}"
                    return self.reply(200, text.encode(), [("Content-Type", "text/plain")])
                self.record(body)
                if self.path == "/keep-alive":
                    # Reads the next request from the same connection, framed
                    # by the length the client stated.
                    return self.reply(200, b"kept", keep_alive=True)
                if self.path.startswith("/redirect-to?"):
                    # 307: a hop that is followed gets the body again.
                    return self.reply(307, headers=[("Location", self.path[len("/redirect-to?"):])])
                self.reply(201, body[::-1], [("Content-Type", "application/octet-stream")])

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.record(body)
                self.reply(303, headers=[("Location", "/hello?after=see-other")])

            def stream(self, name):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                self.chunk(owner.STREAM_FIRST)
                if name.startswith("finish"):
                    if owner.gate(name).wait(120):
                        self.chunk(owner.STREAM_REST)
                        self.wfile.write(b"0\r\n\r\n")
                    return
                # Hold the rest back until the client hangs up; nothing else
                # arrives on this connection.
                self.connection.settimeout(120)
                try:
                    while self.connection.recv(1):
                        pass
                except (OSError, ssl.SSLError):
                    pass
                owner.hang_up(name).set()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                request.settimeout(120)
                try:
                    tls = request.recv(1, socket.MSG_PEEK) == b"\x16"
                except OSError:
                    tls = False
                with owner.lock:
                    owner.connections.append("tls" if tls else "plain")
                if not tls:
                    return
                try:
                    conn = context.wrap_socket(request, server_side=True)
                except (OSError, ssl.SSLError):
                    return
                with owner.lock:
                    owner.resumed.append(conn.session_reused)
                try:
                    Handler(conn, client_address, self)
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    conn.close()

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def hang_up(self, name):
        with self.lock:
            return self.closed.setdefault(name, threading.Event())

    def mark(self):
        with self.lock:
            return len(self.connections), len(self.requests)

    def since(self, mark):
        with self.lock:
            return self.connections[mark[0]:], self.requests[mark[1]:]

    def close(self):
        for gate in list(self.gates.values()):
            gate.set()
        self.server.shutdown()
        self.server.server_close()


def jar_path(env):
    return os.path.join(env["XDG_CACHE_HOME"], APP_FOLDER, ".cookies")


def read_jar(path):
    """name -> (domain, secure, value) of the Netscape-format cookie file."""
    cookies = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#HttpOnly_"):
                line = line[len("#HttpOnly_"):]
            elif not line or line.startswith("#"):
                continue
            domain, _, _, secure, _, name, value = line.split("\t")
            cookies[name] = (domain, secure, value)
    return cookies


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vx-e2e-tls-")
        cls.server = ProductServer(cls.folder)

        def prepare(env):
            env["VX_TEST_HTTP_CONNECT_TO"] = f"::127.0.0.1:{cls.server.port}"
            env["VX_TEST_HTTP_CA_FILE"] = cls.server.ca_file
            # A cookie from an earlier run, in a jar someone left readable.
            path = jar_path(env)
            os.makedirs(os.path.dirname(path), mode=0o700)
            with open(path, "w") as f:
                f.write("# Netscape HTTP Cookie File\n"
                        f"{WEB_HOST}\tFALSE\t/\tTRUE\t4102444800\tvx_earlier\tfrom-last-run\n")
            os.chmod(path, 0o644)

        try:
            cls.app = App(APP, prepare_home=prepare).__enter__()
        except BaseException:
            cls.server.close()
            raise
        cls.app.set_script_timeout(120)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def invoke_ok(self, command, args):
        answer = self.app.invoke(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def page_fetch(self, url, init=None):
        return self.app.run_async_js(PAGE_FETCH, url, init or {}, timeout=150)

    def open_request(self, path):
        config = {"method": "GET", "url": ORIGIN + path, "headers": [], "data": None}
        rid = self.invoke_ok("plugin:http|fetch", {"clientConfig": config})
        head = self.invoke_ok("plugin:http|fetch_send", {"rid": rid})
        return rid, head

    def read_until(self, rid, size, json=False):
        """Reads body chunks until `size` bytes or the end; (bytes, done).
        Chunks come as bytes, or as base64 text on the JSON way."""
        got = b""
        while len(got) < size:
            answer = self.app.run_async_js(READ_CHUNK, rid, json)
            self.assertTrue(answer["ok"], answer)
            chunk = answer["value"]
            self.assertEqual(chunk["way"], "string" if json else "bytes")
            got += base64.b64decode(chunk["chunk"])
            if chunk["done"]:
                return got, True
        return got, False

    def test_product_origins_answer_through_the_page_client(self):
        for origin in (ORIGIN, f"https://{BARE_DOMAIN}"):
            with self.subTest(origin=origin):
                mark = self.server.mark()
                answer = self.page_fetch(origin + "/hello?q=1")
                self.assertTrue(answer["ok"], answer)
                response = answer["value"]
                host = origin[len("https://"):]
                self.assertEqual((response["status"], response["statusText"], response["url"]),
                                 (200, "OK", origin + "/hello?q=1"))
                self.assertEqual(response["headers"].get("x-vx-e2e"), "served")
                self.assertEqual(base64.b64decode(response["body"]), f"hello from {host}".encode())
                connections, requests = self.server.since(mark)
                self.assertEqual(connections, ["tls"])
                self.assertEqual([(r["method"], r["path"], r["host"]) for r in requests],
                                 [("GET", "/hello?q=1", host)])

    def test_a_later_request_resumes_the_tls_session(self):
        # The server closes every connection, so each request makes a new one;
        # after the first, its handshake resumes the session already made.
        for _ in range(2):
            answer = self.page_fetch(ORIGIN + "/hello")
            self.assertTrue(answer["ok"], answer)
        with self.server.lock:
            self.assertTrue(self.server.resumed[-1], self.server.resumed)

    def test_post_sends_the_body_and_headers_as_given(self):
        body = list(range(256)) * 3  # every byte value, not text
        mark = self.server.mark()
        answer = self.page_fetch(ORIGIN + "/echo", {
            "method": "POST", "bodyBytes": body,
            "headers": {"Content-Type": "application/octet-stream", "X-Vx-Test": "post"}})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["status"], 201)
        self.assertEqual(base64.b64decode(answer["value"]["body"]), bytes(body)[::-1])
        _, requests = self.server.since(mark)
        self.assertEqual(len(requests), 1)
        sent = requests[0]
        self.assertEqual((sent["method"], sent["path"], sent["body"]), ("POST", "/echo", bytes(body)))
        self.assertEqual(sent["headers"].get("content-type"), "application/octet-stream")
        self.assertEqual(sent["headers"].get("x-vx-test"), "post")
        # Curl's own "Expect: 100-continue" never goes out.
        self.assertNotIn("expect", sent["headers"])

    def test_redirect_is_followed_and_the_final_url_answered(self):
        answer = self.page_fetch(ORIGIN + "/redirect")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["value"]["status"], answer["value"]["url"]),
                         (200, ORIGIN + "/hello?after=redirect"))

    def test_redirects_stay_inside_the_allow_list(self):
        # The test routing would carry a followed hop to this server too, so
        # one that was sent anywhere would show up here.
        targets = (f"https://{BACKEND_HOST}/steal", f"http://127.0.0.1:{self.server.port}/steal")
        inits = ({"headers": {"X-Api-Key": "secret"}},
                 {"method": "POST", "bodyBytes": [1, 2, 3], "headers": {"X-Api-Key": "secret"}})
        for target, init in [(t, i) for t in targets for i in inits]:
            with self.subTest(target=target, method=init.get("method", "GET")):
                mark = self.server.mark()
                answer = self.page_fetch(ORIGIN + "/redirect-to?" + target, init)
                self.assertEqual(answer, {"ok": False,
                                          "value": f"url not allowed on the configured scope: {target}"})
                connections, requests = self.server.since(mark)
                self.assertEqual(connections, ["tls"])
                self.assertEqual([r["path"] for r in requests], ["/redirect-to?" + target])

    def test_see_other_after_put_becomes_a_get_on_the_list(self):
        mark = self.server.mark()
        answer = self.page_fetch(f"https://{BARE_DOMAIN}/upload", {
            "method": "PUT", "bodyBytes": [1, 2, 3], "headers": {"Content-Type": "text/plain"}})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["value"]["status"], answer["value"]["url"]),
                         (200, f"https://{BARE_DOMAIN}/hello?after=see-other"))
        _, requests = self.server.since(mark)
        self.assertEqual([(r["method"], r["path"], r["body"]) for r in requests],
                         [("PUT", "/upload", b"\x01\x02\x03"),
                          ("GET", "/hello?after=see-other", b"")])
        self.assertNotIn("content-type", requests[1]["headers"])

    def test_reloading_the_page_ends_its_requests(self):
        rid, head = self.open_request("/stream/reload")
        self.assertEqual(head["status"], 200)
        got, done = self.read_until(rid, len(ProductServer.STREAM_FIRST))
        self.assertFalse(done)
        self.app.reload()
        self.assertTrue(self.server.hang_up("reload").wait(60),
                        "the reloaded page's request still holds its connection")
        again = self.app.invoke("plugin:http|fetch_read_body", {"rid": rid})
        self.assertEqual(again["value"], f"unknown request id {rid}")

    def test_body_arrives_in_chunks_before_the_response_ends(self):
        first, rest = ProductServer.STREAM_FIRST, ProductServer.STREAM_REST
        for json in (False, True):
            with self.subTest(way="json" if json else "bytes"):
                name = f"finish-{json}"
                rid, head = self.open_request("/stream/" + name)
                self.assertEqual((head["status"], head["rid"], head["url"]),
                                 (200, rid, ORIGIN + "/stream/" + name))
                # The server holds the rest back until the page has the first part.
                got, done = self.read_until(rid, len(first), json)
                self.assertFalse(done)
                self.assertEqual(got, first)
                self.server.gate(name).set()
                more, done = self.read_until(rid, len(rest) + 1, json)
                self.assertTrue(done)
                self.assertEqual(more, rest)
                # A finished request is gone.
                again = self.app.invoke("plugin:http|fetch_read_body", {"rid": rid})
                self.assertEqual(again["value"], f"unknown request id {rid}")

    def test_64_mib_go_up_and_come_down_byte_for_byte_both_ways(self):
        expected = f"{BIG} {hashlib.sha256(pattern(BIG)).hexdigest()}"
        for json in (False, True):
            with self.subTest(way="json" if json else "bytes"):
                answer = self.app.run_async_js(BIG_ROUND_TRIP, ORIGIN, BIG, json, timeout=300)
                self.assertTrue(answer["ok"], answer)
                got = answer["value"]
                self.assertEqual((got["digest"], got["received"], got["firstBad"]),
                                 (expected, BIG, -1))

    def test_a_body_past_the_limit_is_refused_at_once_both_ways(self):
        refused = {"ok": False, "value": BODY_TOO_LARGE}
        for json in (False, True):
            with self.subTest(way="json" if json else "bytes"):
                got = self.app.run_async_js(PAST_THE_LIMIT, ORIGIN + "/digest", MAX_BODY + 1,
                                            json, timeout=60)
                self.assertEqual(got, {"uint8Array": refused, "plainArray": refused})

    def test_cancelling_mid_body_closes_the_connection(self):
        rid, head = self.open_request("/stream/cancel")
        self.assertEqual(head["status"], 200)
        got, done = self.read_until(rid, len(ProductServer.STREAM_FIRST))
        self.assertFalse(done)
        self.assertIsNone(self.invoke_ok("plugin:http|fetch_cancel_body", {"rid": rid}))
        self.assertTrue(self.server.hang_up("cancel").wait(60),
                        "the server still holds the cancelled connection")
        again = self.app.invoke("plugin:http|fetch_read_body", {"rid": rid})
        self.assertEqual(again["value"], f"unknown request id {rid}")

    def test_cookies_persist_in_the_cache_folder_and_go_back(self):
        path = jar_path(self.app.env)
        answer = self.page_fetch(ORIGIN + "/set-cookie")
        self.assertTrue(answer["ok"], answer)
        # The jar is written before the page learns that the request ended.
        cookies = read_jar(path)
        self.assertEqual(cookies.get("vx_fresh"), (WEB_HOST, "TRUE", "baked-now"))
        self.assertEqual(cookies.get("vx_earlier"), (WEB_HOST, "TRUE", "from-last-run"))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        mark = self.server.mark()
        self.assertTrue(self.page_fetch(ORIGIN + "/hello")["ok"])
        _, requests = self.server.since(mark)
        self.assertEqual(len(requests), 1)
        sent = sorted((requests[0]["cookie"] or "").split("; "))
        self.assertEqual(sent, ["vx_earlier=from-last-run", "vx_fresh=baked-now"])

    def test_a_page_set_length_cannot_smuggle_a_second_request(self):
        smuggled = list(b"GET /hostecho HTTP/1.1\r\nHost: not-in-the-allow-list.example\r\n\r\n")
        prefix = "invalid args `clientConfig` for command `plugin:http|fetch`: "
        framing = ": the host frames the request and manages the connection itself"
        cases = [
            ({"method": "POST", "bodyBytes": smuggled, "headers": {"Content-Length": "0"}},
             prefix + 'invalid header name "content-length"' + framing),
            ({"method": "GET", "headers": {"content-length": "5"}},
             prefix + 'invalid header name "content-length"' + framing),
            ({"method": "POST", "bodyBytes": smuggled,
              "headers": {"Transfer-Encoding": "chunked"}},
             prefix + 'invalid header name "transfer-encoding"' + framing),
        ]
        mark = self.server.mark()
        for init, refusal in cases:
            with self.subTest(init=init["headers"]):
                self.assertEqual(self.page_fetch(ORIGIN + "/keep-alive", init),
                                 {"ok": False, "value": refusal})
        # An ordinary request on a connection the server keeps open, then the
        # next one, which would have been answered by a smuggled request.
        self.assertTrue(self.page_fetch(ORIGIN + "/keep-alive",
                                        {"method": "POST", "bodyBytes": smuggled})["ok"])
        answer = self.page_fetch(ORIGIN + "/default")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(base64.b64decode(answer["value"]["body"]), f"hello from {WEB_HOST}".encode())
        _, requests = self.server.since(mark)
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("POST", "/keep-alive"), ("GET", "/default")])
        self.assertEqual(requests[0]["body"], bytes(smuggled))
        self.assertNotIn("vx_smuggled", read_jar(jar_path(self.app.env)))

    def test_urls_off_the_list_are_refused_before_any_connection(self):
        cases = [
            f"https://{BACKEND_HOST}/x",
            f"http://127.0.0.1:{self.server.port}/x",
            f"http://{WEB_HOST}/x",
            f"https://{WEB_HOST}:8443/x",
            f"https://{WEB_HOST}.attacker.localhost/x",
        ]
        mark = self.server.mark()
        for url in cases:
            with self.subTest(url=url):
                answer = self.page_fetch(url)
                self.assertEqual(answer, {"ok": False,
                                          "value": f"url not allowed on the configured scope: {url}"})
        # Every connection lands at the test server, so one made for a refused
        # URL would be recorded before this allowed request.
        self.assertTrue(self.page_fetch(ORIGIN + "/after-refusals")["ok"])
        connections, requests = self.server.since(mark)
        self.assertEqual(connections, ["tls"])
        self.assertEqual([r["path"] for r in requests], ["/after-refusals"])


class HttpWithoutExtensionTest(unittest.TestCase):
    """A copy of the program without the bridge's extension beside it: bodies
    go both ways as JSON (numbers up, base64 down) and arrive whole."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vx-e2e-bare-http-")
        binary = copy_without_extension(cls.folder)
        cls.server = ProductServer(cls.folder)

        def prepare(env):
            env["VX_TEST_HTTP_CONNECT_TO"] = f"::127.0.0.1:{cls.server.port}"
            env["VX_TEST_HTTP_CA_FILE"] = cls.server.ca_file

        try:
            cls.app = App(binary, prepare_home=prepare).__enter__()
        except BaseException:
            cls.server.close()
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise
        cls.app.set_script_timeout(200)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_a_body_past_the_limit_is_refused_at_once(self):
        refused = {"ok": False, "value": BODY_TOO_LARGE}
        got = self.app.run_async_js(PAST_THE_LIMIT, ORIGIN + "/digest", MAX_BODY + 1, False,
                                    timeout=60)
        self.assertEqual(got, {"uint8Array": refused, "plainArray": refused})

    def test_64_mib_go_up_and_come_down_byte_for_byte(self):
        config = {"method": "GET", "url": ORIGIN + "/hello", "headers": [], "data": None}
        rid = self.app.invoke("plugin:http|fetch", {"clientConfig": config})["value"]
        self.assertEqual(self.app.invoke("plugin:http|fetch_send", {"rid": rid})["value"]["status"],
                         200)
        chunk = self.app.run_async_js(READ_CHUNK, rid, False)
        self.assertEqual(chunk["value"]["way"], "string", "the body came the JSON way")
        expected = f"{BIG} {hashlib.sha256(pattern(BIG)).hexdigest()}"
        answer = self.app.run_async_js(BIG_ROUND_TRIP, ORIGIN, BIG, False, timeout=300)
        self.assertTrue(answer["ok"], answer)
        got = answer["value"]
        self.assertEqual((got["digest"], got["received"], got["firstBad"]), (expected, BIG, -1))


# ---- The URL opener -------------------------------------------------------------

RECORDER = """import sys
with open(sys.argv[1], "a") as f:
    f.write(sys.argv[2] + "\\n")
"""


def register_recording_browser(env):
    """Makes a stand-in the default browser of everything started with env:
    it only notes each URL it is asked to open, one a line."""
    folder = os.path.join(env["HOME"], "recording-browser")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "browser.py")
    with open(script, "w") as f:
        f.write(RECORDER)
    register_default_browser(env, "vx-recording-browser",
                             python_command(script, os.path.join(folder, "opened.txt")))


class OpenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outside = OutsideServer()
        try:
            cls.app = App(APP, prepare_home=register_recording_browser).__enter__()
        except BaseException:
            cls.outside.close()
            raise
        cls.record = os.path.join(cls.app.env["HOME"], "recording-browser", "opened.txt")
        cls.app.set_script_timeout(120)
        # Marks this document: a reload or navigation would lose it.
        cls.app.run_js("window.__vxSameDocument = true;")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.outside.close()

    def opened(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, count):
        return wait_for(lambda: len(self.opened()) >= count and self.opened(), timeout=60,
                        what=f"{count} URL(s) at the stand-in browser")

    def click_link(self, href, target, modifier=None):
        """Puts a link over the page and clicks it with the real pointer;
        answers whether a handler after the opener's saw the click claimed."""
        rect = self.app.run_js("""
            const [href, target] = arguments;
            document.getElementById('vx-e2e-link')?.remove();
            const a = document.createElement('a');
            a.id = 'vx-e2e-link';
            a.href = href;
            if (target) a.target = target;
            a.textContent = 'link';
            a.style.cssText = 'position:fixed;left:40px;top:40px;width:300px;height:80px;' +
                              'display:block;z-index:2147483647;background:#ff0';
            document.body.appendChild(a);
            window.__vxClicks = [];
            // Added after the opener's own window handler, so it runs after it.
            window.addEventListener('click', e => window.__vxClicks.push(e.defaultPrevented),
                                    {once: true});
            const r = a.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2, devicePixelRatio];""",
            href, target)
        info = self.app.window_info()
        x = info["x"] + round(rect[0] * rect[2])
        y = info["y"] + round(rect[1] * rect[2])
        keys = ["keydown", modifier] if modifier else []
        self.app.x("xdotool", "mousemove", str(x), str(y), *keys, "click", "1",
                   *(["keyup", modifier] if modifier else []))
        return wait_for(lambda: self.app.run_js("return window.__vxClicks"), timeout=30,
                        what="the click to reach the page")[0]

    def assert_still_on_the_app_page(self):
        self.assertEqual(self.app.url(), PAGE_URL)
        self.assertTrue(self.app.run_js("return window.__vxSameDocument === true"))

    def test_link_clicks(self):
        product = f"{ORIGIN}/pricing?from=app"
        cases = [
            # href, target, modifier held, claimed by the opener, handed to the browser
            (f"{self.outside.origin}/outside", "_blank", None, True, False),
            (product, "_blank", None, True, True),
            (f"{ORIGIN}/ctrl-click", None, "ctrl", True, True),
            (f"{ORIGIN}/plain-click", None, None, False, False),
        ]
        expected = []
        for href, target, modifier, claimed, handed in cases:
            with self.subTest(href=href, target=target, modifier=modifier):
                self.assertEqual(self.click_link(href, target, modifier), claimed)
                if handed:
                    expected.append(href)
                    self.assertEqual(self.wait_opened(len(expected)), expected)
                self.assert_still_on_the_app_page()
        # Launches follow one another: once this one is there, a wrongly
        # opened earlier link would be too.
        marker = f"{ORIGIN}/after-clicks"
        self.assertIsNone(self.app.invoke("plugin:opener|open_url", {"url": marker})["value"])
        self.assertEqual(self.wait_opened(len(expected) + 1), expected + [marker])
        self.assertEqual(self.outside.hits, [])

    def test_open_url_hands_allowed_urls_to_the_browser_only(self):
        before = len(self.opened())
        cases = [
            (f"{ORIGIN}/download?platform=linux#top", True),
            (f"https://{BARE_DOMAIN}/", True),
            (f"{self.outside.origin}/outside", False),
            (f"http://{WEB_HOST}/", False),
        ]
        expected = []
        for url, allowed in cases:
            with self.subTest(url=url):
                answer = self.app.invoke("plugin:opener|open_url", {"url": url})
                if allowed:
                    self.assertEqual((answer["ok"], answer["value"]), (True, None))
                    expected.append(url)
                    self.assertEqual(self.wait_opened(before + len(expected))[before:], expected)
                else:
                    self.assertEqual(answer["value"], f"Not allowed to open url {url}")
        marker = f"{ORIGIN}/after-open-url"
        self.assertTrue(self.app.invoke("plugin:opener|open_url", {"url": marker})["ok"])
        self.assertEqual(self.wait_opened(before + len(expected) + 1)[before:], expected + [marker])
        self.assertEqual(self.outside.hits, [])


# ---- Global shortcuts -----------------------------------------------------------

class XkbStateRec(ctypes.Structure):
    _fields_ = [("group", ctypes.c_ubyte), ("locked_group", ctypes.c_ubyte),
                ("base_group", ctypes.c_ushort), ("latched_group", ctypes.c_ushort),
                ("mods", ctypes.c_ubyte), ("base_mods", ctypes.c_ubyte),
                ("latched_mods", ctypes.c_ubyte), ("locked_mods", ctypes.c_ubyte),
                ("compat_state", ctypes.c_ubyte), ("grab_mods", ctypes.c_ubyte),
                ("compat_grab_mods", ctypes.c_ubyte), ("lookup_mods", ctypes.c_ubyte),
                ("compat_lookup_mods", ctypes.c_ubyte), ("ptr_buttons", ctypes.c_ushort)]


LOCK_MASK, MOD2_MASK = 0x02, 0x10  # Caps Lock; Num Lock on the usual keymap
XKB_USE_CORE_KBD = 0x0100


def load_xlib():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    display, window = ctypes.c_void_p, ctypes.c_ulong
    xlib.XOpenDisplay.restype = display
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [display]
    xlib.XkbGetState.argtypes = [display, ctypes.c_uint, ctypes.POINTER(XkbStateRec)]
    xlib.XDefaultRootWindow.restype = window
    xlib.XDefaultRootWindow.argtypes = [display]
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
    xlib.XKeysymToKeycode.argtypes = [display, ctypes.c_ulong]
    xlib.XGrabKey.argtypes = [display, ctypes.c_int, ctypes.c_uint, window, ctypes.c_int,
                              ctypes.c_int, ctypes.c_int]
    xlib.XSync.argtypes = [display, ctypes.c_int]
    xlib.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
    return xlib


X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
XLIB = load_xlib()
# Xlib's own handler ends the process on an X error; a refused grab is an
# answer here, counted instead.
X_ERRORS = []
_x_error_handler = X_ERROR_HANDLER(lambda display, event: X_ERRORS.append(event) or 0)
XLIB.XSetErrorHandler(_x_error_handler)
SHIFT_MASK, CONTROL_MASK, MOD1_MASK = 0x01, 0x04, 0x08


class OtherProgramGrab:
    """Another X client holding a key combination on the whole display, as a
    desktop or a second program would."""

    def __init__(self, display, key, modifiers):
        self.handle = XLIB.XOpenDisplay(display.encode())
        if not self.handle:
            raise RuntimeError(f"cannot open display {display}")
        keycode = XLIB.XKeysymToKeycode(self.handle, XLIB.XStringToKeysym(key.encode()))
        errors = len(X_ERRORS)
        XLIB.XGrabKey(self.handle, keycode, modifiers, XLIB.XDefaultRootWindow(self.handle),
                      0, 1, 1)  # GrabModeAsync for pointer and keyboard
        XLIB.XSync(self.handle, 0)
        self.held = len(X_ERRORS) == errors

    def close(self):
        XLIB.XCloseDisplay(self.handle)


def locked_modifiers(display):
    """The display's locked modifier bits, straight from the X server."""
    handle = XLIB.XOpenDisplay(display.encode())
    if not handle:
        raise RuntimeError(f"cannot open display {display}")
    try:
        state = XkbStateRec()
        if XLIB.XkbGetState(handle, XKB_USE_CORE_KBD, ctypes.byref(state)) != 0:
            raise RuntimeError("XkbGetState failed")
        return state.locked_mods
    finally:
        XLIB.XCloseDisplay(handle)


SHORTCUT = "CommandOrControl+Shift+Alt+Space"
SHORTCUT_KEYS = "ctrl+shift+alt+space"
# Pressed after the one under test: presses arrive in order, so once this
# one is at the page, every event of the earlier press is there too.
MARKER = "Control+Shift+Alt+F8"
MARKER_KEYS = "ctrl+shift+alt+F8"


class GlobalShortcutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(APP).__enter__()
        cls.app.set_script_timeout(60)
        # Every delivery to the page (before any client filtering) and every
        # call of the page client's handler.
        cls.app.run_js("""
            window.__vxShortcut = {raw: [], handled: []};
            window.__HOST_IPC__.onEvent((name, payload) => {
              if (name === 'host://global-shortcut') window.__vxShortcut.raw.push(payload);
            });""")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def client(self, action, shortcuts):
        return self.app.run_async_js("""
            const [action, shortcuts, done] = arguments;
            (async () => {
              const {facilities} = await import('/assets/index-vx01.js');
              const client = await facilities.globalShortcut();
              if (action === 'register')
                return client.register(shortcuts, p => window.__vxShortcut.handled.push(p));
              if (action === 'unregister') return client.unregister(shortcuts);
              return client.isRegistered(shortcuts[0]);
            })().then(v => done({ok: true, value: v ?? null}),
                      e => done({ok: false, value: String(e)}));""", action, shortcuts)

    def register(self, *shortcuts):
        self.assertEqual(self.client("register", list(shortcuts)), {"ok": True, "value": None})
        self.addCleanup(self.client, "unregister", list(shortcuts))

    def take_events(self):
        return self.app.run_js("""
            const taken = window.__vxShortcut;
            window.__vxShortcut = {raw: [], handled: []};
            return taken;""")

    def press_then_marker(self, keys):
        """Presses keys, then the marker; answers what reached the page."""
        self.take_events()
        self.app.x("xdotool", "key", keys)
        self.app.x("xdotool", "key", MARKER_KEYS)
        wait_for(lambda: any(p["shortcut"] == MARKER for p in
                             self.app.run_js("return window.__vxShortcut.raw")),
                 timeout=30, what="the marker shortcut at the page")
        return self.take_events()

    def set_locks(self, mask):
        display = self.app.env["DISPLAY"]
        for key, bit in (("Num_Lock", MOD2_MASK), ("Caps_Lock", LOCK_MASK)):
            if bool(locked_modifiers(display) & bit) != bool(mask & bit):
                self.app.x("xdotool", "key", key)
        self.assertEqual(locked_modifiers(display) & (MOD2_MASK | LOCK_MASK), mask)

    def test_a_press_reaches_the_page_once_whatever_the_lock_keys(self):
        self.register(SHORTCUT, MARKER)
        self.addCleanup(self.set_locks, 0)
        pressed = {"shortcut": SHORTCUT, "state": "Pressed"}
        marker = {"shortcut": MARKER, "state": "Pressed"}
        for name, mask in (("none", 0), ("Num Lock", MOD2_MASK), ("Caps Lock", LOCK_MASK),
                           ("Num Lock and Caps Lock", MOD2_MASK | LOCK_MASK)):
            with self.subTest(locks=name):
                self.set_locks(mask)
                events = self.press_then_marker(SHORTCUT_KEYS)
                self.assertEqual(events["raw"], [pressed, marker])
                self.assertEqual(events["handled"], [pressed, marker])

    def test_after_unregister_presses_no_longer_arrive(self):
        self.register(MARKER)
        self.assertEqual(self.client("register", [SHORTCUT]), {"ok": True, "value": None})
        self.assertEqual(self.client("is_registered", [SHORTCUT]), {"ok": True, "value": True})
        self.assertEqual(self.client("unregister", [SHORTCUT]), {"ok": True, "value": None})
        self.assertEqual(self.client("is_registered", [SHORTCUT]), {"ok": True, "value": False})
        events = self.press_then_marker(SHORTCUT_KEYS)
        self.assertEqual(events["raw"], [{"shortcut": MARKER, "state": "Pressed"}])

    def test_a_combination_another_program_holds_fails_the_whole_registration(self):
        display = self.app.env["DISPLAY"]
        taken = "Control+Shift+Alt+F7"
        other = OtherProgramGrab(display, "F7", CONTROL_MASK | SHIFT_MASK | MOD1_MASK)
        try:
            self.assertTrue(other.held)
            answer = self.client("register", [SHORTCUT, taken])
            self.assertEqual(answer, {"ok": False, "value": f'failed to register shortcut "{taken}": '
                                                            "the key combination is taken by another program"})
        finally:
            other.close()
        self.assertEqual(self.client("is_registered", [SHORTCUT]), {"ok": True, "value": False})
        # The combination the app grabbed before the failure was let go:
        # another program can take it now.
        after = OtherProgramGrab(display, "space", CONTROL_MASK | SHIFT_MASK | MOD1_MASK)
        try:
            self.assertTrue(after.held, "the app still holds " + SHORTCUT)
        finally:
            after.close()
        # Once the other program lets go, the same registration succeeds.
        self.register(SHORTCUT, taken)


if __name__ == "__main__":
    unittest.main()
