/*
 * Reads a version of exactly three dotted decimal parts and compares it with the tray's own
 * kVersion to tell whether an offered version is newer.
 */
#include "tray/src/macupdate/records.hpp"

#include <charconv>

#include "base/src/text.hpp"

namespace zodazador::macupdate {

std::optional<std::array<uint64_t, 3>> parse_version(std::string_view text) {
  std::string_view t = text::trim(text);
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = t.find('.');
    std::string_view part = t.substr(0, dot);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      // Digits only, so signs and inner spaces fail here; from_chars then rejects a part that
      // overflows 64 bits.
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    t = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
  }
  return out;
}

bool is_newer(std::string_view version) {
  auto v = parse_version(version), own = parse_version(kVersion);
  // Arrays compare part by part, so 1.10.0 is newer than 1.9.9; if either side is unreadable, the
  // answer is not newer.
  return v && own && *v > *own;
}

}  // namespace zodazador::macupdate
