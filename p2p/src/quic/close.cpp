// The end of connections and of the endpoint: the closing period (the close packet repeated,
// ever more rarely, to what still arrives), the draining period, and the endpoint's shutdown.

#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/path.hpp"

namespace zodazador::p2p::quic {

namespace {

// Builds the application's view of a close from ngtcp2's close error: an application-type error
// becomes Kind::Application and anything else Kind::Transport. The reason is copied only when it
// has both a pointer and a length, so a missing reason leaves an empty string.
ConnectionClosed from_ccerr(const ngtcp2_connection_close_error& e, bool by_peer) {
  ConnectionClosed c;
  c.by_peer = by_peer;
  c.code = e.error_code;
  c.kind = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
               ? ConnectionClosed::Kind::Application
               : ConnectionClosed::Kind::Transport;
  if (e.reason && e.reasonlen)
    c.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  return c;
}

}  // namespace

// Turns a failing ngtcp2 return value into how the connection ends. On draining (the peer closed)
// it keeps the peer's error and sends nothing. Idle close, handshake timeout, drop and retry also
// send nothing and end at once. Only the crypto and default cases fall through to close_locked,
// which sends a close packet.
void EndpointCore::fail_locked(const std::shared_ptr<ConnCore>& c, int rv) {
  c->on_strand.assert_on();
  using Kind = ConnectionClosed::Kind;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error got;
      ngtcp2_conn_get_connection_close_error(c->conn, &got);
      c->set_closed_locked(from_ccerr(got, true));
      c->phase = ConnCore::Phase::Draining;
      auto pto = ngtcp2_conn_get_pto(c->conn);
      // The draining period lasts three PTOs; for example, a PTO of 100 ms gives 300 ms before
      // destroy.
      c->timer.expires_after(std::chrono::nanoseconds(3 * pto));
      c->armed_expiry = 0;
      // A cancelled wait, such as the one destroy causes through timer.cancel(), has a non-zero ec
      // and skips destroy, so a connection is not destroyed twice from here.
      c->timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), c](auto ec) {
        if (!ec) self->destroy(c);
      }));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      c->set_closed_locked({Kind::TimedOut, false, 0, ""});
      c->phase = ConnCore::Phase::Gone;
      // destroy locks c->mu itself, so it is posted to run later on the strand and not called from
      // inside this locked step.
      asio::post(strand, [self = shared_from_this(), c] { self->destroy(c); });
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      c->set_closed_locked({Kind::TimedOut, false, 0, "handshake timed out"});
      c->phase = ConnCore::Phase::Gone;
      asio::post(strand, [self = shared_from_this(), c] { self->destroy(c); });
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      c->set_closed_locked({Kind::Transport, false, 0, "connection dropped"});
      c->phase = ConnCore::Phase::Gone;
      asio::post(strand, [self = shared_from_this(), c] { self->destroy(c); });
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(c->conn);
      // The length passed below is sizeof minus one, which leaves out the terminating NUL.
      static constexpr char kMismatch[] = "the peer's key is not the expected one";
      if (c->key_mismatch)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &e, alert, reinterpret_cast<const uint8_t*>(kMismatch), sizeof kMismatch - 1);
      else
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
      break;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  }
  close_locked(c, e);
}

// Records the local close. set_closed_locked keeps the first end it was given, so an earlier
// reason wins. A connection already closing, draining or gone returns here, so the close packet is
// built and the timer armed only once.
void EndpointCore::close_locked(const std::shared_ptr<ConnCore>& c,
                                const ngtcp2_connection_close_error& e) {
  c->on_strand.assert_on();
  c->set_closed_locked(from_ccerr(e, false));
  if (c->phase == ConnCore::Phase::Closing || c->phase == ConnCore::Phase::Draining ||
      c->phase == ConnCore::Phase::Gone)
    return;
  c->phase = ConnCore::Phase::Closing;
  // The buffer is at least 1200 bytes, QUIC's smallest datagram payload, even if the stack reports
  // less.
  c->close_packet.resize(std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c->conn), 1200));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, c->close_packet.data(),
                                              c->close_packet.size(), &e, now_ts());
  if (n > 0) {
    c->close_packet.resize(static_cast<size_t>(n));
    c->shim->send_now(c->close_packet);
  } else {
    // An empty close_packet means there is no packet to send again later.
    c->close_packet.clear();
  }
  auto pto = ngtcp2_conn_get_pto(c->conn);
  // The closing period is the shorter of three PTOs and close_drain; for example, with a PTO of
  // 100 ms and close_drain of 200 ms it is 200 ms.
  auto period = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(3 * pto),
                                                   config.limits.close_drain);
  c->armed_expiry = 0;
  c->timer.expires_after(period);
  c->timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), c](auto ec) {
    if (!ec) self->destroy(c);
  }));
}

