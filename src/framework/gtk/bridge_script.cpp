// Puts the page side of the command bridge together: the script itself is
// bridge_script.js (its contract is at its top), embedded at build time; the
// messages it exchanges with the host are described in bridge_wire.h.

#include "framework/gtk/bridge_script.h"

#include <algorithm>
#include <map>

#include "framework/gtk/bridge_wire.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework::gtk {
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

  // The script is one function expression; it is called here with the
  // run's configuration in an object without a prototype.
  std::string script = "(";
  script += kBridgeScriptSource;
  script += ")({__proto__: null, secret: " + support::json::quote(secret);
  script += ", senderGlobal: " + support::json::quote(kBytesSenderGlobal);
  script += ", handler: " + support::json::quote(kBridgeHandler);
  script += ", global: " + support::json::quote(kBridgeGlobal);
  script += ", byteKeys: " + table;
  // Test builds measure and check the JSON way beside the byte way.
  script += ", forceJson: ";
  script += mode == BridgeMode::kTesting
                ? "function () { return window.__HOST_IPC_FORCE_JSON__ === true; }"
                : "function () { return false; }";
  script += "});\n";
  return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(" + support::json::quote(event) +
         ", " + support::json::quote(payload_json) + ");";
}

}  // namespace vendelorbix::framework::gtk
