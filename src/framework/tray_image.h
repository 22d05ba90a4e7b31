#pragma once

#include <cstdint>
#include <vector>

#include "framework/config.h"

namespace vendelorbix::framework {

/// A colour with 8-bit channels, alpha last.
struct Rgba8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

/// The tray icon as it is shown, RGBA rows top first: a template image is a
/// shape in its alpha channel, drawn here in `colour` (whose alpha scales the
/// shape's); any other image is shown as it is.
std::vector<std::uint8_t> tray_icon_pixels(const Image& image, bool as_template, Rgba8 colour);

/// RGBA pixels as ARGB32 in network byte order (alpha, red, green, blue), the
/// form StatusNotifierItem pixmaps take.
std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba);

}  // namespace vendelorbix::framework
