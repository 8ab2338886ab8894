#pragma once
// What the tray icon's image shows.

#include <cstdint>

namespace zodazador::app {

// The first five are the link states, in the same order and with the same numbers.
enum class IconState : uint8_t {
  Connected = 0,
  Connecting = 1,
  Offline = 2,
  NotLinked = 3,
  Revoked = 4,
  ServiceBroken = 5,
};

}  // namespace zodazador::app
