// Draws the tray's 32-pixel artwork and writes it as a PNG image: a green rounded tile with a
// white Z. Run it by hand when the artwork changes and commit its output as
// tray/assets/icon-32.png; the program carries that file.
//
// Every coloured pixel keeps the hue 134 degrees (the white of the Z is blended in, which keeps
// the hue), so that the state images can turn the whole mark amber, red or grey.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "testing/support/png.hpp"
#include "tray/src/icon/icon.hpp"

namespace {

using zodazador::icon::segment_distance;

constexpr int kSide = 32;
// Hue 134 degrees; scaling all three channels keeps hue and saturation and changes the value.
constexpr float kGreen[3] = {48, 204, 84};

// Signed distance to the rounded square from 1 to 31 with corner radius 7.
float tile_distance(float px, float py) {
  const float half = 15.0f, radius = 7.0f;
  float qx = std::fabs(px - 16.0f) - (half - radius), qy = std::fabs(py - 16.0f) - (half - radius);
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float z_coverage(float px, float py) {
  const float half_width = 2.1f;
  float d = std::min({segment_distance(px, py, 9.5f, 9.5f, 22.5f, 9.5f),
                      segment_distance(px, py, 22.5f, 9.5f, 9.5f, 22.5f),
                      segment_distance(px, py, 9.5f, 22.5f, 22.5f, 22.5f)});
  return std::clamp(half_width + 0.5f - d, 0.0f, 1.0f);
}

uint8_t byte(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> rgba(kSide * kSide * 4, 0);
  // Four samples per pixel for the tile's edge, so its corners are smooth.
  const std::array<std::array<float, 2>, 4> samples{
      {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}}};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      float alpha = 0;
      for (auto [sx, sy] : samples) {
        alpha += std::clamp(0.5f - tile_distance(x + sx, y + sy), 0.0f, 1.0f) / 4;
      }
      if (alpha <= 0) continue;
      // Lighter at the top, deeper at the bottom; one hue throughout.
      float t = (y + 0.5f) / kSide;
      const float shade = 1.0f - 0.32f * t;
      const float z = z_coverage(x + 0.5f, y + 0.5f);
      uint8_t* px = &rgba[static_cast<size_t>((y * kSide + x) * 4)];
      for (int c = 0; c < 3; ++c) {
        const float green = kGreen[c] * shade;
        px[c] = byte(green + (255 - green) * z);
      }
      px[3] = byte(alpha * 255);
    }
  }
  if (auto written = zodazador::test::write_png(argv[1], kSide, kSide, rgba); !written) {
    std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
    return 1;
  }
  return 0;
}
