#include "framework/gtk/gtk_tray_sni.h"

#include <memory>

#include "framework/gtk/gtk_tray_colours.h"
#include "framework/gtk/gtk_util.h"
#include "framework/gtk/variant_type.h"
#include "framework/tray_image.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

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

struct PendingRegistration {
  std::function<void(bool)> done;
};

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
          [this](const char* name) { return property(name); }),
      cancellable_(g_cancellable_new()) {}

StatusNotifierItem::~StatusNotifierItem() {
  // A registration still under way then ends as cancelled and never reaches
  // this object.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void StatusNotifierItem::register_with(const std::string& watcher, std::function<void(bool)> done) {
  auto* pending = new PendingRegistration{std::move(done)};
  g_dbus_connection_call(bus_, watcher.c_str(), "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", kPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancellable_, &StatusNotifierItem::on_registered, pending);
}

void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRegistration> pending(static_cast<PendingRegistration*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(as<GDBusConnection>(bus), result, &error);
  if (reply)
    g_variant_unref(reply);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error)
    g_error_free(error);
  if (!cancelled && pending->done)
    pending->done(reply != nullptr);
}

void StatusNotifierItem::icon_changed() {
  object_.emit("NewIcon", nullptr);
}

GVariant* StatusNotifierItem::icon_pixmaps() const {
  // Hosts do not say what colour their panel draws symbolic icons in, so a
  // template is drawn as in a tray that declares no colours: in the desktop
  // theme's text colour, dark in a light theme and light in a dark one.
  const std::vector<std::uint8_t> argb = argb32_network_order(
      tray_icon_pixels(spec_.icon, spec_.icon_as_template, theme_foreground()));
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
