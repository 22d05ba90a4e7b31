#include "framework/tray_image.h"

#include <algorithm>
#include <cmath>

namespace vendelorbix::framework {
namespace {

double relative_luminance(Rgba8 colour) {
  const auto linear = [](std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.r) + 0.7152 * linear(colour.g) + 0.0722 * linear(colour.b);
}

// Black or white, whichever contrasts more with the colour: above this
// luminance black does (the two ratios are equal there).
Rgba8 opposite_shade(Rgba8 colour) {
  return relative_luminance(colour) > 0.179 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
}

// The shape's coverage at (x, y) shrunk by one pixel: the least of it and
// its eight neighbours, with nothing outside the image.
std::uint8_t inner_alpha(const Image& image, std::uint32_t x, std::uint32_t y) {
  std::uint8_t least = 255;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const std::int64_t nx = std::int64_t{x} + dx;
      const std::int64_t ny = std::int64_t{y} + dy;
      if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height)
        return 0;
      const std::size_t at =
          (static_cast<std::size_t>(ny) * image.width + static_cast<std::size_t>(nx)) * 4 + 3;
      least = std::min(least, image.rgba[at]);
    }
  }
  return least;
}

}  // namespace

std::vector<std::uint8_t> tray_icon_pixels(const Image& image, bool as_template, Rgba8 colour,
                                           GlyphEdge edge) {
  if (!image.rgba)
    return {};
  std::vector<std::uint8_t> out(image.rgba, image.rgba + image.size());
  if (!as_template)
    return out;
  const Rgba8 rim = opposite_shade(colour);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
      const unsigned shape = out[i + 3];
      // The rim takes what the shape covers beyond its shrunk self; the
      // outline itself (the alpha) stays as it was.
      const unsigned inner =
          edge == GlyphEdge::kOppositeShade && shape > 0 ? inner_alpha(image, x, y) : shape;
      const auto mix = [&](std::uint8_t own, std::uint8_t other) {
        if (shape == 0)
          return own;
        return static_cast<std::uint8_t>((own * inner + other * (shape - inner) + shape / 2) /
                                         shape);
      };
      out[i] = mix(colour.r, rim.r);
      out[i + 1] = mix(colour.g, rim.g);
      out[i + 2] = mix(colour.b, rim.b);
      out[i + 3] = static_cast<std::uint8_t>((shape * colour.a + 127) / 255);
    }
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
