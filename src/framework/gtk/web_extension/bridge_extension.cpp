// The bridge's web process extension: a way for the bridge script to hand
// byte arrays to the UI process as bytes. WebKit's script message handler
// only carries values it can turn into JSON-like objects, so a Uint8Array
// would arrive as a map of numbers; a user message carries a GVariant
// byte array as it is. Its part in the wire, and what it and the UI process
// each check: bridge_wire.h.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "framework/gtk/bridge_wire.h"
#include "framework/gtk/variant_type.h"
#include "framework/shared_bytes.h"

namespace {

using namespace vendelorbix::framework;
using namespace vendelorbix::framework::gtk;

WebKitWebExtension* g_extension = nullptr;

// The page's callback, owed one call with the reply text, or with null and
// the reason the message went nowhere.
struct PendingCall {
  JSCValue* callback;
};

GVariant* byte_string(GBytes* bytes) {
  return g_variant_new_from_bytes(variant_type("ay"), bytes, TRUE);
}

// The text of a JavaScript string as UTF-8, every character kept.
GVariant* text_bytes(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  GVariant* out = byte_string(bytes);
  g_bytes_unref(bytes);
  return out;
}

// callback(reply text or null, reason, key, bytes): key and bytes only for
// an answer whose value holds bytes.
void answer(PendingCall* call, JSCValue* reply, const char* reason, JSCValue* key = nullptr,
            JSCValue* bytes = nullptr) {
  JSCContext* context = jsc_value_get_context(call->callback);
  JSCValue* first =
      reply ? static_cast<JSCValue*>(g_object_ref(reply)) : jsc_value_new_null(context);
  JSCValue* second = jsc_value_new_string(context, reason ? reason : "");
  JSCValue* result = key && bytes ? jsc_value_function_call(call->callback, JSC_TYPE_VALUE, first,
                                                            JSC_TYPE_VALUE, second, JSC_TYPE_VALUE,
                                                            key, JSC_TYPE_VALUE, bytes, G_TYPE_NONE)
                                  : jsc_value_function_call(call->callback, JSC_TYPE_VALUE, first,
                                                            JSC_TYPE_VALUE, second, G_TYPE_NONE);
  if (result)
    g_object_unref(result);
  g_object_unref(second);
  g_object_unref(first);
}

JSCValue* text_value(JSCContext* context, GVariant* value) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(value, &size, 1);
  GBytes* bytes = g_bytes_new(data, size);
  JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return text;
}

// The answer's bytes become a fresh Uint8Array of the page; no page script
// runs on the way. They are copied once: an ArrayBuffer over the message's
// own buffer (jsc_value_new_array_buffer) made JavaScriptCore 2.50 stop on a
// release assertion in the web process.
JSCValue* bytes_value(JSCContext* context, GVariant* value) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(value, &size, 1);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  void* target = jsc_value_typed_array_get_data(array, &length);
  if (size > 0)
    std::memcpy(target, data, size);
  return array;
}

// The same from a shared payload: read straight into the fresh array.
JSCValue* shared_bytes_value(JSCContext* context, WebKitUserMessage* reply, GVariant* handle) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  const gint32 index = g_variant_get_handle(handle);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds))
    return nullptr;
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fd < 0)
    return nullptr;
  JSCValue* array = nullptr;
  const std::int64_t size = shared_bytes_size(fd, G_MAXSIZE, SharedBytesFrom::kHost);
  if (size >= 0) {
    array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
    gsize length = 0;
    void* target = jsc_value_typed_array_get_data(array, &length);
    if (!read_shared_bytes(fd, target, length)) {
      g_object_unref(array);
      array = nullptr;
    }
  }
  close(fd);
  return array;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(
      reinterpret_cast<WebKitWebPage*>(source), result, &error);
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  JSCContext* context = jsc_value_get_context(call->callback);
  if (parameters && g_variant_is_of_type(parameters, variant_type("ay")) &&
      g_variant_get_size(parameters) > 0) {
    JSCValue* text = text_value(context, parameters);
    answer(call, text, nullptr);
    g_object_unref(text);
  } else if (parameters &&
             (g_variant_is_of_type(parameters, variant_type(kBytesAnswerParameters.data())) ||
              g_variant_is_of_type(parameters, variant_type(kSharedAnswerParameters.data())))) {
    GVariant* parts[3];
    for (gsize i = 0; i < 3; ++i)
      parts[i] = g_variant_get_child_value(parameters, i);
    JSCValue* bytes = g_variant_is_of_type(parts[2], variant_type("h"))
                          ? shared_bytes_value(context, reply, parts[2])
                          : bytes_value(context, parts[2]);
    if (bytes) {
      JSCValue* text = text_value(context, parts[0]);
      JSCValue* key = text_value(context, parts[1]);
      answer(call, text, nullptr, key, bytes);
      g_object_unref(bytes);
      g_object_unref(key);
      g_object_unref(text);
    } else {
      answer(call, nullptr, "the host's answer could not be read");
    }
    for (GVariant* part : parts)
      g_variant_unref(part);
  } else {
    answer(call, nullptr, error ? error->message : "message refused");
  }
  if (error)
    g_error_free(error);
  if (reply)
    g_object_unref(reply);
  g_object_unref(call->callback);
  delete call;
}

