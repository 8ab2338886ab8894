// The receive side: each socket's loop takes the datagrams waiting, finds their connection by
// the destination connection id and hands the packets to ngtcp2 on the connection's virtual path.
// Unknown ids get a new connection (an Initial), a version negotiation or a stateless reset.

#include <asio/bind_executor.hpp>

#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/path.hpp"

namespace zodazador::p2p::quic {

void EndpointCore::receive_loop(size_t index) {
  auto self = shared_from_this();
  sockets[index]->socket().async_wait(
      asio::ip::udp::socket::wait_read,
      asio::bind_executor(strand, [self, index](std::error_code ec) {
        self->on_strand.assert_on();
        if (ec || self->stopped) return;
        RxBatch batch;
        for (int round = 0; round < 16; ++round) {
          auto got = self->sockets[index]->receive();
          if (got.empty()) break;
          for (const auto& d : got) self->on_datagram(index, d, batch);
        }
        batch.finish();
        self->flush_touched();
        self->receive_loop(index);
      }));
}

void EndpointCore::touch(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  if (c->touched) return;
  c->touched = true;
  touched.push_back(c);
}

void EndpointCore::flush_touched() {
  on_strand.assert_on();
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) {
    c->on_strand.assert_on();
    c->touched = false;
    flush(c);
  }
}

void EndpointCore::on_datagram(size_t index, const Datagram& d, RxBatch& b) {
  on_strand.assert_on();
  if (discovery.take_answer(index, d)) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(index, d, vc);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == by_cid.end()) {
    if (d.data[0] & 0x80) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, d.data.data(), d.data.size()) == 0) accept_initial(index, d, hd, b);
    } else {
      send_stateless_reset(index, d, vc);
    }
    return;
  }
  auto c = it->second;
  if (b.c != c) {
    b.finish();
    b.c = c;
    b.lock = std::unique_lock(c->mu);
  }
  c->mu.assert_held();
  receive_locked(c, d.data, index, d.from);
}

void EndpointCore::receive_locked(const std::shared_ptr<ConnCore>& c,
                                  std::span<const uint8_t> packet, size_t index,
                                  const asio::ip::udp::endpoint& from) {
  c->on_strand.assert_on();
  if (c->phase == ConnCore::Phase::Closing) {
    // Answer with the close again, ever more rarely, until the closing period ends.
    ++c->close_packet_replies;
    if ((c->close_packet_replies & (c->close_packet_replies - 1)) == 0 && !c->close_packet.empty())
      c->shim->send_now(c->close_packet);
    return;
  }
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  if (!c->shim->carries(index, from)) return;
  c->shim->received(packet.size());
  // ngtcp2 sees the connection's virtual path, whatever real path carried the packet.
  const ngtcp2_path* vp = ngtcp2_conn_get_path(c->conn);
  ngtcp2_pkt_info pi{};
  auto& decrypted = decrypted_packet();
  decrypted = {};
  int rv = ngtcp2_conn_read_pkt(c->conn, vp, &pi, packet.data(), packet.size(), now_ts());
  if (rv != 0) {
    fail_locked(c, rv);
    return;
  }
  // ngtcp2 drops a packet it cannot decrypt, or has already seen, and still returns 0. Only a
  // packet that decrypted and carries the highest packet number so far tells the shim its path
  // works: a copy of an earlier one, replayed from another address, decrypts too.
  if (decrypted.short_header) {
    int64_t pn = full_packet_number(c->largest_rx_pn, decrypted.truncated_pn, decrypted.pn_bits);
    if (pn > c->largest_rx_pn) {
      c->largest_rx_pn = pn;
      if (c->shim->authenticated(index, from)) start_probing_locked(c);
    }
  }
  // A client counts itself connected once the server confirmed the handshake: only then has
  // the server accepted its key.
  if (!c->handshake_reported && ngtcp2_conn_get_handshake_completed(c->conn) &&
      (c->server || c->confirmed)) {
    established_locked(c);
  }
  touch(c);
}

void EndpointCore::send_version_negotiation(size_t index, const Datagram& d,
                                            const ngtcp2_version_cid& vc) {
  on_strand.assert_on();
  if (index == kRelaySocket) return;  // relays carry our version only
  std::array<uint8_t, 256> buf;
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  random_fill(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_queue.send_now(index, d.from, {buf.data(), static_cast<size_t>(n)});
}

void EndpointCore::send_stateless_reset(size_t index, const Datagram& d,
                                        const ngtcp2_version_cid& vc) {
  // Only for packets long enough that the reset cannot amplify; a reset is 1 byte shorter.
  constexpr size_t kMinReset = 41;
  if (d.data.size() <= kMinReset || vc.dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(),
                                                   &cid) != 0)
    return;
  size_t randlen = std::min<size_t>(d.data.size() - 1, 64) - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<uint8_t, 64> rnd;
  random_fill(rnd.data(), randlen);
  std::array<uint8_t, 128> buf;
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rnd.data(), randlen);
  if (n > 0) reply(index, d.from, {buf.data(), static_cast<size_t>(n)});
}

}  // namespace zodazador::p2p::quic
