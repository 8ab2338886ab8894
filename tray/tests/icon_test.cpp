// The tray icon's pixels for each state, and the reader of its stored artwork.

#include "tray/src/icon/icon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>

#include "testing/support/png.hpp"
#include "tray/src/icon/png.hpp"

namespace zodazador::icon {
namespace {

struct Px {
  uint8_t r, g, b, a;
  friend bool operator==(const Px&, const Px&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Px& p) {
    return o << "(" << int{p.r} << ", " << int{p.g} << ", " << int{p.b} << ", " << int{p.a} << ")";
  }
};

// The pixels are 32 by 32, four bytes each, stored row after row; (x 2, y 1) starts at byte (1 *
// 32 + 2) * 4 = 136.
Px at(const app::IconPixels& img, int x, int y) {
  const uint8_t* p = &img[static_cast<size_t>((y * 32 + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

// The badge is the bottom-right 14 by 14 square, x and y from 18 to 31.
bool in_badge(int x, int y) { return x >= 18 && y >= 18; }

// Takes the state as an int so the tests can loop over 0 to 5 and cast.
app::IconPixels image(int state) { return state_image(static_cast<app::IconState>(state)); }

struct Hsv {
  float h, s, v;
};
// RGB to HSV with hue in degrees from 0 to 360 and saturation and value from 0 to 1; a grey pixel
// (d of 0) gets hue 0, and black gets saturation 0.
Hsv hsv_of(Px p) {
  float r = p.r / 255.0f, g = p.g / 255.0f, b = p.b / 255.0f;
  float max = std::max({r, g, b}), min = std::min({r, g, b}), d = max - min;
  float h = 0;
  if (d > 0) {
    if (max == r) {
      // Adding 6 before the modulo keeps red-dominant hues non-negative: r 1, g 0, b 0.5 gives
      // (-0.5 + 6) mod 6 = 5.5, so 330 degrees.
      h = 60 * std::fmod((g - b) / d + 6, 6.0f);
    } else if (max == g) {
      h = 60 * ((b - r) / d + 2);
    } else {
      h = 60 * ((r - g) / d + 4);
    }
  }
  return {h, max == 0 ? 0 : d / max, max};
}

// The distance from (px, py) to the nearest point of segment a-b, clamped to its ends; in the last
// case the line is y = x + 2, so (2, 2) lies 2 / sqrt(2) = sqrt(2) from it.
TEST(Icon, SegmentDistance) {
  struct Case {
    float px, py, ax, ay, bx, by, want;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 4, 0, 0},   // on the first end
      {2, 3, 0, 0, 4, 0, 3},   // above the middle
      {-3, 4, 0, 0, 4, 0, 5},  // before the start: distance to a
      {7, 4, 0, 0, 4, 0, 5},   // past the end: distance to b
      {4, 5, 1, 1, 1, 1, 5},   // ends that coincide: distance to that point
      {1, 1, 1, 1, 1, 1, 0},  {2, 2, -2, 0, 2, 4, std::sqrt(2.0f)},  // across a diagonal
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(segment_distance(c.px, c.py, c.ax, c.ay, c.bx, c.by), c.want, 1e-5f)
        << c.px << "," << c.py;
  }
}

TEST(Icon, ConnectedIsTheArtworkUnchanged) {
  app::IconPixels art = artwork();
  EXPECT_EQ(state_image(app::IconState::Connected), art);
  // The artwork is a green mark: coloured pixels near the hue the recolouring starts from.
  int coloured = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      Px p = at(art, x, y);
      Hsv c = hsv_of(p);
      // Pixels that are not fully opaque or have saturation of 0.3 or less are left out of the hue
      // check.
      if (p.a == 255 && c.s > 0.3f) {
        ++coloured;
        EXPECT_NEAR(c.h, 134, 3) << x << "," << y;
      }
    }
  }
  EXPECT_GT(coloured, 300);
}

TEST(Icon, OutsideTheBadgeOnlyTheColourTurns) {
  const app::IconPixels art = artwork();
  bool saw_grey = false, saw_clear = false;
  // States 1 to 5 all start from the artwork, so every pixel outside the badge keeps its alpha and
  // only its colour may change.
  for (int state = 1; state <= 5; ++state) {
    const app::IconPixels img = image(state);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        if (in_badge(x, y)) continue;
        Px was = at(art, x, y), now = at(img, x, y);
        ASSERT_EQ(now.a, was.a) << state << " " << x << "," << y;
        if (was.a == 0) saw_clear = true;
        if (was.r == was.g && was.g == was.b) {
          // No hue to turn and no saturation to drain: the value stays.
          saw_grey = true;
          EXPECT_EQ(now, was) << state << " " << x << "," << y;
          continue;
        }
        Hsv a = hsv_of(was), b = hsv_of(now);
        if (state == 3) {
          EXPECT_TRUE(now.r == now.g && now.g == now.b) << x << "," << y;
          // Not linked drains colour: a pixel with value 1 and saturation 1 becomes grey with
          // value 1 * (1 - 0.3) = 0.7, within one byte step.
          EXPECT_NEAR(b.v, a.v * (1 - 0.3f * a.s), 1.0f / 255) << x << "," << y;
        } else if (a.s > 0.2f && a.v > 0.2f) {
          // Amber turns the hue to 40 degrees, red to 0; rounding to bytes moves it a little.
          float want = state <= 2 ? 40 : 0;
          // The remainder wraps the difference into -180 to 180, so hue 359 against a wanted 0
          // counts as 1 degree off.
          float diff = std::fabs(std::remainder(b.h - want, 360.0f));
          EXPECT_LT(diff, 3) << state << " " << x << "," << y << " hue " << b.h;
          EXPECT_NEAR(b.v, a.v, 1.0f / 255);
        }
      }
    }
  }
  EXPECT_TRUE(saw_grey) << "the artwork should hold pure grey pixels";
  EXPECT_TRUE(saw_clear) << "the artwork should hold transparent pixels";
}

TEST(Icon, BadgeIsOpaqueInItsColourWithAWhiteGlyph) {
  // The badge is amber for states 1 and 2, grey for 3 and red for 4 and 5.
  const Px amber{230, 160, 20, 255}, grey{130, 130, 130, 255}, red{200, 50, 50, 255},
      white{255, 255, 255, 255};
  struct Case {
    int state;
    int x, y;
    std::optional<Px> want;  // none: a mix of the badge colour and white
  };
  const Case cases[] = {
      {2, 31, 31, amber}, {2, 25, 25, white}, {2, 18, 18, amber}, {2, 21, 25, white},
      {1, 21, 25, white}, {1, 25, 25, white}, {1, 29, 25, white}, {1, 23, 25, std::nullopt},
      {1, 31, 31, amber}, {3, 25, 25, grey},  {3, 21, 21, white}, {3, 28, 25, white},
      {3, 31, 31, grey},  {4, 21, 21, white}, {4, 28, 21, white}, {4, 24, 21, red},
      {4, 31, 25, red},   {5, 25, 22, white}, {5, 25, 29, white}, {5, 25, 27, std::nullopt},
      {5, 21, 25, red},   {5, 31, 18, red},
  };
  for (const Case& c : cases) {
    Px got = at(image(c.state), c.x, c.y);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.state << " " << c.x << "," << c.y;
    } else {
      EXPECT_EQ(got.a, 255);
      EXPECT_NE(got, white) << c.state << " " << c.x << "," << c.y;
      // A mix of white and the badge colour has more green than the badge alone, because white's
      // green is 255.
      EXPECT_GT(got.g, c.state == 5 ? red.g : amber.g) << c.state << " " << c.x;
    }
  }
  // The whole badge square is opaque in every state but Connected, glyph included.
  for (int state = 1; state <= 5; ++state) {
    const app::IconPixels img = image(state);
    for (int y = 18; y < 32; ++y) {
      for (int x = 18; x < 32; ++x) ASSERT_EQ(at(img, x, y).a, 255) << x << "," << y;
    }
  }
}

