"""End-to-end tests of what the command bridge carries: command names and
texts with every character kept, and byte arrays that travel as raw bytes
through the web process extension, or as JSON when the extension is missing
or (test builds) the page forces the JSON way.

Run one group: VX_APP=build/dev/vendelorbix python3 -m unittest e2e_bridge_test.BridgeTextTest
"""

import hashlib
import json
import os
import shutil
import tempfile
import time
import unittest

from harness import PAGE_URL, App, AppTestCase, DriverError, copy_without_extension, wait_for

ECHO = "__bridge_echo__"  # test builds: answers {raw: <bytes carried raw>}
APPEND = "append_account_export_bundle"
BYTES_REFUSAL = f"invalid args `bytes` for command `{APPEND}`: "
MAX_BYTES = 8388608

# The values of the append's arguments the page passes, by case. Each is
# built in the page, since holes, typed arrays and 8 MiB arrays do not come
# through WebDriver as they are.
BUILD_ARGS = """
const op = 'not-an-id';
const hole = [1, 2, 3];
delete hole[1];
window.appendCases = {
  bytes: () => ({operationId: op, bytes: [0, 1, 127, 255]}),
  empty: () => ({operationId: op, bytes: []}),
  byte256: () => ({operationId: op, bytes: [1, 256]}),
  minus1: () => ({operationId: op, bytes: [-1]}),
  fraction: () => ({operationId: op, bytes: [0, 1.5]}),
  text7: () => ({operationId: op, bytes: [1, '7']}),
  nullElement: () => ({operationId: op, bytes: [null]}),
  hole: () => ({operationId: op, bytes: hole}),
  map: () => ({operationId: op, bytes: {a: 1}}),
  typedArray: () => ({operationId: op, bytes: new Uint8Array([1, 2])}),
  // A view's own bytes, not its whole buffer.
  typedView: () => ({operationId: op, bytes: new Uint8Array(new Uint8Array([9, 1, 2, 9]).buffer, 1, 2)}),
  // Only a Uint8Array says bytes; other typed arrays and look-alikes are maps.
  int8Array: () => ({operationId: op, bytes: new Int8Array([1, 2])}),
  lookalike: () => ({operationId: op, bytes: {[Symbol.toStringTag]: 'Uint8Array', length: 2, 0: 1, 1: 2}}),
  typedOneTooMany: () => ({operationId: op, bytes: new Uint8Array(%(max)d + 1)}),
  // A Uint8Array's bytes are read when the call is sent, on both ways.
  detachedLater: () => {
    const bytes = new Uint8Array([1, 2, 3]);
    return {operationId: op, bytes, get later() {
      structuredClone(bytes.buffer, {transfer: [bytes.buffer]});
      return 1;
    }};
  },
  string: () => ({operationId: op, bytes: 'AQID'}),
  nullValue: () => ({operationId: op, bytes: null}),
  missing: () => ({operationId: op}),
  badIdFirst: () => ({operationId: 5, bytes: [1, 2]}),
  largest: () => ({operationId: op, bytes: new Array(%(max)d).fill(7)}),
  oneTooMany: () => ({operationId: op, bytes: new Array(%(max)d + 1).fill(0)}),
  // Each element is read once, on either way: this one answers 1, then 300.
  readTwiceDiffers: () => {
    let reads = 0;
    const bytes = [5, 6];
    Object.defineProperty(bytes, 0, {get: () => (reads++ ? 300 : 1)});
    return {operationId: op, bytes};
  },
  // Far longer than the limit: the JSON way reads it, with no buffer for it
  // and no element read before.
  holesPastTheLimit: () => {
    let reads = 0;
    const bytes = [];
    bytes.length = 2 ** 32 - 1;
    Object.defineProperty(bytes, 0, {get: () => { if (reads++) throw 'read twice'; return 7; }});
    Object.defineProperty(bytes, 1, {get: () => { throw 'read past the first'; }});
    return {operationId: op, bytes};
  },
  // Only the top level's key is the command's argument.
  nested: () => ({operationId: op, inner: {bytes: [1, 2, 3]}}),
  nestedUnderBytes: () => ({operationId: op, bytes: {bytes: [1, 2, 3]}}),
};
""" % {"max": MAX_BYTES}

