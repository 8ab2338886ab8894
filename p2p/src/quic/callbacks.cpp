// ngtcp2's callbacks: they run inside ngtcp2 calls made on the strand with the connection's mutex
// held, which each asserts where it reaches the guarded state. They only record what happened;
// what the application asked for waits for the next flush.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p::quic {

namespace {

// What the endpoint takes in; what ngtcp2 may send grows from 1200 by path MTU discovery.
constexpr uint64_t kMaxRecvUdpPayload = 1500;

ConnCore* core_of(void* user) { return static_cast<ConnCore*>(user); }

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = core_of(user);
  random_fill(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                   c->ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->register_cid(c->shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = core_of(user);
  c->on_strand.assert_on();
  c->ep->on_strand.assert_on();
  auto key = cid_key(cid->data, cid->datalen);
  c->ep->by_cid.erase(key);
  std::erase_if(c->cids, [&](const auto& k) { return cid_key(k.data(), k.size()) == key; });
  return 0;
}

// A stream the peer opened, made known to the application. ngtcp2 announces a stream opened by
// a STREAM frame through stream_open, but one opened by RESET_STREAM only through stream_reset.
StreamCore* remote_stream(ngtcp2_conn* conn, ConnCore* c, int64_t id) ZZ_REQUIRES(c->mu) {
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return nullptr;
  auto& slot = c->streams[id];
  if (slot) return slot.get();
  slot = std::make_shared<StreamCore>(c->mu);
  slot->id = id;
  slot->local = false;
  ngtcp2_conn_set_stream_user_data(conn, id, slot.get());
  c->incoming.push_back(slot);
  c->peer_streams_in_use.fetch_add(1);
  if (c->first_peer_stream.load() == 0) c->first_peer_stream.store(now_ts());
  c->events.notify_all();
  return slot.get();
}

int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* user) {
  auto* c = core_of(user);
  c->mu.assert_held();
  remote_stream(conn, c, id);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t len, void* user, void* sud) {
  auto* c = core_of(user);
  c->mu.assert_held();
  auto* s = sud ? static_cast<StreamCore*>(sud) : remote_stream(conn, c, id);
  if (!s) return 0;
  s->mu.assert_held();
  if (s->rx_stopped || s->rx_reset)
    c->rx_unconfirmed += len;  // nobody reads it: its connection credit comes back at once
  else
    s->rx.append({data, len});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->defer_rx_locked(*s);
  return 0;
}

int cb_acked_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* user, void* sud) {
  auto* c = core_of(user);
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  s->mu.assert_held();
  uint64_t end = offset + len;
  if (end > s->tx_acked) {
    s->tx.drop(end - s->tx_acked);
    s->tx_acked = end;
    c->mu.assert_held();
    c->defer_tx_locked(*s);
  }
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user,
                    void* sud) {
  auto* c = core_of(user);
  c->mu.assert_held();
  auto* s = sud ? static_cast<StreamCore*>(sud) : remote_stream(conn, c, id);
  if (!s) return 0;
  s->mu.assert_held();
  s->closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->close_code = code;
  bool all_sent = s->fin_sent && s->tx_sent - s->tx_acked == 0;
  if (!s->reset_request && !s->reset_done && !all_sent &&
      (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
    s->peer_stopped = true;
  if (!s->rx_fin && !s->rx_reset && !s->rx_stopped && !s->rx_end_read)
    s->rx_reset = s->close_code.value_or(0);
  s->tx_acked += s->tx.size();
  s->tx_sent = std::max(s->tx_sent, s->tx_acked);
  s->tx.clear();  // the stack no longer points into it
  c->note_op_locked(*s);
  c->defer_rx_locked(*s);
  c->defer_tx_locked(*s);
  return 0;
}

int cb_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* user, void* sud) {
  auto* c = core_of(user);
  c->mu.assert_held();
  auto* s = sud ? static_cast<StreamCore*>(sud) : remote_stream(conn, c, id);
  if (!s) return 0;
  s->mu.assert_held();
  if (!s->rx_reset) s->rx_reset = code;
  c->rx_unconfirmed += s->rx.size();
  s->rx.clear();
  c->defer_rx_locked(*s);
  return 0;
}

// New handshake bytes from the peer make its handshake's place the last of its host to go; the
// first bytes of its next flight (the handshake level) show a peer that answers, whose place a
// newcomer may not take for a while from then (handshake_places.hpp).
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                        const uint8_t* data, size_t len, void* user) {
  auto* c = core_of(user);
  c->on_strand.assert_on();
  c->ep->on_strand.assert_on();
  if (c->counted_handshake) {
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE)
      c->ep->handshakes.answered(c->handshake_place);
    else
      c->ep->handshakes.progress(c->handshake_place);
  }
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* c = core_of(user);
  c->on_strand.assert_on();
  c->confirmed = true;
  return 0;
}

int cb_extend_local_bidi(ngtcp2_conn*, uint64_t, void* user) {
  core_of(user)->events.notify_all();
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sud) {
  auto* c = core_of(user);
  c->mu.assert_held();
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  s->mu.assert_held();
  if (!s->blocked) return 0;
  s->blocked = false;
  if (has_pending_send(*s) && !s->queued) {
    s->queued = true;
    c->sendq.push_back(c->streams[s->id]);
  }
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = core_of(user);
  c->mu.assert_held();
  if (!c->dgram_reader) return 0;
  c->dgram_rx.emplace_back(data, data + len);
  while (c->dgram_rx.size() > c->limits.datagram_recv_queue) c->dgram_rx.pop_front();
  c->wake_dgram = true;
  return 0;
}

int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
               size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                    noncelen, aad, aadlen);
  // The header (the AAD) is unprotected by now: a short one ends in the packet number.
  if (rv == 0 && aadlen > 0 && !(aad[0] & 0x80)) {
    auto& d = decrypted_packet();
    size_t len = (aad[0] & 0x03) + 1u;
    if (aadlen < len + 1) return rv;
    d.truncated_pn = 0;
    for (size_t i = aadlen - len; i < aadlen; ++i) d.truncated_pn = (d.truncated_pn << 8) | aad[i];
    d.pn_bits = 8 * len;
    d.short_header = true;
  }
  return rv;
}

}  // namespace

DecryptedPacket& decrypted_packet() {
  // ngtcp2 decrypts within the strand's call to read a packet, on that same thread.
  thread_local DecryptedPacket decrypted;
  return decrypted;
}

int64_t full_packet_number(int64_t largest, uint64_t truncated, size_t bits) {
  // The closest packet number to the next one expected that ends in these bits.
  const int64_t expected = largest + 1;
  const int64_t win = int64_t{1} << bits;
  const int64_t hwin = win / 2;
  const int64_t candidate = (expected & ~(win - 1)) | static_cast<int64_t>(truncated);
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

ngtcp2_callbacks EndpointCore::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = cb_decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_local_bidi;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  cb.handshake_confirmed = cb_handshake_confirmed;
  return cb;
}

ngtcp2_settings EndpointCore::settings(ngtcp2_tstamp ts) const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  s.handshake_timeout = ns(config.limits.handshake_timeout);
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.ack_thresh = 8;
  return s;
}

ngtcp2_transport_params EndpointCore::params(bool server) const {
  const auto& l = config.limits;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = l.stream_window;
  p.initial_max_stream_data_bidi_remote = l.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = first_receive_window(l, server);
  p.initial_max_streams_bidi = l.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(l.idle_timeout);
  p.max_udp_payload_size = kMaxRecvUdpPayload;
  p.max_datagram_frame_size = l.max_datagram_frame;
  return p;
}

}  // namespace zodazador::p2p::quic
