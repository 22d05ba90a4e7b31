#include "framework/gtk/gtk_dbus_object.h"

namespace vendelorbix::framework::gtk {
namespace {

// More values than any call of a protocol here needs; a caller can send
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

// Runs on GDBus's own thread, for each message in or out.
GDBusMessage* refuse_large_call(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || values_up_to(body, kLargeArguments) <= kLargeArguments)
    return message;
  if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
    GDBusMessage* refusal = g_dbus_message_new_method_error_literal(
        message, "org.freedesktop.DBus.Error.LimitsExceeded", "too many values in the arguments");
    g_dbus_connection_send_message(bus, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(refusal);
  }
  // The arguments are freed here, off the main loop.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

void refuse_large_calls(GDBusConnection* bus) {
  g_dbus_connection_add_filter(bus, &refuse_large_call, nullptr, nullptr);
}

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
  if (object->on_method_) {
    object->on_method_(method, args, invocation);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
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
