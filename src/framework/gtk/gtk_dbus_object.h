#pragma once

#include <gio/gio.h>

#include <functional>

namespace vendelorbix::framework::gtk {

/// One object exported on a D-Bus connection with one interface, described
/// by introspection XML: it owns the registration, dispatches method calls
/// and property reads to the protocol's handlers and emits its signals. The
/// protocol code keeps only the protocol. Its connection refuses large
/// calls (refuse_large_calls). Main thread only.
class DbusObject {
 public:
  /// Answers one method call through `invocation` (which it must answer).
  using MethodHandler =
      std::function<void(const char* method, GVariant* args, GDBusMethodInvocation* invocation)>;
  /// The value of a readable property (floating or owned), or null when the
  /// object has no such property.
  using PropertyHandler = std::function<GVariant*(const char* property)>;

  /// `path`, `interface` and `introspection` are static texts; `interface`
  /// names the interface that `introspection` describes. Exported at once;
  /// see exported().
  DbusObject(GDBusConnection* bus, const char* path, const char* interface,
             const char* introspection, MethodHandler on_method, PropertyHandler on_property);
  ~DbusObject();
  DbusObject(const DbusObject&) = delete;
  DbusObject& operator=(const DbusObject&) = delete;

  /// Whether the object is on the bus.
  bool exported() const { return registration_ != 0; }
  /// Emits the interface's signal from the object to every listener;
  /// `args` (a tuple or null) is consumed when floating.
  void emit(const char* signal, GVariant* args) const;

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* args,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                   const gchar* interface, const gchar* property, GError** error,
                                   gpointer self);

  GDBusConnection* bus_;
  const char* path_;
  const char* interface_;
  MethodHandler on_method_;
  PropertyHandler on_property_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

/// Makes `bus` refuse every method call whose arguments hold more values
/// than a tray protocol needs (thousands), with
/// org.freedesktop.DBus.Error.LimitsExceeded, before it is dispatched. GDBus
/// parses a call on its own thread but frees it where it is answered: the
/// millions of values a caller can send, in a list or nested in a variant,
/// would hold the main loop for seconds. Once per connection, before its
/// objects are exported; any thread.
void refuse_large_calls(GDBusConnection* bus);

}  // namespace vendelorbix::framework::gtk
