#pragma once
// The supervisor's watch over its endpoint's home relay and this machine's addresses, the texts
// that describe them, and the binding's status.json.
//
// Without a home relay, devices behind strict networks cannot reach the binding: after 30 s the
// endpoint layer is asked to re-check the network (and each relay is probed from here, for the
// log); after 60 s, and then after growing waits, the endpoint is restarted.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/src/files/status.hpp"
#include "agent/src/supervisor/config.hpp"

namespace zodazador::supervisor {

// The endpoint's relay status; none (unknown) while no endpoint runs.
using RelayReading = std::optional<std::vector<RelayStatus>>;

enum class HomeRelay { Unknown, Connected, Disconnected };

struct RelayWatch {
  Duration recheck_after{};
  Duration first_threshold{};
  Duration threshold{};
  Backoff restart_backoff;
  std::optional<Instant> disconnected_since;
  bool rechecked = false;
  HomeRelay home_relay = HomeRelay::Unknown;

  // A fresh watch with the configuration's times.
  static RelayWatch start(const SupervisorConfig& config);
};

// What a pass of the watch asks for; at most one of the two.
struct RelayActions {
  bool recheck = false;
  bool restart = false;
};

RelayReading relay_reading(const SupervisorState& state);
// Moves the watch on by one pass that saw `reading` at `now`, logging the relay's coming and
// going.
RelayActions watch_relays(const SupervisorState& state, RelayWatch& watch,
                          const RelayReading& reading, Instant now);
// Tells the endpoint when this machine's addresses changed since the last pass.
asio::awaitable<void> check_addresses(SupervisorState& state);
// One pass of the watch: the relay watch, the address check, then the due actions.
asio::awaitable<void> watch_pass(const SupervisorConfig& config, SupervisorState& state,
                                 RelayWatch& watch);

std::string relay_summary(const RelayReading& reading);
std::string relay_list_text(const RelayReading& reading);
std::optional<std::string> first_relay_error(const RelayReading& reading);
std::string addresses_text(std::span<const asio::ip::address> addresses);
bool same_addresses(std::span<const asio::ip::address> a, std::span<const asio::ip::address> b);

// Resolves the relay's host and opens a TCP connection to it (5 s), blocking: what happened, as
// one log text.
std::string probe_relay_blocking(const std::string& url);
// Runs the probe on the blocking pool and logs its text; nobody waits for it.
void probe_relay(const asio::any_io_executor& ex, const SupervisorConfig& config,
                 const std::string& url);

files::Status status_record(BindingState state, const files::State* binding,
                            const std::string& portal, std::optional<uint64_t> last_heartbeat);
// Rewrites the running binding's status.json (nothing when its folder is gone).
void refresh_status(const SupervisorConfig& config, const SupervisorState& state);

}  // namespace zodazador::supervisor
