/*
 * Decodes a PNG held in memory into top-down RGBA bytes, and accepts only 8-bit RGBA without
 * interlace. decode_png walks the chunks after the signature and checks each CRC with zlib's
 * crc32. It takes the size from IHDR, appends every IDAT payload in order and stops at IEND. It
 * then inflates the joined data in one uncompress call and hands it to unfilter, which rebuilds
 * each row from the row above it, already restored. Any deviation returns a failure, never partial
 * pixels.
 */
#include "tray/src/icon/png.hpp"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace zodazador::icon {
namespace {

// The eight bytes every PNG file begins with.
constexpr std::array<uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Far above any icon; keeps a corrupt header from asking for gigabytes.
constexpr uint32_t kMaxSide = 1024;

// Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths, image sizes and
// CRCs. The caller must make sure four bytes are there.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Returns whichever of left (a), above (b) and upper-left (c) lies closest to a+b-c, with ties
// going to a, then b. For a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c is returned.
uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Undoes the per-row filters in place of `raw` (each row: a filter byte, then the row).
Result<std::vector<uint8_t>> unfilter(const std::vector<uint8_t>& raw, uint32_t width,
                                      uint32_t height) {
  // Four bytes per pixel. Each raw row carries one more byte for its filter: at width 32, stride
  // is 128 and raw rows are 129 bytes.
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> out(stride * height);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = raw.data() + y * (stride + 1);
    uint8_t filter = in[0];
    ++in;
    uint8_t* row = out.data() + y * stride;
    // Predictions use the already reconstructed bytes in `out`, not the filtered input. The first
    // row sees zero above it.
    const uint8_t* up = y > 0 ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // `a` is the same channel of the pixel to the left, four bytes back, and is 0 at the start
      // of a row.
      int a = i >= 4 ? row[i - 4] : 0;
      int b = up ? up[i] : 0;
      int c = up && i >= 4 ? up[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          // The sum is formed in int, so two bytes near 255 cannot overflow before the floor
          // division.
          pred = (a + b) / 2;
          break;
        case 4:
          pred = paeth(a, b, c);
          break;
        default:
          return fail("a row has the unknown filter " + std::to_string(filter));
      }
      // The cast wraps the sum modulo 256: 200 + 100 stores 44.
      row[i] = static_cast<uint8_t>(in[i] + pred);
    }
  }
  return out;
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSignature.size() ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
    return fail("not a PNG image");
  }
  RgbaImage image;
  std::vector<uint8_t> compressed;
  bool header = false, end = false;
  size_t at = kSignature.size();
  while (!end) {
    // Each chunk needs 12 bytes of framing: length, type and CRC. `at` never passes the end, so
    // the subtraction cannot wrap.
    if (bytes.size() - at < 12) return fail("the image ends inside a chunk");
    const uint32_t length = be32(&bytes[at]);
    // Compared with the bytes that remain instead of added to `at`, so a length near 2^32 cannot
    // wrap the sum.
    if (length > bytes.size() - at - 12) return fail("a chunk is longer than the image");
    const uint8_t* type = &bytes[at + 4];
    const uint8_t* data = type + 4;
    // The CRC covers the type and the data, not the length field.
    uLong crc = crc32(0, type, 4 + length);
    if (crc != be32(data + length)) return fail("a chunk's CRC does not match");
    std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      // A second IHDR, or one whose length is not 13, is refused.
      if (header || length != 13) return fail("the image header is malformed");
      image.width = be32(data);
      image.height = be32(data + 4);
      if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
          image.height > kMaxSide) {
        return fail("the image's size is not usable");
      }
      // Bit depth 8, colour type 6 (RGBA), deflate, adaptive filters, no interlace.
      if (data[8] != 8 || data[9] != 6 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return fail("the image is not 8-bit RGBA without interlace");
      }
      header = true;
    } else if (!header) {
      return fail("the image header is not the first chunk");
    } else if (name == "IDAT") {
      compressed.insert(compressed.end(), data, data + length);
    } else if (name == "IEND") {
      end = true;
    } else if ((type[0] & 0x20) == 0) {
      return fail("the image has a critical chunk this reader does not know");
    }
    at += 12 + size_t{length};
  }
  // For 32×32: (128 + 1) × 32 = 4128 bytes.
  const size_t expected = (size_t{image.width} * 4 + 1) * image.height;
  // One byte more than expected, so that surplus data shows as a size mismatch.
  std::vector<uint8_t> raw(expected + 1);
  uLongf raw_size = raw.size();
  int rc = uncompress(raw.data(), &raw_size, compressed.data(), compressed.size());
  // Z_BUF_ERROR is still judged by raw_size: only output of exactly `expected` bytes passes. Too
  // little, or the spare byte filled, fails.
  if ((rc != Z_OK && rc != Z_BUF_ERROR) || raw_size != expected) {
    return fail("the image data does not inflate to its size");
  }
  // Drops the spare byte before unfiltering.
  raw.resize(expected);
  ZZ_TRY(image.pixels, unfilter(raw, image.width, image.height));
  return image;
}

}  // namespace zodazador::icon
