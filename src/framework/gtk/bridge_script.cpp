// The page side of the command bridge.
//
// JS contract (the top frame of a page on the app scheme; nothing in child
// frames or on other pages):
//
//   window.__HOST_IPC__            non-enumerable, non-writable, non-configurable;
//                                  the object itself is frozen.
//   .invoke(cmd, args) -> Promise  sends the command with `args` (any JSON value,
//                                  `{}` when omitted). Resolves with the result
//                                  value, rejects with the failure value exactly
//                                  as the host answered it (for refusals a plain
//                                  string such as "Command x not allowed by ACL",
//                                  never an Error). Every call settles once.
//   .onEvent(callback) -> unlisten callback(eventName, payload) for every event the
//                                  host delivers to this page, in delivery order;
//                                  calling unlisten() stops it. A throwing
//                                  listener does not stop the others.
//   .__deliver(name, payloadText)  the host's entry for events (payloadText is
//                                  JSON). Pages never need to call it.
//
// Wire format (private to this file, gtk_window.cpp and the web process
// extension): the command name travels as its JSON string literal, so that
// NUL and lone surrogates survive the way to the host. A call goes one of two
// ways:
// - {s: secret, c: name literal, a: JSON text of args} posted to the "ipc"
//   script message handler with reply; the host answers with one string,
//   "1" + JSON (success) or "0" + JSON (failure).
// - through the web process extension's sender (bridge_wire.h), when a
//   command's declared byte argument is an array of integers 0-255 no
//   longer than the argument's limit: the array goes as raw bytes, a null
//   stands in for it in the JSON text, and the answer is the same string.
//   Any other value under such a key goes the first way, as the JSON it
//   always was, so it is refused exactly as before.
// The secret is fresh for every run and lives only in this closure: it is
// never put on `window`, and no exposed function's source text contains it.
// The host refuses every message without it, so a child frame or another
// page that posts to the handler directly reaches nothing. The extension's
// sender, when there is one, is taken off `window` here before any page
// script runs and kept in this closure too.

#include "framework/gtk/bridge_script.h"

#include <algorithm>
#include <map>

