// A connection's flush: the application's queued requests go to ngtcp2, then the packet writer
// sends what ngtcp2 has, then the timer is set for ngtcp2's next expiry.

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>

#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/gso_batch.hpp"
#include "p2p/src/quic/path.hpp"

namespace zodazador::p2p::quic {

namespace {

constexpr size_t kMaxBatch = UdpSocket::kMaxSegments;
constexpr size_t kMaxGsoBytes = 65000;

}  // namespace

void request_flush(const std::shared_ptr<ConnCore>& c) {
  if (c->flush_posted.exchange(true)) return;
  auto ep = c->ep;
  // The flush continues the caller's work (a write, a read that gives credit back): deferred, it
  // runs on the caller's runtime thread instead of waking another one for every chunk.
  asio::defer(ep->strand, [ep, c] {
    c->flush_posted.store(false);
    ep->flush(c);
  });
}

void EndpointCore::flush(const std::shared_ptr<ConnCore>& c) {
  c->on_strand.assert_on();
  Lock lock(c->mu);
  if (!c->conn) return;
  apply_requests_locked(*c);
  if (c->close_request &&
      (c->phase == ConnCore::Phase::Handshaking || c->phase == ConnCore::Phase::Established)) {
    c->close_request = false;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    std::string reason = c->close_reason.substr(0, kMaxReason);
    ngtcp2_connection_close_error_set_application_error(
        &e, c->close_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    auto keep = c->closed;  // the application already knows how it ended
    close_locked(c, e);
    if (keep) c->closed = keep;
    return;
  }
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  write_locked(*c);
  refresh_locked(*c);
  arm_timer_locked(c);
  c->wake_deferred_locked();
}

void EndpointCore::apply_requests_locked(ConnCore& c) {
  c.on_strand.assert_on();
  if (c.phase != ConnCore::Phase::Established) return;
  auto ops = std::move(c.ops);
  c.ops.clear();
  for (auto& s : ops) {
    s->mu.assert_held();
    s->pending_op = false;
    if (s->reset_request && !s->reset_done) {
      if (!s->closed) ngtcp2_conn_shutdown_stream_write(c.conn, s->id, *s->reset_request);
      s->reset_done = true;
      s->tx_ready.notify_all();
    }
    if (s->stop_request) {
      if (!s->closed) ngtcp2_conn_shutdown_stream_read(c.conn, s->id, *s->stop_request);
      s->stop_request.reset();
    }
    if (s->rx_unconfirmed && !s->closed) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, s->id, s->rx_unconfirmed);
    }
    s->rx_unconfirmed = 0;
    if (s->closed && s->halves == 0 && (s->local || s->accepted)) {
      if (c.streams.erase(s->id) && !s->local) ++c.streams_to_credit;
    }
  }
  if (c.rx_unconfirmed) {
    ngtcp2_conn_extend_max_offset(c.conn, c.rx_unconfirmed);
    c.rx_unconfirmed = 0;
  }
  if (c.streams_to_credit) {
    ngtcp2_conn_extend_max_streams_bidi(c.conn, c.streams_to_credit);
    c.streams_to_credit = 0;
  }
}

