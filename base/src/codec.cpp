/*
 * Hex and unpadded base64url codecs over byte spans. Encoders always succeed and emit the
 * canonical form; decoders reject any text that is not exactly that form (apart from hex's upper
 * case), returning a Result error that names the first bad offset.
 */
#include "base/src/codec.hpp"

#include <fmt/format.h>

#include <array>

namespace zodazador {

namespace hex {

namespace {

// The value 0-15 of a hex digit in either case, or -1 for any other character.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xA7 gives "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  // An even length also keeps text[i + 1] in range inside the loop.
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: "0g" fails at offset 1.
      return fail(fmt::format("invalid hex: bad character at offset {}", hi < 0 ? i : i + 1));
    }
    // E.g. "Ff" gives 15 << 4 | 15 = 255.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool is_lower_hex(std::string_view text, size_t len) {
  if (text.size() != len) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace hex

namespace b64url {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_values() {
  // Every byte outside the 64-character alphabet maps to -1, so '=', '+' and '/' are rejected.
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Ceiling of 4n/3 without padding: 4 bytes need 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives 2 characters, two give 3; nothing is padded.
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  // One character is only 6 bits, less than a byte, so such a length cannot come from the encoder.
  if (text.size() % 4 == 1) return fail("invalid base64url: impossible length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(fmt::format("invalid base64url: bad character at offset {}", i));
    // Each character adds 6 bits; once 8 or more are held, the top byte is emitted and only the
    // low bits stay: "AQ" is 0 then 16, 12 bits, giving byte 1 and leaving 0.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A final group of 2 or 3 characters leaves 4 or 2 bits over; a canonical encoder zeroes them.
  if (acc != 0) return fail("invalid base64url: unused bits are not zero");
  return out;
}

}  // namespace b64url

}  // namespace zodazador
