#pragma once
// UTF-8 decoding and the small text operations built on it.
//
// Text from outside (portal replies, device claims, page messages, files) arrives as bytes that
// claim to be UTF-8. Validation follows the Unicode definition of well-formed UTF-8: overlong
// forms, encoded surrogates and anything above U+10FFFF are invalid. Repair replaces each
// maximal invalid subpart with U+FFFD, the practice the Unicode standard recommends, so a
// repaired text reads the same whichever decoder later shows it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace zodazador {

namespace utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of decoding at a byte offset.
struct Decoded {
  char32_t code_point;  // U+FFFD when !valid
  size_t length;        // bytes consumed: the sequence, or the maximal invalid subpart (>= 1)
  bool valid;
};

// Decodes the code point starting at `pos` (pos < text.size()).
Decoded decode_at(std::string_view text, size_t pos);

bool is_valid(std::string_view text);

// Error "invalid utf-8 at byte N" at the first fault.
Result<std::u32string> decode(std::string_view text);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF appends U+FFFD.
void encode(char32_t cp, std::string& out);

// Code points in a valid text (for invalid input: bytes that are not continuation bytes).
size_t count(std::string_view text);

// The longest prefix of at most `max_code_points` code points; never ends inside a sequence.
std::string_view truncate(std::string_view text, size_t max_code_points);

// The text with each maximal invalid subpart replaced by U+FFFD; valid text comes back unchanged.
std::string repair(std::string_view text);

}  // namespace utf8

namespace text {

// The environment variable `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without White_Space code points at either end.
std::string_view trim(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// A text as debugging forms and logs show it inside a line: in double quotes, with double quotes
// and backslashes escaped by a backslash.
std::string debug_quote(std::string_view text);

// The bytes of a text, for the interfaces that take bytes (signing, hashing, writing).
inline std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace text

}  // namespace zodazador
