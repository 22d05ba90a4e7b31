#pragma once

#include <optional>

namespace vendelorbix::framework {

/// Events of the event loop, delivered to the run-event callback on the main
/// thread.
struct RunEvent {
  enum class Kind {
    kReady,          // the loop started; windows exist and the setup hook ran
    kReopen,         // the platform asks to re-open the app (never raised on Linux)
    kExitRequested,  // exit() was called or the last window went away
    kExit,           // the loop is ending
  };
  Kind kind = Kind::kReady;
  bool has_visible_windows = false;  // kReopen only
  std::optional<int> code;           // kExitRequested: the requested exit code
};

/// Events of one window, delivered to the window-event hook on the main
/// thread.
class WindowEvent {
 public:
  enum class Kind { kCloseRequested, kFocusChanged, kDestroyed };

  explicit WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  Kind kind() const { return kind_; }
  /// kFocusChanged: whether the window now has the focus.
  bool focused() const { return focused_; }
  /// kCloseRequested: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool focused_;
  bool close_prevented_ = false;
};

}  // namespace vendelorbix::framework
