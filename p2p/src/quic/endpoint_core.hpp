#pragma once
// The endpoint's side of the QUIC module, over ngtcp2 and GnuTLS. Only p2p/src/quic/ includes
// ngtcp2.h; the application's handles (handles.cpp) see core.hpp alone.
//
// Everything that touches a socket, an ngtcp2_conn or a GnuTLS session runs on the endpoint's
// strand, under the connection's mutex (the application's handles take the same mutex to move
// bytes in and out). Requests of the application (stream data, finish, reset, stop, close,
// credit) are queued and applied at the connection's next flush, never inside an ngtcp2 callback.
//
// The strand's work, one file per concern:
//   callbacks.cpp  ngtcp2's callbacks: they only record what happened; transport settings
//   tls.cpp        a connection's GnuTLS session and the check of the peer's key
//   receive.cpp    the sockets' receive loops; packets in, by connection id
//   handshake.cpp  new connections, accepted and dialled, until the handshake is done
//   retry.cpp      address validation by Retry tokens; the places of handshakes in flight
//   send.cpp       a connection's flush: the application's requests, the packet writer, the timer
//   path.hpp/.cpp  the real paths beneath ngtcp2's virtual one (the relay path shim goes there)
//   close.cpp      closing and draining periods, the end of a connection and of the endpoint
//   endpoint.cpp   the application's endpoint handle

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/src/endpoint.hpp"
#include "p2p/src/quic/core.hpp"
#include "p2p/src/quic/identity.hpp"
#include "p2p/src/quic/retry.hpp"
#include "p2p/src/quic/udp.hpp"
#include "p2p/src/relay/client.hpp"
#include "p2p/src/relay/discovery.hpp"

