#pragma once
// A binding's mode: "self" serves this computer alone, "gateway" also the networks of its allow
// list. The portal's replies, the pipe's lines and state.json carry it as those two texts; they
// are turned into a mode where they are read and back where they are written, only through
// these, so no other place compares or spells mode texts.

#include <optional>
#include <string_view>

#include "tunnel/src/agent/mode.hpp"

namespace zodazador::files {

using BindingMode = agent::BindingMode;

inline constexpr std::string_view mode_text(BindingMode mode) {
  return mode == BindingMode::Gateway ? "gateway" : "self";
}

// The text of a mode that may be absent.
inline constexpr std::optional<std::string_view> mode_text(std::optional<BindingMode> mode) {
  if (!mode) return std::nullopt;
  return mode_text(*mode);
}

// Exactly one of the two texts; any other text (another case, a space) is no mode.
inline constexpr std::optional<BindingMode> parse_mode(std::string_view text) {
  if (text == mode_text(BindingMode::Self)) return BindingMode::Self;
  if (text == mode_text(BindingMode::Gateway)) return BindingMode::Gateway;
  return std::nullopt;
}

}  // namespace zodazador::files
