#pragma once
// What a binding's supervisor is given (SupervisorConfig), what it works with (SupervisorState),
// and the small steps its loop shares: the doubling delay, starting and stopping the endpoint.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/bindings.hpp"
#include "agent/src/files/link_state.hpp"
#include "agent/src/files/state.hpp"
#include "agent/src/portal/client.hpp"
#include "agent/src/supervisor/endpoint.hpp"
#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "tunnel/src/tunnels.hpp"

namespace zodazador::async {
class BlockingPool;
class Sleeper;
}  // namespace zodazador::async

namespace zodazador::supervisor {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

// How a supervisor ends without an error.
enum class SupervisorEnd { Stopped, Revoked };
// "Stopped" or "Revoked".
std::string_view end_text(SupervisorEnd end);

// The state a binding's status.json shows: the files' own, so it is spelt in one place.
using BindingState = files::LinkState;

// A doubling delay: initial, twice that, ... up to max.
struct Backoff {
  std::optional<Duration> current;
  Duration initial{};
  Duration max{};
};
Duration backoff_next(Backoff& backoff);
void backoff_reset(Backoff& backoff);

// One heartbeat as it goes to the portal.
struct HeartbeatRequest {
  std::string agent_id;
  Seed key;
  std::optional<std::string> relay;
  std::optional<std::string> sessions;
};

// The portal's answer to a heartbeat, or why there was none.
using HeartbeatAnswer = Result<portal::Reply>;

// One binding's supervisor settings; immutable once made.
struct SupervisorConfig {
  files::BindingPaths paths;
  Duration heartbeat_interval = std::chrono::seconds(30);
  Duration tick = std::chrono::seconds(5);
  Duration files_retry = std::chrono::seconds(5);
  Duration heartbeat_backoff_initial = std::chrono::seconds(30);
  Duration heartbeat_backoff_max = std::chrono::seconds(300);
  Duration relay_recheck_after = std::chrono::seconds(30);
  Duration relay_first_restart_after = std::chrono::seconds(60);
  Duration relay_restart_backoff_initial = std::chrono::seconds(120);
  Duration relay_restart_backoff_max = std::chrono::seconds(600);
  bool jitter = true;
  std::shared_ptr<const portal::Portal> portal;
  std::shared_ptr<EndpointFactory> endpoint_factory;
  std::shared_ptr<tunnels::Tunnels> tunnels;

  // Where the supervisor's time comes from and where its blocking work runs.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<async::Sleeper> sleeper;
  std::shared_ptr<async::BlockingPool> pool;
  // The sub-second part of the wall clock in nanoseconds, the source of the heartbeat jitter.
  std::function<uint32_t()> wall_nanos;

  // Tests answer heartbeats and relay probes here instead of the portal and the network.
  std::function<asio::awaitable<HeartbeatAnswer>(HeartbeatRequest)> heartbeat_for_testing;
  std::function<std::string(const std::string&)> relay_probe_for_testing;
};

// What every supervisor of a process shares.
struct SupervisorServices {
  std::shared_ptr<EndpointFactory> endpoint_factory;
  std::shared_ptr<async::BlockingPool> pool;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<async::Sleeper> sleeper;
  std::function<uint32_t()> wall_nanos;

  // The product's: one endpoint factory over `pool`, the system clocks, real sleeps.
  static SupervisorServices standard(std::shared_ptr<async::BlockingPool> pool);
};

// A binding's configuration with the product's timings: the portal is `state.json`'s
// `portal_url` when the file reads and names one, else `fallback_portal`; a new empty tunnel
// table.
SupervisorConfig binding_config(const files::BindingPaths& paths, std::string_view fallback_portal,
                                const SupervisorServices& services);

// Called by the run loop once per supervisor start; it cannot fail.
using ConfigMaker = std::function<SupervisorConfig(const files::LoadedBinding&)>;

// The relays named in heartbeats: never (no heartbeat answered yet), none, or a URL.
using HeartbeatRelay = std::optional<std::optional<std::string>>;

// A supervisor's working state from the moment both files were read.
struct SupervisorState {
  std::optional<uint64_t> last_heartbeat;
  files::State state;
  files::AgentKey agent_key;
  std::unique_ptr<EndpointHandle> endpoint;
  std::optional<std::vector<asio::ip::address>> last_addresses;
  HeartbeatRelay last_heartbeat_relay;
  std::optional<Instant> relay_fallback_until;
  std::optional<Instant> sessions_fallback_until;
  bool sessions_refused_before = false;
  bool allow_unreadable = false;
  bool not_in_database = false;
  // The last dated answer of the portal showed this computer's clock off (clock_skewed).
  bool clock_skewed = false;
  // Since when the running endpoint has had no home relay connected; none while one is, or while
  // the binding names no relay.
  std::optional<Instant> relay_missing_since;
  // Why the last heartbeat did not get through where the portal was asked: it answered with an
  // error (or with what cannot be read), or not in time. None once one gets through, and while
  // the portal cannot be reached at all.
  enum class PortalFault : uint8_t { ErrorAnswer, Late };
  std::optional<PortalFault> portal_fault;
  BindingState binding_state = BindingState::Connecting;
};

// Every supervisor line is logged under this target, most with the binding it is about.
inline constexpr std::string_view kLogTarget = "zodazador_agent::supervisor";
inline log::Field binding_field(const SupervisorState& state) {
  return log::field("binding", state.state.agent_id);
}

// Starts the binding's endpoint from the current state; a failure is logged and leaves no
// endpoint.
asio::awaitable<void> start_endpoint(const SupervisorConfig& config, SupervisorState& state);
// Closes the endpoint, if any, and waits until it is closed.
asio::awaitable<void> stop_endpoint(SupervisorState& state);

}  // namespace zodazador::supervisor

// The two config makers: they differ only in the portal address of a binding that names none.
namespace zodazador::service {
// The service never reads ZODAZADOR_PORTAL: the built-in default address.
supervisor::SupervisorConfig binding_config(const supervisor::SupervisorServices& services,
                                            const files::LoadedBinding& binding);
}  // namespace zodazador::service

namespace zodazador::main {
// The console's `run`: portal::portal_url (ZODAZADOR_PORTAL for a process that is not elevated).
supervisor::SupervisorConfig binding_config(const supervisor::SupervisorServices& services,
                                            const files::LoadedBinding& binding);
}  // namespace zodazador::main
