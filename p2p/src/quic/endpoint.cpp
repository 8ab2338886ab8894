// The QUIC endpoint over ngtcp2 and GnuTLS: the only module that includes ngtcp2.h.
//
// Everything that touches a socket, an ngtcp2_conn or a GnuTLS session runs on the endpoint's
// strand, under the connection's mutex (the application's handles take the same mutex to move
// bytes in and out). Requests of the application (stream data, finish, reset, stop, close,
// credit) are queued and applied at the connection's next flush, never inside an ngtcp2 callback.
//
// ngtcp2 sees one virtual path per connection; the real path (today the direct UDP socket address
// learnt at the handshake) is chosen beneath it, so that a relay path can later carry the same
// packets without ngtcp2 noticing a migration.

#include "p2p/src/endpoint.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "base/src/net.hpp"
#include "p2p/src/quic/core.hpp"
#include "p2p/src/quic/identity.hpp"
#include "p2p/src/quic/udp.hpp"
#include "platform/src/net.hpp"

namespace zodazador::p2p {
namespace quic {

namespace {

using Lock = std::unique_lock<std::mutex>;
using namespace std::chrono_literals;

constexpr size_t kCidLen = 16;
constexpr size_t kMaxBatch = UdpSocket::kMaxSegments;
constexpr size_t kMaxGsoBytes = 65000;
constexpr size_t kMaxReason = 512;
constexpr std::string_view kLogTarget = "zodazador::p2p";
// What the endpoint takes in; what ngtcp2 may send grows from 1200 by path MTU discovery.
constexpr uint64_t kMaxRecvUdpPayload = 1500;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

void random_fill(uint8_t* p, size_t n) {
  if (!crypto::random_bytes({p, n})) std::abort();  // no randomness: nothing safe can go on
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

size_t varint_len(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

// The largest payload p with 1 + varint_len(p) + p <= room (a DATAGRAM frame with length).
size_t datagram_payload_for(size_t room) {
  if (room < 2) return 0;
  size_t p = room - 1;
  while (p > 0 && 1 + varint_len(p) + p > room) --p;
  return p;
}

// The virtual addresses ngtcp2 sees: unique local IPv6 addresses that never reach a socket.
sockaddr_in6 virtual_addr(uint32_t n) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr.s6_addr[0] = 0xfd;
  a.sin6_addr.s6_addr[1] = 0x7a;
  std::memcpy(&a.sin6_addr.s6_addr[12], &n, sizeof n);
  a.sin6_port = htons(1);
  return a;
}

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

// The largest datagram that fits the current path and the peer's frame limit (0: none).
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

// A refused or abandoned incoming handshake never reaches accept(): this line is the accepting
// side's only record of why. Debug level, since anyone who can send a packet can cause one.
void log_failed_handshake(const asio::ip::udp::endpoint& from, ConnectionClosed how) {
  if (!log::enabled(log::Level::Debug, kLogTarget)) return;
  if (how.reason.size() > kMaxReason) how.reason.resize(kMaxReason);  // chosen by the peer
  log::debug(kLogTarget, "incoming handshake failed",
             {log::field("from", net::endpoint_text(from)), log::field("error", describe(how))});
}

}  // namespace

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::any_io_executor ex, EndpointConfig cfg)
      : strand(asio::make_strand(ex)), config(std::move(cfg)) {}

  asio::strand<asio::any_io_executor> strand;
  EndpointConfig config;
  std::unique_ptr<Credentials> creds;       // shows our key
  std::unique_ptr<Credentials> anon_creds;  // shows none (tests of refusal)
  std::array<uint8_t, 32> reset_secret{};
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<asio::ip::udp::endpoint> bound;

  // ---- strand only
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  size_t handshakes = 0;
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
  std::vector<std::shared_ptr<ConnCore>> waiting_conns;  // flush again once sockets drain
  bool stopped = false;
  Notifier drained;  // a connection went away

  // ---- guarded by mu
  mutable std::mutex mu;
  bool accepting = true;  // the application may still accept
  bool closed = false;    // close() or release: no new connection
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  Notifier accept_ready;

