#include <gtest/gtest.h>

#include <vector>

#include "framework/tray_image.h"

namespace vendelorbix {
namespace {

using framework::Image;
using framework::Rgba8;

// Two pixels: a half-covered one and a fully covered one, in black as
// templates are made.
const std::uint8_t kTemplate[] = {0, 0, 0, 128, 0, 0, 0, 255};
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
    EXPECT_EQ(framework::tray_icon_pixels(kImage, c.as_template, c.colour), c.expected) << c.name;
  EXPECT_TRUE(framework::tray_icon_pixels(Image{}, true, {}).empty());
}

TEST(TrayImage, Argb32PutsAlphaFirstInNetworkOrder) {
  const std::vector<std::uint8_t> rgba = {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(framework::argb32_network_order(rgba),
            (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
}

}  // namespace
}  // namespace vendelorbix
