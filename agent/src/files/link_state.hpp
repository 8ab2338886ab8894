#pragma once
// A link's state as the status files carry it. The supervisors write it, the run loop condenses
// the links' states into the overall file, and the command line and the window read it back: the
// texts are turned into a state and back only here, so no other place compares or spells them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zodazador::files {

// In this order (the rows of the window's state texts and icons).
enum class LinkState : uint8_t { Connected, Connecting, Offline, NotEnrolled, Revoked };

inline constexpr std::string_view link_state_text(LinkState state) {
  switch (state) {
    case LinkState::Connected:
      return "connected";
    case LinkState::Connecting:
      return "connecting";
    case LinkState::Offline:
      break;
    case LinkState::NotEnrolled:
      return "not-enrolled";
    case LinkState::Revoked:
      return "revoked";
  }
  return "offline";
}

// Exactly one of the five texts; any other text (another case, a space) is no state.
inline constexpr std::optional<LinkState> parse_link_state(std::string_view text) {
  for (LinkState s : {LinkState::Connected, LinkState::Connecting, LinkState::Offline,
                      LinkState::NotEnrolled, LinkState::Revoked}) {
    if (text == link_state_text(s)) return s;
  }
  return std::nullopt;
}

// How live a state is when several links are summed up: connected 3, connecting 2, any other 1.
// The agent's overall file takes the least live link, the window the most live one.
inline constexpr int state_rank(LinkState state) {
  switch (state) {
    case LinkState::Connected:
      return 3;
    case LinkState::Connecting:
      return 2;
    default:
      return 1;
  }
}

}  // namespace zodazador::files
