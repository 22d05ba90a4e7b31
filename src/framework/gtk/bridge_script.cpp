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
//   command's declared byte argument is an array of integers 0-255: the
//   array goes as raw bytes, a null stands in for it in the JSON text, and
//   the answer is the same string. Any other value under such a key goes the
//   first way, as the JSON it always was, so it is refused exactly as before.
// The secret is fresh for every run and lives only in this closure: it is
// never put on `window`, and no exposed function's source text contains it.
// The host refuses every message without it, so a child frame or another
// page that posts to the handler directly reaches nothing. The extension's
// sender, when there is one, is taken off `window` here before any page
// script runs and kept in this closure too.

#include "framework/gtk/bridge_script.h"

#include <map>

#include "framework/gtk/bridge_wire.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr std::string_view kBridgeSource = R"JS((function () {
  'use strict';
  const found = Object.getOwnPropertyDescriptor(window, '@SENDER@');
  if (found) delete window['@SENDER@'];
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@NAME@;
  if (!handler || window.top !== window) return;
  // Captured before any page script runs, so later changes to prototypes
  // cannot observe the secret on its way out.
  const post = handler.postMessage.bind(handler);
  const sendBytes = found && typeof found.value === 'function' ? found.value : null;
  const secret = '@SECRET@';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const apply = Reflect.apply;
  const Bytes = Uint8Array;
  // Command -> the keys of its byte arguments (no prototype to look up).
  const byteKeys = @BYTE_KEYS@;
  const forceJson = @FORCE_JSON@;
  const listeners = new Set();
  const describe = function (e) { return String(e && e.message ? e.message : e); };

  // The array as bytes, or null when an element is anything but an integer
  // 0-255 (a hole reads as undefined).
  const isByte = function (x) {
    return typeof x === 'number' && x >= 0 && x <= 255 && x % 1 === 0;
  };
  const toBytes = function (array) {
    const n = array.length;
    // A long array of holes is not worth its buffer.
    if (n > 0 && !isByte(array[0])) return null;
    const bytes = new Bytes(n);
    for (let i = 0; i < n; i++) {
      const x = array[i];
      if (!isByte(x)) return null;
      bytes[i] = x;
    }
    return bytes;
  };

  // JSON text of the arguments with the declared byte arrays taken out. The
  // replacer sees each value after its toJSON, exactly as JSON.stringify
  // would write it, so what is taken is what the JSON would have said.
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
      for (let k = 0; k < keys.length; k++) {
        if (keys[k] !== key) continue;
        const bytes = toBytes(v);
        if (!bytes) return v;
        out[out.length] = key;
        out[out.length] = bytes;
        return null;
      }
      return v;
    });
  };

  const invoke = function (cmd, args) {
    return new Promise(function (resolve, reject) {
      const settle = function (reply) {
        let value;
        try {
          value = parse(reply.slice(1));
        } catch (e) {
          reject('the host sent an unreadable answer');
          return;
        }
        if (reply[0] === '1') resolve(value); else reject(value);
      };
      let name;
      let text;
      const raw = [];
      try {
        const command = String(cmd);
        name = stringify(command);
        const value = args === undefined ? {} : args;
        const keys = sendBytes && !forceJson() ? byteKeys[command] : undefined;
        text = keys ? withoutBytes(value, keys, raw) : stringify(value);
      } catch (e) {
        reject(describe(e));
        return;
      }
      if (typeof text !== 'string') {
        reject('the arguments are not a JSON value');
        return;
      }
      if (raw.length === 0) {
        post({ s: secret, c: name, a: text }).then(settle, function (e) { reject(describe(e)); });
        return;
      }
      const done = function (reply, reason) {
        if (typeof reply === 'string') settle(reply); else reject(String(reason));
      };
      const call = [done, secret, name, text];
      for (let i = 0; i < raw.length; i++) call[call.length] = raw[i];
      try {
        apply(sendBytes, undefined, call);
      } catch (e) {
        reject(describe(e));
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
  // {__proto__: null, ["command"]: ["key", ...], ...}; computed keys never
  // set the prototype, whatever the name.
  std::map<std::string_view, std::vector<std::string_view>> keys;
  for (const auto& spec : byte_arguments)
    keys[spec.command].push_back(spec.key);
  if (mode == BridgeMode::kTesting)
    keys[kEchoCommand].push_back("bytes");
  std::string table = "{__proto__: null";
  for (const auto& [command, names] : keys) {
    table += ", [" + support::json::quote(command) + "]: [";
    for (std::size_t i = 0; i < names.size(); ++i)
      table += (i ? ", " : "") + support::json::quote(names[i]);
    table += "]";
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
