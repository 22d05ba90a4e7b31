#pragma once

// The global-shortcut facility: system-wide key combinations that a page
// registers at run time. Reached as "plugin:global-shortcut|<command>"; the
// plugin comes from global_shortcut_plugin() in facilities.h.
//
//   register {shortcuts: [text, ...]} -> null
//     All or nothing: every accelerator must parse, be free in this app and
//     be grabbed from the system, otherwise nothing changes. Refusals:
//     "invalid shortcut \"<text>\": <reason>", "shortcut \"<text>\" is already
//     registered", "failed to register shortcut \"<text>\": <detail>" (the
//     system refused, e.g. another program holds it).
//   unregister {shortcuts: [text, ...]} -> null
//     All or nothing as well; "shortcut \"<text>\" is not registered".
//   is_registered {shortcut: text} -> bool
//
// A press is sent to the window that registered the shortcut as the event
// kGlobalShortcutEvent with the payload {"shortcut": <text as registered>,
// "state": "Pressed"}. Without system key grabs (Wayland, headless) register
// answers "global shortcuts are not supported on this platform".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace vendelorbix::framework {

inline constexpr const char* kGlobalShortcutEvent = "host://global-shortcut";

/// Modifier bits of an accelerator.
enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,
};

/// A parsed accelerator: modifier bits and one key. Key names are canonical:
/// "A"-"Z", "0"-"9", "F1"-"F24", "Space", "Enter", "Tab", "Escape",
/// "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
/// "Up", "Down", "Left", "Right", and the punctuation keys "-", "=", ",",
/// ".", "/", ";", "'", "[", "]", "\\", "`".
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;

  bool operator==(const Accelerator&) const = default;
  auto operator<=>(const Accelerator&) const = default;
};

/// Parses "Modifier+...+Key", e.g. "CommandOrControl+Shift+Alt+Space" or
/// "Ctrl+Shift+K". Tokens are separated by '+' and compared without regard
/// to case. Modifiers: Shift; Control, Ctrl; Alt, Option; Super, Meta, Cmd,
/// Command; CommandOrControl, CmdOrCtrl, CmdOrControl, CommandOrCtrl (Control
/// here). Keys as listed on Accelerator, with the aliases Return, Esc,
/// ArrowUp/Down/Left/Right, Minus, Equal, Comma, Period, Slash, Semicolon,
/// Quote, BracketLeft, BracketRight, Backslash, Backquote and Digit0-9 /
/// KeyA-Z. Fails with the reason ("unknown key \"X\"", "no key", "more than
/// one key", "empty part"). Any thread.
support::Result<Accelerator> parse_accelerator(std::string_view text);

/// The platform half: passive grabs of key combinations on the whole
/// desktop. Main thread only; presses arrive on the main thread.
class GlobalShortcutBackend {
 public:
  using PressHandler = std::function<void(const Accelerator&)>;
  virtual ~GlobalShortcutBackend() = default;
  /// Who hears presses of grabbed accelerators; set before the first grab.
  virtual void set_press_handler(PressHandler handler) = 0;
  /// Grabs the combination; fails when the system refuses (e.g. taken).
  virtual support::Result<void> grab(const Accelerator& accelerator) = 0;
  virtual void ungrab(const Accelerator& accelerator) = 0;
};

}  // namespace vendelorbix::framework
