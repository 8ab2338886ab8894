#pragma once
// A binding's mode: "self" serves this computer alone, "gateway" also the networks of its allow
// list. The portal's replies, the pipe's lines and state.json carry it as those two texts; they
// are turned into a mode and back only here, so no other place compares mode texts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zodazador::files {

enum class BindingMode : uint8_t { Self, Gateway };

inline constexpr std::string_view mode_text(BindingMode mode) {
  return mode == BindingMode::Gateway ? "gateway" : "self";
}

// Exactly one of the two texts; any other text (another case, a space) is no mode.
inline constexpr std::optional<BindingMode> parse_mode(std::string_view text) {
  if (text == mode_text(BindingMode::Self)) return BindingMode::Self;
  if (text == mode_text(BindingMode::Gateway)) return BindingMode::Gateway;
  return std::nullopt;
}

inline constexpr bool is_gateway(std::string_view text) {
  return parse_mode(text) == BindingMode::Gateway;
}

}  // namespace zodazador::files
