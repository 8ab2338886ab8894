/*
 * Turns version texts into their dot-separated numbers and tells whether one is newer than the
 * running kVersion.
 */
#include "tray/src/update/records.hpp"

#include <charconv>

#include "base/src/text.hpp"

namespace zodazador::update {

std::optional<std::vector<uint64_t>> version_parts(std::string_view text) {
  text = text::trim(text);
  std::vector<uint64_t> parts;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // An empty part ("1..2", "1.2."), a sign or other character ("1a"), or a number past uint64_t
    // fails the whole text.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::array<uint64_t, 3>> parse_version(std::string_view text) {
  auto parts = version_parts(text);
  if (!parts || parts->size() != 3) return std::nullopt;
  return std::array<uint64_t, 3>{(*parts)[0], (*parts)[1], (*parts)[2]};
}

bool is_newer(std::string_view version) {
  auto v = parse_version(version), own = parse_version(kVersion);
  // Arrays compare part by part as numbers, so "1.10.0" is newer than "1.9.9".
  return v && own && *v > *own;
}

}  // namespace zodazador::update
