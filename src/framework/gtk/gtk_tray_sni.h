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
  /// Registers the item with the watcher that owns the bus name `watcher`
  /// (a unique name) and follows it: the item counts as shown only while
  /// the watcher took it and says a host is registered. `shown` learns each
  /// change; it is never called after the item is gone. The watcher's
  /// answers are awaited as long as it takes to give them; until they come,
  /// and when the registration is refused, the item is not shown. Replaces
  /// an earlier watcher, whose answers then change nothing.
  void register_with(const std::string& watcher, std::function<void(bool)> shown);
  /// Stops following the watcher (it left the bus); the item is not shown.
  void forget_watcher();
  /// Tells hosts to read the icon again (its colour follows the theme).
  void icon_changed();

 private:
  void on_call(const char* method, GVariant* args, GDBusMethodInvocation* invocation);
  GVariant* property(const char* name) const;
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_host_read(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_watcher_signal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                const gchar* interface, const gchar* signal, GVariant* args,
                                gpointer self);
  void read_host();
  void set_host(bool registered);
  void update_shown();

  GVariant* icon_pixmaps() const;

  GDBusConnection* bus_;
  const TraySpec& spec_;
  SniActions actions_;
  DbusMenu menu_;
  DbusObject object_;

  // The watcher followed now, and the calls made to it: cancelled when it
  // goes, so that none of its answers reaches the item after that.
  std::string watcher_;
  GCancellable* watcher_calls_ = nullptr;
  guint watcher_signals_ = 0;
  guint watcher_properties_ = 0;
  bool registered_ = false;
  bool host_ = false;
  bool reading_host_ = false;
  bool shown_ = false;
  std::function<void(bool)> on_shown_;
};

}  // namespace vendelorbix::framework::gtk