  Result<void> start();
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
  void accept_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd, RxBatch& b);
  void send_version_negotiation(size_t index, const Datagram& d, const ngtcp2_version_cid& vc);
  void send_stateless_reset(size_t index, const Datagram& d, const ngtcp2_version_cid& vc);
  void touch(const std::shared_ptr<ConnCore>& c);
  void flush_touched();

  Result<void> setup_tls(ConnCore& c, const std::vector<std::string>& alpns, bool anonymous);
  static ngtcp2_callbacks callbacks(bool server);
  ngtcp2_settings settings(ngtcp2_tstamp ts) const;
  ngtcp2_transport_params params() const;

  // Per connection (strand; they take c.mu themselves unless named _locked).
  void flush(const std::shared_ptr<ConnCore>& c);
  void apply_requests_locked(ConnCore& c);
  void write_locked(ConnCore& c);
  bool send_batch(ConnCore& c, std::span<const uint8_t> packets, size_t segment);
  void arm_timer_locked(const std::shared_ptr<ConnCore>& c);
  void on_timer(const std::shared_ptr<ConnCore>& c);
  void refresh_locked(ConnCore& c);
  // A fatal ngtcp2 result: enter the closing or draining period, or go at once.
  void fail_locked(const std::shared_ptr<ConnCore>& c, int rv);
  void close_locked(const std::shared_ptr<ConnCore>& c, const ngtcp2_connection_close_error& e);
  void established_locked(const std::shared_ptr<ConnCore>& c);
  Result<std::shared_ptr<ConnCore>> dial(const asio::ip::udp::endpoint& addr,
                                         const EndpointId& expected,
                                         const std::vector<std::string>& alpns);
  void destroy(const std::shared_ptr<ConnCore>& c);
  void register_cid(const std::shared_ptr<ConnCore>& c, const uint8_t* data, size_t len);
  void wait_writable(size_t index);

  asio::awaitable<void> shutdown(bool drain);
  void release();
};

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool srv, const EndpointLimits& l,
                   const asio::any_io_executor& strand)
    : limits(l), ep(std::move(e)), server(srv), timer(strand) {}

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
  if (server && phase == Phase::Handshaking) log_failed_handshake(remote, how);
  closed = std::move(how);
  wake_all_locked();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: they run inside ngtcp2 calls made on the strand with the connection's mutex
// held. They only record what happened.

namespace {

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
  auto key = cid_key(cid->data, cid->datalen);
  c->ep->by_cid.erase(key);
  std::erase_if(c->cids, [&](const auto& k) { return cid_key(k.data(), k.size()) == key; });
  return 0;
}

// A stream the peer opened, made known to the application. ngtcp2 announces a stream opened by
// a STREAM frame through stream_open, but one opened by RESET_STREAM only through stream_reset.
StreamCore* remote_stream(ngtcp2_conn* conn, ConnCore* c, int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return nullptr;
  auto& slot = c->streams[id];
  if (slot) return slot.get();
  slot = std::make_shared<StreamCore>();
  slot->id = id;
  slot->local = false;
  ngtcp2_conn_set_stream_user_data(conn, id, slot.get());
  c->incoming.push_back(slot);
  c->events.notify_all();
  return slot.get();
}

int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* user) {
  remote_stream(conn, core_of(user), id);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t len, void* user, void* sud) {
  auto* c = core_of(user);
  auto* s = sud ? static_cast<StreamCore*>(sud) : remote_stream(conn, c, id);
  if (!s) return 0;
  if (s->rx_stopped || s->rx_reset)
    c->rx_unconfirmed += len;  // nobody reads it: its connection credit comes back at once
  else
    s->rx.append({data, len});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->defer_rx_locked(*s);
  return 0;
}

int cb_acked_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* user, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  uint64_t end = offset + len;
  if (end > s->tx_acked) {
    s->tx.drop(end - s->tx_acked);
    s->tx_acked = end;
    core_of(user)->defer_tx_locked(*s);
  }
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user,
                    void* sud) {
  auto* c = core_of(user);
  auto* s = sud ? static_cast<StreamCore*>(sud) : remote_stream(conn, c, id);
  if (!s) return 0;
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
  auto* s = sud ? static_cast<StreamCore*>(sud) : remote_stream(conn, c, id);
  if (!s) return 0;
  if (!s->rx_reset) s->rx_reset = code;
  c->rx_unconfirmed += s->rx.size();
  s->rx.clear();
  c->defer_rx_locked(*s);
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  core_of(user)->confirmed = true;
  return 0;
}

