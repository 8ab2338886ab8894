// What the strand's files share: datagram sizes, the log of failed handshakes, and the
// connection state's own methods.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <limits>

#include "base/src/log.hpp"
#include "base/src/net.hpp"
#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/path.hpp"

namespace zodazador::p2p::quic {

namespace {

size_t varint_len(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

// The largest payload p with 1 + varint_len(p) + p <= room (a DATAGRAM frame with length).
size_t datagram_payload_for(size_t room) {
  if (room < 2) return 0;
  size_t p = room - 1;
  while (p > 0 && 1 + varint_len(p) + p > room) --p;
  return p;
}

}  // namespace

size_t max_datagram_of(ngtcp2_conn* conn) {
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // A short header with the longest packet number, the AEAD tag, then the DATAGRAM frame.
  size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16;
  size_t by_path = udp > overhead ? datagram_payload_for(udp - overhead) : 0;
  size_t by_frame = datagram_payload_for(static_cast<size_t>(
      std::min<uint64_t>(rp->max_datagram_frame_size, std::numeric_limits<uint32_t>::max())));
  return std::min(by_path, by_frame);
}

// Debug level, since anyone who can send a packet can cause one.
void log_failed_handshake(const asio::ip::udp::endpoint& from, ConnectionClosed how) {
  if (!log::enabled(log::Level::Debug, kLogTarget)) return;
  if (how.reason.size() > kMaxReason) how.reason.resize(kMaxReason);  // chosen by the peer
  log::debug(kLogTarget, "incoming handshake failed",
             {log::field("from", net::endpoint_text(from)), log::field("error", describe(how))});
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool srv, const EndpointLimits& l,
                   const asio::any_io_executor& strand)
    : limits(l),
      ep(std::move(e)),
      server(srv),
      on_strand([endpoint = ep.get()] { return endpoint->strand.running_in_this_thread(); }),
      timer(strand),
      path_timer(strand) {
  rx_window = first_receive_window(l, srv);
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
  delete static_cast<ngtcp2_crypto_conn_ref*>(conn_ref);
}

void ConnCore::wake_all_locked() {
  events.notify_all();
  dgram_ready.notify_all();
  for (auto& [id, s] : streams) {
    s->rx_ready.notify_all();
    s->tx_ready.notify_all();
  }
  for (auto& s : incoming) {
    s->rx_ready.notify_all();
    s->tx_ready.notify_all();
  }
}

void ConnCore::set_closed_locked(ConnectionClosed how) {
  if (closed) return;
  // A server's connection has no application handle before its handshake is done: this end of
  // a handshake is the strand's.
  if (server && phase == Phase::Handshaking) {
    on_strand.assert_on();
    if (shim) log_failed_handshake(shim->remote(), how);
  }
  closed = std::move(how);
  wake_all_locked();
}

}  // namespace zodazador::p2p::quic
