/*
 * Polls a peer-to-peer connection until the path it has selected is direct or a grace period runs
 * out, and reports which came first. The clock and sleeper are passed in, so a test can drive the
 * time.
 */
#include "tunnel/src/agent/hp_path.hpp"

#include <algorithm>

#include "base/src/async/sleeper.hpp"

namespace zodazador::agent {

namespace {

bool sends_directly(const p2p::Connection& connection) {
  auto paths = connection.paths();
  auto selected =
      std::find_if(paths.begin(), paths.end(), [](const p2p::PathInfo& p) { return p.selected; });
  // A connection with no selected path reaches end() here and counts as not direct.
  return selected != paths.end() && selected->kind == p2p::PathKind::Direct;
}

}  // namespace

asio::awaitable<HpPath> check_hp_path(const p2p::Connection& connection,
                                      std::chrono::steady_clock::duration grace, Clock& clock,
                                      async::Sleeper& sleeper) {
  auto deadline = clock.monotonic_now() + grace;
  while (true) {
    if (sends_directly(connection)) co_return HpPath::Direct;
    // The path is checked before the deadline, so a path that turns direct exactly at the deadline
    // still wins. With a zero grace, one look decides the result and the loop never sleeps.
    if (clock.monotonic_now() >= deadline) co_return HpPath::StillRelayed;
    co_await sleeper.sleep_for(kHpPathPoll);
  }
}

}  // namespace zodazador::agent