namespace {

// What one call of the packet writer offered ngtcp2, for the handling of its result.
struct Attempt {
  ngtcp2_ssize rv = 0;                 // a packet's length, 0 (nothing to send now) or an error
  bool datagram = false;               // the front datagram was offered
  int accepted = 0;                    // and went into the packet
  std::shared_ptr<StreamCore> stream;  // the stream whose data was offered
};

// The next stream in turn with something to send; streams with nothing sendable leave the queue.
std::shared_ptr<StreamCore> next_stream_locked(ConnCore& c) ZZ_REQUIRES(c.mu) {
  while (!c.sendq.empty()) {
    auto& f = c.sendq.front();
    f->mu.assert_held();
    if (!(f->closed || f->reset_done || f->blocked || !has_pending_send(*f))) return f;
    f->queued = false;
    c.sendq.pop_front();
  }
  return nullptr;
}

// Writes one packet at `dest`: with the front datagram when one waits, else with the data of the
// next stream in turn, else with what ngtcp2 has of its own (acknowledgements, control frames).
// What went into the packet leaves its queue.
Attempt write_packet_locked(ConnCore& c, uint8_t* dest, size_t max_udp, ngtcp2_tstamp ts,
                            ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi) ZZ_REQUIRES(c.mu) {
  c.on_strand.assert_on();
  Attempt a;
  if (!c.dgram_tx.empty() && c.phase == ConnCore::Phase::Established) {
    auto& d = c.dgram_tx.front();
    ngtcp2_vec v{d.data(), d.size()};
    a.datagram = true;
    a.rv = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, dest, max_udp, &a.accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
    if (a.accepted) c.dgram_tx.pop_front();
    return a;
  }
  auto s = next_stream_locked(c);
  std::array<ngtcp2_vec, 16> vecs;
  size_t nvec = 0;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  int64_t sid = -1;
  size_t unsent = 0;
  if (s && c.phase == ConnCore::Phase::Established) {
    s->mu.assert_held();
    unsent = s->unsent();
    if (unsent > 0 && ngtcp2_conn_get_max_data_left(c.conn) == 0) {
      s.reset();  // the connection's window is shut; only acknowledgements go out
    } else {
      sid = s->id;
      size_t covered = 0;
      s->tx.pieces(static_cast<size_t>(s->tx_sent - s->tx_acked), [&](uint8_t* p, size_t len) {
        vecs[nvec++] = {p, len};
        covered += len;
        return nvec < vecs.size();
      });
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin_requested && covered == unsent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
  } else {
    s.reset();
  }
  ngtcp2_ssize datalen = -1;
  a.rv = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, max_udp, &datalen, flags, sid,
                                   nvec ? vecs.data() : nullptr, nvec, ts);
  if (s && datalen >= 0) {
    s->mu.assert_held();
    s->tx_sent += static_cast<uint64_t>(datalen);
    // A writer waits while the bytes not yet sent fill the send buffer: sending makes room.
    if (datalen > 0 && unsent >= c.limits.stream_send_buffer) c.defer_tx_locked(*s);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(datalen) == unsent)
      s->fin_sent = true;
    // Round robin: a stream with more to send goes to the back.
    c.sendq.pop_front();
    if (has_pending_send(*s)) {
      c.sendq.push_back(s);
    } else {
      s->queued = false;
    }
  }
  a.stream = std::move(s);
  return a;
}

}  // namespace

void EndpointCore::write_locked(ConnCore& c) {
  on_strand.assert_on();
  c.on_strand.assert_on();
  const auto self = c.shared_from_this();
  if (c.shim->wait_for_room(self)) return;
  const ngtcp2_tstamp ts = now_ts();
  const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  size_t max_pkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / max_udp);
  max_pkts = std::min({max_pkts, kMaxBatch, std::max<size_t>(1, kMaxGsoBytes / max_udp)});
  GsoBatch batch(txbuf, max_pkts, max_udp);
  auto send = [&c](std::span<const uint8_t> packets, size_t segment) {
    c.on_strand.assert_on();
    return c.shim->send(packets, segment);
  };

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool wrote = false;
  for (bool stop = false; !stop;) {
    Attempt a = write_packet_locked(c, batch.tail(), max_udp, ts, ps, pi);
    // Each case goes on writing (continue) or, when it does not fit the attempt, ends the
    // connection below the switch (break).
    switch (a.rv) {
      case 0:
        // Not taken while packets still go out: it waits for the next packet. Not taken
        // although nothing else went out: when it no longer fits the path it would block the
        // queue.
        if (a.datagram && !a.accepted && c.dgram_tx.front().size() > max_datagram_of(c.conn)) {
          c.dgram_tx.pop_front();
          continue;
        }
        stop = true;  // nothing more now, or the congestion window is full
        continue;
      case NGTCP2_ERR_WRITE_MORE:  // the packet has room left: fill it from the next queue
        continue;
      case NGTCP2_ERR_INVALID_ARGUMENT:
      case NGTCP2_ERR_INVALID_STATE:
        if (!a.datagram) break;
        c.dgram_tx.pop_front();  // too large for the peer, or the peer takes none
        continue;
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        if (!a.stream) break;
        a.stream->mu.assert_held();
        a.stream->blocked = true;
        a.stream->queued = false;
        c.sendq.pop_front();
        continue;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        if (!a.stream) break;
        a.stream->mu.assert_held();
        // Not shut by us: the peer asked us to stop sending.
        if (!a.stream->reset_request && !a.stream->reset_done) a.stream->peer_stopped = true;
        a.stream->queued = false;
        c.sendq.pop_front();
        a.stream->tx_ready.notify_all();
        continue;
      default:
        if (a.rv < 0) break;
        wrote = true;
        stop = batch.add(static_cast<size_t>(a.rv), send);
        continue;
    }
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(a.rv), nullptr,
                                                             0);
    self->mu.assert_held();  // c's own
    close_locked(self, e);
    return;
  }
  batch.finish(send);
  // Handshake flights go unpaced: before its first round-trip sample the pacer spreads packets
  // over the 333 ms initial estimate, which would hold the client's Finished back for tens of
  // milliseconds on a fast path. Congestion and amplification limits still apply.
  if (wrote && ngtcp2_conn_get_handshake_completed(c.conn))
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  c.shim->wait_for_room(self);  // packets left waiting: write again once they are out
}

