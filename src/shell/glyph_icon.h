#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vendelorbix::shell {

/// Draws the product mark at compile time: a filled disc with a "V" cut out
/// of it, antialiased by 4x4 supersampling. Pixels are RGBA, rows top first;
/// the colour is uniform and the shape lives in the alpha channel.
template <std::size_t N>
constexpr std::array<std::uint8_t, N * N * 4> draw_disc_with_v(std::uint8_t r, std::uint8_t g,
                                                               std::uint8_t b) {
  std::array<std::uint8_t, N * N * 4> px{};
  constexpr int kSub = 4;
  const double size = static_cast<double>(N);
  const double c = size / 2.0;
  const double radius = size / 2.0 - 0.5;
  // The V: two strokes from the top corners to the bottom point.
  const double half_width = size * 0.075;
  const double top = size * 0.30, bottom = size * 0.72, left = size * 0.30, right = size * 0.70;
  const auto segment_distance2 = [](double px0, double py0, double ax, double ay, double bx,
                                    double by) {
    const double dx = bx - ax, dy = by - ay;
    double t = ((px0 - ax) * dx + (py0 - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double qx = ax + t * dx - px0, qy = ay + t * dy - py0;
    return qx * qx + qy * qy;
  };
  for (std::size_t y = 0; y < N; ++y) {
    for (std::size_t x = 0; x < N; ++x) {
      int covered = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double fx = static_cast<double>(x) + (sx + 0.5) / kSub;
          const double fy = static_cast<double>(y) + (sy + 0.5) / kSub;
          const bool in_disc = (fx - c) * (fx - c) + (fy - c) * (fy - c) <= radius * radius;
          const bool in_v =
              segment_distance2(fx, fy, left, top, c, bottom) <= half_width * half_width ||
              segment_distance2(fx, fy, right, top, c, bottom) <= half_width * half_width;
          if (in_disc && !in_v)
            ++covered;
        }
      }
      const std::size_t i = (y * N + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = static_cast<std::uint8_t>(covered * 255 / (kSub * kSub));
    }
  }
  return px;
}

}  // namespace vendelorbix::shell
