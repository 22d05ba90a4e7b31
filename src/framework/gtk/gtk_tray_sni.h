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
  /// change; it is never called after the item is gone. Until then, and when
  /// the registration fails or gets no answer in a few seconds, the item is
  /// not shown. Replaces an earlier watcher.
  void register_with(const std::string& watcher, std::function<void(bool)> shown);
  /// Stops following the watcher (it left the bus); the item is not shown.
  void forget_watcher();
  /// Tells hosts to read the icon again (its colour follows the theme).
  void icon_changed();

 private:
  void on_call(const char* method, GVariant* args, GDBusMethodInvocation* invocation);
  GVariant* property(const char* name) const;
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer pending);
  static void on_host_read(GObject* bus, GAsyncResult* result, gpointer pending);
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
  GCancellable* cancellable_;

  // The watcher followed now. Every answer and event carries the generation
  // it was asked under: a newer watcher, or a newer word on the host, makes
  // older answers stale.
  std::string watcher_;
  guint watcher_signals_ = 0;
  guint watcher_properties_ = 0;
  unsigned watcher_generation_ = 0;
  unsigned host_generation_ = 0;
  bool registered_ = false;
  bool host_ = false;
  bool shown_ = false;
  std::function<void(bool)> on_shown_;
};

}  // namespace vendelorbix::framework::gtk
