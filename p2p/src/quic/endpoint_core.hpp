#pragma once
// The endpoint's side of the QUIC module, over ngtcp2 and GnuTLS. Only p2p/src/quic/ includes
// ngtcp2.h; the application's handles (handles.cpp) see core.hpp alone.
//
// Everything that touches a socket, an ngtcp2_conn or a GnuTLS session runs on the endpoint's
// strand, under the connection's mutex (the application's handles take the same mutex to move
// bytes in and out). Requests of the application (stream data, finish, reset, stop, close,
// credit) are queued and applied at the connection's next flush, never inside an ngtcp2 callback.
//
// The strand's work, one file per concern (the endpoint's state that has rules of its own is an
// object of its own: relay_peers, send_queue, discovery):
//   callbacks.cpp  ngtcp2's callbacks: they only record what happened; transport settings
//   tls.cpp        a connection's GnuTLS session and the check of the peer's key
//   receive.cpp    the sockets' receive loops; packets in, by connection id
//   discovery.cpp  our public addresses as the relays' discovery ports see them (AddressDiscovery)
//   send_queue.cpp  the sockets' send side: their backlogs and the connections waiting for room
//   relay_peers.cpp  the virtual addresses of the peers reached through relays
//   handshake.cpp  new connections, accepted and dialled, until the handshake is done
//   retry.cpp      address validation by Retry tokens
//   places.cpp     places counted per address group, and who makes room for a newcomer:
//                  handshake_places.cpp of handshakes in flight, connection_places.cpp of
//                  accepted connections (passless and paid)
//   send.cpp       a connection's flush: the application's requests, the packet writer, the timer
//   credit.cpp     the receive credit of paid connections beyond their first window
//   path.hpp/.cpp  the real paths beneath ngtcp2's virtual one (the relay path shim goes there)
//   selecting_path.hpp/.cpp  a relayed peer's move to a direct path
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
#include "p2p/src/quic/basics.hpp"
#include "p2p/src/quic/connection_places.hpp"
#include "p2p/src/quic/core.hpp"
#include "p2p/src/quic/discovery.hpp"
#include "p2p/src/quic/handshake_places.hpp"
#include "p2p/src/quic/identity.hpp"
#include "p2p/src/quic/relay_peers.hpp"
#include "p2p/src/quic/retry.hpp"
#include "p2p/src/quic/selecting_path.hpp"
#include "p2p/src/quic/send_queue.hpp"
#include "p2p/src/quic/udp.hpp"
#include "p2p/src/relay/client.hpp"

namespace zodazador::p2p::quic {

using Lock = MutexLock;

inline constexpr size_t kMaxReason = 512;
inline constexpr std::string_view kLogTarget = "zodazador::p2p";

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
  // The sessions' priorities, parsed once: each session holds a reference rather than a parsed
  // copy of its own, a few kilobytes that every handshake place would otherwise carry.
  struct PriorityDeinit {
    void operator()(gnutls_priority_st* p) const { gnutls_priority_deinit(p); }
  };
  std::unique_ptr<gnutls_priority_st, PriorityDeinit> priority;
  std::unique_ptr<gnutls_priority_st, PriorityDeinit> x509_priority;  // x509_client_for_testing
  std::array<uint8_t, 32> reset_secret{};
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<asio::ip::udp::endpoint> bound;
  std::unique_ptr<relay::RelayClients> relays;  // null: no relay configured