int cb_extend_local_bidi(ngtcp2_conn*, uint64_t, void* user) {
  core_of(user)->events.notify_all();
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sud) {
  auto* c = core_of(user);
  auto* s = static_cast<StreamCore*>(sud);
  if (!s || !s->blocked) return 0;
  s->blocked = false;
  if (has_pending_send(*s) && !s->queued) {
    s->queued = true;
    c->sendq.push_back(c->streams[s->id]);
  }
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = core_of(user);
  c->dgram_rx.emplace_back(data, data + len);
  while (c->dgram_rx.size() > c->limits.datagram_recv_queue) c->dgram_rx.pop_front();
  c->wake_dgram = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

// The peer's certificate: exactly one Ed25519 raw public key; a client also wants the one it
// dialled.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  auto key = ed25519_from_spki({certs[0].data, certs[0].size});
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  if (c->expected && *c->expected != *key) {
    c->key_mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_key = *key;
  return 0;
}

// GnuTLS lets a client without any ALPN extension through despite GNUTLS_ALPN_MANDATORY.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t p;
  if (gnutls_alpn_get_selected_protocol(session, &p) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

ngtcp2_callbacks EndpointCore::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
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

ngtcp2_transport_params EndpointCore::params() const {
  const auto& l = config.limits;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = l.stream_window;
  p.initial_max_stream_data_bidi_remote = l.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = l.connection_window;
  p.initial_max_streams_bidi = l.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(l.idle_timeout);
  p.max_udp_payload_size = kMaxRecvUdpPayload;
  p.max_datagram_frame_size = l.max_datagram_frame;
  return p;
}

Result<void> EndpointCore::setup_tls(ConnCore& c, const std::vector<std::string>& alpns,
                                     bool anonymous) {
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, flags); rv < 0)
    return fail(fmt::format("start a tls session: {}", gnutls_strerror(rv)));
  c.tls = s;
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv < 0)
    return fail(fmt::format("set tls priorities: {}", gnutls_strerror(rv)));
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                    : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("configure the tls session for quic");
  auto* ref = new ngtcp2_crypto_conn_ref{get_conn, &c};
  c.conn_ref = ref;
  gnutls_session_set_ptr(s, ref);
  auto* cred = anonymous ? anon_creds->get() : creds->get();
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred); r < 0)
    return fail(fmt::format("set tls credentials: {}", gnutls_strerror(r)));
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  if (c.server) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_alpn);
  }
  if (!protos.empty()) {
    unsigned af = c.server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
    if (int r =
            gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), af);
        r < 0)
      return fail(fmt::format("set application protocols: {}", gnutls_strerror(r)));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, s);
  return {};
}

Result<void> EndpointCore::start() {
  ZZ_TRY(creds, Credentials::with_key(config.secret_key));
  ZZ_TRY(anon_creds, Credentials::without_key());
  gnutls_certificate_set_verify_function(creds->get(), verify_peer);
  gnutls_certificate_set_verify_function(anon_creds->get(), verify_peer);
  ZZ_CHECK_CTX(crypto::random_bytes(reset_secret), "make the stateless reset secret");

  std::vector<asio::ip::udp::endpoint> wanted = config.bind;
  bool defaults = wanted.empty();
  if (defaults) wanted = {{asio::ip::address_v4::any(), 0}, {asio::ip::address_v6::any(), 0}};
  for (const auto& b : wanted) {
    auto s = UdpSocket::open(strand, b);
    if (!s) {
      if (defaults && b.address().is_v6() && !sockets.empty()) continue;  // no IPv6 here
      return fail(std::move(s.error()));
    }
    bound.push_back((*s)->local());
    sockets.push_back(std::move(*s));
  }
  socket_backlog.resize(sockets.size());
  socket_waiting.resize(sockets.size(), false);
  for (size_t i = 0; i < sockets.size(); ++i) receive_loop(i);
  return {};
}