// send(callback, secret, name, args, key, bytes, key, bytes, ...): names and
// arguments are texts, the bytes Uint8Arrays.
void send(GPtrArray* args, gpointer page_id) {
  JSCContext* context = jsc_context_get_current();
  const auto item = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  bool valid = args->len >= 4 && (args->len - 4) % 2 == 0 && jsc_value_is_function(item(0));
  for (guint i = 1; valid && i < 4; ++i)
    valid = jsc_value_is_string(item(i));
  for (guint i = 4; valid && i < args->len; i += 2) {
    valid = jsc_value_is_string(item(i)) && jsc_value_is_typed_array(item(i + 1)) &&
            jsc_value_typed_array_get_type(item(i + 1)) == JSC_TYPED_ARRAY_UINT8;
  }
  if (!valid) {
    jsc_context_throw(context, "the bridge's sender was called the wrong way");
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(page_id));
  if (!page) {
    jsc_context_throw(context, "the page is gone");
    return;
  }
  GVariantBuilder pairs;
  GVariantBuilder shared;
  g_variant_builder_init(&pairs, variant_type("a(ayay)"));
  g_variant_builder_init(&shared, variant_type("a(ayh)"));
  GUnixFDList* fds = g_unix_fd_list_new();
  for (guint i = 4; i < args->len; i += 2) {
    gsize length = 0;
    const void* data = jsc_value_typed_array_get_data(item(i + 1), &length);
    const int fd = length >= kSharedBytesThreshold ? shared_bytes(data, length) : -1;
    const gint index = fd >= 0 ? g_unix_fd_list_append(fds, fd, nullptr) : -1;
    if (fd >= 0)
      close(fd);
    if (index >= 0) {
      g_variant_builder_add(&shared, "(@ayh)", text_bytes(item(i)), index);
    } else {
      GVariant* bytes = g_variant_new_fixed_array(variant_type("y"), data, length, 1);
      g_variant_builder_add(&pairs, "(@ay@ay)", text_bytes(item(i)), bytes);
    }
  }
  GVariant* parameters = g_variant_new(
      "(@ay@ay@ay@a(ayay)@a(ayh))", text_bytes(item(1)), text_bytes(item(2)), text_bytes(item(3)),
      g_variant_builder_end(&pairs), g_variant_builder_end(&shared));
  const std::string name(kInvokeMessage);
  WebKitUserMessage* message =
      g_unix_fd_list_get_length(fds) > 0
          ? webkit_user_message_new_with_fd_list(name.c_str(), parameters, fds)
          : webkit_user_message_new(name.c_str(), parameters);
  g_object_unref(fds);
  auto* call = new PendingCall{static_cast<JSCValue*>(g_object_ref(item(0)))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

void forget_page_id(gpointer page_id) {
  delete static_cast<guint64*>(page_id);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!webkit_frame_is_main_frame(frame) || !uri || !is_app_uri(uri))
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  const std::string bridge(kBridgeGlobal);
  // The bridge script runs before the page's own scripts; once it has run,
  // a sender put here would be left for the page to find.
  if (!jsc_value_object_has_property(global, bridge.c_str())) {
    JSCValue* sender = jsc_value_new_function_variadic(
        context, nullptr, reinterpret_cast<GCallback>(send),
        new guint64(webkit_web_page_get_id(page)), forget_page_id, G_TYPE_NONE);
    const std::string name(kBytesSenderGlobal);
    jsc_value_object_define_property_data(global, name.c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                          sender);
    g_object_unref(sender);
  }
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect_data(webkit_script_world_get_default(), "window-object-cleared",
                        reinterpret_cast<GCallback>(on_window_object_cleared), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
}
