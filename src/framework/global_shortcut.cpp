/*
 * Parses shortcut text such as "Ctrl+Shift+A" into a modifier set and one key, and keeps the page
 * registrations for the global-shortcut facility. The facility holds a registry from accelerator
 * to the original text and window, guarded by one mutex. On the first register or unregister, it
 * fetches the platform backend from the app core once and installs its press handler. A press
 * looks up the registration and sends the registering window an event with the shortcut text,
 * always from the main thread. Registering is all-or-nothing: every text is parsed and checked
 * first, then grabbed in order, and earlier grabs are released if one fails.
 */
#include "framework/global_shortcut.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/app_core.h"
#include "framework/command_args.h"
#include "framework/facilities.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework {
namespace {

namespace sj = simdjson;

// Changes only ASCII letters, so matching of names is case-insensitive for ASCII and leaves other
// bytes as they are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Several spellings share one bit. The "CommandOrControl" forms all map to the control modifier.
std::optional<std::uint8_t> modifier_of(const std::string& upper) {
  static const std::map<std::string, std::uint8_t, std::less<>> kModifiers = {
      {"SHIFT", kShift},
      {"CONTROL", kControl},
      {"CTRL", kControl},
      {"ALT", kAlt},
      {"OPTION", kAlt},
      {"SUPER", kSuper},
      {"META", kSuper},
      {"CMD", kSuper},
      {"COMMAND", kSuper},
      {"COMMANDORCONTROL", kControl},
      {"CMDORCTRL", kControl},
      {"CMDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl},
  };
  const auto it = kModifiers.find(upper);
  if (it == kModifiers.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> key_of(const std::string& upper) {
  // A single character counts only if it is a letter, digit or one of the listed punctuation
  // marks; it stays in upper case, so "a" gives "A".
  if (upper.size() == 1) {
    const char c = upper[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      return upper;
    if (std::string_view("-=,./;'[]\\`").find(c) != std::string_view::npos)
      return upper;
    return std::nullopt;
  }
  // "KeyA" and "Digit1", the names of physical keys in the page's events.
  if (upper.size() == 4 && upper.starts_with("KEY") && upper[3] >= 'A' && upper[3] <= 'Z')
    return upper.substr(3);
  if (upper.size() == 6 && upper.starts_with("DIGIT") && upper[5] >= '0' && upper[5] <= '9')
    return upper.substr(5);
  // Accepts "F1" to "F24" only. "F0", "F25" and "F05" (a leading zero) are refused, and a lone "F"
  // has already been taken as a letter key.
  if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < upper.size(); ++i) {
      if (upper[i] < '0' || upper[i] > '9')
        return std::nullopt;
      n = n * 10 + (upper[i] - '0');
    }
    if (n >= 1 && n <= 24 && upper[1] != '0')
      return "F" + std::to_string(n);
    return std::nullopt;
  }
  // Named keys map to one display form each; for example "ARROWUP" and "UP" both give "Up".
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"SPACE", "Space"},
      {"ENTER", "Enter"},
      {"RETURN", "Enter"},
      {"TAB", "Tab"},
      {"ESCAPE", "Escape"},
      {"ESC", "Escape"},
      {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"UP", "Up"},
      {"DOWN", "Down"},
      {"LEFT", "Left"},
      {"RIGHT", "Right"},
      {"ARROWUP", "Up"},
      {"ARROWDOWN", "Down"},
      {"ARROWLEFT", "Left"},
      {"ARROWRIGHT", "Right"},
      {"MINUS", "-"},
      {"EQUAL", "="},
      {"COMMA", ","},
      {"PERIOD", "."},
      {"SLASH", "/"},
      {"SEMICOLON", ";"},
      {"QUOTE", "'"},
      {"BRACKETLEFT", "["},
      {"BRACKETRIGHT", "]"},
      {"BACKSLASH", "\\"},
      {"BACKQUOTE", "`"},
  };
  const auto it = kNamed.find(upper);
  if (it == kNamed.end())
    return std::nullopt;
  return it->second;
}

}  // namespace

