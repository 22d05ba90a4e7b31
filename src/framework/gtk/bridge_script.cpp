// Puts the page side of the command bridge together: the script itself is
// bridge_script.js (its contract is at its top), embedded at build time; the
// messages it exchanges with the host are described in bridge_wire.h.

#include "framework/gtk/bridge_script.h"

#include <algorithm>
#include <map>

#include "framework/gtk/bridge_wire.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework::gtk {
namespace {

// The tree of a command's byte-argument keys: each part of a key path leads
// to the limit of the argument (a leaf) or to the parts below it.
struct KeyTree {
  bool leaf = false;
  std::size_t limit = 0;
  std::map<std::string, KeyTree, std::less<>> below;
};

void add_path(KeyTree& tree, std::string_view path, std::size_t limit) {
  KeyTree* node = &tree;
  for (;;) {
    const std::size_t dot = path.find('.');
    node = &node->below[std::string(path.substr(0, dot))];
    if (dot == std::string_view::npos)
      break;
    path.remove_prefix(dot + 1);
  }
  node->leaf = true;
  node->limit = std::max(node->limit, limit);
}

// {__proto__: null, ["part"]: limit or {...}, ...}; computed keys never set
// the prototype, whatever the name. A path that is both a leaf and the way to
// deeper keys is taken as the leaf.
std::string tree_literal(const KeyTree& tree) {
  std::string out = "{__proto__: null";
  for (const auto& [part, node] : tree.below) {
    out += ", [" + support::json::quote(part) + "]: ";
    out += node.leaf ? std::to_string(node.limit) : tree_literal(node);
  }
  return out + "}";
}

// Whether the script declares the test echo command: in test runs of test
// builds only.
bool declares_echo(BridgeMode mode) {
#if defined(VX_AUTOMATION) && VX_AUTOMATION
  return mode == BridgeMode::kTesting;
#else
  (void)mode;
  return false;
#endif
}

}  // namespace

std::string bridge_script(std::string_view secret,
                          const std::vector<ByteArgumentSpec>& byte_arguments,
                          const std::vector<std::string>& byte_answers, BridgeMode mode) {
  const bool echo = declares_echo(mode);
  std::map<std::string_view, KeyTree> trees;
  for (const auto& spec : byte_arguments) {
    add_path(trees[spec.command], spec.key, spec.max_length);
    // The echo takes every declared key with the largest limit declared for
    // it, so it shows the way such an argument's bytes go.
    if (echo)
      add_path(trees[kEchoCommand], spec.key, spec.max_length);
  }
  std::string table = "{__proto__: null";
  for (const auto& [command, tree] : trees)
    table += ", [" + support::json::quote(command) + "]: " + tree_literal(tree);
  table += "}";
  // Command -> {key path: the refusal of a longer value}, where one is
  // declared. The echo has none: it measures the transport alone.
  std::map<std::string_view, std::string> refusals;
  for (const auto& spec : byte_arguments) {
    if (spec.too_long.empty())
      continue;
    std::string& paths = refusals[spec.command];
    paths += ", [" + support::json::quote(spec.key) + "]: " + support::json::quote(spec.too_long);
  }
  std::string refusal_table = "{__proto__: null";
  for (const auto& [command, paths] : refusals)
    refusal_table += ", [" + support::json::quote(command) + "]: {__proto__: null" + paths + "}";
  refusal_table += "}";
  std::string answers = "{__proto__: null";
  for (const auto& command : byte_answers)
    answers += ", [" + support::json::quote(command) + "]: true";
  // The echo answers bytes when asked to.
  if (echo)
    answers += ", [" + support::json::quote(kEchoCommand) + "]: true";
  answers += "}";

  // The script is one function expression; it is called here with the
  // run's configuration in an object without a prototype.
  std::string script = "(";
  script += kBridgeScriptSource;
  script += ")({__proto__: null, secret: " + support::json::quote(secret);
  script += ", senderGlobal: " + support::json::quote(kBytesSenderGlobal);
  script += ", handler: " + support::json::quote(kBridgeHandler);
  script += ", global: " + support::json::quote(kBridgeGlobal);
  script += ", byteKeys: " + table;
  script += ", tooLong: " + refusal_table;
  script += ", byteAnswers: " + answers;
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