TEST(Icon, NotLinkedBadgeIsASquareOutline) {
  const app::IconPixels img = image(3);
  for (int y = 18; y < 32; ++y) {
    for (int x = 18; x < 32; ++x) {
      // The Chebyshev distance of the pixel's centre from the badge centre (25, 25): pixel (21,
      // 25) gives max(3.5, 0.5) = 3.5, inside the white ring from 3 to 4.
      float m = std::max(std::fabs(x + 0.5f - 25), std::fabs(y + 0.5f - 25));
      Px p = at(img, x, y);
      if (m >= 3 && m <= 4) {
        EXPECT_EQ(p, (Px{255, 255, 255, 255})) << x << "," << y;
      } else if (m <= 2 || m >= 5) {
        EXPECT_EQ(p, (Px{130, 130, 130, 255})) << x << "," << y;
      } else {
        // Between the ring and the grey the pixel is a blend, so it is a grey lighter than 130 but
        // not white.
        EXPECT_TRUE(p.r > 130 && p.r < 255 && p.r == p.g && p.g == p.b) << x << "," << y;
      }
    }
  }
}

TEST(Icon, WritesTheStateImagesForReview) {
  // ZZ_ICON_SHOTS names the folder that gets one PNG per state.
  std::filesystem::path dir = ZZ_ICON_SHOTS;
  std::filesystem::create_directories(dir);
  for (int state = 0; state <= 5; ++state) {
    app::IconPixels img = image(state);
    auto path = dir / ("state-" + std::to_string(state) + ".png");
    ASSERT_TRUE(test::write_png(path, 32, 32, img)) << path;
    // What was written reads back as drawn.
    std::string bytes = test::encode_png(32, 32, img);
    // The round trip decodes a fresh in-memory encoding, not the file just written.
    auto back = decode_png(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(std::equal(img.begin(), img.end(), back->pixels.begin()));
  }
}

// A 5x3 PNG whose rows use the filters 1 to 4 and 0, as other encoders write them.
std::string filtered_png(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  // Row y uses filter (y + 1) % 5, so in a 6-row image rows 0 to 3 use filters 1 to 4, row 4 uses
  // 0 and row 5 uses 1 again.
  const size_t stride = w * 4;
  std::vector<uint8_t> raw;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t filter = static_cast<uint8_t>((y + 1) % 5);
    raw.push_back(filter);
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel one pixel to the left, b the byte above, c the byte above-left; each
      // is 0 outside the image, as PNG defines.
      int a = i >= 4 ? rgba[y * stride + i - 4] : 0;
      int b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      int c = y > 0 && i >= 4 ? rgba[(y - 1) * stride + i - 4] : 0;
      int pred = 0;
      if (filter == 1) pred = a;
      if (filter == 2) pred = b;
      if (filter == 3) pred = (a + b) / 2;
      if (filter == 4) {
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Paeth picks the neighbour nearest to a + b - c, breaking ties in favour of a, then b.
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      // The cast to a byte makes the subtraction wrap modulo 256, as the filters require.
      raw.push_back(static_cast<uint8_t>(rgba[y * stride + i] - pred));
    }
  }
  // Built from a plain encoding: swap its IDAT for the filtered one.
  std::string plain = test::encode_png(w, h, rgba);
  // Steps back over the chunk's 4-byte length so the cut starts at the chunk itself.
  size_t idat = plain.find("IDAT") - 4;
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, raw.data(), raw.size());
  packed.resize(size);
  std::string chunk;
  // The chunk length is written big-endian, most significant byte first.
  for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>(packed.size() >> s);
  chunk += "IDAT" + packed;
  // The CRC covers the type and the data but not the length, hence the skip of the first 4 bytes.
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4),
                                             static_cast<uInt>(chunk.size() - 4)));
  for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>(crc >> s);
  // The plain chunks from the start through IHDR are kept, the new IDAT follows, then the plain
  // encoding from IEND's length on.
  return plain.substr(0, idat) + chunk + plain.substr(plain.find("IEND") - 4);
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Png, EveryRowFilterDecodes) {
  const uint32_t w = 5, h = 6;
  std::vector<uint8_t> rgba(w * h * 4);
  // Byte values come from a formula so neighbouring bytes differ and each predictor produces
  // non-trivial differences.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + (i / 7) * 91);
  std::string png = filtered_png(rgba, w, h);
  auto image = decode_png(bytes_of(png));
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(image->width, w);
  EXPECT_EQ(image->height, h);
  EXPECT_EQ(image->pixels, rgba);
}