support::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool has_key = false;
  std::size_t start = 0;
  // The loop is inclusive, so a trailing '+' yields a final empty token. Because of that, "Ctrl+",
  // "Ctrl++" and "" are all refused as "empty part".
  while (start <= text.size()) {
    const auto plus = text.find('+', start);
    const std::string_view raw =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string_view token = trim(raw);
    if (token.empty())
      return support::err("empty part");
    const std::string upper = upper_ascii(token);
    // Modifier bits are combined with OR, so "Ctrl+Control+A" holds control once. A modifier name
    // only counts before the key.
    if (const auto modifier = modifier_of(upper); modifier && !has_key) {
      out.modifiers = static_cast<std::uint8_t>(out.modifiers | *modifier);
    } else if (const auto key = key_of(upper)) {
      // "A+B" is refused here.
      if (has_key)
        return support::err("more than one key");
      out.key = *key;
      has_key = true;
    } else if (modifier_of(upper)) {
      return support::err("a modifier after the key");
    } else {
      return support::err("unknown key \"" + std::string(token) + "\"");
    }
    if (plus == std::string_view::npos)
      break;
    start = plus + 1;
  }
  // "Ctrl+Shift" has no key and is refused.
  if (!has_key)
    return support::err("no key");
  return out;
}

namespace {

std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

struct Registration {
  std::string text;  // as the page wrote it; the press event carries it back
  std::string window;
};

// The facility is owned by shared_ptr so that the backend's press handler can hold it weakly. The
// mutex guards the registry, the backend and the handler flag.
class ShortcutFacility : public std::enable_shared_from_this<ShortcutFacility> {
 public:
  void handle(App& app, const InvokeMessage& message);

 private:
  void on_press(const std::weak_ptr<AppCore>& app, const Accelerator& accelerator);
  std::shared_ptr<GlobalShortcutBackend> backend(App& app);

