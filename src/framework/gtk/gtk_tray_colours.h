#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "framework/tray_image.h"

namespace vendelorbix::framework::gtk {

/// The colour the desktop theme draws text in on a window background: what
/// reads as foreground on a panel drawn in that theme (dark in a light theme,
/// light in a dark one). Main thread.
Rgba8 theme_foreground();

/// The foreground colour an XEmbed tray asks its icons to use: the first
/// entry of _NET_SYSTEM_TRAY_COLORS on the tray manager's window, which
/// GTK-based panels set from their own style. Followed while the tray
/// changes it. Only on X11; main thread.
class DeclaredTrayColour {
 public:
  /// `changed` runs when the tray changes its colours after a refresh().
  explicit DeclaredTrayColour(std::function<void()> changed);
  ~DeclaredTrayColour();
  DeclaredTrayColour(const DeclaredTrayColour&) = delete;
  DeclaredTrayColour& operator=(const DeclaredTrayColour&) = delete;

  /// Finds the tray manager that holds the tray selection now and reads its
  /// colours: call it whenever the icon was (re-)embedded.
  void refresh();
  /// The tray's foreground colour, when the tray declares one.
  std::optional<Rgba8> foreground() const { return foreground_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void read_colours();

  std::function<void()> changed_;
  GdkDisplay* display_ = nullptr;  // null unless the display is X11
  unsigned long selection_atom_ = 0;
  unsigned long colours_atom_ = 0;
  unsigned long manager_ = 0;  // the tray manager's window, or none
  std::optional<Rgba8> foreground_;
};

}  // namespace vendelorbix::framework::gtk
