#pragma once
// What the tray icon's image shows.

#include <cstdint>

#include "agent/src/files/link_state.hpp"

namespace zodazador::app {

// The icon's own numbers: the five link states, and the service that needs attention. A link
// state becomes one by name (icon_state_of), never by its number.
enum class IconState : uint8_t {
  Connected = 0,
  Connecting = 1,
  Offline = 2,
  NotLinked = 3,
  Revoked = 4,
  ServiceBroken = 5,
};

inline constexpr IconState icon_state_of(files::LinkState state) {
  switch (state) {
    case files::LinkState::Connected:
      return IconState::Connected;
    case files::LinkState::Connecting:
      return IconState::Connecting;
    case files::LinkState::Offline:
      return IconState::Offline;
    case files::LinkState::NotEnrolled:
      return IconState::NotLinked;
    case files::LinkState::Revoked:
      return IconState::Revoked;
  }
  return IconState::Offline;
}

}  // namespace zodazador::app