# The HTTP facility's request body, a byte argument nested in `clientConfig`.
# The URL is off the allow-list, so an accepted body is answered with the
# URL check's refusal and no request is made.
FETCH = "plugin:http|fetch"
OFF_LIST = "https://example.invalid/x"
BUILD_FETCH_ARGS = """
const url = '%(url)s';
const config = (data) => ({method: 'POST', url, data});
const hole = [1, 2, 3];
delete hole[1];
const shared = config([1, 2, 3]);
window.fetchCases = {
  bytes: () => ({clientConfig: config([0, 1, 127, 255])}),
  empty: () => ({clientConfig: config([])}),
  byte256: () => ({clientConfig: config([1, 256])}),
  minus1: () => ({clientConfig: config([-1])}),
  fraction: () => ({clientConfig: config([0, 1.5])}),
  text7: () => ({clientConfig: config([1, '7'])}),
  nullElement: () => ({clientConfig: config([null])}),
  hole: () => ({clientConfig: config(hole)}),
  map: () => ({clientConfig: config({a: 1})}),
  typedArray: () => ({clientConfig: config(new Uint8Array([1, 2]))}),
  int8Array: () => ({clientConfig: config(new Int8Array([1, -1]))}),
  string: () => ({clientConfig: config('AQID')}),
  nullValue: () => ({clientConfig: config(null)}),
  readTwiceDiffers: () => {
    let reads = 0;
    const data = [5, 6];
    Object.defineProperty(data, 0, {get: () => (reads++ ? 300 : 1)});
    return {clientConfig: config(data)};
  },
  // The fields are read in the order written: the first bad one decides.
  badMethodFirst: () => ({clientConfig: {method: 5, url, data: [1, 2]}}),
  badDataFirst: () => ({clientConfig: {data: [1, 256], method: 5, url}}),
  // Only the declared path is the body.
  topLevelData: () => ({clientConfig: {method: 'POST', url}, data: [1, 2]}),
  deeperData: () => ({clientConfig: {method: 'POST', url, inner: {data: [1, 2]}}}),
  configIsArray: () => ({clientConfig: [[1, 2]]}),
  // One object under two keys: taken once, under the declared one.
  sharedObject: () => ({other: shared, clientConfig: shared}),
  // What toJSON answers is what goes, as in the JSON text.
  toJSON: () => ({clientConfig: {toJSON: () => config([9, 9])}}),
};
""" % {"url": OFF_LIST}

# Each case both ways, and what the echo saw of it: the refusal text, the
# way it went.
RUN_CASES = """
const [cmd, echo, cases, done] = arguments;
const call = (args, json) => {
  window.__HOST_IPC_FORCE_JSON__ = json;
  const answer = window.__HOST_IPC__.invoke(cmd, args).then(
    v => ({ok: true, value: v}), e => ({ok: false, value: e, type: typeof e}));
  window.__HOST_IPC_FORCE_JSON__ = false;
  return answer;
};
(async () => {
  const out = {};
  for (const name of Object.keys(window[cases])) {
    const make = window[cases][name];
    const raw = await window.__HOST_IPC__.invoke(echo, make()).then(
      v => v.raw, e => 'refused: ' + e);
    out[name] = {bytes: await call(make(), false), json: await call(make(), true), raw};
  }
  return out;
})().then(done, e => done({error: String(e)}));
"""


def refusal(text):
    return {"ok": False, "value": text, "type": "string"}


