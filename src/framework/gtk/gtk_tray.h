#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/tray.h"

namespace vendelorbix::framework::gtk {

class XEmbedTrayIcon;

/// The tray item: an XEmbed icon with its menu. Main thread only.
class GtkTray {
 public:
  GtkTray(TraySpec spec, std::function<void(const std::string&)> on_menu);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

 private:
  static void on_theme_changed(GObject* settings, GParamSpec* spec, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  TraySpec spec_;
  std::function<void(const std::string&)> on_menu_;
  GtkWidget* menu_ = nullptr;
  std::unique_ptr<XEmbedTrayIcon> xembed_;
};

}  // namespace vendelorbix::framework::gtk
