#include "framework/gtk/gtk_tray_sni.h"

#include "framework/gtk/gtk_tray_colours.h"
#include "framework/gtk/gtk_util.h"
#include "framework/gtk/variant_type.h"
#include "framework/tray_image.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

GVariant* no_pixmaps() {
  return g_variant_new_array(variant_type("(iiay)"), nullptr, 0);
}

// The reply of a call to the watcher, null on any failure. `gone` says
// that the call was cancelled: the watcher it was made to has gone, or the
// item has, so the answer must not touch the item.
GVariant* finish_call(GObject* bus, GAsyncResult* result, bool& gone) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(as<GDBusConnection>(bus), result, &error);
  gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  return reply;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const TraySpec& spec,
                                       SniActions actions,
                                       std::function<void(const std::string&)> on_menu_item)
    : bus_(bus),
      spec_(spec),
      actions_(std::move(actions)),
      menu_(bus, spec.menu, std::move(on_menu_item)),
      object_(
          bus, kPath, kInterface, kIntrospection,
          [this](const char* method, GVariant* args, GDBusMethodInvocation* invocation) {
            on_call(method, args, invocation);
          },
          [this](const char* name) { return property(name); }) {}

StatusNotifierItem::~StatusNotifierItem() {
  on_shown_ = nullptr;
  forget_watcher();
}

void StatusNotifierItem::register_with(const std::string& watcher,
                                       std::function<void(bool)> shown) {
  forget_watcher();
  watcher_ = watcher;
  watcher_calls_ = g_cancellable_new();
  on_shown_ = std::move(shown);
  // Subscribed before the registration, so that no word on the host between
  // its answer and the first read is lost.
  watcher_signals_ = g_dbus_connection_signal_subscribe(
      bus_, watcher_.c_str(), kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierItem::on_watcher_signal, this, nullptr);
  watcher_properties_ = g_dbus_connection_signal_subscribe(
      bus_, watcher_.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
      kWatcherInterface, G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierItem::on_watcher_signal, this,
      nullptr);
  // Every call to the watcher waits as long as the watcher takes: the
  // XEmbed icon stands in meanwhile, and a watcher that answers late (busy
  // at login) has still registered the item, which its host then shows;
  // dropping that answer would leave two icons for good.
  g_dbus_connection_call(bus_, watcher_.c_str(), kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", kPath), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, G_MAXINT, watcher_calls_,
                         &StatusNotifierItem::on_registered, this);
}

void StatusNotifierItem::forget_watcher() {
  if (watcher_signals_)
    g_dbus_connection_signal_unsubscribe(bus_, watcher_signals_);
  if (watcher_properties_)
    g_dbus_connection_signal_unsubscribe(bus_, watcher_properties_);
  watcher_signals_ = watcher_properties_ = 0;
  // Answers still under way then come cancelled and never reach the item.
  if (watcher_calls_) {
    g_cancellable_cancel(watcher_calls_);
    g_object_unref(watcher_calls_);
    watcher_calls_ = nullptr;
  }
  watcher_.clear();
  registered_ = false;
  host_ = false;
  reading_host_ = false;
  update_shown();
}

void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
  bool gone = false;
  GVariant* reply = finish_call(bus, result, gone);
  if (!reply)
    return;  // refused, or asked of a watcher that has gone: not shown
  g_variant_unref(reply);
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->registered_ = true;
  item->read_host();
}

void StatusNotifierItem::read_host() {
  // The watcher answers in the order it is asked and announces changes in
  // the same stream, so an answer still awaited says what the watcher knew
  // after every announcement that has arrived so far: one read at a time
  // is enough, and the latest word on the host, read or announced, is the
  // one that counts.
  if (reading_host_)
    return;
  reading_host_ = true;
  g_dbus_connection_call(bus_, watcher_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kWatcherInterface, kHostProperty),
                         variant_type("(v)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, watcher_calls_,
                         &StatusNotifierItem::on_host_read, this);
}

void StatusNotifierItem::on_host_read(GObject* bus, GAsyncResult* result, gpointer self) {
  bool gone = false;
  GVariant* reply = finish_call(bus, result, gone);
  if (gone)
    return;
  gboolean registered = FALSE;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      registered = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->reading_host_ = false;
  // A watcher that refuses to say is taken to have no host.
  item->set_host(registered);
}

