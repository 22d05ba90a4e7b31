#include "framework/gtk/gtk_dbus_object.h"

#include <system_error>
#include <thread>

namespace vendelorbix::framework::gtk {
namespace {

// More entries than any call of a protocol here needs; a caller can send
// millions.
constexpr gsize kLargeArguments = 4096;

// How many values a call's arguments hold, counted down through every
// container (a variant's content, a tuple, each entry of a list) and only
// until the count passes `bound`, so the count itself stays cheap.
gsize values_up_to(GVariant* value, gsize bound) {
  if (!g_variant_is_container(value))
    return 0;
  const gsize n = g_variant_n_children(value);
  gsize count = n;
  for (gsize i = 0; i < n && count <= bound; ++i) {
    GVariant* child = g_variant_get_child_value(value, i);
    count += values_up_to(child, bound - count);
    g_variant_unref(child);
  }
  return count;
}

// Drops the last reference of `value` away from the main loop. Posted at a
// low priority, so that it runs after the call's dispatch has dropped its
// own references; should another be left, the value is freed where that
// one goes, which is only slower.
void release_elsewhere(GVariant* value) {
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* kept = static_cast<GVariant*>(data);
        try {
          std::thread([kept] { g_variant_unref(kept); }).detach();
        } catch (const std::system_error&) {
          g_variant_unref(kept);
        }
        return G_SOURCE_REMOVE;
      },
      value, nullptr);
}

}  // namespace

DbusObject::DbusObject(GDBusConnection* bus, const char* path, const char* interface,
                       const char* introspection, MethodHandler on_method,
                       PropertyHandler on_property)
    : bus_(static_cast<GDBusConnection*>(g_object_ref(bus))),
      path_(path),
      interface_(interface),
      on_method_(std::move(on_method)),
      on_property_(std::move(on_property)) {
  static const GDBusInterfaceVTable vtable = {
      &DbusObject::on_call, &DbusObject::on_get_property, nullptr, {}};
  node_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
  GDBusInterfaceInfo* info = node_ ? g_dbus_node_info_lookup_interface(node_, interface) : nullptr;
  if (info) {
    registration_ =
        g_dbus_connection_register_object(bus_, path_, info, &vtable, this, nullptr, nullptr);
  }
}

DbusObject::~DbusObject() {
  // The registration holds its own reference to the interface description,
  // and no call reaches this object once it is unregistered.
  if (registration_)
    g_dbus_connection_unregister_object(bus_, registration_);
  if (node_)
    g_dbus_node_info_unref(node_);
  g_object_unref(bus_);
}

void DbusObject::emit(const char* signal, GVariant* args) const {
  if (!registration_) {
    if (args)
      g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, path_, interface_, signal, args, nullptr);
}

void DbusObject::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                         gpointer self) {
  auto* object = static_cast<DbusObject*>(self);
  // GDBus parses a call's arguments on its own thread but frees them where
  // the call is answered, on the main loop: millions of values, in a list or
  // nested in a variant, would hold it for seconds. Such arguments are kept
  // past the answer and freed on a thread of their own.
  GVariant* kept =
      values_up_to(args, kLargeArguments) > kLargeArguments ? g_variant_ref(args) : nullptr;
  if (object->on_method_) {
    object->on_method_(method, args, invocation);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
  if (kept)
    release_elsewhere(kept);
}

GVariant* DbusObject::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError** error, gpointer self) {
  const auto* object = static_cast<const DbusObject*>(self);
  GVariant* value = object->on_property_ ? object->on_property_(property) : nullptr;
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

}  // namespace vendelorbix::framework::gtk
