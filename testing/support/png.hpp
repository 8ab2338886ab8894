#pragma once
// Writes 8-bit RGBA pixels as a PNG image: for looking at drawn images, never read back by the
// product except as its stored artwork.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/src/error.hpp"

namespace zodazador::test {

// One IDAT, no filtering, with sRGB, gAMA and pHYs (72 dpi) chunks.
std::string encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
Result<void> write_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                       std::span<const uint8_t> rgba);

}  // namespace zodazador::test