void EndpointCore::receive_loop(size_t index) {
  auto self = shared_from_this();
  sockets[index]->socket().async_wait(
      asio::ip::udp::socket::wait_read,
      asio::bind_executor(strand, [self, index](std::error_code ec) {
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
  if (c->touched) return;
  c->touched = true;
  touched.push_back(c);
}

void EndpointCore::flush_touched() {
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) {
    c->touched = false;
    flush(c);
  }
}

void EndpointCore::register_cid(const std::shared_ptr<ConnCore>& c, const uint8_t* data,
                                size_t len) {
  by_cid[cid_key(data, len)] = c;
  c->cids.emplace_back(data, data + len);
}

void EndpointCore::on_datagram(size_t index, const Datagram& d, RxBatch& b) {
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
    b.lock = Lock(c->mu);
  }
  if (c->phase == ConnCore::Phase::Closing) {
    // Answer with the close again, ever more rarely, until the closing period ends.
    ++c->close_packet_replies;
    if ((c->close_packet_replies & (c->close_packet_replies - 1)) == 0 && !c->close_packet.empty())
      sockets[c->socket]->send(c->remote, c->close_packet, c->close_packet.size());
    return;
  }
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  if (index != c->socket || d.from != c->remote) return;  // no migration on direct paths
  // ngtcp2 sees the connection's virtual path, whatever real path carried the packet.
  const ngtcp2_path* vp = ngtcp2_conn_get_path(c->conn);
  ngtcp2_pkt_info pi{};
  rv = ngtcp2_conn_read_pkt(c->conn, vp, &pi, d.data.data(), d.data.size(), now_ts());
  if (rv != 0) {
    fail_locked(c, rv);
    return;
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
  std::array<uint8_t, 256> buf;
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  random_fill(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) sockets[index]->send(d.from, {buf.data(), static_cast<size_t>(n)}, n);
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
  if (n > 0) sockets[index]->send(d.from, {buf.data(), static_cast<size_t>(n)}, n);
}

void EndpointCore::accept_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd,
                                  RxBatch& b) {
  bool open;
  {
    Lock lock(mu);
    open = !closed && accepting;
  }
  const auto& l = config.limits;
  if (!open || conns.size() >= l.max_connections || handshakes >= l.max_handshakes) {
    std::array<uint8_t, 1200> buf;
    static constexpr char kBusy[] = "busy";
    // The client's first destination id both names the reply and keys its Initial protection.
    auto n = ngtcp2_crypto_write_connection_close(
        buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
        reinterpret_cast<const uint8_t*>(kBusy), sizeof kBusy - 1);
    if (n > 0) sockets[index]->send(d.from, {buf.data(), static_cast<size_t>(n)}, n);
    log_failed_handshake(
        d.from, {ConnectionClosed::Kind::Transport, false, NGTCP2_CONNECTION_REFUSED, kBusy});
    return;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, l, strand);
  c->socket = index;
  c->remote = d.from;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_fill(scid.data, kCidLen);
  auto local = virtual_addr(1);
  auto remote = virtual_addr(next_virtual++);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                   nullptr};
  auto ts = now_ts();
  auto st = settings(ts);
  auto p = params();
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, reset_secret.data(),
                                               reset_secret.size(), &scid);
  auto cb = callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &p, nullptr,
                             c.get()) != 0)
    return;
  if (!setup_tls(*c, config.alpns, false)) return;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(l.keep_alive));
  conns.insert(c);
  ++handshakes;
  c->counted_handshake = true;
  register_cid(c, scid.data, scid.datalen);
  register_cid(c, hd.dcid.data, hd.dcid.datalen);
  on_datagram(index, d, b);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::dial(const asio::ip::udp::endpoint& addr,
                                                     const EndpointId& expected,
                                                     const std::vector<std::string>& alpns) {
  {
    Lock lock(mu);
    if (closed) return fail("endpoint closed");
  }
  if (stopped) return fail("endpoint closed");
  size_t index = sockets.size();
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (bound[i].address().is_v6() == addr.address().is_v6()) {
      index = i;
      break;
    }
  }
  if (index == sockets.size())
    return fail(fmt::format("no socket of the endpoint reaches {}", addr.address().to_string()));
  const auto& l = config.limits;
  if (conns.size() >= l.max_connections) return fail("too many connections");
  auto c = std::make_shared<ConnCore>(shared_from_this(), false, l, strand);
  c->socket = index;
  c->remote = addr;
  c->expected = expected;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_fill(dcid.data, kCidLen);
  random_fill(scid.data, kCidLen);
  auto local = virtual_addr(1);
  auto remote = virtual_addr(next_virtual++);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                   nullptr};
  auto st = settings(now_ts());
  auto p = params();
  auto cb = callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st,
                                      &p, nullptr, c.get());
      rv != 0)
    return fail(fmt::format("start a connection: {}", ngtcp2_strerror(rv)));
  ZZ_CHECK(setup_tls(*c, alpns, config.anonymous_client));
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(l.keep_alive));
  conns.insert(c);
  register_cid(c, scid.data, scid.datalen);
  flush(c);
  return c;
}