void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar* signal, GVariant* args,
                                           gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string_view name = signal;
  if (name == "StatusNotifierHostRegistered") {
    item->set_host(true);
  } else if (name == "StatusNotifierHostUnregistered") {
    // Another host may still be there: the watcher's property says.
    if (item->registered_)
      item->read_host();
  } else if (name == "PropertiesChanged" &&
             g_variant_is_of_type(args, variant_type("(sa{sv}as)"))) {
    GVariant* changed = g_variant_get_child_value(args, 1);
    GVariant* value = g_variant_lookup_value(changed, kHostProperty, G_VARIANT_TYPE_BOOLEAN);
    g_variant_unref(changed);
    if (value) {
      item->set_host(g_variant_get_boolean(value));
      g_variant_unref(value);
    } else if (item->registered_) {
      GVariant* invalidated = g_variant_get_child_value(args, 2);
      const gchar** names = g_variant_get_strv(invalidated, nullptr);
      for (const gchar** n = names; *n; ++n) {
        if (std::string_view(*n) == kHostProperty) {
          item->read_host();
          break;
        }
      }
      g_free(static_cast<gpointer>(names));
      g_variant_unref(invalidated);
    }
  }
}

void StatusNotifierItem::set_host(bool registered) {
  host_ = registered;
  update_shown();
}

void StatusNotifierItem::update_shown() {
  const bool shown = registered_ && host_;
  if (shown == shown_)
    return;
  shown_ = shown;
  if (on_shown_)
    on_shown_(shown);
}

void StatusNotifierItem::icon_changed() {
  object_.emit("NewIcon", nullptr);
}

GVariant* StatusNotifierItem::icon_pixmaps() const {
  // Hosts do not say what colour their panel draws symbolic icons in, so a
  // template is drawn as in a tray that declares no colours: in the desktop
  // theme's text colour, with a rim of the opposite shade for panels that
  // do not follow the theme.
  const std::vector<std::uint8_t> argb = argb32_network_order(tray_icon_pixels(
      spec_.icon, spec_.icon_as_template, theme_foreground(), GlyphEdge::kOppositeShade));
  if (argb.empty())
    return no_pixmaps();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* pixmap[] = {g_variant_new_int32(static_cast<gint32>(spec_.icon.width)),
                        g_variant_new_int32(static_cast<gint32>(spec_.icon.height)), bytes};
  GVariant* one = g_variant_new_tuple(pixmap, 3);
  return g_variant_new_array(variant_type("(iiay)"), &one, 1);
}

void StatusNotifierItem::on_call(const char* method, GVariant* args,
                                 GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  gint32 x = 0;
  gint32 y = 0;
  if (name == "ContextMenu")
    g_variant_get(args, "(ii)", &x, &y);
  // Answered before the action runs, which may take a while (presenting
  // the window) or end the process. The answer frees `args`.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    if (actions_.activate)
      actions_.activate();
  } else if (name == "SecondaryActivate") {
    if (actions_.secondary_activate)
      actions_.secondary_activate();
  } else if (name == "ContextMenu") {
    if (actions_.context_menu)
      actions_.context_menu(x, y);
  }
  // Scroll: the item has nothing to scroll through.
}

GVariant* StatusNotifierItem::property(const char* property) const {
  const TraySpec& spec = spec_;
  const std::string_view name = property;
  if (name == "Category")
    return g_variant_new_string("ApplicationStatus");
  if (name == "Id")
    return g_variant_new_string(spec.id.c_str());
  if (name == "Title")
    return g_variant_new_string(spec.title.c_str());
  if (name == "Status")
    return g_variant_new_string("Active");
  if (name == "WindowId")
    return g_variant_new_int32(0);
  if (name == "Menu")
    return g_variant_new_object_path(DbusMenu::kPath);
  // Hosts call Activate on the primary click unless the item is a menu.
  if (name == "ItemIsMenu")
    return g_variant_new_boolean(spec.menu_on_left_click);
  if (name == "IconPixmap")
    return icon_pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return no_pixmaps();
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec.tooltip.c_str(), "");
  }
  return nullptr;
}

}  // namespace vendelorbix::framework::gtk