  // ---- strand only: declared ZZ_GUARDED_BY `on_strand`, which the strand's code asserts it is
  // on (a debug build checks that it runs on `strand`). Discovery and the direct-path policy
  // have rules of their own (core.hpp).
  Sequence on_strand{[this] { return strand.running_in_this_thread(); }};
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid ZZ_GUARDED_BY(on_strand);
  RelayPeers relay_peers ZZ_GUARDED_BY(on_strand);
  // The sockets' send side; paths take it rather than the endpoint.
  SendQueue send_queue ZZ_GUARDED_BY(on_strand){strand, sockets,
                                                [this](const auto& c) { flush(c); }};
  AddressDiscovery discovery{strand, config, send_queue, bound};
  DirectPolicy direct{config.relay.direct_timeout};  // shared by the relayed connections' paths
  std::unordered_set<std::shared_ptr<ConnCore>> conns ZZ_GUARDED_BY(on_strand);
  HandshakePlaces handshakes ZZ_GUARDED_BY(on_strand){config.limits, [] { return now_ts(); }};
  // By place.
  std::unordered_map<uint64_t, std::shared_ptr<ConnCore>> handshaking ZZ_GUARDED_BY(on_strand);
  // Accepted connections, passless and paid, and who holds each place.
  ConnectionPlaces connection_places ZZ_GUARDED_BY(on_strand){
      config.limits, [] { return now_ts(); },
      [this](uint64_t place) { return streams_of(place); }};
  // By place.
  std::unordered_map<uint64_t, std::shared_ptr<ConnCore>> accepted ZZ_GUARDED_BY(on_strand);
  // The receive credit that paid connections hold beyond their first windows (credit.cpp): in
  // all, per peer key, and the connections that wait for more, oldest first.
  size_t paid_granted ZZ_GUARDED_BY(on_strand) = 0;
  std::map<EndpointId, size_t> key_credit ZZ_GUARDED_BY(on_strand);
  std::vector<std::weak_ptr<ConnCore>> credit_waiting ZZ_GUARDED_BY(on_strand);
  RetryTokens retry_tokens ZZ_GUARDED_BY(on_strand){[] { return now_ts(); }};
  uint32_t next_virtual ZZ_GUARDED_BY(on_strand) = 2;
  std::vector<uint8_t> txbuf ZZ_GUARDED_BY(on_strand);
  std::vector<std::shared_ptr<ConnCore>> touched ZZ_GUARDED_BY(on_strand);
  bool stopped ZZ_GUARDED_BY(on_strand) = false;
  Notifier drained;  // a connection went away

  // ---- guarded by mu: the application's endpoint handle and the strand share these
  mutable Mutex mu;
  bool accepting ZZ_GUARDED_BY(mu) = true;  // the application may still accept
  bool closed ZZ_GUARDED_BY(mu) = false;    // close() or release: no new connection
  std::deque<std::shared_ptr<ConnCore>> accept_queue ZZ_GUARDED_BY(mu);
  Notifier accept_ready;  // any thread

  // Binds the sockets and starts receiving (endpoint.cpp).
  Result<void> start();

  // receive.cpp
  void receive_loop(size_t index);
  // Consecutive packets of one connection are read under one hold of its lock, which the
  // checker cannot follow from call to call: who reads with a batch's lock asserts it.
  struct RxBatch {
    std::shared_ptr<ConnCore> c;
    std::unique_lock<Mutex> lock;
    void finish() {
      if (!c) return;
      c->mu.assert_held();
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
                      size_t index, const asio::ip::udp::endpoint& from) ZZ_REQUIRES(c->mu);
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
  void established_locked(const std::shared_ptr<ConnCore>& c) ZZ_REQUIRES(c->mu);
  // An accepted connection just established takes a place among the connections, passless;
  // refused as busy when no place may be had (false).
  bool hold_connection_place_locked(const std::shared_ptr<ConnCore>& c) ZZ_REQUIRES(c->mu);
  // The connection's handshake no longer holds a place (once; a no-op for dialled ones).
  void release_handshake(ConnCore& c);
  // The accepted connection no longer holds a place (once).
  void release_connection_place(ConnCore& c);
  // What the peer of the connection holding `place` did with the streams it opened.
  ConnectionPlaces::Streams streams_of(uint64_t place) const;
  // Connection::mark_paid, on the strand.
  void paid(const std::shared_ptr<ConnCore>& c);
  // The address a Retry token of a first packet that came in on `index` from `from` names.
  asio::ip::udp::endpoint token_address(size_t index, const asio::ip::udp::endpoint& from) const;
  // Where a first packet that came in on `index` from `from` counts.
  Origin origin_of(size_t index, const asio::ip::udp::endpoint& from) const;
  // Where a connection whose real path is `shim` counts.
  Origin origin_of(const PathShim& shim) const;
  // The connection holding `place` among `holders` gives it up to a newcomer, and is gone: an
  // accepted one refused as busy, a handshake in flight without a word.
  void evict(std::unordered_map<uint64_t, std::shared_ptr<ConnCore>>& holders, uint64_t place);
  // Closes the connection with the transport error CONNECTION_REFUSED, "busy".
  void refuse_busy_locked(const std::shared_ptr<ConnCore>& c) ZZ_REQUIRES(c->mu);
  // Refuses a first packet with a CONNECTION_CLOSE that keys and names as the client expects.
  void refuse_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd, uint64_t code,
                      std::string_view reason);
  void register_cid(const std::shared_ptr<ConnCore>& c, const uint8_t* data, size_t len);

