#pragma once
// The state of the QUIC endpoint's connections and streams, shared between the endpoint's
// strand and the application's handles. Only the strand's files (endpoint_core.hpp) see ngtcp2
// itself; this header names its types opaquely.
//
// Who touches what:
// - The endpoint's strand (its executor: one runtime thread) alone touches the sockets, every
//   ngtcp2_conn and every GnuTLS session. Fields marked "strand" below are its own: no other
//   thread reads or writes them, so it needs no lock for them. They are declared ZZ_GUARDED_BY
//   the connection's `on_strand`, a Sequence that the strand's code asserts it is on (a debug
//   build checks that it runs on the endpoint's strand).
// - Fields marked "mu" are guarded by the connection's mutex: the application's handles and the
//   strand alike take it. The strand holds it around every call into a registered connection's
//   ngtcp2_conn, because ngtcp2's callbacks write these fields and the streams'. They are
//   declared ZZ_GUARDED_BY(mu) and functions that need it held ZZ_REQUIRES it (base/src/mutex.hpp),
//   so that clang's check (scripts/check-thread-safety) refuses a line that reaches them unlocked.
// - A StreamCore's fields are guarded by its connection's mutex, which the stream names as its
//   `mu`: code that holds the connection's mutex asserts the stream's (the same mutex) before it
//   touches the stream, as the checker cannot see that the two are one.
// - The mutex is held for one short step and never across a co_await.
// - The endpoint's parts with rules of their own (endpoint_core.hpp: the relay peer table, the
//   sockets' send queue, address discovery, the direct-path policy) are the strand's too, but for
//   what they name: the addresses discovery found (its own mutex, any thread) and the tests'
//   switch that blocks direct paths (an atomic). The real paths (path.hpp) reach the endpoint
//   only through these parts, on the strand; the flush and the receive path call them with the
//   connection's mutex held, so the send queue flushes the connections that waited for room
//   from the strand alone, never from inside a path.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/mutex.hpp"
#include "p2p/src/connection.hpp"
#include "p2p/src/endpoint.hpp"
#include "p2p/src/quic/chunks.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;

namespace zodazador::p2p::quic {

using async::Notifier;

struct EndpointCore;
class PathShim;

// One bidirectional stream, guarded by its connection's mutex.
struct StreamCore : std::enable_shared_from_this<StreamCore> {
  explicit StreamCore(Mutex& connection_mu) : mu(connection_mu) {}

  // The connection's mutex.
  Mutex& mu;
  // Set before the stream is shared, then constant.
  int64_t id = 0;
  bool local = false;

  // What the peer sends.
  ChunkQueue rx ZZ_GUARDED_BY(mu);
  bool rx_fin ZZ_GUARDED_BY(mu) = false;                   // all the peer's data arrived
  bool rx_end_read ZZ_GUARDED_BY(mu) = false;              // the application read the end
  std::optional<uint64_t> rx_reset ZZ_GUARDED_BY(mu);      // the peer reset its sending half
  bool rx_stopped ZZ_GUARDED_BY(mu) = false;               // the application stopped reading
  std::optional<uint64_t> stop_request ZZ_GUARDED_BY(mu);  // to apply at the next flush
  // Bytes read by the application, credit not yet given back.
  uint64_t rx_unconfirmed ZZ_GUARDED_BY(mu) = 0;
  Notifier rx_ready;

  // What this side sends. `tx` holds unacknowledged and unsent bytes.
  ChunkQueue tx ZZ_GUARDED_BY(mu);
  uint64_t tx_acked ZZ_GUARDED_BY(mu) = 0;  // stream offset of tx's first byte
  uint64_t tx_sent ZZ_GUARDED_BY(mu) = 0;   // stream offset handed to the QUIC stack so far
  bool fin_requested ZZ_GUARDED_BY(mu) = false;
  bool fin_sent ZZ_GUARDED_BY(mu) = false;
  std::optional<uint64_t> reset_request ZZ_GUARDED_BY(mu);  // to apply at the next flush
  bool reset_done ZZ_GUARDED_BY(mu) = false;
  bool peer_stopped ZZ_GUARDED_BY(mu) = false;  // the peer no longer reads (STOP_SENDING)
  // The code the stack reported at the stream's close.
  std::optional<uint64_t> close_code ZZ_GUARDED_BY(mu);
  bool blocked ZZ_GUARDED_BY(mu) = false;  // stream flow control is exhausted
  bool queued ZZ_GUARDED_BY(mu) = false;   // in the connection's send queue
  Notifier tx_ready;
  // The bytes of `tx` not handed to the QUIC stack yet.
  size_t unsent() const ZZ_REQUIRES(mu) {
    return tx.size() - static_cast<size_t>(tx_sent - tx_acked);
  }