TEST(Png, RefusesWhatItCannotRead) {
  std::vector<uint8_t> rgba(4 * 4 * 4, 7);
  const std::string good = test::encode_png(4, 4, rgba);
  ASSERT_TRUE(decode_png(bytes_of(good)));
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::string bad_crc = good;
  // find("IDAT") + 4 is where the chunk data starts, so + 6 flips a bit in its third data byte and
  // leaves the stored CRC stale.
  bad_crc[good.find("IDAT") + 6] ^= 1;
  // The header with one byte of its data changed and its CRC made to match.
  auto header = [&](size_t offset, char value) {
    std::string out = good;
    out[16 + offset] = value;
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + 12), 17));
    for (int i = 0; i < 4; ++i) out[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return out;
  };
  // The two height cases change the low byte of the 4-pixel height to 5 and 3, so the pixel data
  // no longer matches the declared size.
  const Case cases[] = {
      {"empty", "", "not a PNG image"},
      {"truncated", good.substr(0, good.size() - 10), "the image ends inside a chunk"},
      {"crc", bad_crc, "CRC does not match"},
      {"grey", header(9, 0), "not 8-bit RGBA"},
      {"16 bit", header(8, 16), "not 8-bit RGBA"},
      {"interlaced", header(12, 1), "not 8-bit RGBA"},
      {"huge", header(0, 0x7f), "size is not usable"},
      {"taller than its data", header(7, 5), "does not inflate to its size"},
      {"shorter than its data", header(7, 3), "does not inflate to its size"},
  };
  // Every case must fail, and its error text must contain the expected phrase.
  for (const Case& c : cases) {
    auto r = decode_png(bytes_of(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace zodazador::icon
