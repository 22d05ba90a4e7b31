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

/// How a template's shape is drawn where the tray's own shade is unknown.
enum class GlyphEdge {
  kNone,
  /// A one-pixel rim inside the shape's outline in the shade opposite to
  /// the colour (white for a dark colour, black for a light one), so that
  /// the shape reads on a dark and on a light panel alike.
  kOppositeShade,
};

/// The tray icon as it is shown, RGBA rows top first: a template image is a
/// shape in its alpha channel, drawn here in `colour` (whose alpha scales the
/// shape's) with `edge`; any other image is shown as it is.
std::vector<std::uint8_t> tray_icon_pixels(const Image& image, bool as_template, Rgba8 colour,
                                           GlyphEdge edge);

/// RGBA pixels as ARGB32 in network byte order (alpha, red, green, blue), the
/// form StatusNotifierItem pixmaps take.
std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba);

}  // namespace vendelorbix::framework