  bool closed ZZ_GUARDED_BY(mu) = false;    // the QUIC stack forgot the stream
  bool accepted ZZ_GUARDED_BY(mu) = false;  // handed to the application (remote streams)
  int halves ZZ_GUARDED_BY(mu) = 0;         // live application halves
  bool pending_op ZZ_GUARDED_BY(mu) = false;
  bool wake_rx ZZ_GUARDED_BY(mu) = false;  // waiters to wake once the strand lets go of the lock
  bool wake_tx ZZ_GUARDED_BY(mu) = false;
};

// The connection-level receive credit a connection starts with: an accepted one's first window
// until its peer paid (credit.cpp), a dialled one's whole window.
inline uint64_t first_receive_window(const EndpointLimits& l, bool server) {
  return server ? std::min(l.first_connection_window, l.connection_window) : l.connection_window;
}

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class Phase { Handshaking, Established, Closing, Draining, Gone };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, const EndpointLimits& limits,
           const asio::any_io_executor& strand);
  ~ConnCore();

  const EndpointLimits limits;

  // ---- strand (the strand calls into conn and tls only with mu held)
  const std::shared_ptr<EndpointCore> ep;
  const bool server;
  // The endpoint's strand, as the connection's own capability.
  Sequence on_strand;
  ngtcp2_conn* conn ZZ_GUARDED_BY(on_strand) = nullptr;
  gnutls_session_int* tls ZZ_GUARDED_BY(on_strand) = nullptr;
  void* conn_ref ZZ_GUARDED_BY(on_strand) = nullptr;  // ngtcp2_crypto_conn_ref, owned
  // The real paths beneath ngtcp2's virtual one; set when the connection is made, never replaced.
  std::unique_ptr<PathShim> shim ZZ_GUARDED_BY(on_strand);
  // Connection ids registered with the endpoint.
  std::vector<std::vector<uint8_t>> cids ZZ_GUARDED_BY(on_strand);
  asio::steady_timer timer ZZ_GUARDED_BY(on_strand);
  // Probes and the watch over a direct path (selecting_path.cpp).
  asio::steady_timer path_timer ZZ_GUARDED_BY(on_strand);
  // The highest 1-RTT packet number that decrypted.
  int64_t largest_rx_pn ZZ_GUARDED_BY(on_strand) = -1;
  uint64_t armed_expiry ZZ_GUARDED_BY(on_strand) = ~uint64_t{0};
  // The deadline the timer waits for, if it waits.
  uint64_t timer_expiry ZZ_GUARDED_BY(on_strand) = ~uint64_t{0};
  std::vector<uint8_t> close_packet ZZ_GUARDED_BY(on_strand);
  uint64_t close_packet_replies ZZ_GUARDED_BY(on_strand) = 0;
  bool counted_handshake ZZ_GUARDED_BY(on_strand) = false;
  // The place it holds in the endpoint's handshakes.
  uint64_t handshake_place ZZ_GUARDED_BY(on_strand) = 0;
  bool counted_connection ZZ_GUARDED_BY(on_strand) = false;
  // Accepted and paid: receive credit it took from the endpoint's paid credit (credit.cpp), and
  // whether it waits for more.
  size_t paid_credit ZZ_GUARDED_BY(on_strand) = 0;
  bool credit_wanted ZZ_GUARDED_BY(on_strand) = false;
  // Accepted: its place among the connections (connection_places).
  uint64_t connection_place ZZ_GUARDED_BY(on_strand) = 0;
  bool key_mismatch ZZ_GUARDED_BY(on_strand) = false;
  // The client's expectation of the server's key.
  std::optional<EndpointId> expected ZZ_GUARDED_BY(on_strand);
  std::optional<EndpointId> peer_key ZZ_GUARDED_BY(on_strand);  // what the TLS handshake proved
  bool handshake_reported ZZ_GUARDED_BY(on_strand) = false;
  bool confirmed ZZ_GUARDED_BY(on_strand) = false;  // the peer confirmed the handshake
  bool touched ZZ_GUARDED_BY(on_strand) = false;  // in the endpoint's list of connections to flush
  // A dial whose last flight goes a byte at a time (EndpointConfig::drip_last_flight_for_testing):
  // what is left of it, and when its next byte is due (UINT64_MAX: none).
  std::vector<uint8_t> drip ZZ_GUARDED_BY(on_strand);
  uint64_t drip_due ZZ_GUARDED_BY(on_strand) = UINT64_MAX;

  // ---- mu: what the application's handles and the strand share, reached only with mu held
  // (checked by scripts/check-thread-safety).
  mutable Mutex mu;
  Phase phase ZZ_GUARDED_BY(mu) = Phase::Handshaking;
  // Streams with bytes or a finish to send.
  std::deque<std::shared_ptr<StreamCore>> sendq ZZ_GUARDED_BY(mu);
  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams ZZ_GUARDED_BY(mu);
  std::deque<std::shared_ptr<StreamCore>> incoming ZZ_GUARDED_BY(mu);
  // Streams with requests for the next flush.
  std::vector<std::shared_ptr<StreamCore>> ops ZZ_GUARDED_BY(mu);
  std::optional<ConnectionClosed> closed ZZ_GUARDED_BY(mu);  // how the application sees the end
  bool close_request ZZ_GUARDED_BY(mu) = false;  // an application close awaits the strand
  uint64_t close_code ZZ_GUARDED_BY(mu) = 0;
  std::string close_reason ZZ_GUARDED_BY(mu);
  std::deque<std::vector<uint8_t>> dgram_tx ZZ_GUARDED_BY(mu);
  std::deque<std::vector<uint8_t>> dgram_rx ZZ_GUARDED_BY(mu);
  // The application has asked for a datagram. Until then none is kept: datagrams are read only
  // where the application runs a UDP session, and a peer that has shown no more than a key would
  // otherwise fill the queue of every connection it holds.
  bool dgram_reader ZZ_GUARDED_BY(mu) = false;
  std::optional<size_t> max_datagram ZZ_GUARDED_BY(mu);  // refreshed by the strand
  std::vector<PathInfo> paths ZZ_GUARDED_BY(mu);         // refreshed by the strand
  uint64_t rx_unconfirmed ZZ_GUARDED_BY(mu) = 0;         // connection-level credit to give back
  // The connection-level receive credit the peer has: what the connection may hold unread
  // (an accepted one's first window until its peer paid, credit.cpp).
  uint64_t rx_window ZZ_GUARDED_BY(mu) = 0;
  uint64_t streams_to_credit ZZ_GUARDED_BY(mu) = 0;      // remote streams released
  int app_handles ZZ_GUARDED_BY(mu) = 0;
  EndpointId remote_id ZZ_GUARDED_BY(mu){};
  std::string alpn ZZ_GUARDED_BY(mu);
  // Wake-ups gathered while the strand works through a batch of packets, so that a reader
  // wakes once per batch rather than once per packet (the strand's, under mu).
  std::vector<std::shared_ptr<StreamCore>> wakes ZZ_GUARDED_BY(mu);
  bool wake_dgram ZZ_GUARDED_BY(mu) = false;

  // Safe from any thread: waiters read their generation under mu, changers notify after the
  // change (base/src/async/notifier.hpp).
  Notifier events;       // streams to accept, stream credit, handshake, close
  Notifier dgram_ready;  // received datagrams

  std::atomic<bool> flush_posted{false};  // any thread: a flush is on its way to the strand
  // Streams the peer opened that the application has not taken yet or still holds a half of (a
  // pass is read, a tunnel runs): what keeps the connection's place from a newcomer
  // (connection_places.hpp says how far). Changed under mu; the strand reads it without.
  std::atomic<uint32_t> peer_streams_in_use{0};
  // When the peer opened its first stream (ngtcp2's clock; 0: none yet): from then on, how long a
  // passless connection's pass may be on its way (connection_places.hpp). Set under mu.
  std::atomic<uint64_t> first_peer_stream{0};

  // Queues the stream's requests (stop, reset, credit, release) for the next flush, once.
  void note_op_locked(StreamCore& s) ZZ_REQUIRES(mu) {
    s.mu.assert_held();
    if (s.pending_op) return;
    s.pending_op = true;
    ops.push_back(s.shared_from_this());
  }
  void defer_rx_locked(StreamCore& s) ZZ_REQUIRES(mu) {
    s.mu.assert_held();
    if (!s.wake_rx && !s.wake_tx) wakes.push_back(s.shared_from_this());
    s.wake_rx = true;
  }
  void defer_tx_locked(StreamCore& s) ZZ_REQUIRES(mu) {
    s.mu.assert_held();
    if (!s.wake_rx && !s.wake_tx) wakes.push_back(s.shared_from_this());
    s.wake_tx = true;
  }
  void wake_deferred_locked() ZZ_REQUIRES(mu) {
    for (auto& s : wakes) {
      s->mu.assert_held();
      if (s->wake_rx) s->rx_ready.notify_all();
      if (s->wake_tx) s->tx_ready.notify_all();
      s->wake_rx = s->wake_tx = false;
    }
    wakes.clear();
    if (wake_dgram) dgram_ready.notify_all();
    wake_dgram = false;
  }

  // Wakes every waiter of the connection and its streams.
  void wake_all_locked() ZZ_REQUIRES(mu);
  // Ends the connection as the application will see it.
  void set_closed_locked(ConnectionClosed how) ZZ_REQUIRES(mu);
};

// Entry points of the strand side (send.cpp, endpoint.cpp) for the application's handles.
// Asks the strand to apply queued requests and send what is pending.
void request_flush(const std::shared_ptr<ConnCore>& c);
// Connection::mark_paid, on the endpoint's strand.
void request_mark_paid(const std::shared_ptr<ConnCore>& c);
// Opens a bidirectional stream, waiting while the peer's stream limit is reached.
asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_stream(std::shared_ptr<ConnCore> c);

// The application's view of a connection and of a stream's halves (handles.cpp).
std::shared_ptr<Connection> make_connection_handle(std::shared_ptr<ConnCore> c);
BiStream make_stream_halves(const std::shared_ptr<ConnCore>& c,
                            const std::shared_ptr<StreamCore>& s);

// Whether `s` still has bytes or a finish to hand to the stack.
inline bool has_pending_send(const StreamCore& s) ZZ_REQUIRES(s.mu) {
  return s.tx_sent - s.tx_acked < s.tx.size() || (s.fin_requested && !s.fin_sent);
}

}  // namespace zodazador::p2p::quic