  std::mutex mutex_;
  // The key is the parsed form, so "ctrl+a" and "Control+A" are one entry, while the registration
  // keeps the text the page wrote.
  std::map<Accelerator, Registration> registered_;
  std::shared_ptr<GlobalShortcutBackend> backend_;
  // The backend is asked for only once. If the answer is null, it stays null for the whole run.
  bool handler_set_ = false;
};

// An empty array gives an empty list. Any item that is not a string refuses the whole list.
support::Result<std::vector<std::string>> read_list(sj::ondemand::value value) {
  sj::ondemand::array items;
  if (value.get_array().get(items) != sj::SUCCESS)
    return support::err("invalid type: " + describe_unexpected(value) + ", expected a sequence");
  std::vector<std::string> out;
  for (auto item : items) {
    std::string_view text;
    if (item.get_string().get(text) != sj::SUCCESS)
      return support::err("invalid type: expected a sequence of strings");
    out.emplace_back(text);
  }
  return out;
}

std::shared_ptr<GlobalShortcutBackend> ShortcutFacility::backend(App& app) {
  std::lock_guard lock(mutex_);
  if (!handler_set_) {
    handler_set_ = true;
    backend_ = app.core()->backend->global_shortcuts();
    if (backend_) {
      // The backend lives inside the app, so its handler holds the app only
      // weakly.
      std::weak_ptr<ShortcutFacility> self = weak_from_this();
      std::weak_ptr<AppCore> core = app.core();
      backend_->set_press_handler([self, core](const Accelerator& accelerator) {
        if (auto facility = self.lock())
          facility->on_press(core, accelerator);
      });
    }
  }
  return backend_;
}

// The registration is copied under the lock, and the lock is released before delivery. A press for
// an accelerator unregistered in the meantime is dropped, as is one that arrives after the app is
// gone.
void ShortcutFacility::on_press(const std::weak_ptr<AppCore>& weak,
                                const Accelerator& accelerator) {
  Registration registration;
  {
    std::lock_guard lock(mutex_);
    const auto it = registered_.find(accelerator);
    if (it == registered_.end())
      return;
    registration = it->second;
  }
  const auto core = weak.lock();
  if (!core)
    return;
  support::json::Writer w;
  w.begin_object().key("shortcut").string(registration.text);
  w.key("state").string("Pressed").end_object();
  App app(core);
  // If the window has closed before delivery, the event is dropped.
  const auto deliver = [app, label = registration.window, payload = w.take()] {
    if (auto window = app.get_window(label))
      (void)window->core()->native->deliver_event(kGlobalShortcutEvent, payload);
  };
  if (app.is_main_thread())
    deliver();
  else
    (void)app.run_on_main_thread(deliver);
}

void ShortcutFacility::handle(App& app, const InvokeMessage& message) {
  const std::string_view name =
      std::string_view(message.command).substr(sizeof("plugin:global-shortcut|") - 1);
  const auto& responder = message.responder;
  CommandArgs args(message.command, message.args);

  // This check covers the registrations of every window, not only the caller's, and it compares
  // parsed forms.
  if (name == "is_registered") {
    auto text = args.text("shortcut");
    if (!text.ok())
      return (void)responder.reject_text(text.error_text());
    auto accelerator = parse_accelerator(*text);
    if (!accelerator.ok())
      return (void)responder.reject_text("invalid shortcut " + in_quotes(*text) + ": " +
                                         accelerator.error_text());
    std::lock_guard lock(mutex_);
    responder.resolve(registered_.contains(*accelerator) ? "true" : "false");
    return;
  }
  if (name != "register" && name != "unregister")
    return (void)responder.reject_text(not_found_text(message.command));

  auto texts = args.custom<std::vector<std::string>>("shortcuts", read_list);
  if (!texts.ok())
    return (void)responder.reject_text(texts.error_text());
  std::vector<std::pair<Accelerator, std::string>> wanted;
  // Every text is parsed before anything changes, so one bad text refuses the whole request.
  for (const auto& text : *texts) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator.ok())
      return (void)responder.reject_text("invalid shortcut " + in_quotes(text) + ": " +
                                         accelerator.error_text());
    wanted.emplace_back(std::move(*accelerator), text);
  }

  if (name == "unregister") {
    // The backend is fetched before the lock is taken because backend() locks the same
    // non-recursive mutex itself.
    std::shared_ptr<GlobalShortcutBackend> keys = backend(app);
    std::lock_guard lock(mutex_);
    // Every shortcut must be registered by the calling window, or nothing is removed.
    for (const auto& [accelerator, text] : wanted) {
      const auto it = registered_.find(accelerator);
      if (it == registered_.end() || it->second.window != message.window_label)
        return (void)responder.reject_text("shortcut " + in_quotes(text) + " is not registered");
    }
    for (const auto& [accelerator, text] : wanted) {
      // A shortcut listed twice is erased only once, so it is ungrabbed once.
      if (registered_.erase(accelerator) && keys)
        keys->ungrab(accelerator);
    }
    responder.resolve("null");
    return;
  }

  std::shared_ptr<GlobalShortcutBackend> keys = backend(app);
  if (!keys)
    return (void)responder.reject_text("global shortcuts are not supported on this platform");
  std::lock_guard lock(mutex_);
  // Refuses a shortcut already registered by any window, or one that repeats within this request
  // (for example "a" after "A").
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [accelerator, text] = wanted[i];
    bool repeated = registered_.contains(accelerator);
    for (std::size_t j = 0; j < i && !repeated; ++j)
      repeated = wanted[j].first == accelerator;
    if (repeated)
      return (void)responder.reject_text("shortcut " + in_quotes(text) + " is already registered");
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // On a failed grab, the earlier grabs of this request are released and nothing is recorded.
    if (auto grabbed = keys->grab(wanted[i].first); !grabbed.ok()) {
      for (std::size_t j = 0; j < i; ++j)
        keys->ungrab(wanted[j].first);
      return (void)responder.reject_text("failed to register shortcut " +
                                         in_quotes(wanted[i].second) + ": " + grabbed.error_text());
    }
  }
  // The registry records the shortcuts only after every grab has succeeded.
  for (auto& [accelerator, text] : wanted)
    registered_.emplace(accelerator, Registration{text, message.window_label});
  responder.resolve("null");
}

}  // namespace

Plugin global_shortcut_plugin() {
  Plugin plugin;
  plugin.name = "global-shortcut";
  // All copies of the handler share one facility, so there is one registry for the plugin.
  auto facility = std::make_shared<ShortcutFacility>();
  // Commands arrive on the main thread, where the system's key grabs must be
  // made; each one is short.
  plugin.on_command = [facility](App& app, InvokeMessage message,
                                 const std::vector<CommandGrant>&) {
    facility->handle(app, message);
  };
  return plugin;
}

}  // namespace vendelorbix::framework