void EndpointCore::destroy(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  // A connection no longer in conns was already destroyed, so a second call does nothing.
  if (!conns.count(c)) return;
  {
    Lock lock(c->mu);
    c->set_closed_locked({ConnectionClosed::Kind::Transport, false, 0, "connection ended"});
    c->phase = ConnCore::Phase::Gone;
    c->wake_all_locked();
  }
  for (const auto& k : c->cids) {
    auto it = by_cid.find(cid_key(k.data(), k.size()));
    // A connection id is unmapped only while it still maps to this connection.
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  c->timer.cancel();
  c->path_timer.cancel();
  release_handshake(*c);
  release_connection_place(*c);
  return_paid_credit(*c);
  {
    Lock lock(c->mu);
    // Stream objects may outlive the connection; the stack's state goes now.
    if (c->conn) ngtcp2_conn_del(c->conn);
    // Setting both to null keeps ~ConnCore from freeing the ngtcp2 and GnuTLS state a second time.
    c->conn = nullptr;
    if (c->tls) gnutls_deinit(c->tls);
    c->tls = nullptr;
    c->sendq.clear();
  }
  conns.erase(c);
  if (const auto* relayed = c->shim->relay()) forget_relay_peer(relayed->via());
  drained.notify_all();
  if (conns.empty()) {
    Lock lock(mu);
    if (closed && !stopped) {
      lock.unlock();
      asio::post(strand, [self = shared_from_this()] {
        self->on_strand.assert_on();
        // The check runs again on the strand, since a connection may have been added before the
        // post runs.
        if (self->conns.empty()) self->close_sockets();
      });
    }
  }
}

// Closes every connection still handshaking or established with application error 0. With drain,
// it waits until all are gone or close_drain has passed, then destroys whatever is left and closes
// the sockets.
asio::awaitable<void> EndpointCore::shutdown(bool drain) {
  on_strand.assert_on();
  {
    Lock lock(mu);
    closed = true;
    accepting = false;
    accept_queue.clear();
  }
  accept_ready.notify_all();
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) {
    Lock lock(c->mu);
    if (c->phase == ConnCore::Phase::Handshaking || c->phase == ConnCore::Phase::Established) {
      c->set_closed_locked({ConnectionClosed::Kind::EndpointClosed, false, 0, ""});
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
      close_locked(c, e);
    }
  }
  if (drain) {
    using namespace asio::experimental::awaitable_operators;
    auto deadline = std::chrono::steady_clock::now() + config.limits.close_drain;
    asio::steady_timer t(strand);
    while (!conns.empty() && std::chrono::steady_clock::now() < deadline) {
      // The generation is read before waiting, so a destroy that happens between the check and the
      // wait still wakes this loop.
      auto g = drained.generation();
      t.expires_at(deadline);
      co_await (drained.changed(g) || t.async_wait(asio::use_awaitable));
    }
  }
  // The loop runs over a copy because destroy erases from conns.
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) destroy(c);
  close_sockets();
}

// On the strand, the accept queue is emptied. Each queued connection with no application handle
// that is not yet closed gets a close request, which the flush then applies.
void EndpointCore::release() {
  // The application let go of the endpoint: connections it holds go on; nothing new comes in.
  auto self = shared_from_this();
  asio::post(strand, [self] {
    self->on_strand.assert_on();
    std::vector<std::shared_ptr<ConnCore>> unclaimed;
    {
      Lock lock(self->mu);
      self->accepting = false;
      self->closed = true;
      unclaimed.assign(self->accept_queue.begin(), self->accept_queue.end());
      self->accept_queue.clear();
    }
    self->accept_ready.notify_all();
    for (auto& c : unclaimed) {
      {
        Lock lock(c->mu);
        if (c->app_handles == 0 && !c->closed) {
          c->close_request = true;
          c->set_closed_locked({ConnectionClosed::Kind::EndpointClosed, false, 0, ""});
        }
      }
      self->flush(c);
    }
    if (self->conns.empty() && !self->stopped) self->close_sockets();
  });
}

void EndpointCore::close_sockets() {
  on_strand.assert_on();
  // Setting stopped first keeps the socket close that destroy posts from running again.
  stopped = true;
  send_queue.stop();
  discovery.stop(true);
  for (auto& s : sockets) {
    std::error_code ec;
    s->socket().close(ec);
  }
}

}  // namespace zodazador::p2p::quic