void EndpointCore::established_locked(const std::shared_ptr<ConnCore>& c) {
  c->handshake_reported = true;
  if (c->counted_handshake) {
    c->counted_handshake = false;
    --handshakes;
  }
  if (!c->peer_key) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_CRYPTO_ERROR | 42, nullptr, 0);
    close_locked(c, e);
    return;
  }
  c->remote_id = *c->peer_key;
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  c->phase = ConnCore::Phase::Established;
  refresh_locked(*c);
  c->events.notify_all();
  if (c->server) {
    bool queued = false;
    {
      Lock lock(mu);
      if (accepting && !closed) {
        accept_queue.push_back(c);
        queued = true;
      }
    }
    if (queued)
      accept_ready.notify_all();
    else
      c->close_request = true;  // nobody will accept it
  }
}

void EndpointCore::refresh_locked(ConnCore& c) {
  if (!c.conn) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  c.path.kind = PathKind::Direct;
  c.path.remote = c.remote;
  c.path.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  c.path.selected = true;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!rp || rp->max_datagram_frame_size == 0 || c.phase != ConnCore::Phase::Established) {
    c.max_datagram.reset();
    return;
  }
  c.max_datagram = max_datagram_of(c.conn);
}

void EndpointCore::fail_locked(const std::shared_ptr<ConnCore>& c, int rv) {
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
      c->timer.expires_after(std::chrono::nanoseconds(3 * pto));
      c->armed_expiry = 0;
      c->timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), c](auto ec) {
        if (!ec) self->destroy(c);
      }));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      c->set_closed_locked({Kind::TimedOut, false, 0, ""});
      c->phase = ConnCore::Phase::Gone;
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

void EndpointCore::close_locked(const std::shared_ptr<ConnCore>& c,
                                const ngtcp2_connection_close_error& e) {
  c->set_closed_locked(from_ccerr(e, false));
  if (c->phase == ConnCore::Phase::Closing || c->phase == ConnCore::Phase::Draining ||
      c->phase == ConnCore::Phase::Gone)
    return;
  c->phase = ConnCore::Phase::Closing;
  c->close_packet.resize(std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c->conn), 1200));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, c->close_packet.data(),
                                              c->close_packet.size(), &e, now_ts());
  if (n > 0) {
    c->close_packet.resize(static_cast<size_t>(n));
    sockets[c->socket]->send(c->remote, c->close_packet, c->close_packet.size());
  } else {
    c->close_packet.clear();
  }
  auto pto = ngtcp2_conn_get_pto(c->conn);
  auto period = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(3 * pto),
                                                   config.limits.close_drain);
  c->armed_expiry = 0;
  c->timer.expires_after(period);
  c->timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), c](auto ec) {
    if (!ec) self->destroy(c);
  }));
}

