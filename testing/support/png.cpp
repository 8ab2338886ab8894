/*
 * Builds a PNG file in memory from packed RGBA pixels, and write_png stores it on disk. encode_png
 * appends the signature and then each chunk through chunk(). chunk() frames the data with a
 * big-endian length and a CRC-32 over the type plus the data.
 */
#include "testing/support/png.hpp"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace zodazador::test {
namespace {

// Writes `v` big-endian, as PNG requires for lengths, sizes and CRCs: 0x00000102 becomes the bytes
// 00 00 01 02.
void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                         static_cast<uInt>(body.size()))));
}

}  // namespace

std::string encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "sRGB", std::string(1, '\0'));
  std::string gama;
  put32(gama, 45455);
  chunk(out, "gAMA", gama);
  std::string phys;
  put32(phys, 2835);
  put32(phys, 2835);
  phys += '\x01';
  chunk(out, "pHYs", phys);

  // Each row gets a leading filter byte 0 (none): for width 3 a row is 12 pixel bytes plus that
  // byte, so 13 bytes.
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * height);
  for (size_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + static_cast<ptrdiff_t>(y * stride),
               rgba.begin() + static_cast<ptrdiff_t>((y + 1) * stride));
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, raw.data(), raw.size(),
            Z_BEST_COMPRESSION);
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

Result<void> write_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                       std::span<const uint8_t> rgba) {
  std::string bytes = encode_png(width, height, rgba);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only the flush is checked, but a failed open or write leaves the stream failed, so the flush
  // reports those too.
  if (!out.flush()) return fail("write " + path.string());
  return {};
}

}  // namespace zodazador::test
