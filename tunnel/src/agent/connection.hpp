#pragma once
// What one endpoint keeps per device and per connection before and after a pass was shown.
//
// A connection is passless until one of its streams presents a valid pass. A device may hold at
// most 32 passless connections, and its streams waiting for their pass check share 16 permits
// across its connections; each connection has 8 of its own. Once it paid, a connection's streams
// beyond its 8 wait for one of them, at most 24 at a time: what a waiting stream's peer sends
// stays unread until then. A connection's eighth refused pass since its last valid one closes
// it. A passless connection has no time limit of its own: the
// endpoint's places (p2p::EndpointLimits) decide when another needs its room.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/async/semaphore.hpp"
#include "base/src/mutex.hpp"
#include "p2p/src/connection.hpp"
#include "tunnel/src/tunnels.hpp"
#include "tunnel/src/udp/flow_table.hpp"

namespace zodazador::agent {

inline constexpr size_t kDeviceWaitingStreams = 16;
inline constexpr size_t kPasslessConnections = 32;
inline constexpr size_t kConnectionWaitingStreams = 8;
inline constexpr size_t kConnectionQueuedStreams = 24;
inline constexpr uint64_t kRefusedPassesToClose = 8;

struct RemoteEntry {
  std::shared_ptr<async::Semaphore> permits;  // streams of this device waiting for their check
  size_t passless = 0;                        // admitted passless connections
  size_t total = 0;                           // admitted connections still held
};

class RemoteSlot;
struct ConnectionShared;

// Per endpoint: the devices with admitted connections, by endpoint id.
class RemoteTable {
 public:
  // The device's counts, or nothing when it holds no connection (for diagnostics and tests).
  std::optional<std::pair<size_t, size_t>> passless_and_total(const p2p::EndpointId& remote) const;

 private:
  friend std::shared_ptr<RemoteSlot> admit_remote(const std::shared_ptr<RemoteTable>&,
                                                  const p2p::EndpointId&);
  friend void note_valid_pass(std::atomic<uint64_t>&, RemoteSlot&);
  friend void release_remote_slot(RemoteSlot&);

  mutable Mutex mutex_;
  // Ordered: device ids are chosen by the devices, so no hash they could aim at.
  std::map<p2p::EndpointId, RemoteEntry> entries_ ZZ_GUARDED_BY(mutex_);
};

// A connection's place in the table, held by its connection task and every stream task; the last
// holder's release gives the place back.
class RemoteSlot {
 public:
  RemoteSlot(std::shared_ptr<RemoteTable> table, std::shared_ptr<async::Semaphore> permits,
             p2p::EndpointId remote);
  RemoteSlot(const RemoteSlot&) = delete;
  RemoteSlot& operator=(const RemoteSlot&) = delete;
  ~RemoteSlot();

  const std::shared_ptr<RemoteTable> table;
  const std::shared_ptr<async::Semaphore> permits;  // the device's 16
  const p2p::EndpointId remote;
  std::atomic<bool> got_pass{false};
};

// Admits a new connection of `remote`: its slot, or null when the device already holds 32
// passless connections (then nothing changes).
std::shared_ptr<RemoteSlot> admit_remote(const std::shared_ptr<RemoteTable>& table,
                                         const p2p::EndpointId& remote);

// Counts a refused pass; from the eighth since the last valid pass on, closes the connection
// with code 0 and "too many refused passes".
void count_refused_pass(p2p::Connection& connection, std::atomic<uint64_t>& refused);

// A valid pass: refusals count from zero again, and the connection's first valid pass takes it
// out of the device's passless connections.
void note_valid_pass(std::atomic<uint64_t>& refused, RemoteSlot& slot);

// Gives the connection's place back; the device's entry goes with its last connection.
void release_remote_slot(RemoteSlot& slot);

// Per connection: open FTP control tunnels by pass target (host text as the pass gives it,
// port). An FTP data channel is let through only while its target's count is not 0.
class FtpControls : public std::enable_shared_from_this<FtpControls> {
 public:
  // Counts one control tunnel while the guard lives.
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<FtpControls> controls, std::pair<std::string, uint16_t> key);
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

   private:
    void release();
    std::shared_ptr<FtpControls> controls_;
    std::pair<std::string, uint16_t> key_;
  };

  bool is_open(std::string_view host, uint16_t port) const;
  Guard enter(std::string host, uint16_t port);

 private:
  mutable Mutex mutex_;
  // An entry stays at 0 once its tunnels have ended.
  std::map<std::pair<std::string, uint16_t>, size_t> counts_ ZZ_GUARDED_BY(mutex_);
};

// Per connection: the tunnel entry that all streams of session passes to one pass target share.
struct SessionTarget {
  std::string type;  // the pass's connection type
  std::string host;  // as the pass gives it
  uint16_t port = 0;
  friend auto operator<=>(const SessionTarget&, const SessionTarget&) = default;
};

class SessionTunnels {
 public:
  // The target's live entry, or a new one from `open`, which runs under this table's lock so
  // that two streams cannot open two entries for one target. Entries nobody holds are dropped.
  std::shared_ptr<tunnels::TunnelHandle> share_or_open(
      const SessionTarget& target,
      const std::function<std::shared_ptr<tunnels::TunnelHandle>()>& open);

 private:
  Mutex mutex_;
  std::map<SessionTarget, std::weak_ptr<tunnels::TunnelHandle>> by_target_ ZZ_GUARDED_BY(mutex_);
};

// 2 when the negotiated protocol name is exactly "zodazador/2", else 1.
int tunnel_protocol(std::string_view alpn);

// What a connection task hands each of its stream tasks.
struct ConnectionShared {
  std::shared_ptr<p2p::Connection> connection;
  std::string remote_text;  // the device's id, 64 lowercase hex characters
  int protocol = 1;
  std::shared_ptr<async::Semaphore> stream_permits;
  // Places of a paid connection's streams that wait for one of the stream permits.
  std::shared_ptr<async::Semaphore> queue_places;
  std::atomic<uint64_t> refused{0};  // refused passes since the last valid one
  std::shared_ptr<RemoteSlot> slot;
  std::shared_ptr<udp::FlowTable> flow_table;
  std::atomic<uint64_t> next_flow{1};
  std::shared_ptr<FtpControls> ftp_controls;
  std::shared_ptr<SessionTunnels> session_tunnels;
};

// The record of a connection just admitted with `slot`: 8 stream permits and 24 places to wait
// for one, no refusals, the
// protocol from the negotiated name, empty tables, flow ids from 1.
std::shared_ptr<ConnectionShared> make_connection_shared(
    std::shared_ptr<p2p::Connection> connection, std::shared_ptr<RemoteSlot> slot);

}  // namespace zodazador::agent
