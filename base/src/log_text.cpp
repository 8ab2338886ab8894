#include "base/src/log_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/src/text.hpp"

namespace zodazador::log {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool unsafe_code_point(char32_t c) {
  return (c < 0x20 && c != 0x09) || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
}

}  // namespace

std::optional<UnsafeChar> find_unsafe_char(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    // Printable ASCII is most of every line: test it without decoding.
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    // An invalid sequence counts as one unsafe character over its maximal invalid subpart.
    const utf8::Decoded d = utf8::decode_at(text, i);
    if (!d.valid || unsafe_code_point(d.code_point)) return UnsafeChar{i, i + d.length};
    i += d.length;
  }
  return std::nullopt;
}

SanitizedText sanitize_log_text(std::string_view text) {
  auto unsafe = find_unsafe_char(text);
  if (!unsafe) return SanitizedText::borrowed(text);

  std::string out;
  out.reserve(text.size() + 2 * kReplacement.size());
  size_t done = 0;
  while (unsafe) {
    out.append(text.substr(done, unsafe->begin - done));
    out.append(kReplacement);
    done = unsafe->end;
    unsafe = find_unsafe_char(text, done);
  }
  out.append(text.substr(done));
  return SanitizedText::copied(std::move(out));
}

void sanitize_log_text_in_place(std::string& text) {
  auto clean = sanitize_log_text(text);
  if (clean.is_copy()) text = std::move(clean).to_string();
}

std::string terminal_text(std::string_view text, size_t limit) {
  // Cut first: the rest is never looked at, however long it is.
  std::string_view shown = utf8::truncate(text, limit);
  std::string out = sanitize_log_text(shown).to_string();
  if (shown.size() < text.size()) {
    out += fmt::format("\u2026 [{} more bytes]", text.size() - shown.size());
  }
  return out;
}

}  // namespace zodazador::log
