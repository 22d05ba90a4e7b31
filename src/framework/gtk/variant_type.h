#pragma once

// GLib only, so that the web process extension can use it too.
#include <glib.h>

namespace vendelorbix::framework::gtk {

/// A GVariant type from its type string (such as "ay"), without GLib's
/// G_VARIANT_TYPE macro: it is a C-style cast, which the project's warnings
/// reject. `text` must be a valid type string that outlives the result.
inline const GVariantType* variant_type(const char* text) {
  return reinterpret_cast<const GVariantType*>(text);
}

}  // namespace vendelorbix::framework::gtk
