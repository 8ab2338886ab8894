#pragma once
// A binding's supervisor: waits for the binding's files, starts its endpoint, and then runs a
// pass at least every 5 s: the relay and address watch, a signed heartbeat when one is due (its
// answer judged and applied), and the binding's status.json.
//
// The stop signal is looked at only while the supervisor sleeps between passes, so a stop that
// arrives during a heartbeat takes effect once that pass is over (at most three requests, each
// within the portal client's time-out).

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/portal/client.hpp"
#include "agent/src/supervisor/config.hpp"
#include "base/src/async/stop_signal.hpp"
#include "base/src/error.hpp"

namespace zodazador::supervisor {

// How long the portal's refusal of session reports, or of the home relay, holds.
inline constexpr std::chrono::seconds kFallback{600};

// The most portal requests one heartbeat pass sends: with sessions, again without them when the
// portal refused them, and the old heartbeat when it refused the home relay.
inline constexpr int kMostRequestsPerPass = 3;

// The longest a supervisor takes to return once its stop fired: the pass in flight (its requests,
// each within the portal client's time-out, an endpoint restart by the relay watch and one by the
// heartbeat's answer) and the endpoint's close, each close within the endpoint's drain time.
std::chrono::seconds longest_stop();

// Runs until `stop` fires (Stopped) or the portal revokes the agent (Revoked); an error when the
// binding's key or state cannot be read, or a revocation's wipe failed.
asio::awaitable<Result<SupervisorEnd>> run(SupervisorConfig config, async::StopSignal stop);

// One heartbeat request on the blocking pool: the portal's reply, or "portal unreachable: {}".
asio::awaitable<HeartbeatAnswer> spawn_heartbeat(const SupervisorConfig& config,
                                                 const SupervisorState& state,
                                                 std::optional<std::string> relay,
                                                 std::optional<std::string> sessions);

// 400 "invalid_request" or 401 "invalid_signature": the portal refused what the request carried.
bool is_refusal(const portal::Reply& reply);
// The entry of the binding's relay_urls, spelled as stored, that names the first connected home
// relay; none without endpoint or match.
std::optional<std::string> heartbeat_relay(const files::State& state,
                                           const std::optional<std::vector<RelayStatus>>& relays);
// Whether a reply dated `portal_date` by the portal and received at `local_now` by this
// computer's clock, `took` after it was sent, shows the two clocks farther apart than a pass
// allows. The Date has whole seconds, and the portal may have dated it at any moment of `took`.
bool clock_skewed(uint64_t portal_date, uint64_t local_now, Duration took);
// The URL without trailing "/" and in ASCII lower case.
std::string relay_key(std::string_view url);
// The heartbeat delay grown by 0 to 18 % (in steps of 2 %) taken from the wall clock's
// sub-second nanoseconds.
Duration with_jitter(Duration delay, uint32_t wall_nanos);

}  // namespace zodazador::supervisor
