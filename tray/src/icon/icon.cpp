/*
 * Builds the tray icon for each state from the packaged 32-pixel artwork. state_image decodes the
 * artwork through artwork() and leaves it unchanged for states without a mark. For the other
 * states it recolours every pixel by the state's mark. It then paints a badge over the lower-right
 * 14-by-14 square: a solid colour with a white glyph, smoothed by its distance to line segments
 * and dots.
 */
#include "tray/src/icon/icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tray/src/core/app/assets.hpp"
#include "tray/src/icon/png.hpp"

namespace zodazador::icon {
namespace {

constexpr int kSide = 32;
// The badge covers pixels 18 to 31 on both axes.
constexpr int kBadgeFrom = 18;
// The hue of the artwork's coloured parts; the recolouring turns it to the target.
constexpr float kArtworkHue = 134.0f;

enum class Mark : uint8_t { None, Amber, Grey, Red };

struct Rgb {
  float r, g, b;
};

using app::IconState;

// Revoked, ServiceBroken and any value outside the enum fall through to red.
Mark mark_of(IconState state) {
  switch (state) {
    case IconState::Connected:
      return Mark::None;
    case IconState::Connecting:
    case IconState::Offline:
      return Mark::Amber;
    case IconState::NotLinked:
      return Mark::Grey;
    case IconState::Revoked:
    case IconState::ServiceBroken:
      break;
  }
  return Mark::Red;
}

Rgb badge_colour(Mark mark) {
  switch (mark) {
    case Mark::Amber:
      return {230, 160, 20};
    case Mark::Grey:
      return {130, 130, 130};
    default:
      return {200, 50, 50};
  }
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Rounds, then clamps to 0 to 255, so floating-point drift cannot wrap round in the byte cast.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Turns the hue (amber, red) or drains the colour (grey) of one pixel.
void recolour(uint8_t* px, Mark mark) {
  // Converts to HSV: hue from which channel is largest, saturation as the spread over the maximum,
  // value as the maximum; alpha in px[3] is never touched.
  const float r = px[0] / 255.0f, g = px[1] / 255.0f, b = px[2] / 255.0f;
  const float max = std::max({r, g, b}), min = std::min({r, g, b}), d = max - min;
  float h = 0;
  if (d != 0) {
    if (max == r) {
      float m = std::fmod((g - b) / d, 6.0f);
      if (m < 0) m += 6.0f;
      h = 60.0f * m;
    } else if (max == g) {
      h = 60.0f * ((b - r) / d + 2.0f);
    } else {
      h = 60.0f * ((r - g) / d + 4.0f);
    }
  }
  float s = max == 0 ? 0 : d / max, v = max;
  if (mark == Mark::Grey) {
    // Grey removes saturation and darkens by up to 30% in proportion to it, so a fully saturated
    // pixel keeps 70% of its value and the coloured parts stay apart from white.
    v = v * (1.0f - 0.3f * s);
    s = 0;
  } else {
    const float target = mark == Mark::Amber ? 40.0f : 0.0f;
    // Amber turns 134° to 40° and red turns it to 0°; every other hue shifts by the same amount,
    // -94° or -134°, wrapped into 0 to 360.
    h = std::fmod(h + target - kArtworkHue, 360.0f);
    if (h < 0) h += 360.0f;
  }
  const float c = v * s, k = h / 60.0f;
  const float x = c * (1.0f - std::fabs(std::fmod(k, 2.0f) - 1.0f)), m = v - c;
  Rgb out;
  // The integer part of h/60 picks the sextant of the hue circle; anything from 5 up takes the
  // last one.
  switch (static_cast<int>(k)) {
    case 0:
      out = {c, x, 0};
      break;
    case 1:
      out = {x, c, 0};
      break;
    case 2:
      out = {0, c, x};
      break;
    case 3:
      out = {0, x, c};
      break;
    case 4:
      out = {x, 0, c};
      break;
    default:
      out = {c, 0, x};
      break;
  }
  px[0] = to_byte((out.r + m) * 255.0f);
  px[1] = to_byte((out.g + m) * 255.0f);
  px[2] = to_byte((out.b + m) * 255.0f);
}

float line(float px, float py, float ax, float ay, float bx, float by) {
  // Coverage falls linearly from 1 within 0.5 px of the segment to 0 at 1.5 px, which smooths the
  // stroke's edges.
  return clamp01(1.5f - segment_distance(px, py, ax, ay, bx, by));
}
float dot(float px, float py, float cx, float cy) {
  // A zero-length segment, so the distance is to the point itself; full within 0.8 px, none beyond
  // 1.8 px.
  return clamp01(1.8f - segment_distance(px, py, cx, cy, cx, cy));
}

// How much of the white glyph covers the point (px, py).
float glyph(IconState state, float px, float py) {
  switch (state) {
    case IconState::Connecting:
      return std::max({dot(px, py, 21, 25), dot(px, py, 25, 25), dot(px, py, 29, 25)});
    case IconState::Offline:
      return line(px, py, 21, 25, 29, 25);
    case IconState::NotLinked: {
      // The larger of the two axis distances draws a square outline of half-side 3.5 around (25,
      // 25).
      const float m = std::max(std::fabs(px - 25.0f), std::fabs(py - 25.0f));
      return clamp01(1.5f - std::fabs(m - 3.5f));
    }
    case IconState::Revoked:
      return std::max(line(px, py, 21.5f, 21.5f, 28.5f, 28.5f),
                      line(px, py, 28.5f, 21.5f, 21.5f, 28.5f));
    case IconState::Connected:
    case IconState::ServiceBroken:
      break;
  }
  // ServiceBroken draws an exclamation mark, a bar above a dot; Connected has no mark, so
  // state_image never reaches here for it.
  return std::max(line(px, py, 25, 20.5f, 25, 26), dot(px, py, 25, 29));
}

}  // namespace

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax, dy = by - ay;
  const float len2 = dx * dx + dy * dy;
  float t = 0;
  // t projects the point onto the segment and is clamped so the nearest point stays between the
  // ends; when both ends coincide len2 is 0 and t stays 0.
  if (len2 != 0) t = std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f);
  const float qx = px - (ax + t * dx), qy = py - (ay + t * dy);
  return std::sqrt(qx * qx + qy * qy);
}

