#include "framework/gtk/gtk_tray.h"

#include "framework/gtk/gtk_dbus_object.h"
#include "framework/gtk/gtk_tray_sni.h"
#include "framework/gtk/gtk_tray_xembed.h"
#include "framework/gtk/gtk_util.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr const char* kItemId = "vx-item-id";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void place_at_point(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer point) {
  *x = static_cast<const GdkPoint*>(point)->x;
  *y = static_cast<const GdkPoint*>(point)->y;
  *push_in = TRUE;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// A connection of the tray's own rather than GLib's shared one: any program
// on the bus can call the item, and a bus that drops this connection over
// what a caller made of it takes nothing else (the keyring, the settings)
// along. None of the tray's protocols needs large calls, so it refuses them.
// Like every connection of the app, it never ends the process.
GDBusConnection* session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address)
    return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    refuse_large_calls(bus);
  }
  return bus;
}

}  // namespace

GtkTray::GtkTray(TraySpec spec, std::function<void(const std::string&)> on_menu)
    : spec_(std::move(spec)), on_menu_(std::move(on_menu)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const MenuItem& entry : spec_.menu.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    g_object_set_data_full(as<GObject>(item), kItemId, g_strdup(entry.id.c_str()), g_free);
    connect(item, "activate", &on_item, this);
    gtk_menu_shell_append(as<GtkMenuShell>(menu_), item);
    gtk_widget_show(item);
  }

  GtkSettings* settings = gtk_settings_get_default();
  connect(settings, "notify::gtk-theme-name", &on_theme_changed, this);
  connect(settings, "notify::gtk-application-prefer-dark-theme", &on_theme_changed, this);

  bus_ = session_bus();
  if (bus_) {
    connect(bus_, "closed", &on_bus_closed, this);
    SniActions actions;
    actions.activate = [this] {
      deliver({TrayIconEvent::Kind::kClick, MouseButton::kLeft, ButtonState::kUp});
    };
    actions.secondary_activate = [this] {
      deliver({TrayIconEvent::Kind::kClick, MouseButton::kMiddle, ButtonState::kUp});
    };
    actions.context_menu = [this](int x, int y) { pop_up_menu_at(x, y); };
    sni_ = std::make_unique<StatusNotifierItem>(bus_, spec_, std::move(actions), on_menu_);
    if (!sni_->exported())
      sni_.reset();
  }
  if (sni_) {
    // The first answer (appeared or vanished) picks the tray; both come
    // from the main loop, soon after start.
    watch_ =
        g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
  } else {
    show_xembed(true);
  }
}

GtkTray::~GtkTray() {
  if (watch_)
    g_bus_unwatch_name(watch_);
  if (bus_)
    g_signal_handlers_disconnect_matched(bus_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  g_signal_handlers_disconnect_matched(gtk_settings_get_default(), G_SIGNAL_MATCH_DATA, 0, 0,
                                       nullptr, nullptr, this);
  sni_.reset();
  xembed_.reset();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  if (bus_) {
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

void GtkTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // The XEmbed icon stays until a host shows the item, and comes back when
  // none does.
  tray->show_xembed(true);
  tray->sni_->register_with(owner, [tray](bool shown) { tray->show_xembed(!shown); });
}

void GtkTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->sni_->forget_watcher();
  tray->show_xembed(true);
}

void GtkTray::on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
  // The bus went away or dropped the connection: the item is in no
  // StatusNotifierItem host any more, and the app goes on with the XEmbed
  // icon.
  auto* tray = static_cast<GtkTray*>(self);
  tray->drop_status_notifier();
  tray->show_xembed(true);
}

void GtkTray::drop_status_notifier() {
  if (watch_)
    g_bus_unwatch_name(watch_);
  watch_ = 0;
  sni_.reset();
}

void GtkTray::on_theme_changed(GObject*, GParamSpec*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (tray->xembed_)
    tray->xembed_->redraw();
  if (tray->sni_)
    tray->sni_->icon_changed();
}

void GtkTray::show_xembed(bool shown) {
  if (shown && !xembed_)
    xembed_ = std::make_unique<XEmbedTrayIcon>(spec_, menu_);
  if (xembed_)
    xembed_->set_visible(shown);
}

void GtkTray::pop_up_menu_at(int x, int y) {
  // Hosts that draw the menu from the bus never ask for this; the others
  // get the same menu as the XEmbed icon, where the host points.
  if (spec_.menu.items.empty())
    return;
  menu_point_ = GdkPoint{x, y};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(as<GtkMenu>(menu_), nullptr, nullptr, &place_at_point, &menu_point_, 0,
                 gtk_get_current_event_time());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTray::deliver(const TrayIconEvent& event) const {
  if (spec_.on_icon_event)
    spec_.on_icon_event(event);
}

void GtkTray::on_item(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(as<GObject>(item), kItemId));
  if (id && tray->on_menu_)
    tray->on_menu_(id);
}

}  // namespace vendelorbix::framework::gtk
