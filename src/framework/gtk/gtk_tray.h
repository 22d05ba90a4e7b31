#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "framework/tray.h"

namespace vendelorbix::framework::gtk {

/// The tray item: a GtkStatusIcon with its menu. GtkStatusIcon is deprecated
/// in GTK 3 but it is the one tray that XEmbed tray hosts show without a
/// D-Bus indicator service. Main thread only.
class GtkTray {
 public:
  GtkTray(TraySpec spec, std::function<void(const std::string&)> on_menu);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

 private:
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  TraySpec spec_;
  std::function<void(const std::string&)> on_menu_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace vendelorbix::framework::gtk