class BridgeTextTest(AppTestCase):
    """Names and texts from the page keep every character."""

    def test_a_name_is_compared_whole_and_refused_as_the_page_wrote_it(self):
        # present_capture_window would show the hidden window: that is what a
        # name cut short at the NUL or at a lone surrogate used to run.
        self.app.x("wmctrl", "-i", "-c", self.app.window_id)
        wait_for(lambda: not self.app.window_info()["mapped"], what="the window to hide")
        answers = self.app.run_async_js("""
            const done = arguments[0];
            const names = {
              nul: 'present_capture_window\\u0000evil',
              loneHighInside: 'present_capture_window\\uD800x',
              loneHighAtEnd: 'present_capture_window\\uD800',
              loneLowAlone: '\\uDC00',
              lowBeforeHigh: '\\uDC00\\uD800',
            };
            (async () => {
              const out = {};
              for (const [key, name] of Object.entries(names)) {
                out[key] = await window.__HOST_IPC__.invoke(name).then(
                  v => 'ran', e => [typeof e, e === 'Command ' + name + ' not allowed by ACL']);
              }
              return out;
            })().then(done);""")
        for key in ("nul", "loneHighInside", "loneHighAtEnd", "loneLowAlone", "lowBeforeHigh"):
            with self.subTest(name=key):
                self.assertEqual(answers[key], ["string", True])
        time.sleep(0.3)
        self.assertFalse(self.app.window_info()["mapped"])
        self.assertTrue(self.app.invoke("present_capture_window")["ok"])

    def test_a_string_argument_with_a_lone_surrogate_is_refused_for_what_it_is(self):
        cases = [
            ("desktop_oauth_cancel", {"attemptId": "a\ud800"}, "attemptId",
             "string with lone surrogate \\ud800"),
            ("save_capture_export", {"fileName": "\udc00.md", "contents": ""}, "fileName",
             "string with lone surrogate \\udc00"),
            ("desktop_secret_set", {"epoch": "e", "value": "\udbff\udbff\udfff"}, "value",
             "string with lone surrogate \\udbff"),
        ]
        for command, args, key, what in cases:
            with self.subTest(command=command):
                answer = self.app.invoke(command, args)
                self.assertEqual(answer["value"],
                                 f"invalid args `{key}` for command `{command}`: "
                                 f"invalid value: {what}, expected a string")
                self.assertFalse(answer["ok"])

    def test_the_bytes_sender_is_on_no_window(self):
        probe = "return Object.getOwnPropertyNames(window).includes('__HOST_IPC_BYTES__')"
        self.assertIs(self.app.run_js(probe), False)
        with self.app.child_frame():
            self.assertIs(self.app.run_js(probe), False)
        self.app.navigate("about:blank")
        try:
            self.assertIs(self.app.run_js(probe), False)
        finally:
            self.app.navigate(PAGE_URL)
        # The page that loaded again has the byte way again.
        self.assertEqual(self.app.invoke(ECHO, {"bytes": [9]})["value"], {"raw": 1})