app::IconPixels artwork() {
  std::string_view png = app::icon_png();
  auto image = decode_png(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  // A failed decode or any size other than 32 by 32 aborts the process; the copy below fills out
  // from the image's pixels without a size check.
  if (!image || image->width != kSide || image->height != kSide) {
    std::fputs("ZODAZador.ico has a 32 px RGBA PNG frame\n", stderr);
    std::abort();
  }
  app::IconPixels out;
  std::copy(image->pixels.begin(), image->pixels.end(), out.begin());
  return out;
}

app::IconPixels state_image(IconState state) {
  // The artwork is decoded again on every call.
  app::IconPixels buf = artwork();
  const Mark mark = mark_of(state);
  if (mark == Mark::None) return buf;
  for (size_t i = 0; i < buf.size(); i += 4) recolour(&buf[i], mark);
  const Rgb c = badge_colour(mark);
  for (int y = kBadgeFrom; y < kSide; ++y) {
    for (int x = kBadgeFrom; x < kSide; ++x) {
      // Samples at pixel centres: pixel (18, 18) is sampled at (18.5, 18.5).
      const float a = glyph(state, x + 0.5f, y + 0.5f);
      uint8_t* px = &buf[static_cast<size_t>((y * kSide + x) * 4)];
      // Blends the badge colour toward white by coverage a, and alpha is set opaque so the badge
      // shows even where the artwork is transparent.
      px[0] = to_byte(c.r * (1 - a) + 255.0f * a);
      px[1] = to_byte(c.g * (1 - a) + 255.0f * a);
      px[2] = to_byte(c.b * (1 - a) + 255.0f * a);
      px[3] = 255;
    }
  }
  return buf;
}

}  // namespace zodazador::icon
