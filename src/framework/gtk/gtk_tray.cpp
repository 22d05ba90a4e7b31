#include "framework/gtk/gtk_tray.h"

#include "framework/gtk/gtk_tray_xembed.h"
#include "framework/gtk/gtk_util.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr const char* kItemId = "vx-item-id";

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

  xembed_ = std::make_unique<XEmbedTrayIcon>(spec_, menu_);
  xembed_->set_visible(true);
}

GtkTray::~GtkTray() {
  g_signal_handlers_disconnect_matched(gtk_settings_get_default(), G_SIGNAL_MATCH_DATA, 0, 0,
                                       nullptr, nullptr, this);
  xembed_.reset();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void GtkTray::on_theme_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkTray*>(self)->xembed_->redraw();
}

void GtkTray::on_item(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(as<GObject>(item), kItemId));
  if (id && tray->on_menu_)
    tray->on_menu_(id);
}

}  // namespace vendelorbix::framework::gtk
