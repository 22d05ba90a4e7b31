/*
 * Tests how tray icon pixels are made from an RGBA image, and the conversion to network-order
 * ARGB32. A template takes the given colour in its RGB channels; its alpha is the shape's alpha
 * scaled by the colour's alpha. A non-template is returned unchanged. With
 * GlyphEdge::kOppositeShade, covered pixels that touch uncovered pixels or the image's border are
 * drawn in a rim of the opposite shade, and the alpha is left as it was. shape() builds templates
 * from text rows, and shades() reads the output back as letters for comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/tray_image.h"

namespace vendelorbix {
namespace {

using framework::GlyphEdge;
using framework::Image;
using framework::Rgba8;

// Two pixels: a half-covered one and a fully covered one, in black as
// templates are made.
const std::uint8_t kTemplate[] = {0, 0, 0, 128, 0, 0, 0, 255};
// A 2×1 image viewing the 8 bytes of kTemplate.
const Image kImage{2, 1, kTemplate};

TEST(TrayImage, TemplateTakesTheColourAndKeepsItsShape) {
  const struct {
    const char* name;
    bool as_template;
    Rgba8 colour;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"opaque colour",
       true,
       {0xee, 0xee, 0xec, 255},
       {0xee, 0xee, 0xec, 128, 0xee, 0xee, 0xec, 255}},
      {"translucent colour scales the shape",
       true,
       {10, 20, 30, 128},
       {10, 20, 30, 64, 10, 20, 30, 128}},
      {"not a template: shown as it is",
       false,
       {0xff, 0xff, 0xff, 255},
       {0, 0, 0, 128, 0, 0, 0, 255}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framework::tray_icon_pixels(kImage, c.as_template, c.colour, GlyphEdge::kNone),
              c.expected)
        << c.name;
  // An empty image gives empty output, even with an edge requested.
  EXPECT_TRUE(framework::tray_icon_pixels(Image{}, true, {}, GlyphEdge::kOppositeShade).empty());
}

// A template from rows of coverage: '#' full, '+' half, '.' none.
std::vector<std::uint8_t> shape(const std::vector<std::string>& rows) {
  std::vector<std::uint8_t> rgba;
  for (const std::string& row : rows) {
    // Each character adds one black pixel of 4 bytes, with alpha 255, 128 or 0.
    for (const char c : row)
      rgba.insert(rgba.end(), {0, 0, 0,
                               static_cast<std::uint8_t>(c == '#'   ? 255
                                                         : c == '+' ? 128
                                                                    : 0)});
  }
  return rgba;
}

// Which shade each covered pixel is drawn in: 'c' the colour, 'r' the rim,
// 'm' a mix of both; '.' uncovered. The alpha must stay the shape's.
std::vector<std::string> shades(const std::vector<std::uint8_t>& out, std::uint32_t width,
                                Rgba8 colour, Rgba8 rim) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    // A new row starts every width pixels, counting by pixel index, not by byte.
    if (i / 4 % width == 0)
      rows.emplace_back();
    // A covered pixel whose RGB matches neither the colour nor the rim counts as a mix.
    char c = 'm';
    if (out[i + 3] == 0)
      c = '.';
    else if (out[i] == colour.r && out[i + 1] == colour.g && out[i + 2] == colour.b)
      c = 'c';
    else if (out[i] == rim.r && out[i + 1] == rim.g && out[i + 2] == rim.b)
      c = 'r';
    rows.back() += c;
  }
  return rows;
}

TEST(TrayImage, EdgeOfTheOppositeShadeRimsTheShapeInside) {
  const Rgba8 dark{0x2e, 0x34, 0x36, 255};
  const Rgba8 light{0xee, 0xee, 0xec, 255};
  const Rgba8 white{255, 255, 255, 255};
  const Rgba8 black{0, 0, 0, 255};
  const struct {
    const char* name;
    std::vector<std::string> shape;
    Rgba8 colour;
    Rgba8 rim;
    std::vector<std::string> expected;
  } cases[] = {
      {"dark colour, white rim",
       {".....", ".###.", ".###.", ".###.", "....."},
       dark,
       white,
       {".....", ".rrr.", ".rcr.", ".rrr.", "....."}},
      {"light colour, black rim",
       {".....", ".###.", ".###.", ".###.", "....."},
       light,
       black,
       {".....", ".rrr.", ".rcr.", ".rrr.", "....."}},
      // The tray glyph is a disc that touches the image's sides.
      {"shape at the image's border",
       {"####", "####", "####", "####"},
       dark,
       white,
       {"rrrr", "rccr", "rccr", "rrrr"}},
      {"half-covered neighbour mixes the two",
       {"+###", "####", "####", "####"},
       dark,
       white,
       {"rrrr", "rmcr", "rccr", "rrrr"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> pixels = shape(c.shape);
    const auto width = static_cast<std::uint32_t>(c.shape[0].size());
    const Image image{width, static_cast<std::uint32_t>(c.shape.size()), pixels.data()};
    const std::vector<std::uint8_t> out =
        framework::tray_icon_pixels(image, true, c.colour, GlyphEdge::kOppositeShade);
    EXPECT_EQ(shades(out, width, c.colour, c.rim), c.expected) << c.name;
    // Checks every alpha byte, so the rim never widens or shrinks the outline.
    for (std::size_t i = 3; i < out.size(); i += 4)
      EXPECT_EQ(out[i], pixels[i]) << c.name << ": the outline stays the shape's";
  }
}

TEST(TrayImage, Argb32PutsAlphaFirstInNetworkOrder) {
  // Each pixel R,G,B,A becomes A,R,G,B.
  const std::vector<std::uint8_t> rgba = {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(framework::argb32_network_order(rgba),
            (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
}

}  // namespace
}  // namespace vendelorbix