void EndpointCore::destroy(const std::shared_ptr<ConnCore>& c) {
  if (!conns.count(c)) return;
  {
    Lock lock(c->mu);
    c->set_closed_locked({ConnectionClosed::Kind::Transport, false, 0, "connection ended"});
    c->phase = ConnCore::Phase::Gone;
    c->wake_all_locked();
  }
  for (const auto& k : c->cids) {
    auto it = by_cid.find(cid_key(k.data(), k.size()));
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  c->timer.cancel();
  if (c->counted_handshake) {
    c->counted_handshake = false;
    --handshakes;
  }
  {
    Lock lock(c->mu);
    // Stream objects may outlive the connection; the stack's state goes now.
    if (c->conn) ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    if (c->tls) gnutls_deinit(c->tls);
    c->tls = nullptr;
    c->sendq.clear();
  }
  conns.erase(c);
  drained.notify_all();
  if (conns.empty()) {
    Lock lock(mu);
    if (closed && !stopped) {
      lock.unlock();
      asio::post(strand, [self = shared_from_this()] {
        if (self->conns.empty()) {
          self->stopped = true;
          for (auto& s : self->sockets) {
            std::error_code ec;
            s->socket().close(ec);
          }
        }
      });
    }
  }
}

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
  if (c.phase != ConnCore::Phase::Established) return;
  auto ops = std::move(c.ops);
  c.ops.clear();
  for (auto& s : ops) {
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

bool EndpointCore::send_batch(ConnCore& c, std::span<const uint8_t> packets, size_t segment) {
  size_t i = c.socket;
  if (!socket_backlog[i].empty()) {
    socket_backlog[i].push_back({{packets.begin(), packets.end()}, c.remote, segment});
    return false;
  }
  auto r = sockets[i]->send(c.remote, packets, segment);
  if (r != UdpSocket::Sent::WouldBlock) return true;
  socket_backlog[i].push_back({{packets.begin(), packets.end()}, c.remote, segment});
  wait_writable(i);
  return false;
}

void EndpointCore::wait_writable(size_t index) {
  if (socket_waiting[index]) return;
  socket_waiting[index] = true;
  auto self = shared_from_this();
  sockets[index]->socket().async_wait(
      asio::ip::udp::socket::wait_write,
      asio::bind_executor(strand, [self, index](std::error_code ec) {
        self->socket_waiting[index] = false;
        if (ec || self->stopped) return;
        auto& q = self->socket_backlog[index];
        while (!q.empty()) {
          auto& b = q.front();
          auto r = self->sockets[index]->send(b.to, b.data, b.segment);
          if (r == UdpSocket::Sent::WouldBlock) {
            self->wait_writable(index);
            return;
          }
          q.erase(q.begin());
        }
        auto waiting = std::move(self->waiting_conns);
        self->waiting_conns.clear();
        for (auto& c : waiting) self->flush(c);
      }));
}

void EndpointCore::write_locked(ConnCore& c) {
  if (!socket_backlog[c.socket].empty()) {
    waiting_conns.push_back(c.shared_from_this());
    return;
  }
  const ngtcp2_tstamp ts = now_ts();
  const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  size_t max_pkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / max_udp);
  max_pkts = std::min({max_pkts, kMaxBatch, std::max<size_t>(1, kMaxGsoBytes / max_udp)});
  if (txbuf.size() < max_pkts * max_udp) txbuf.resize(max_pkts * max_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t* buf = txbuf.data();
  size_t off = 0, seg = 0, cnt = 0;
  bool wrote = false;
  bool blocked = false;
  std::array<ngtcp2_vec, 16> vecs;

  auto fatal = [&](ngtcp2_ssize rv) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(rv), nullptr, 0);
    close_locked(c.shared_from_this(), e);
  };

  while (!blocked) {
    uint8_t* dest = buf + off;
    ngtcp2_ssize n = 0;
    if (!c.dgram_tx.empty() && c.phase == ConnCore::Phase::Established) {
      auto& d = c.dgram_tx.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, dest, max_udp, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) {
        c.dgram_tx.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        c.dgram_tx.pop_front();  // too large for the peer, or the peer takes none
        continue;
      }
      if (n < 0) return fatal(n);
      // Not taken while packets still go out: it waits for the next packet. Not taken although
      // nothing else went out: when it no longer fits the path it would block the queue.
      if (n == 0 && !accepted && c.dgram_tx.front().size() > max_datagram_of(c.conn)) {
        c.dgram_tx.pop_front();
        continue;
      }
    } else {
      std::shared_ptr<StreamCore> s;
      while (!c.sendq.empty()) {
        auto& f = c.sendq.front();
        if (f->closed || f->reset_done || f->blocked || !has_pending_send(*f)) {
          f->queued = false;
          c.sendq.pop_front();
          continue;
        }
        s = f;
        break;
      }
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      int64_t sid = -1;
      size_t unsent = 0;
      if (s && c.phase == ConnCore::Phase::Established) {
        unsent = s->tx.size() - static_cast<size_t>(s->tx_sent - s->tx_acked);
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
      n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, max_udp, &datalen, flags, sid,
                                    nvec ? vecs.data() : nullptr, nvec, ts);
      if (s && datalen >= 0) {
        s->tx_sent += static_cast<uint64_t>(datalen);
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
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
          s->blocked = true;
          s->queued = false;
          c.sendq.pop_front();
          continue;
        }
        if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
          // Not shut by us: the peer asked us to stop sending.
          if (!s->reset_request && !s->reset_done) s->peer_stopped = true;
          s->queued = false;
          c.sendq.pop_front();
          s->tx_ready.notify_all();
          continue;
        }
        return fatal(n);
      }
    }
    if (n == 0) break;  // nothing more now, or the congestion window is full
    size_t len = static_cast<size_t>(n);
    wrote = true;
    if (cnt > 0 && len > seg) {
      // Larger than the batch's segments (a path MTU probe): the batch goes first.
      if (!send_batch(c, {buf, off}, seg)) blocked = true;
      std::memmove(buf, dest, len);
      off = 0;
      cnt = 0;
    }
    if (cnt == 0) seg = len;
    off += len;
    ++cnt;
    if (len < seg || cnt == max_pkts) {
      if (!send_batch(c, {buf, off}, seg)) blocked = true;
      off = 0;
      bool full = cnt == max_pkts;
      cnt = 0;
      if (full) break;  // the pacer says when the next burst may go
    }
  }
  if (cnt > 0) send_batch(c, {buf, off}, seg);
  // Handshake flights go unpaced: before its first round-trip sample the pacer spreads packets
  // over the 333 ms initial estimate, which would hold the client's Finished back for tens of
  // milliseconds on a fast path. Congestion and amplification limits still apply.
  if (wrote && ngtcp2_conn_get_handshake_completed(c.conn))
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  if (!socket_backlog[c.socket].empty()) waiting_conns.push_back(c.shared_from_this());
}

