/*
 * Copies tightly packed RGBA pixels into a newly made GdkPixbuf row by row, since the pixbuf sets
 * its own row stride; null input or a zero width or height gives no pixbuf.
 */
#include "framework/gtk/gtk_pixbuf.h"

#include <cstring>

namespace vendelorbix::framework::gtk {

GdkPixbuf* pixbuf_from_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  if (!rgba || width == 0 || height == 0)
    return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                     static_cast<int>(height));
  if (!pixbuf)
    return nullptr;
  // The destination stride is read from the pixbuf and not taken to be width * 4; the source rows
  // always are, e.g. width 3 gives 12 bytes per row.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const std::size_t row_bytes = std::size_t{width} * 4;
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  for (std::size_t y = 0; y < height; ++y)
    std::memcpy(out + y * stride, rgba + y * row_bytes, row_bytes);
  return pixbuf;
}

}  // namespace vendelorbix::framework::gtk
