#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/tray.h"

namespace vendelorbix::framework::gtk {

class StatusNotifierItem;
class XEmbedTrayIcon;

/// The tray item, in whichever tray the desktop has: a StatusNotifierItem
/// while a StatusNotifierWatcher on the session bus took it and says a host
/// shows it, else an XEmbed icon. It follows the watcher and its hosts as
/// they come and go. Both deliver the same pointer and menu events. The item
/// has a session bus connection of its own, which never ends the process:
/// when it closes, the item stays in the XEmbed tray. Main thread only.
class GtkTray {
 public:
  GtkTray(TraySpec spec, std::function<void(const std::string&)> on_menu);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

 private:
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
  static void on_bus_closed(GDBusConnection* bus, gboolean vanished, GError* error, gpointer self);
  static void on_theme_changed(GObject* settings, GParamSpec* spec, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  void drop_status_notifier();
  void show_xembed(bool shown);
  void pop_up_menu_at(int x, int y);
  void deliver(const TrayIconEvent& event) const;

  TraySpec spec_;
  std::function<void(const std::string&)> on_menu_;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<StatusNotifierItem> sni_;
  std::unique_ptr<XEmbedTrayIcon> xembed_;  // made when first needed
  guint watch_ = 0;
  GdkPoint menu_point_{0, 0};
};

}  // namespace vendelorbix::framework::gtk
