/*
 * Implements UTF-8 decoding and the text helpers declared with it. decode_at is the single
 * decoding step: is_valid, decode, repair and trim all walk a text by calling it at a byte offset
 * and advancing by its length, so they agree on where each sequence or invalid run ends. count and
 * truncate look only at continuation bytes and do not validate. The text namespace adds
 * White_Space tests, trimming, ASCII case folding, quoting and reading the environment.
 */
#include "base/src/text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace zodazador {

namespace utf8 {

namespace {

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_at(std::string_view text, size_t pos) {
  // The caller keeps pos below text.size(): s[0] is read unchecked, and avail bounds every later
  // byte.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t avail = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};

  // The well-formed sequences (Unicode table 3-7): the lead byte fixes the length and the
  // range of the second byte, which is what excludes overlongs, surrogates and > U+10FFFF.
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // For example C3 A9 takes this branch: cp starts as 0x03, the loop adds 0x29 after a six-bit
  // shift, giving U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // With lo raised to 0xA0, E0 80 fails at the second byte and yields length 1; the 80 is then
    // its own invalid part, so repair writes two U+FFFD.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  for (size_t i = 1; i < need; ++i) {
    // A sequence cut off by the end of the text consumes what is there: E2 82 at the end gives
    // length 2 and one replacement.
    if (i >= avail) return {kReplacement, i, false};
    const unsigned char b = s[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

bool is_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII bytes are stepped over without a call to decode_at.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

Result<std::u32string> decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // Returns at the first fault, so no partial result is handed back.
    if (!d.valid) return fail(fmt::format("invalid utf-8 at byte {}", i));
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  // Replacing here means the length branches below only ever see values they can encode.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t count(std::string_view text) {
  size_t n = 0;
  // Each non-continuation byte counts once, so a stray continuation byte adds nothing and an
  // invalid lead byte adds one.
  for (char c : text) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::string_view truncate(std::string_view text, size_t max_code_points) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The check runs at a lead byte, so the cut falls just before the (max+1)-th code point and
    // never between a lead byte and its continuation bytes; max 0 gives an empty prefix.
    if (seen == max_code_points) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      // One replacement per invalid part; d.length is at least 1, so the loop always advances.
      encode(kReplacement, out);
    }
    i += d.length;
  }
  return out;
}

}  // namespace utf8

namespace text {

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed values, White_Space covers the run U+2000 to U+200A.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Decoded d = utf8::decode_at(text, begin);
    // An invalid byte stops trimming, so invalid text is never cut into.
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes long).
    size_t start = end - 1;
    // The scan stays above begin and within four bytes; for a trailing U+3000 (E3 80 80) it stops
    // at E3, three bytes back.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // Decoding within substr(0, end) keeps decode_at from reading past the current end, and the
    // start + length check rejects a candidate whose sequence does not end exactly at end.
    const utf8::Decoded d = utf8::decode_at(text.substr(0, end), start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped; other bytes, newlines included, pass through
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both give nullopt, so callers cannot tell
  // them apart.
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace text

}  // namespace zodazador
