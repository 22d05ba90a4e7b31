/*
 * Registers global keyboard shortcuts on X11 by grabbing keys on the root window and catching the
 * grabbed presses in a GDK event filter. grab turns an Accelerator's key name and modifier bits
 * into an X keycode and mask, then grabs that pair once for each Caps Lock and Num Lock state. A
 * failed grab is taken back again. The filter matches each press against grabs_ and calls the
 * press handler once per physical press, using down_ to skip auto-repeats until the key's release.
 * make_x11_global_shortcuts gives out the backend only for X11 displays.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <map>
#include <set>

#include "framework/gtk/platform_services.h"

namespace vendelorbix::framework::gtk {
namespace {

// Caps Lock and Num Lock change the modifier state of every press, so each
// grab is made once for every combination of the two.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers a press is matched on. For example, Ctrl+Shift+K with Num Lock on reports
// ControlMask|ShiftMask|Mod2Mask, and masking leaves ControlMask|ShiftMask, which equals the
// grabbed value.
constexpr unsigned kRelevantMasks = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Letters map to the lowercase keysyms, so "K" gives XK_a + 10, that is XK_k. Digits work the same
// way. Names of two or more characters are either function keys or looked up in kNamed. Anything
// unknown gives NoSymbol, which grab reports as a missing key.
KeySym keysym_for(const std::string& key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z')
      return static_cast<KeySym>(XK_a + (c - 'A'));
    if (c >= '0' && c <= '9')
      return static_cast<KeySym>(XK_0 + (c - '0'));
    static const std::map<char, KeySym> kPunctuation = {
        {'-', XK_minus},        {'=', XK_equal},      {',', XK_comma},       {'.', XK_period},
        {'/', XK_slash},        {';', XK_semicolon},  {'\'', XK_apostrophe}, {'[', XK_bracketleft},
        {']', XK_bracketright}, {'\\', XK_backslash}, {'`', XK_grave},
    };
    const auto it = kPunctuation.find(c);
    return it == kPunctuation.end() ? NoSymbol : it->second;
  }
  // Function keys by number: "F12" gives XK_F1 + 12 - 1, which is XK_F12.
  if (key[0] == 'F' && key.size() <= 3 && key[1] >= '1' && key[1] <= '9')
    return static_cast<KeySym>(XK_F1 + std::stoi(key.substr(1)) - 1);
  static const std::map<std::string, KeySym> kNamed = {
      {"Space", XK_space},    {"Enter", XK_Return},        {"Tab", XK_Tab},
      {"Escape", XK_Escape},  {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},
      {"Insert", XK_Insert},  {"Home", XK_Home},           {"End", XK_End},
      {"PageUp", XK_Page_Up}, {"PageDown", XK_Page_Down},  {"Up", XK_Up},
      {"Down", XK_Down},      {"Left", XK_Left},           {"Right", XK_Right},
  };
  const auto it = kNamed.find(key);
  return it == kNamed.end() ? NoSymbol : it->second;
}

// Turns the framework's modifier bits into X masks. Alt becomes Mod1 and Super becomes Mod4, the
// same masks that kRelevantMasks keeps.
unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned out = 0;
  out |= (modifiers & kShift) ? ShiftMask : 0u;
  out |= (modifiers & kControl) ? ControlMask : 0u;
  out |= (modifiers & kAlt) ? Mod1Mask : 0u;
  out |= (modifiers & kSuper) ? Mod4Mask : 0u;
  return out;
}

class X11Shortcuts : public GlobalShortcutBackend {
 public:
  explicit X11Shortcuts(GdkDisplay* display)
      : gdk_display_(display),
        xdisplay_(GDK_DISPLAY_XDISPLAY(display)),
        root_(gdk_get_default_root_window()) {
    // Held keys then repeat as presses without releases, which down_
    // swallows.
    XkbSetDetectableAutoRepeat(xdisplay_, True, nullptr);
    // The filter sees the root window's events before GDK handles them. Grabbed keys are delivered
    // there.
    gdk_window_add_filter(root_, &X11Shortcuts::filter, this);
  }

  ~X11Shortcuts() override {
    // The filter is removed before the keys are ungrabbed, so no event reaches an object that is
    // being destroyed.
    gdk_window_remove_filter(root_, &X11Shortcuts::filter, this);
    for (const auto& [grab, accelerator] : grabs_)
      release(grab);
  }

  void set_press_handler(PressHandler handler) override { handler_ = std::move(handler); }

  support::Result<void> grab(const Accelerator& accelerator) override {
    const KeySym keysym = keysym_for(accelerator.key);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay_, keysym);
    if (keycode == 0)
      return support::err("the keyboard has no key " + accelerator.key);
    // One accelerator maps to one Grab. The four lock variants are added only when the X calls are
    // made.
    const Grab grab{keycode, x_modifiers(accelerator.modifiers)};
    // Another client's grab of the same keys fails with BadAccess, which
    // arrives asynchronously: trap it and wait for the server's answer.
    gdk_x11_display_error_trap_push(gdk_display_);
    for (const unsigned lock : kLockMasks) {
      XGrabKey(xdisplay_, grab.keycode, grab.modifiers | lock, GDK_WINDOW_XID(root_), False,
               GrabModeAsync, GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(gdk_display_) != 0) {
      // Takes back whatever lock variants did succeed before one of them failed.
      release(grab);
      return support::err("the key combination is taken by another program");
    }
    // Grabbing the same keycode and mask again replaces the stored accelerator.
    grabs_[grab] = accelerator;
    return support::ok();
  }

  void ungrab(const Accelerator& accelerator) override {
    // Searches by accelerator value, since the map is keyed by Grab. An accelerator that was never
    // grabbed changes nothing.
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->second == accelerator) {
        release(it->first);
        // Also forgets a key that is being held, so a later grab of it starts with no pending
        // press.
        down_.erase(it->first.keycode);
        grabs_.erase(it);
        return;
      }
    }
  }

 private:
  struct Grab {
    KeyCode keycode;
    unsigned modifiers;
    auto operator<=>(const Grab&) const = default;
  };

  void release(const Grab& grab) {
    // Ungrab errors are ignored, for example for lock variants that were never grabbed.
    gdk_x11_display_error_trap_push(gdk_display_);
    for (const unsigned lock : kLockMasks)
      XUngrabKey(xdisplay_, grab.keycode, grab.modifiers | lock, GDK_WINDOW_XID(root_));
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

  // GDK_FILTER_REMOVE keeps a grabbed key event from GDK, and every other event passes through.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease)
      return GDK_FILTER_CONTINUE;
    const Grab grab{static_cast<KeyCode>(event->xkey.keycode), event->xkey.state & kRelevantMasks};
    if (event->type == KeyRelease) {
      // The modifiers may already be up when the key is released, so the
      // key alone ends the press.
      return self->down_.erase(grab.keycode) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }
    const auto it = self->grabs_.find(grab);
    if (it == self->grabs_.end())
      return GDK_FILTER_CONTINUE;
    // insert succeeds only on the first press after a release. Repeats of a held key find the
    // keycode already in down_ and are swallowed.
    if (self->down_.insert(grab.keycode).second && self->handler_) {
      // A copy is taken because the handler may call ungrab, which erases the map entry that `it`
      // points to.
      const Accelerator accelerator = it->second;
      self->handler_(accelerator);
    }
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* gdk_display_;
  Display* xdisplay_;
  GdkWindow* root_;
  PressHandler handler_;
  std::map<Grab, Accelerator> grabs_;
  std::set<KeyCode> down_;  // grabbed keys held down; repeats are not presses
};

}  // namespace

// Callers must handle a null result, which is returned whenever no default display exists or it is
// not X11.
std::shared_ptr<GlobalShortcutBackend> make_x11_global_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return nullptr;
  return std::make_shared<X11Shortcuts>(display);
}

}  // namespace vendelorbix::framework::gtk