#include "framework/gtk/bridge_wire.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr std::string_view kBridgeSource = R"JS((function () {
  'use strict';
  // Everything the bridge uses is taken here, before any page script runs,
  // and kept in this closure: what a page later puts on a prototype or a
  // global (setters, getters, iterators, replaced built-ins) never runs
  // while the secret or a call's bytes are in hand. Containers that hold
  // them have no prototype, so neither a read nor a write on them looks
  // anything up; every function here is strict, so a page function that
  // one of them calls cannot reach it through `caller`.
  const getOwn = Object.getOwnPropertyDescriptor;
  const found = getOwn(window, '@SENDER@');
  if (found) delete window['@SENDER@'];
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@NAME@;
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const sendBytes = found && typeof found.value === 'function' ? found.value : null;
  const secret = '@SECRET@';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const apply = Reflect.apply;
  const Bytes = Uint8Array;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const text = String;
  const slice = String.prototype.slice;
  const arrayFrom = Array.from;
  const ArrayOf = Array;
  // Command -> {key: the most elements it takes} for its byte arguments.
  const byteKeys = @BYTE_KEYS@;
  const forceJson = @FORCE_JSON@;
  const listeners = new Set();
  const describe = function (e) { return text(e && e.message ? e.message : e); };

  const isByte = function (x) {
    return typeof x === 'number' && x >= 0 && x <= 255 && x % 1 === 0;
  };
  // The array as bytes, reading each element once. At the first element
  // that is not a byte the answer is instead an array of every element's
  // value, the ones read so far and the rest, each read once, for the JSON
  // text: a getter then gives the same answer as JSON.stringify alone would
  // have got. An array longer than the limit answers undefined before any
  // element is read or anything is allocated; the JSON way refuses it.
  const toBytes = function (array, limit) {
    const n = array.length;
    if (typeof n !== 'number' || !(n <= limit) || n % 1 !== 0) return undefined;
    const bytes = new Bytes(n);
    for (let i = 0; i < n; i++) {
      const x = array[i];
      if (isByte(x)) {
        bytes[i] = x;
        continue;
      }
      // Array.from over a length without a prototype defines the elements
      // of a fresh array: no setter, no iterator is looked up.
      return apply(arrayFrom, ArrayOf, [{ __proto__: null, length: n }, function (_, k) {
        return k < i ? bytes[k] : k === i ? x : array[k];
      }]);
    }
    return bytes;
  };

  // JSON text of the arguments with the declared byte arrays at the top
  // level taken out into `out` ({__proto__: null, length}, key and bytes in
  // turn). The replacer sees each value after its toJSON, exactly as
  // JSON.stringify would write it, so what is taken is what the JSON would
  // have said.
  const withoutBytes = function (value, keys, out) {
    let root;
    let first = true;
    return stringify(value, function (key, v) {
      if (first) {
        first = false;
        root = v;
        return v;
      }
      if (this !== root || isArray(root) || !isArray(v)) return v;
      const limit = keys[key];
      if (typeof limit !== 'number') return v;
      const read = toBytes(v, limit);
      if (read === undefined) return v;
      if (isArray(read)) return read;
      out[out.length] = key;
      out[out.length + 1] = read;
      out.length += 2;
      return null;
    });
  };

  const invoke = function (cmd, args) {
    return new PromiseOf(function (resolve, reject) {
      const settle = function (reply) {
        let value;
        try {
          value = parse(apply(slice, reply, [1]));
        } catch (e) {
          reject('the host sent an unreadable answer');
          return;
        }
        if (reply[0] === '1') resolve(value); else reject(value);
      };
      const fail = function (e) { reject(describe(e)); };
      let name;
      let json;
      const raw = { __proto__: null, length: 0 };
      try {
        const command = text(cmd);
        name = stringify(command);
        const value = args === undefined ? {} : args;
        const keys = sendBytes && !forceJson() ? byteKeys[command] : undefined;
        json = keys ? withoutBytes(value, keys, raw) : stringify(value);
      } catch (e) {
        fail(e);
        return;
      }
      if (typeof json !== 'string') {
        reject('the arguments are not a JSON value');
        return;
      }
      // From here on the secret is in hand: only literals, own properties
      // of objects without a prototype, and the built-ins taken above.
      if (raw.length === 0) {
        apply(then, post({ __proto__: null, s: secret, c: name, a: json }), [settle, fail]);
        return;
      }
      const done = function (reply, reason) {
        if (typeof reply === 'string') settle(reply); else reject(text(reason));
      };
      const call = { __proto__: null, length: 4 + raw.length, 0: done, 1: secret, 2: name, 3: json };
      for (let i = 0; i < raw.length; i++) call[4 + i] = raw[i];
      try {
        apply(sendBytes, undefined, call);
      } catch (e) {
        fail(e);
      }
    });
  };

  const onEvent = function (callback) {
    if (typeof callback !== 'function') throw new TypeError('onEvent needs a function');
    const entry = { callback: callback };
    listeners.add(entry);
    return function () { listeners.delete(entry); };
  };

  const deliver = function (name, payloadText) {
    const payload = parse(payloadText);
    for (const entry of Array.from(listeners)) {
      try {
        entry.callback(name, payload);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  };

  Object.defineProperty(window, '@GLOBAL@', {
    value: Object.freeze({ invoke: invoke, onEvent: onEvent, __deliver: deliver }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string bridge_script(std::string_view secret,
                          const std::vector<ByteArgumentSpec>& byte_arguments, BridgeMode mode) {
  // {__proto__: null, ["command"]: {__proto__: null, ["key"]: limit, ...}, ...};
  // computed keys never set the prototype, whatever the name.
  std::map<std::string_view, std::map<std::string_view, std::size_t>> keys;
  std::size_t largest = 0;
  for (const auto& spec : byte_arguments) {
    keys[spec.command][spec.key] = spec.max_length;
    largest = std::max(largest, spec.max_length);
  }
  // The echo takes what the largest declared argument takes, so it shows the
  // way such an argument's bytes go.
  if (mode == BridgeMode::kTesting)
    keys[kEchoCommand]["bytes"] = largest;
  std::string table = "{__proto__: null";
  for (const auto& [command, limits] : keys) {
    table += ", [" + support::json::quote(command) + "]: {__proto__: null";
    for (const auto& [key, limit] : limits)
      table += ", [" + support::json::quote(key) + "]: " + std::to_string(limit);
    table += "}";
  }
  table += "}";

  std::string script(kBridgeSource);
  replace_all(script, "@SENDER@", kBytesSenderGlobal);
  replace_all(script, "@GLOBAL@", kBridgeGlobal);
  replace_all(script, "@NAME@", kBridgeHandler);
  replace_all(script, "@SECRET@", secret);
  replace_all(script, "@BYTE_KEYS@", table);
  // Test builds measure and check the JSON way beside the byte way.
  replace_all(script, "@FORCE_JSON@",
              mode == BridgeMode::kTesting
                  ? "function () { return window.__HOST_IPC_FORCE_JSON__ === true; }"
                  : "function () { return false; }");
  return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(" + support::json::quote(event) +
         ", " + support::json::quote(payload_json) + ");";
}

}  // namespace vendelorbix::framework::gtk