void EndpointCore::arm_timer_locked(const std::shared_ptr<ConnCore>& c) {
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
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
    if (c->timer_expiry == expiry) c->timer_expiry = UINT64_MAX;
    if (!ec) self->on_timer(c);
  }));
}

void EndpointCore::on_timer(const std::shared_ptr<ConnCore>& c) {
  Lock lock(c->mu);
  if (!c->conn) return;
  if (c->phase != ConnCore::Phase::Handshaking && c->phase != ConnCore::Phase::Established) return;
  // The next flush sets the timer, moving it only to an earlier deadline than one it still
  // waits for: an expiry handled before its time (already due at a flush) would otherwise cancel
  // that wait and cost the runtime a hand-off for the cancelled handler.
  c->armed_expiry = c->timer_expiry;
  int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
  if (rv != 0) {
    fail_locked(c, rv);
    return;
  }
  lock.unlock();
  flush(c);
}

namespace {

// g++ 12 may destroy the captures of a coroutine lambda handed to co_spawn twice: the strand's
// coroutines are plain functions with their arguments copied into the frame.
asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_on_strand(std::shared_ptr<ConnCore> c) {
  while (true) {
    uint64_t gen;
    {
      Lock lock(c->mu);
      if (c->closed) co_return fail(closed_error(*c->closed));
      if (!c->conn) co_return fail("connection ended");
      auto s = std::make_shared<StreamCore>();
      s->local = true;
      int64_t id;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, s.get());
      if (rv == 0) {
        s->id = id;
        c->streams[id] = s;
        co_return s;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return fail(fmt::format("open a stream: {}", ngtcp2_strerror(rv)));
      gen = c->events.generation();
    }
    if (co_await c->events.changed(gen)) co_return fail(cancelled_error());
  }
}

asio::awaitable<Result<std::shared_ptr<ConnCore>>> dial_on_strand(
    std::shared_ptr<EndpointCore> core, asio::ip::udp::endpoint addr, EndpointId expected,
    std::vector<std::string> alpns) {
  co_return core->dial(addr, expected, alpns);
}

asio::awaitable<Result<void>> start_on_strand(std::shared_ptr<EndpointCore> core) {
  co_return core->start();
}

asio::awaitable<void> shutdown_on_strand(std::shared_ptr<EndpointCore> core) {
  co_await core->shutdown(true);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_stream(std::shared_ptr<ConnCore> c) {
  auto strand = c->ep->strand;
  co_return co_await asio::co_spawn(strand, open_on_strand(std::move(c)), asio::use_awaitable);
}

asio::awaitable<void> EndpointCore::shutdown(bool drain) {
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
      auto g = drained.generation();
      t.expires_at(deadline);
      co_await (drained.changed(g) || t.async_wait(asio::use_awaitable));
    }
  }
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) destroy(c);
  stopped = true;
  for (auto& s : sockets) {
    std::error_code ec;
    s->socket().close(ec);
  }
}

