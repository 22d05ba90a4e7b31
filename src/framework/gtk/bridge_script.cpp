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
// Wire format (private to this file and gtk_window.cpp): the page posts
// {s: secret, c: command, a: JSON text of args} to the "ipc" handler with reply;
// the host answers with one string, "1" + JSON (success) or "0" + JSON
// (failure). The secret is fresh for every run and lives only in this
// closure: it is never put on `window`, and no exposed function's source text
// contains it. The host refuses every message without it, so a child frame or
// another page that posts to the handler directly reaches nothing.

#include "framework/gtk/bridge_script.h"

#include "support/json/json_writer.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr std::string_view kBridgeSource = R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@NAME@;
  if (!handler || window.top !== window) return;
  // Captured before any page script runs, so later changes to prototypes
  // cannot observe the secret on its way out.
  const post = handler.postMessage.bind(handler);
  const secret = '@SECRET@';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Set();
  const describe = function (e) { return String(e && e.message ? e.message : e); };

  const invoke = function (cmd, args) {
    return new Promise(function (resolve, reject) {
      let text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(describe(e));
        return;
      }
      if (typeof text !== 'string') {
        reject('the arguments are not a JSON value');
        return;
      }
      post({ s: secret, c: String(cmd), a: text }).then(function (reply) {
        let value;
        try {
          value = parse(reply.slice(1));
        } catch (e) {
          reject('the host sent an unreadable answer');
          return;
        }
        if (reply[0] === '1') resolve(value); else reject(value);
      }, function (e) { reject(describe(e)); });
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

  Object.defineProperty(window, '__HOST_IPC__', {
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

std::string bridge_script(std::string_view secret) {
  std::string script(kBridgeSource);
  replace_all(script, "@NAME@", kBridgeHandler);
  replace_all(script, "@SECRET@", secret);
  return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(" + support::json::quote(event) +
         ", " + support::json::quote(payload_json) + ");";
}

}  // namespace vendelorbix::framework::gtk