namespace zodazador::p2p::quic {

using Lock = std::unique_lock<std::mutex>;
class ProbeBudget;

inline constexpr size_t kCidLen = 16;
inline constexpr size_t kMaxReason = 512;
inline constexpr std::string_view kLogTarget = "zodazador::p2p";

ngtcp2_tstamp now_ts();
ngtcp2_duration ns(std::chrono::milliseconds d);
// Fills with random bytes; without randomness nothing safe can go on, so it aborts.
void random_fill(uint8_t* p, size_t n);
std::string cid_key(const uint8_t* data, size_t len);
// The largest datagram that fits the current path and the peer's frame limit (0: none).
size_t max_datagram_of(ngtcp2_conn* conn);
// What the connections' decrypt callback saw of a short-header packet whose payload decrypted (and
// so was authenticated); the strand clears it before each packet it hands to a connection.
struct DecryptedPacket {
  bool short_header = false;
  uint64_t truncated_pn = 0;
  size_t pn_bits = 0;
};
DecryptedPacket& decrypted_packet();
// The packet number a truncated one stands for, given the largest seen so far (-1: none).
int64_t full_packet_number(int64_t largest, uint64_t truncated, size_t bits);
// A refused or abandoned incoming handshake never reaches accept(): this line is the accepting
// side's only record of why.
void log_failed_handshake(const asio::ip::udp::endpoint& from, ConnectionClosed how);

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::any_io_executor ex, EndpointConfig cfg)
      : strand(asio::make_strand(ex)), config(std::move(cfg)) {}

  // ---- set by start(), then constant
  asio::strand<asio::any_io_executor> strand;
  EndpointConfig config;
  std::unique_ptr<Credentials> creds;       // shows our key
  std::unique_ptr<Credentials> anon_creds;  // shows none (tests of refusal)
  std::array<uint8_t, 32> reset_secret{};
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<asio::ip::udp::endpoint> bound;
  std::unique_ptr<relay::RelayClients> relays;  // null: no relay configured

  // ---- strand only
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  // Peers reached through relays: (relay URL, peer id) and the virtual address that stands for it.
  std::map<std::pair<std::string, EndpointId>, asio::ip::udp::endpoint> relay_peers;
  std::map<asio::ip::udp::endpoint, std::pair<std::string, EndpointId>> relay_peers_by_addr;
  uint64_t next_relay_peer = 1;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  HandshakePlaces handshakes{config.limits, [] { return now_ts(); }};
  std::unordered_map<uint64_t, std::shared_ptr<ConnCore>> handshaking;  // by place
  RetryTokens retry_tokens{[] { return now_ts(); }};
  uint32_t next_virtual = 2;
  std::vector<uint8_t> txbuf;
  std::vector<std::shared_ptr<ConnCore>> touched;
  struct Blocked {
    std::vector<uint8_t> data;
    asio::ip::udp::endpoint to;
    size_t segment;
  };
  std::vector<std::vector<Blocked>> socket_backlog;  // per socket, waiting for room
  std::vector<bool> socket_waiting;
  // Connections to flush again once a socket's backlog or a relay connection's queue drained.
  std::vector<std::shared_ptr<ConnCore>> waiting_conns;
  bool stopped = false;
  Notifier drained;  // a connection went away
  // Address discovery (discovery.cpp): the requests of the current round still unanswered.
  struct DiscoveryProbe {
    relay::TxId txid{};
    size_t socket = 0;
    asio::ip::udp::endpoint to;
  };
  std::vector<DiscoveryProbe> probes;
  std::vector<std::pair<size_t, asio::ip::udp::endpoint>> answered;  // this round's
  uint64_t discovery_round = 0;  // a newer round ends the older one
  std::unique_ptr<asio::steady_timer> discovery_timer;

  // ---- guarded by mu
  mutable std::mutex mu;
  bool accepting = true;  // the application may still accept
  bool closed = false;    // close() or release: no new connection
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  Notifier accept_ready;
  std::vector<asio::ip::udp::endpoint> discovered;  // our address as relays saw it

  // Binds the sockets and starts receiving (endpoint.cpp).
  Result<void> start();

  // discovery.cpp. Asks every relay's discovery port, from each socket, which address it sees;
  // a new round forgets what the last one found.
  void start_discovery();
  void stop_discovery();
  // Whether `d` answered one of this round's requests (then it is taken, and no QUIC packet).
  bool take_discovery_answer(size_t index, const Datagram& d);

  // receive.cpp
  void receive_loop(size_t index);
  // Consecutive packets of one connection are read under one hold of its lock.
  struct RxBatch {
    std::shared_ptr<ConnCore> c;
    Lock lock;
    void finish() {
      if (!c) return;
      c->wake_deferred_locked();
      lock.unlock();
      c.reset();
    }
  };
  void on_datagram(size_t index, const Datagram& d, RxBatch& b);
  // Every packet of a known connection comes in here, whichever real path carried it: on socket
  // `index` (kRelaySocket: through a relay) from `from`. The shim says whether it takes it, and
  // learns which of its paths delivered an authenticated packet.
  void receive_locked(const std::shared_ptr<ConnCore>& c, std::span<const uint8_t> packet,
                      size_t index, const asio::ip::udp::endpoint& from);
  void send_version_negotiation(size_t index, const Datagram& d, const ngtcp2_version_cid& vc);
  void send_stateless_reset(size_t index, const Datagram& d, const ngtcp2_version_cid& vc);
  void touch(const std::shared_ptr<ConnCore>& c);
  void flush_touched();

  // handshake.cpp
  void accept_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd, RxBatch& b);
  Result<std::shared_ptr<ConnCore>> dial(const asio::ip::udp::endpoint& addr,
                                         const EndpointId& expected,
                                         const std::vector<std::string>& alpns);
  // Dials `expected` through the configured relay `url`.
  Result<std::shared_ptr<ConnCore>> dial_relay(const std::string& url, const EndpointId& expected,
                                               const std::vector<std::string>& alpns);
  Result<std::shared_ptr<ConnCore>> dial_on(std::unique_ptr<PathShim> real,
                                            const EndpointId& expected,
                                            const std::vector<std::string>& alpns);
  void established_locked(const std::shared_ptr<ConnCore>& c);
  // The connection's handshake no longer holds a place (once; a no-op for dialled ones).
  void release_handshake(ConnCore& c);
  // Where a first packet that came in on `index` from `from` counts among the handshakes.
  HandshakePlaces::Groups handshake_groups(size_t index, const asio::ip::udp::endpoint& from) const;
  // The handshake holding `place` gives it up to a newcomer: refused as busy, and gone.
  void evict_handshake(uint64_t place);
  // Refuses a first packet with a CONNECTION_CLOSE that keys and names as the client expects.
  void refuse_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd, uint64_t code,
                      std::string_view reason);
  void register_cid(const std::shared_ptr<ConnCore>& c, const uint8_t* data, size_t len);

  // callbacks.cpp, tls.cpp
  static ngtcp2_callbacks callbacks(bool server);
  ngtcp2_settings settings(ngtcp2_tstamp ts) const;
  ngtcp2_transport_params params() const;
  // The credentials that show our key (and none), checking the peer's.
  Result<void> start_tls();
  Result<void> setup_tls(ConnCore& c, const std::vector<std::string>& alpns, bool anonymous);

  // send.cpp. Per connection (they take c.mu themselves unless named _locked).
  void flush(const std::shared_ptr<ConnCore>& c);
  void apply_requests_locked(ConnCore& c);
  void write_locked(ConnCore& c);
  void arm_timer_locked(const std::shared_ptr<ConnCore>& c);
  void on_timer(const std::shared_ptr<ConnCore>& c);
  void refresh_locked(ConnCore& c);

  // path.cpp: the real paths. A path to `from` as a packet that came in on `index` names it
  // (index kRelaySocket: a relay peer's virtual address); replies that no connection sends
  // (refusals, resets) go back the same way.
  std::unique_ptr<PathShim> make_path(size_t index, const asio::ip::udp::endpoint& from);
  void reply(size_t index, const asio::ip::udp::endpoint& to, std::span<const uint8_t> packet);
  asio::ip::udp::endpoint relay_peer(const std::string& url, const EndpointId& id);
  // Lets go of the relay peer behind `path` once no connection runs over it, so that ids that
  // come and go do not pile up.
  void forget_relay_peer(const PathShim& path);
  // Packets that came to us through the relay `url`, as one batch.
  void on_relay_packets(const std::string& url, const std::vector<relay::RelayedPacket>& packets);

  // selecting_path.cpp: relayed connections that move to direct paths.
  // Our candidates: the public addresses the relays saw, then the sockets' interface addresses.
  std::vector<asio::ip::udp::endpoint> own_candidates();
  // The addresses the sockets take packets at: a socket bound to a wildcard address at every
  // interface address of its family.
  std::vector<asio::ip::udp::endpoint> socket_addresses() const;
  // A round of probes for an established relayed connection (a no-op for others); while one runs,
  // only `again` (our own network changed) starts it afresh.
  void start_probing_locked(const std::shared_ptr<ConnCore>& c, bool again = true);
  void arm_path_timer(const std::shared_ptr<ConnCore>& c, std::chrono::milliseconds after);
  void on_path_timer(const std::shared_ptr<ConnCore>& c);
  // `from` named, through `url`, the addresses it may be reached at.
  void on_relay_candidates(const std::string& url, const EndpointId& from,
                           std::vector<asio::ip::udp::endpoint> list);
  // Every relayed connection probes again (the network changed).
  void probe_again();
  std::shared_ptr<ProbeBudget> probe_budget;  // what every connection's probes may send together
  // Direct packets of relayed connections go nowhere and are not taken.
  std::atomic<bool> direct_blocked_for_testing{false};

  // path.cpp: the sockets' send side. Sends packets to `to` on socket `index`, behind what waits
  // there; false when they had to wait (they go out once the socket has room).
  bool send_on_socket(size_t index, const asio::ip::udp::endpoint& to,
                      std::span<const uint8_t> packets, size_t segment);
  void wait_writable(size_t index);
  // `c` writes nothing until a path has room again; then flush_waiting() flushes it.
  void wait_for_room(const std::shared_ptr<ConnCore>& c);
  void flush_waiting();

  // close.cpp
  // A fatal ngtcp2 result: enter the closing or draining period, or go at once.
  void fail_locked(const std::shared_ptr<ConnCore>& c, int rv);
  void close_locked(const std::shared_ptr<ConnCore>& c, const ngtcp2_connection_close_error& e);
  void destroy(const std::shared_ptr<ConnCore>& c);
  asio::awaitable<void> shutdown(bool drain);
  void release();
  // Stops the receive loops and the sockets for good.
  void close_sockets();
};

}  // namespace zodazador::p2p::quic