void EndpointCore::arm_timer_locked(const std::shared_ptr<ConnCore>& c) {
  c->on_strand.assert_on();
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  ngtcp2_tstamp expiry = std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(c->conn), c->drip_due);
  // Re-arming costs a system call: a timer set earlier than needed just fires, finds nothing
  // due and is set again; only an earlier deadline moves it now.
  // (Nothing to do is UINT64_MAX, never earlier than what is armed.)
  if (expiry >= c->armed_expiry) return;
  c->armed_expiry = expiry;
  if (expiry <= now_ts()) {
    // Already due (pacing, mostly): no timer round trip through the kernel.
    asio::defer(strand, [self = shared_from_this(), c] { self->on_timer(c); });
    return;
  }
  c->timer_expiry = expiry;
  c->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  c->timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), c, expiry](auto ec) {
    c->on_strand.assert_on();
    if (c->timer_expiry == expiry) c->timer_expiry = UINT64_MAX;
    if (!ec) self->on_timer(c);
  }));
}

void EndpointCore::on_timer(const std::shared_ptr<ConnCore>& c) {
  c->on_strand.assert_on();
  Lock lock(c->mu);
  if (!c->conn) return;
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  // The next flush sets the timer, moving it only to an earlier deadline than one it still
  // waits for: an expiry handled before its time (already due at a flush) would otherwise cancel
  // that wait and cost the runtime a hand-off for the cancelled handler.
  c->armed_expiry = c->timer_expiry;
  if (const auto now = now_ts(); !c->drip.empty() && now >= c->drip_due) {
    // One more byte of a dripped flight (EndpointConfig::drip_last_flight_for_testing).
    if (ngtcp2_conn_submit_crypto_data(c->conn, NGTCP2_CRYPTO_LEVEL_HANDSHAKE, c->drip.data(), 1) !=
        0)
      c->drip.clear();
    else
      c->drip.erase(c->drip.begin());
    c->drip_due = c->drip.empty() ? UINT64_MAX
                                  : now + ns(config.drip_last_flight_for_testing);
  }
  int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
  if (rv != 0) {
    fail_locked(c, rv);
    return;
  }
  lock.unlock();
  flush(c);
}

void EndpointCore::refresh_locked(ConnCore& c) {
  c.on_strand.assert_on();
  if (!c.conn) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  c.shim->describe(std::chrono::nanoseconds(st.smoothed_rtt), c.paths);
  const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!rp || rp->max_datagram_frame_size == 0 || c.phase != ConnCore::Phase::Established) {
    c.max_datagram.reset();
    return;
  }
  c.max_datagram = max_datagram_of(c.conn);
}

}  // namespace zodazador::p2p::quic