class BridgeBytesTest(AppTestCase):
    """Byte arrays: raw when every element is a byte, JSON otherwise, with
    the same answers either way."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.set_script_timeout(300)

    def test_every_value_gets_the_same_answer_both_ways(self):
        self.app.run_js(BUILD_ARGS)
        got = self.app.run_async_js(RUN_CASES, APPEND, ECHO, "appendCases", timeout=300)
        self.assertNotIn("error", got)
        invalid = refusal("account_export_invalid")
        expected = {
            # name: (answer, bytes carried raw)
            "bytes": (invalid, 4),  # the command's own answer: the id is malformed
            "empty": (invalid, 0),
            "byte256": (refusal(BYTES_REFUSAL + "account_export_invalid"), 0),
            "minus1": (refusal(BYTES_REFUSAL + "account_export_invalid"), 0),
            "fraction": (refusal(BYTES_REFUSAL + "invalid type: floating point `1.5`, "
                                 "expected account_export_invalid"), 0),
            "text7": (refusal(BYTES_REFUSAL + "account_export_invalid"), 0),
            "nullElement": (refusal(BYTES_REFUSAL + "invalid type: null, "
                                    "expected account_export_invalid"), 0),
            "hole": (refusal(BYTES_REFUSAL + "invalid type: null, "
                             "expected account_export_invalid"), 0),
            "map": (refusal(BYTES_REFUSAL + "invalid type: map, "
                            "expected a bounded account export byte array"), 0),
            "typedArray": (invalid, 2),
            "typedView": (invalid, 2),
            "int8Array": (refusal(BYTES_REFUSAL + "invalid type: map, "
                                  "expected a bounded account export byte array"), 0),
            "lookalike": (refusal(BYTES_REFUSAL + "invalid type: map, "
                                  "expected a bounded account export byte array"), 0),
            "typedOneTooMany": (refusal(BYTES_REFUSAL + "account_export_invalid"), 0),
            "detachedLater": (invalid, 0),
            "string": (refusal(BYTES_REFUSAL + "account_export_invalid"), 0),
            "nullValue": (refusal(BYTES_REFUSAL + "invalid type: null, "
                                  "expected a bounded account export byte array"), 0),
            "missing": (refusal(BYTES_REFUSAL + f"command {APPEND} missing required key bytes"),
                        0),
            "badIdFirst": (refusal(f"invalid args `operationId` for command `{APPEND}`: "
                                   "invalid type: integer `5`, expected a string"), 2),
            # The append's own limit (65,536) answers before the id is looked at.
            "largest": (invalid, MAX_BYTES),
            # Past the limit the array goes the JSON way.
            "oneTooMany": (refusal(BYTES_REFUSAL + "account_export_invalid"), 0),
            "readTwiceDiffers": (invalid, 2),
            "holesPastTheLimit": (refusal("read past the first"),
                                  "refused: read past the first"),
            "nested": (refusal(BYTES_REFUSAL + f"command {APPEND} missing required key bytes"),
                       0),
            "nestedUnderBytes": (refusal(BYTES_REFUSAL + "invalid type: map, "
                                         "expected a bounded account export byte array"), 0),
        }
        self.assert_same_both_ways(got, expected)

    def assert_same_both_ways(self, got, expected):
        """Each case's answer is the expected one on the byte way and on the
        JSON way, and the byte way carried the expected number of raw bytes."""
        self.assertEqual(sorted(got), sorted(expected))
        for name, (answer, raw) in expected.items():
            with self.subTest(case=name):
                self.assertEqual(got[name]["bytes"], answer)
                self.assertEqual(got[name]["json"], answer)
                self.assertEqual(got[name]["raw"], raw)

    def test_a_request_body_gets_the_same_answer_both_ways(self):
        self.app.run_js(BUILD_FETCH_ARGS)
        got = self.app.run_async_js(RUN_CASES, FETCH, ECHO, "fetchCases", timeout=300)
        self.assertNotIn("error", got)
        prefix = f"invalid args `clientConfig` for command `{FETCH}`: "
        off_list = refusal(f"url not allowed on the configured scope: {OFF_LIST}")
        not_byte = refusal(prefix + "invalid value in data: expected a byte (0-255)")
        expected = {
            "bytes": (off_list, 4),
            "empty": (off_list, 0),
            "byte256": (not_byte, 0),
            "minus1": (not_byte, 0),
            "fraction": (not_byte, 0),
            "text7": (not_byte, 0),
            "nullElement": (not_byte, 0),
            "hole": (not_byte, 0),
            "map": (refusal(prefix + "invalid type: map, expected a sequence of bytes"), 0),
            "typedArray": (off_list, 2),
            "int8Array": (refusal(prefix + "invalid type: map, expected a sequence of bytes"),
                          0),
            "string": (refusal(prefix + 'invalid type: string "AQID", '
                               "expected a sequence of bytes"), 0),
            "nullValue": (off_list, 0),
            "readTwiceDiffers": (off_list, 2),
            "badMethodFirst": (refusal(prefix + "invalid type: integer `5`, expected a string"),
                               2),
            "badDataFirst": (not_byte, 0),
            "topLevelData": (off_list, 0),
            "deeperData": (off_list, 0),
            "configIsArray": (refusal(prefix + "invalid type: sequence, "
                                      "expected struct ClientConfig"), 0),
            "sharedObject": (off_list, 3),
            "toJSON": (off_list, 2),
        }
        self.assert_same_both_ways(got, expected)

    def test_a_streamed_archive_of_64_mib_matches_byte_for_byte(self):
        chunk, calls = 65536, 1024
        folder = tempfile.mkdtemp(dir=self.app.home, prefix="out-")
        path = os.path.join(folder, "stream.tar")
        op = self.invoke("reserve_account_export")["value"]
        # Its answer waits for the save dialog.
        begin = self.app.start("begin_account_export_bundle", {"operationId": op,
                                                               "fileName": "stream.tar"})
        self.app.save_in_folder("Save account export", folder)
        self.assertEqual(self.app.answer(begin),
                         {"ok": True, "value": {"saved": True, "fileName": None}})
        streamed = self.app.run_async_js("""
            const [op, chunk, calls, done] = arguments;
            (async () => {
              let raw = 0;
              for (let n = 0; n < calls; n++) {
                const bytes = new Array(chunk);
                for (let i = 0; i < chunk; i++) bytes[i] = (i * 131 + n * 7 + (i >> 9)) & 255;
                if (n === 0) raw = (await window.__HOST_IPC__.invoke(
                    '%s', {bytes})).raw;
                await window.__HOST_IPC__.invoke('%s', {operationId: op, bytes});
              }
              await window.__HOST_IPC__.invoke('finish_account_export_bundle', {operationId: op});
              return {raw};
            })().then(done, e => done({error: String(e)}));""" % (ECHO, APPEND),
            op, chunk, calls, timeout=300)
        self.assertEqual(streamed, {"raw": chunk}, "the chunks went the byte way")
        base = bytes((i * 131 + (i >> 9)) & 255 for i in range(chunk))
        expected = hashlib.sha256()
        for n in range(calls):
            expected.update(base.translate(bytes((b + n * 7) & 255 for b in range(256))))
        actual = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                actual.update(block)
        self.assertEqual(os.path.getsize(path), chunk * calls)
        self.assertEqual(actual.hexdigest(), expected.hexdigest())
        self.assertEqual(self.invoke("cancel_account_export", {"operationId": op}),
                         {"ok": True, "value": {"truncated": False}})

    def invoke(self, command, args=None):
        return self.app.answer(self.app.start(command, args))


# What a page may replace after the bridge has loaded, each as a script that
# hands whatever it is shown to grab() and otherwise does what the original
# did, so that the bridge goes on and shows it more. Descriptors have no
# prototype, so the poisonings of Object.prototype do not break the next ones.
POISONINGS = {
    "arrayIndexAccessors": """
        for (let i = 0; i < 16; i++) defineProperty(Array.prototype, i, {__proto__: null,
          configurable: true, get() { grab(this); }, set(v) { grab(this); grab(v); put(this, i, v); }});""",
    "objectAccessors": """
        const names = ['s', 'c', 'a', 'then', 'constructor', 'get', 'set', 'value', 'writable',
                       'enumerable', 'configurable'];
        for (let i = 0; i < 16; i++) names[names.length] = String(i);
        for (const name of names) defineProperty(Object.prototype, name, {__proto__: null,
          configurable: true, get() { grab(this); }, set(v) { grab(this); grab(v); put(this, name, v); }});""",
    "iterator": """
        const iterator = Array.prototype[Symbol.iterator];
        Array.prototype[Symbol.iterator] = function () { grab(this); return apply(iterator, this, []); };""",
    "functionMethods": """
        for (const name of ['apply', 'call', 'bind']) {
          const original = Function.prototype[name];
          Function.prototype[name] = function (...args) {
            grab(this); grab(args); return apply(original, this, args);
          };
        }""",
    "promise": """
        const then = Promise.prototype.then;
        Promise.prototype.then = function (...args) {
          grab(this); grab(args); apply(then, this, [grab, grab]); return apply(then, this, args);
        };
        const OriginalPromise = Promise;
        window.Promise = function (executor) { grab(executor); return new OriginalPromise(executor); };""",
    "json": """
        for (const name of ['stringify', 'parse']) {
          const original = JSON[name];
          JSON[name] = function (...args) { grab(args); return apply(original, JSON, args); };
        }
        for (const proto of [Object.prototype, Array.prototype]) {
          defineProperty(proto, 'toJSON', {__proto__: null, configurable: true,
            value() { grab(this); return this; }});
        }""",
    "reflect": """
        const original = Reflect;
        window.Reflect = {apply(...args) { grab(args); return original.apply(...args); }};
        Reflect.apply = window.Reflect.apply;""",
    "uint8Array": """
        const Original = Uint8Array;
        const length = Object.getOwnPropertyDescriptor(
          Object.getPrototypeOf(Original.prototype), 'length').get;
        defineProperty(Object.getPrototypeOf(Original.prototype), 'length', {__proto__: null,
          configurable: true, get() { grab(this); return apply(length, this, []); }});
        window.Uint8Array = function (...args) { const u = new Original(...args); grab(u); return u; };
        const tag = own(Object.getPrototypeOf(Original.prototype), Symbol.toStringTag).get;
        defineProperty(Object.getPrototypeOf(Original.prototype), Symbol.toStringTag, {
          __proto__: null, configurable: true, get() { grab(this); return apply(tag, this, []); }});
        const random = Crypto.prototype.getRandomValues;
        Crypto.prototype.getRandomValues = function (a) { grab(a); return apply(random, this, [a]); };""",
    "strings": """
        const slice = String.prototype.slice;
        String.prototype.slice = function (...args) { grab(this); return apply(slice, this, args); };
        const indexOf = String.prototype.indexOf;
        String.prototype.indexOf = function (...args) { grab(this); grab(args); return apply(indexOf, this, args); };
        const OriginalString = String;
        window.String = function (v) { grab(v); return OriginalString(v); };""",
    # WebKit runs document-start scripts again, in this same global, when the
    # page reopens its document: that run must take nothing from the page.
    "reopenedDocument": """
        const freeze = Object.freeze;
        Object.freeze = function (o) { grab(o); return apply(freeze, Object, [o]); };
        const bind = Function.prototype.bind;
        Function.prototype.bind = function (...args) {
          const bound = apply(bind, this, args);
          return function (...a) { grab(a); return apply(bound, this, a); };
        };
        window.__HOST_IPC_BYTES__ = function (...a) { grab(a); };
        document.open();
        document.close();
        for (let i = 0, n = seen.length; i < n; i++) {
          if (seen[i] && seen[i] !== ipc && typeof seen[i].invoke === 'function') {
            for (const json of [false, true]) {
              window.__HOST_IPC_FORCE_JSON__ = json;
              seen[i].invoke(echo, {bytes});
            }
            window.__HOST_IPC_FORCE_JSON__ = false;
          }
        }""",
}

# Poisons the page, calls the bridge both ways, then posts from a child frame
# (which has no bridge) with every text the poisoning was shown. The driver's
# own scripts need the built-ins that the poisonings replace, so the probe
# starts after the script that starts it has returned, leaves its findings
# (the bridge's answers and what each post got) in window.name and reloads
# the page, which the driver can read again.
PROBE = """
const [echo, append, mark] = arguments;
const apply = Reflect.apply;
const defineProperty = Object.defineProperty;
const names = Object.getOwnPropertyNames;
const own = Reflect.getOwnPropertyDescriptor;
const stringify = JSON.stringify;
const isView = ArrayBuffer.isView;
const hasOwn = Object.hasOwn;
const seen = {__proto__: null, length: 0};
const grab = function (x) { seen[seen.length] = x; seen.length += 1; };
// What an assignment would have done had the page not put a setter in its way.
const put = function (object, key, value) {
  defineProperty(object, key, {__proto__: null, value, writable: true, enumerable: true,
                               configurable: true});
};
const texts = {__proto__: null};
const collect = function (x, depth) {
  if (typeof x === 'string') { texts[x] = true; return; }
  if (typeof x !== 'object' && typeof x !== 'function' || x === null || depth > 2 || isView(x)) return;
  const keys = names(x);
  for (let i = 0; i < keys.length; i++) {
    const d = own(x, keys[i]);
    if (d && hasOwn(d, 'value')) collect(d.value, depth + 1);
  }
};
const reload = location.reload.bind(location);
const finish = function (found) { window.name = mark + stringify(found); reload(); };
(async () => {
  await new Promise(later => setTimeout(later, 0));
  const bytes = [1, 2, 3, 4, 5, 6, 7, 8];
  const typed = new Uint8Array(bytes);
  // Large enough to travel in a file of its own, each way.
  const large = new Uint8Array(%(large)d).fill(7);
  const ipc = window.__HOST_IPC__;
  const call = (cmd, args, json) => {
    window.__HOST_IPC_FORCE_JSON__ = json;
    const answer = ipc.invoke(cmd, args);
    window.__HOST_IPC_FORCE_JSON__ = false;
    return answer.then(v => 'ok ' + stringify(v), e => 'failed ' + stringify(e));
  };
  { %(poison)s }
  const answers = {
    echoBytes: await call(echo, {bytes}, false),
    appendBytes: await call(append, {operationId: 'x', bytes}, false),
    echoJson: await call(echo, {bytes}, true),
    appendJson: await call(append, {operationId: 'x', bytes}, true),
    echoTyped: await call(echo, {bytes: typed}, false),
    echoTypedJson: await call(echo, {bytes: typed}, true),
    echoLarge: await call(echo, {bytes: large}, false),
    echoLargeAnswer: await ipc.invoke(echo, {answerBytes: %(large)d}).then(
      v => 'ok ' + v.bytes.length + ' ' + v.bytes[0] + ' ' + v.bytes[%(large)d - 1],
      e => 'failed ' + stringify(e)),
    // An answer that carries bytes back (the way body chunks come).
    echoAnswer: await call(echo, {answerBytes: 3}, false),
  };
  for (let i = 0; i < seen.length; i++) collect(seen[i], 0);
  const frame = document.createElement('iframe');
  frame.srcdoc = '<p>child</p>';
  await new Promise(loaded => { frame.onload = loaded; document.body.appendChild(frame); });
  const handler = frame.contentWindow.webkit.messageHandlers.ipc;
  const posts = {__proto__: null};
  for (const text in texts) {
    posts[text] = await handler.postMessage(
      {s: text, c: '"reserve_account_export"', a: '{}'}).then(
      v => 'answered ' + v, e => String(e && e.message));
  }
  return {answers, posts};
})().then(finish, e => finish({error: String(e)}));
"""


MARK = "probe findings:"
LARGE = 1 << 20  # past the size from which bytes go in a file of their own


class BridgeSecretTest(AppTestCase):
    """A page that replaces built-ins after the bridge has loaded learns
    neither the bridge's secret nor anything else that opens the handler."""

    def test_a_poisoned_page_learns_nothing_a_child_frame_can_post_with(self):
        expected = {
            "echoBytes": 'ok {"raw":8}',
            "appendBytes": 'failed "account_export_invalid"',
            "echoJson": 'ok {"raw":0}',
            "appendJson": 'failed "account_export_invalid"',
            "echoTyped": 'ok {"raw":8}',
            "echoTypedJson": 'ok {"raw":0}',
            "echoLarge": f'ok {{"raw":{LARGE}}}',
            "echoLargeAnswer": f"ok {LARGE} 90 90",
            "echoAnswer": 'ok {"raw":0,"bytes":{"0":90,"1":90,"2":90}}',
        }
        for name, poison in POISONINGS.items():
            with self.subTest(poisoning=name):
                self.app.navigate(PAGE_URL)
                self.app.run_js(PROBE % {"poison": poison, "large": LARGE},
                                ECHO, APPEND, MARK)
                got = json.loads(wait_for(self.findings, what="the probe's findings"))
                self.assertNotIn("error", got)
                # The bridge still works, both ways, whatever was replaced.
                self.assertEqual(got["answers"], expected)
                for text, answer in got["posts"].items():
                    self.assertEqual(answer, "message refused", text)
        self.app.navigate(PAGE_URL)

    def findings(self):
        try:
            name = self.app.run_js("return window.name")
        except DriverError:
            return None  # the page is still poisoned or loading
        if not isinstance(name, str) or not name.startswith(MARK):
            return None
        self.app.run_js("window.name = ''")
        return name[len(MARK):]


class WithoutExtensionTest(unittest.TestCase):
    """A copy of the program without the extension folder beside it: every
    call goes the JSON way and is answered as always."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vx-e2e-bare-")
        try:
            cls.app = App(copy_without_extension(cls.folder)).__enter__()
        except BaseException:
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_byte_arrays_go_as_json_and_get_the_same_answers(self):
        self.assertEqual(self.app.invoke(ECHO, {"bytes": [1, 2, 3]})["value"], {"raw": 0})
        cases = [([0, 255], "account_export_invalid"),
                 ([1, 256], BYTES_REFUSAL + "account_export_invalid")]
        for value, text in cases:
            with self.subTest(bytes=value):
                answer = self.app.invoke(APPEND, {"operationId": "x", "bytes": value})
                self.assertEqual((answer["ok"], answer["value"]), (False, text))
        self.assertTrue(self.app.invoke("present_capture_window")["ok"])


if __name__ == "__main__":
    unittest.main()
