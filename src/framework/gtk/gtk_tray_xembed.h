#pragma once

#include <gtk/gtk.h>

#include "framework/gtk/gtk_tray_colours.h"
#include "framework/tray.h"

namespace vendelorbix::framework::gtk {

/// The tray item as an XEmbed icon (GtkStatusIcon) for the trays of X11
/// panels. GtkStatusIcon is deprecated in GTK 3, but it is how an icon gets
/// into an XEmbed tray. Main thread only.
class XEmbedTrayIcon {
 public:
  /// `spec` and `menu` outlive the icon; the icon starts hidden.
  XEmbedTrayIcon(const TraySpec& spec, GtkWidget* menu);
  ~XEmbedTrayIcon();
  XEmbedTrayIcon(const XEmbedTrayIcon&) = delete;
  XEmbedTrayIcon& operator=(const XEmbedTrayIcon&) = delete;

  void set_visible(bool visible);
  /// Draws the icon again, in the colour that reads in the tray now.
  void redraw();

 private:
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_embedded(GObject* icon, GParamSpec* spec, gpointer self);

  const TraySpec& spec_;
  GtkWidget* menu_;
  GtkStatusIcon* icon_ = nullptr;
  DeclaredTrayColour tray_colour_;
};

}  // namespace vendelorbix::framework::gtk
