#pragma once
// Reads the one kind of PNG the program carries: 8-bit RGBA, not interlaced. Anything else is
// refused rather than half understood.

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::icon {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows from the top, bytes R, G, B, A
};

// Every chunk's CRC is checked; ancillary chunks are skipped.
Result<RgbaImage> decode_png(std::span<const uint8_t> bytes);

}  // namespace zodazador::icon
