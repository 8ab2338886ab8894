#pragma once
// Whether a device's connection runs directly, for High Performance sessions that must not go
// through a relay unless the binding allows it.

#include <asio/awaitable.hpp>
#include <chrono>

#include "base/src/time.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::async {
class Sleeper;
}

namespace zodazador::agent {

// How often the path is looked at while it is still relayed.
inline constexpr std::chrono::milliseconds kHpPathPoll{200};

enum class HpPath { Direct, StillRelayed };

// The path the connection sends on is direct: now, or within `grace` (looked at every 200 ms).
// No selected path counts as relayed.
asio::awaitable<HpPath> check_hp_path(const p2p::Connection& connection,
                                      std::chrono::steady_clock::duration grace, Clock& clock,
                                      async::Sleeper& sleeper);

}  // namespace zodazador::agent
