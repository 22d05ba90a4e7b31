/*
 * Implements the page event facility and the window focus query as plugins that answer bridge
 * commands through the message's responder. The event plugin's commands read their arguments
 * through CommandArgs. A listen answers a fresh id from a counter that every copy of the handler
 * shares. An unlisten only checks its arguments. An emit forwards the payload's JSON text to
 * App::emit. The window plugin answers only whether the calling window has the focus.
 */
#include "framework/core_facilities.h"

#include <atomic>
#include <string_view>

#include "framework/command_args.h"

namespace vendelorbix::framework {
namespace {

namespace sj = simdjson;

// Both overloads return void, which lets the handlers write `return refuse(...)` to answer and
// leave in one step.
void refuse(const InvokeMessage& message, const support::Error& error) {
  message.responder.reject_text(error.text);
}

void refuse(const InvokeMessage& message, std::string_view text) {
  message.responder.reject_text(text);
}

// Any JSON value, kept as its serialised text.
support::Result<std::string> raw_value(sj::ondemand::value value) {
  std::string_view raw;
  // Keeps the value's JSON text unchanged, so an emitted payload reaches the pages as the page
  // wrote it.
  if (sj::to_json_string(value).get(raw) != sj::SUCCESS)
    return support::err("invalid JSON value");
  return std::string(raw);
}

support::Result<std::uint64_t> listener_id(sj::ondemand::value value) {
  std::uint64_t id = 0;
  sj::ondemand::json_type type;
  // A negative, fractional or too-large number fails get_uint64 and gets the same refusal text as
  // a wrong type.
  if (value.type().get(type) == sj::SUCCESS && type == sj::ondemand::json_type::number &&
      value.get_uint64().get(id) == sj::SUCCESS) {
    return id;
  }
  return support::err("invalid type: " + describe_unexpected(value) + ", expected u32");
}

// Event names are kept to the characters a page can spell safely in a
// listener: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
  if (name.empty())
    return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

Plugin event_plugin() {
  Plugin plugin;
  plugin.name = "event";
  // The counter sits behind a shared_ptr so that every copy of the handler draws from one
  // sequence. fetch_add answers the old value, so the first listen answers "1" and the next one
  // "2".
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  plugin.on_command = [next_id](App& app, InvokeMessage message, const std::vector<CommandGrant>&) {
    CommandArgs args(message.command, message.args);
    // sizeof counts the terminating NUL, hence the -1. "plugin:event|emit" gives "emit".
    const std::string_view name =
        std::string_view(message.command).substr(sizeof("plugin:event|") - 1);
    if (name == "listen") {
      auto event = args.text("event");
      if (!event.ok())
        return refuse(message, event.error());
      if (!valid_event_name(*event))
        return refuse(message, "invalid event name");
      // Ids only name the page's own handler; the page filters deliveries by
      // event name, so the host keeps no listener table to leak.
      message.responder.resolve(std::to_string(next_id->fetch_add(1)));
    } else if (name == "unlisten") {
      auto event = args.text("event");
      if (!event.ok())
        return refuse(message, event.error());
      // Both arguments are checked, and a bad one refuses the call. Success answers null and
      // changes nothing on the host.
      auto id = args.custom<std::uint64_t>("eventId", listener_id);
      if (!id.ok())
        return refuse(message, id.error());
      message.responder.resolve("null");
    } else if (name == "emit") {
      auto event = args.text("event");
      if (!event.ok())
        return refuse(message, event.error());
      if (!valid_event_name(*event))
        return refuse(message, "invalid event name");
      auto payload = args.custom<std::string>("payload", raw_value);
      // A missing payload key or an unreadable payload is sent as null instead of refusing the
      // emit.
      const std::string body = payload.ok() ? *payload : "null";
      auto sent = app.emit(*event, body);
      if (!sent.ok())
        return refuse(message, sent.error_text());
      message.responder.resolve("null");
    } else {
      // Any other name under this plugin is refused as not found.
      message.responder.reject_text(not_found_text(message.command));
    }
  };
  return plugin;
}

Plugin window_plugin() {
  Plugin plugin;
  plugin.name = "window";
  plugin.on_command = [](App& app, InvokeMessage message, const std::vector<CommandGrant>&) {
    if (message.command != "plugin:window|is_focused") {
      return refuse(message, not_found_text(message.command));
    }
    // The window is found by the caller's label. If the label names no window, the call is
    // refused.
    const auto window = app.get_window(message.window_label);
    if (!window)
      return refuse(message, "window not found");
    message.responder.resolve(window->is_focused() ? "true" : "false");
  };
  return plugin;
}

}  // namespace vendelorbix::framework
