#pragma once

// Small helpers that keep GLib's C macros (G_CALLBACK, GTK_WINDOW, ...) out of
// our code: they expand to C-style casts, which the project's warnings reject.

#include <gtk/gtk.h>

namespace vendelorbix::framework::gtk {

/// Views a GObject instance as one of its (known) types. The caller knows the
/// type, as with the unchecked form of GLib's cast macros.
template <class To>
To* as(void* instance) {
  return static_cast<To*>(instance);
}

/// Connects a plain function to a signal; `data` is passed as its last
/// argument.
template <class Fn>
gulong connect(void* instance, const char* signal, Fn* handler, void* data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data,
                               nullptr, static_cast<GConnectFlags>(0));
}

}  // namespace vendelorbix::framework::gtk
