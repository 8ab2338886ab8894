#pragma once
// A binding's table of tunnels: the open ones, and the ended ones that still wait to be reported.
//
// The endpoint's stream tasks open entries and count bytes; the binding's supervisor reads the
// table for the status file and the heartbeat, marks withdrawn grants and drops ended entries
// once a heartbeat that carried them was answered. One mutex guards both collections; the byte
// counters are atomic so that the copy loops never take it. The table outlives endpoint restarts.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/error.hpp"
#include "base/src/mutex.hpp"
#include "base/src/time.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::tunnels {

// Ended entries kept for the heartbeat at most; older ones are dropped unreported.
inline constexpr size_t kEndedLimit = 512;
// What one heartbeat's sessions text may carry.
inline constexpr size_t kReportLimit = 64;
inline constexpr size_t kReportBytes = 32768;
// Rejected heartbeats after which an ended entry is given up.
inline constexpr uint32_t kRejectionLimit = 10;

// The path a connection sends on: the device's socket address, a relay server, or not known.
struct ConnectionPath {
  enum class Kind { None, Direct, Relay };
  Kind kind = Kind::None;
  asio::ip::udp::endpoint remote;  // Direct
  std::string relay_url;           // Relay

  static ConnectionPath none() { return {}; }
  static ConnectionPath direct(asio::ip::udp::endpoint remote) {
    return {Kind::Direct, remote, {}};
  }
  static ConnectionPath relay(std::string url) { return {Kind::Relay, {}, std::move(url)}; }
  friend bool operator==(const ConnectionPath&, const ConnectionPath&) = default;
};

// Set once, when the portal withdraws the tunnel's access; never cleared. Waiters wake on it.
class WithdrawnFlag {
 public:
  bool is_set() const { return set_.load(); }
  // True when this call changed the flag.
  bool set();
  // Completes once the flag is set (at once when it already is); a Cancelled error when the wait
  // is cancelled first.
  asio::awaitable<Result<void>> wait();

 private:
  std::atomic<bool> set_{false};
  async::Notifier changed_;
};

using ByteCounter = std::atomic<uint64_t>;

// One tunnel.
struct TunnelSession {
  std::optional<uint64_t> ended;  // Unix seconds; none while open
  std::optional<uint64_t> cid;
  ConnectionPath path;             // at the end; none while open
  std::optional<uint64_t> rtt_ms;  // at the end; none while open
  std::string id;                  // 16 lowercase hex characters
  std::string sub;
  std::string target;  // host as the pass gives it, ":", port
  std::optional<std::string> who;
  uint64_t since = 0;
  std::string node;  // the device's endpoint id text
  std::string proto;
  std::shared_ptr<p2p::Connection> connection;  // held while open
  std::shared_ptr<ByteCounter> tx;              // agent to device
  std::shared_ptr<ByteCounter> rx;              // device to agent
  std::shared_ptr<WithdrawnFlag> withdrawn;
  uint32_t rejections = 0;
};

// One withdrawn grant of a heartbeat reply: every tunnel of `sub`, or only those of connection
// `cid` when it is given.
struct WithdrawnGrant {
  std::string sub;
  std::optional<uint64_t> cid;
  friend bool operator==(const WithdrawnGrant&, const WithdrawnGrant&) = default;
};

// What the stream handler knows when a tunnel starts.
struct SessionStart {
  std::optional<uint64_t> cid;
  std::string node;
  std::string sub;
  std::string target;
  std::string proto;
  std::optional<std::string> who;
  std::shared_ptr<p2p::Connection> connection;
};

struct SessionsText {
  std::string text;                 // compact JSON array
  std::vector<uint64_t> ended_ids;  // the ended entries it holds
};

// What the status file shows of an open tunnel.
struct ActiveSession {
  std::string sub;
  std::string target;
  std::optional<std::string> who;
  uint64_t since = 0;
  friend bool operator==(const ActiveSession&, const ActiveSession&) = default;
};

class TunnelHandle;

class Tunnels {
 public:
  explicit Tunnels(std::shared_ptr<Clock> clock);

 private:
  friend std::shared_ptr<TunnelHandle> open_session(const std::shared_ptr<Tunnels>&, SessionStart);
  friend void end_session(Tunnels&, uint64_t);
  friend SessionsText sessions_text(const Tunnels&, std::span<const std::string>);
  friend void acknowledge_sessions(Tunnels&, std::span<const uint64_t>);
  friend size_t count_rejected_sessions(Tunnels&, std::span<const uint64_t>);
  friend std::vector<ActiveSession> active_sessions(const Tunnels&);
  friend size_t withdraw(Tunnels&, std::span<const WithdrawnGrant>);

