#pragma once
// The settings every task of one tunnel endpoint shares, built once at the endpoint's start and
// never replaced: a changed mode or allow-list reaches the streams through a new endpoint. Only
// High Performance over relays changes live, through a flag the endpoint handle holds too.

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/fair_permits.hpp"
#include "base/src/async/semaphore.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/error.hpp"
#include "base/src/mutex.hpp"
#include "base/src/time.hpp"
#include "platform/src/net.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/mode.hpp"
#include "tunnel/src/tunnels.hpp"

namespace zodazador::agent {

// The endpoint's lines, whichever part of it writes them.
inline constexpr std::string_view kLogTarget = "zodazador::agent";

// The name lookup of a target: blocking, it runs on the blocking pool. Given a host name (never
// an IP literal), every address the resolver returns, in its order; else the resolver's error.
using NameLookup = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;

// Where target lookups run and how their time budget is measured. Tests give a fake lookup and
// virtual time; nothing else changes.
struct TargetLookup {
  std::shared_ptr<async::BlockingPool> pool;
  NameLookup lookup = platform::system_lookup;
  std::shared_ptr<async::Sleeper> sleeper;
};

// Streams that present one session pass share one of these: at most 128 at once.
inline constexpr size_t kSessionPassStreams = 128;
// The endpoint's target lookups in flight: each holds a permit, and a pool thread, until it
// returns, even past its stream's budget, so a resolver that hangs ties up at most this many
// threads.
inline constexpr size_t kLookupPermits = 32;
// One device's lookups in flight, at most: a device alone may look up several names at once.
inline constexpr size_t kDeviceLookups = 8;
// The endpoint's last lookup permits, kept one to a device that holds none: devices whose names
// never resolve keep theirs, and without this a few of them (four, at 8 each) would hold every
// permit and every other device's tunnel would wait out its budget. With it, only one device
// above the reserve and one for each permit of it (25 devices) can.
inline constexpr size_t kLookupReserve = 24;

// Per key (a session pass's `jti`), permits of what that key may have at once across the
// endpoint, `per_key` each.
class PermitsByKey {
 public:
  explicit PermitsByKey(size_t per_key) : per_key_(per_key) {}
  // One permit of the key's semaphore, taken without waiting; nothing when all are held.
  // Entries that nobody holds or waits on are dropped on the way.
  std::optional<async::Semaphore::Permit> try_take(std::string_view key);
  // Entries in the map (for tests).
  size_t entries() const;

 private:
  std::shared_ptr<async::Semaphore> entry(std::string_view key);

  const size_t per_key_;
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<async::Semaphore>, std::less<>> by_key_
      ZZ_GUARDED_BY(mutex_);
};

struct AgentSettings {
  std::vector<AllowRule> allow;
  std::chrono::steady_clock::duration pass_deadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration hp_idle_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration hp_start_limit = std::chrono::seconds(120);
  // Shared with the endpoint handle, which swaps it; the stream tasks load it when they decide.
  std::shared_ptr<std::atomic<bool>> hp_over_relay = std::make_shared<std::atomic<bool>>(false);
  // One per target lookup in flight, by device id; closed when the endpoint stops.
  std::shared_ptr<async::FairPermits> resolve_permits =
      std::make_shared<async::FairPermits>(kLookupPermits, kDeviceLookups, kLookupReserve);
  std::shared_ptr<tunnels::Tunnels> tunnels;
  std::shared_ptr<PermitsByKey> session_streams =
      std::make_shared<PermitsByKey>(kSessionPassStreams);
  BindingMode mode = BindingMode::Self;
  // How target names are looked up.
  TargetLookup lookup;
  // What the stream tasks read the time from and wait on (pass times, the pass deadline, the
  // connect time-out, the watches of UDP sessions); tests give virtual time.
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<async::Sleeper> sleeper = std::make_shared<async::RealSleeper>();
};

// The settings as an endpoint start builds them: the fixed durations, the resolve permits and an
// empty map of session streams.
std::shared_ptr<const AgentSettings> make_agent_settings(std::vector<AllowRule> allow,
                                                         BindingMode mode, bool hp_over_relay,
                                                         std::shared_ptr<tunnels::Tunnels> tunnels,
                                                         TargetLookup lookup);

}  // namespace zodazador::agent
