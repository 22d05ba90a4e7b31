#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

namespace vendelorbix::framework::gtk {

/// A pixbuf holding its own copy of RGBA pixels (rows top first, no
/// padding); null when there are none. The caller owns the reference.
GdkPixbuf* pixbuf_from_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

}  // namespace vendelorbix::framework::gtk
