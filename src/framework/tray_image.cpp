#include "framework/tray_image.h"

namespace vendelorbix::framework {

std::vector<std::uint8_t> tray_icon_pixels(const Image& image, bool as_template, Rgba8 colour) {
  if (!image.rgba)
    return {};
  std::vector<std::uint8_t> out(image.rgba, image.rgba + image.size());
  if (!as_template)
    return out;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = colour.r;
    out[i + 1] = colour.g;
    out[i + 2] = colour.b;
    out[i + 3] = static_cast<std::uint8_t>((out[i + 3] * colour.a + 127) / 255);
  }
  return out;
}

std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

}  // namespace vendelorbix::framework