  // callbacks.cpp, tls.cpp
  static ngtcp2_callbacks callbacks(bool server);
  ngtcp2_settings settings(ngtcp2_tstamp ts) const;
  // An accepted connection (`server`) starts with the first window of receive credit.
  ngtcp2_transport_params params(bool server) const;
  // The credentials that show our key (and none), checking the peer's.
  Result<void> start_tls();
  Result<void> setup_tls(ConnCore& c, const std::vector<std::string>& alpns, bool anonymous);

  // send.cpp. Per connection (they take c.mu themselves unless named _locked).
  void flush(const std::shared_ptr<ConnCore>& c);
  void apply_requests_locked(ConnCore& c) ZZ_REQUIRES(c.mu);
  void write_locked(ConnCore& c) ZZ_REQUIRES(c.mu);
  void arm_timer_locked(const std::shared_ptr<ConnCore>& c) ZZ_REQUIRES(c->mu);
  void on_timer(const std::shared_ptr<ConnCore>& c);
  void refresh_locked(ConnCore& c) ZZ_REQUIRES(c.mu);

  // path.cpp: the real paths. A path to `from` as a packet that came in on `index` names it
  // (index kRelaySocket: a relay peer's virtual address); replies that no connection sends
  // (refusals, resets) go back the same way.
  std::unique_ptr<PathShim> make_path(size_t index, const asio::ip::udp::endpoint& from);
  void reply(size_t index, const asio::ip::udp::endpoint& to, std::span<const uint8_t> packet);
  // Lets go of the relay peer `via` stands for once no connection runs over it, so that ids that
  // come and go do not pile up.
  void forget_relay_peer(const asio::ip::udp::endpoint& via);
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
  void start_probing_locked(const std::shared_ptr<ConnCore>& c, bool again = true)
      ZZ_REQUIRES(c->mu);
  void arm_path_timer(const std::shared_ptr<ConnCore>& c, std::chrono::milliseconds after);
  void on_path_timer(const std::shared_ptr<ConnCore>& c);
  // `from` named, through `url`, the addresses it may be reached at.
  void on_relay_candidates(const std::string& url, const EndpointId& from,
                           std::vector<asio::ip::udp::endpoint> list);
  // Every relayed connection probes again (the network changed).
  void probe_again();
  // A relayed connection accepted by an endpoint that waits for the application's word may now
  // look for a direct path (the rest of Connection::mark_paid).
  void allow_direct(const std::shared_ptr<ConnCore>& c);

  // credit.cpp: the receive credit of accepted connections beyond their first window.
  // A paid connection takes what the rule lets its key take of the endpoint's paid credit, up to
  // connection_window in all, and waits for more when that is not all.
  void grant_paid_credit(const std::shared_ptr<ConnCore>& c);
  // An ending connection gives its credit back, for those that wait.
  void return_paid_credit(ConnCore& c);
  // Unread bytes the streams of accepted connections hold (for tests).
  size_t unread_of_accepted() const;

  // close.cpp
  // A fatal ngtcp2 result: enter the closing or draining period, or go at once.
  void fail_locked(const std::shared_ptr<ConnCore>& c, int rv) ZZ_REQUIRES(c->mu);
  void close_locked(const std::shared_ptr<ConnCore>& c, const ngtcp2_connection_close_error& e)
      ZZ_REQUIRES(c->mu);
  void destroy(const std::shared_ptr<ConnCore>& c);
  asio::awaitable<void> shutdown(bool drain);
  void release();
  // Stops the receive loops and the sockets for good.
  void close_sockets();
};

}  // namespace zodazador::p2p::quic
