#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "framework/gtk/gtk_dbus_object.h"
#include "framework/gtk/gtk_tray_dbusmenu.h"
#include "framework/tray.h"

namespace vendelorbix::framework::gtk {

/// What a StatusNotifierItem host asks of the item.
struct SniActions {
  std::function<void()> activate;            // the primary (left) click
  std::function<void()> secondary_activate;  // the middle click
  std::function<void(int x, int y)> context_menu;
};

/// The tray item as a StatusNotifierItem on the session bus, with its menu
/// as com.canonical.dbusmenu: the tray of KDE Plasma, of GNOME with an
/// AppIndicator extension, of Wayland bars and of other panels that speak
/// the protocol. The item is exported at its own object path and registered
/// with a watcher by that path (the host then reaches it through this
/// connection's unique name). Main thread only.
class StatusNotifierItem {
 public:
  static constexpr const char* kPath = "/StatusNotifierItem";

  /// `spec` outlives the item; `on_menu_item` gets the id of a menu item
  /// chosen in a host's menu.
  StatusNotifierItem(GDBusConnection* bus, const TraySpec& spec, SniActions actions,
                     std::function<void(const std::string&)> on_menu_item);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  /// Whether the item and its menu are on the bus.
  bool exported() const { return object_.exported() && menu_.exported(); }
  /// Registers the item with the watcher that owns the bus name `watcher`;
  /// `done` learns whether the watcher took it. Never called after the item
  /// is gone.
  void register_with(const std::string& watcher, std::function<void(bool)> done);
  /// Tells hosts to read the icon again (its colour follows the theme).
  void icon_changed();

 private:
  void on_call(const char* method, GVariant* args, GDBusMethodInvocation* invocation);
  GVariant* property(const char* name) const;
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer pending);

  GVariant* icon_pixmaps() const;

  GDBusConnection* bus_;
  const TraySpec& spec_;
  SniActions actions_;
  DbusMenu menu_;
  DbusObject object_;
  GCancellable* cancellable_;
};

}  // namespace vendelorbix::framework::gtk