void EndpointCore::release() {
  // The application let go of the endpoint: connections it holds go on; nothing new comes in.
  auto self = shared_from_this();
  asio::post(strand, [self] {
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
    if (self->conns.empty() && !self->stopped) {
      self->stopped = true;
      for (auto& s : self->sockets) {
        std::error_code ec;
        s->socket().close(ec);
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The application's endpoint handle.

namespace {

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~QuicEndpoint() override { core_->release(); }

  EndpointId id() const override { return core_->creds->id(); }

  asio::awaitable<std::shared_ptr<Connection>> accept() override {
    while (true) {
      uint64_t gen;
      {
        Lock lock(core_->mu);
        if (core_->closed) co_return nullptr;
        while (!core_->accept_queue.empty()) {
          auto c = std::move(core_->accept_queue.front());
          core_->accept_queue.pop_front();
          lock.unlock();
          bool alive;
          {
            Lock cl(c->mu);
            alive = !c->closed;
          }
          if (alive) co_return make_connection_handle(std::move(c));
          lock.lock();
        }
        gen = core_->accept_ready.generation();
      }
      if (co_await core_->accept_ready.changed(gen)) co_return nullptr;
    }
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      asio::ip::udp::endpoint addr, EndpointId expected, std::vector<std::string> alpns) override {
    auto made = co_await asio::co_spawn(core_->strand,
                                        dial_on_strand(core_, addr, expected, std::move(alpns)),
                                        asio::use_awaitable);
    if (!made) co_return fail(std::move(made.error()));
    auto c = *made;
    auto handle = make_connection_handle(c);  // releasing it, even cancelled, closes the dial
    while (true) {
      uint64_t gen;
      {
        Lock lock(c->mu);
        if (c->closed) co_return fail(closed_error(*c->closed));
        if (c->phase == ConnCore::Phase::Established) co_return handle;
        gen = c->events.generation();
      }
      if (co_await c->events.changed(gen)) co_return fail(cancelled_error());
    }
  }

  asio::awaitable<void> close() override {
    co_await asio::co_spawn(core_->strand, shutdown_on_strand(core_), asio::use_awaitable);
  }

  std::vector<OwnAddress> own_addresses() const override {
    std::vector<OwnAddress> out;
    for (const auto& b : core_->bound) {
      std::vector<asio::ip::address> ips;
      if (b.address().is_unspecified()) {
        for (const auto& ip : platform::interface_addresses())
          if (ip.is_v6() == b.address().is_v6()) ips.push_back(ip);
      } else {
        ips = {b.address()};
      }
      for (const auto& ip : ips) {
        OwnAddress a;
        a.kind = PathKind::Direct;
        a.addr = {ip, b.port()};
        out.push_back(a);
      }
    }
    return out;
  }

  asio::awaitable<void> network_change() override {
    // Direct paths need nothing: interfaces are read afresh on each own_addresses(), and a path
    // that died ends by the idle time-out. Relays will re-check here.
    co_return;
  }

  std::vector<RelayState> relay_status() const override {
    std::vector<RelayState> out;
    for (const auto& r : core_->config.relays)
      out.push_back({r.url, RelayState::Status::Failed, "relay connections are not built yet"});
    return out;
  }

  std::vector<asio::ip::udp::endpoint> local_endpoints() const override { return core_->bound; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

}  // namespace quic

asio::awaitable<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(asio::any_io_executor ex,
                                                                  EndpointConfig config) {
  auto core = std::make_shared<quic::EndpointCore>(ex, std::move(config));
  auto started =
      co_await asio::co_spawn(core->strand, quic::start_on_strand(core), asio::use_awaitable);
  if (!started) co_return fail(std::move(started.error()));
  co_return std::shared_ptr<Endpoint>(std::make_shared<quic::QuicEndpoint>(core));
}

}  // namespace zodazador::p2p