  std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> next_id_{0};
  mutable Mutex mutex_;
  std::map<uint64_t, TunnelSession> open_ ZZ_GUARDED_BY(mutex_);  // by entry id
  // In the order they ended.
  std::deque<std::pair<uint64_t, TunnelSession>> ended_ ZZ_GUARDED_BY(mutex_);
};

// An empty table stamping times from `clock`.
std::shared_ptr<Tunnels> new_table(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());

// The stream handler's hold on an open entry, shared by the tasks of one tunnel; the entry ends
// when the last holder lets go.
class TunnelHandle {
 public:
  TunnelHandle(std::shared_ptr<Tunnels> table, uint64_t entry_id, std::shared_ptr<ByteCounter> tx,
               std::shared_ptr<ByteCounter> rx, std::shared_ptr<WithdrawnFlag> withdrawn);
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;
  ~TunnelHandle();

  uint64_t entry_id() const { return entry_id_; }
  const std::shared_ptr<ByteCounter>& tx() const { return tx_; }
  const std::shared_ptr<ByteCounter>& rx() const { return rx_; }
  const std::shared_ptr<WithdrawnFlag>& withdrawn() const { return withdrawn_; }

 private:
  std::shared_ptr<Tunnels> table_;
  uint64_t entry_id_;
  std::shared_ptr<ByteCounter> tx_;
  std::shared_ptr<ByteCounter> rx_;
  std::shared_ptr<WithdrawnFlag> withdrawn_;
};

std::shared_ptr<TunnelHandle> open_session(const std::shared_ptr<Tunnels>& table,
                                           SessionStart start);
// Moves an open entry to the ended ones (the handle's release does this); an id that is not
// open changes nothing.
void end_session(Tunnels& table, uint64_t entry_id);

// Completes once `withdrawn` is set; a Cancelled error when cancelled first.
asio::awaitable<Result<void>> wait_access_withdrawn(std::shared_ptr<WithdrawnFlag> withdrawn);

// Sets the flag of every open entry that a grant matches; how many changed from false to true.
size_t withdraw(Tunnels& table, std::span<const WithdrawnGrant> grants);

// The path the connection sends on now and that path's round-trip time in whole milliseconds.
struct PathNow {
  ConnectionPath path;
  std::optional<uint64_t> rtt_ms;
  friend bool operator==(const PathNow&, const PathNow&) = default;
};
PathNow current_path(const p2p::Connection& connection);

// One tunnel as the heartbeat reports it.
struct SessionReport {
  std::string id;
  std::string node;
  std::string sub;
  std::string tgt;  // target "/" proto
  uint64_t since = 0;
  std::optional<uint64_t> ended;
  std::string path;  // "direct", "relay" or "unknown"
  std::optional<std::string> relay;
  std::optional<std::string> remote;
  std::optional<uint64_t> rtt_ms;
  uint64_t tx = 0;
  uint64_t rx = 0;
  std::optional<uint64_t> cid;

  // The compact object: every key in fixed order, null where a value is missing; `cid` only when
  // the entry has one.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const SessionReport&, const SessionReport&) = default;
};

SessionReport session_report(const TunnelSession& session, std::span<const std::string> relay_urls);

// Appends each ended entry's id with its report.
void append_session_reports(const std::deque<std::pair<uint64_t, TunnelSession>>& entries,
                            std::span<const std::string> relay_urls,
                            std::vector<std::pair<uint64_t, SessionReport>>& out);

// The heartbeat's sessions: ended entries oldest first, then open ones in id order; the newest
// 64 at most, and the oldest of those dropped until the text fits 32768 bytes.
SessionsText sessions_text(const Tunnels& table, std::span<const std::string> relay_urls);

// After a heartbeat carrying these ended entries was answered: forget them.
void acknowledge_sessions(Tunnels& table, std::span<const uint64_t> ids);
// After the portal rejected a heartbeat's sessions: counts one rejection for each listed ended
// entry and gives up entries rejected 10 times. How many were given up.
size_t count_rejected_sessions(Tunnels& table, std::span<const uint64_t> ids);

// The open entries in id order.
std::vector<ActiveSession> active_sessions(const Tunnels& table);

}  // namespace zodazador::tunnels
