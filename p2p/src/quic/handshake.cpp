// New connections: an Initial that asks for one (within the endpoint's caps) and a dial. Both
// give ngtcp2 a virtual path and the connection a direct path beneath it.

#include <fmt/format.h>

#include <algorithm>

#include "base/src/crypto.hpp"
#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/path.hpp"

namespace zodazador::p2p::quic {

namespace {

constexpr std::string_view kBusy = "busy";

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  random_fill(cid.data, kCidLen);
  return cid;
}

}  // namespace

void EndpointCore::register_cid(const std::shared_ptr<ConnCore>& c, const uint8_t* data,
                                size_t len) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  by_cid[cid_key(data, len)] = c;
  c->cids.emplace_back(data, data + len);
}

void EndpointCore::refuse_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd,
                                  uint64_t code, std::string_view reason) {
  std::array<uint8_t, 1200> buf;
  // The client's first destination id both names the reply and keys its Initial protection.
  auto n = ngtcp2_crypto_write_connection_close(
      buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  if (n > 0) reply(index, d.from, {buf.data(), static_cast<size_t>(n)});
  log_failed_handshake(d.from,
                       {ConnectionClosed::Kind::Transport, false, code, std::string(reason)});
}

void EndpointCore::accept_initial(size_t index, const Datagram& d, const ngtcp2_pkt_hd& hd,
                                  RxBatch& b) {
  on_strand.assert_on();
  bool open;
  {
    Lock lock(mu);
    open = !closed && accepting;
  }
  if (!open) return refuse_initial(index, d, hd, NGTCP2_CONNECTION_REFUSED, kBusy);
  const auto& l = config.limits;
  const bool no_room = conns.size() >= l.max_connections;
  const auto token_for = token_address(index, d.from);
  auto token = retry_tokens.check({hd.token.base, hd.token.len}, hd.version, token_for,
                                  {hd.dcid.data, hd.dcid.datalen});
  if (token.verdict == RetryTokens::Verdict::Invalid)
    return refuse_initial(index, d, hd, NGTCP2_INVALID_TOKEN, "invalid token");
  bool validated = token.verdict == RetryTokens::Verdict::Valid;
  // No state until the client shows it receives at its address (or, through a relay, at the id
  // the relay proved: a sender that only replays packets gets no place, and takes none); a Retry
  // is smaller than the Initial it answers, so it amplifies nothing.
  auto ask_retry = [&] {
    on_strand.assert_on();
    auto retry = retry_tokens.retry_packet(hd.version, token_for, {hd.scid.data, hd.scid.datalen},
                                           {hd.dcid.data, hd.dcid.datalen});
    if (!retry.empty()) reply(index, d.from, retry);
  };
  if (!validated &&
      (handshakes.total() + connection_places.passless() >= l.retry_above_handshakes || no_room))
    return ask_retry();
  const auto origin = origin_of(index, d.from);
  auto groups = handshakes.groups(origin);
  auto place = handshakes.admit(groups);
  if (!place.admitted) return refuse_initial(index, d, hd, NGTCP2_CONNECTION_REFUSED, kBusy);
  // Nobody's place goes for a sender that has not shown it receives at its address: a replayed
  // first packet would push out a handshake of its host, each costing us a handshake's work.
  if (!validated && place.evict) return ask_retry();
  // With no room left, an accepted connection makes room (connection_places.hpp says which),
  // unless a handshake already gives up its place: one newcomer takes one place.
  std::optional<uint64_t> connection_goes;
  if (no_room && !place.evict) {
    connection_goes = connection_places.make_room(origin);
    if (!connection_goes) return refuse_initial(index, d, hd, NGTCP2_CONNECTION_REFUSED, kBusy);
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, l, strand);
  c->on_strand.assert_on();
  c->shim = make_path(index, d.from);
  ngtcp2_cid scid = random_cid();
  VirtualPath path(next_virtual++);
  auto ts = now_ts();
  auto st = settings(ts);
  auto p = params(true);
  p.original_dcid = hd.dcid;
  if (validated) {
    // The packet went to the Retry's id; the first one went to the id the token names.
    st.token = hd.token;
    ngtcp2_cid_init(&p.original_dcid, token.original_dcid.data(), token.original_dcid.size());
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  }
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, reset_secret.data(),
                                               reset_secret.size(), &scid);
  auto cb = callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path.path, hd.version, &cb, &st, &p,
                             nullptr, c.get()) != 0)
    return;
  if (!setup_tls(*c, config.alpns, false)) return;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(l.keep_alive));
  conns.insert(c);  // first: a relayed one that goes may share its relay peer with this one
  if (place.evict || connection_goes) {
    b.finish();  // the batch may hold the lock of the one that goes
    if (place.evict) evict(handshaking, *place.evict);
    if (connection_goes) evict(accepted, *connection_goes);
  }
  c->handshake_place = handshakes.add(std::move(groups), token.round_trip);
  c->counted_handshake = true;
  handshaking.emplace(c->handshake_place, c);
  register_cid(c, scid.data, scid.datalen);
  register_cid(c, hd.dcid.data, hd.dcid.datalen);
  on_datagram(index, d, b);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::dial(const asio::ip::udp::endpoint& addr,
                                                     const EndpointId& expected,
                                                     const std::vector<std::string>& alpns) {
  on_strand.assert_on();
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
  return dial_on(make_path(index, addr), expected, alpns);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::dial_relay(const std::string& url,
                                                           const EndpointId& expected,
                                                           const std::vector<std::string>& alpns) {
  on_strand.assert_on();
  {
    Lock lock(mu);
    if (closed) return fail("endpoint closed");
  }
  if (stopped) return fail("endpoint closed");
  if (!relays || !relays->has(url))
    return fail(fmt::format("{} is not a relay of this endpoint", url));
  auto via = relay_peers.address(url, expected);
  auto made = dial_on(make_path(kRelaySocket, via), expected, alpns);
  if (!made) forget_relay_peer(via);
  return made;
}

Result<std::shared_ptr<ConnCore>> EndpointCore::dial_on(std::unique_ptr<PathShim> real,
                                                        const EndpointId& expected,
                                                        const std::vector<std::string>& alpns) {
  on_strand.assert_on();
  const auto& l = config.limits;
  if (conns.size() >= l.max_connections) return fail("too many connections");
  auto c = std::make_shared<ConnCore>(shared_from_this(), false, l, strand);
  c->on_strand.assert_on();
  c->shim = std::move(real);
  c->expected = expected;
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  VirtualPath path(next_virtual++);
  auto st = settings(now_ts());
  const auto& token = config.initial_token_for_testing;
  st.token = {const_cast<uint8_t*>(token.data()), token.size()};
  auto p = params(false);
  auto cb = callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &cb,
                                      &st, &p, nullptr, c.get());
      rv != 0)
    return fail(fmt::format("start a connection: {}", ngtcp2_strerror(rv)));
  ZZ_CHECK(setup_tls(*c, alpns, config.anonymous_client_for_testing));
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(l.keep_alive));
  conns.insert(c);
  register_cid(c, scid.data, scid.datalen);
  flush(c);
  return c;
}

void EndpointCore::release_handshake(ConnCore& c) {
  on_strand.assert_on();
  c.on_strand.assert_on();
  if (!c.counted_handshake) return;
  c.counted_handshake = false;
  handshakes.remove(c.handshake_place);
  handshaking.erase(c.handshake_place);
}

void EndpointCore::release_connection_place(ConnCore& c) {
  on_strand.assert_on();
  c.on_strand.assert_on();
  if (!c.counted_connection) return;
  c.counted_connection = false;
  connection_places.remove(c.connection_place);
  accepted.erase(c.connection_place);
}

ConnectionPlaces::Streams EndpointCore::streams_of(uint64_t place) const {
  on_strand.assert_on();
  auto it = accepted.find(place);
  if (it == accepted.end()) return {};
  const auto& c = *it->second;
  ConnectionPlaces::Streams s{c.peer_streams_in_use.load() > 0, std::nullopt};
  if (auto first = c.first_peer_stream.load()) s.first_opened = first;
  return s;
}

void request_mark_paid(const std::shared_ptr<ConnCore>& c) {
  asio::post(c->ep->strand, [c] { c->ep->paid(c); });
}

void EndpointCore::paid(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  if (c->counted_connection) connection_places.paid(c->connection_place);
  grant_paid_credit(c);
  allow_direct(c);
}

asio::ip::udp::endpoint EndpointCore::token_address(size_t index,
                                                    const asio::ip::udp::endpoint& from) const {
  on_strand.assert_on();
  if (index != kRelaySocket) return from;
  // A relayed sender's virtual address is let go of when its packet made no connection, as a
  // Retry's does: the token names the relay and the sender's id, which stay.
  const auto& [url, id] = *relay_peers.peer(from);
  std::string pair = url;
  pair.push_back('\0');
  pair.append(id.begin(), id.end());
  auto digest = crypto::sha256(std::string_view(pair));
  asio::ip::address_v6::bytes_type b;
  std::copy_n(digest.begin(), b.size(), b.begin());
  return {asio::ip::address_v6(b), 0};
}

Origin EndpointCore::origin_of(size_t index, const asio::ip::udp::endpoint& from) const {
  on_strand.assert_on();
  if (index != kRelaySocket) return Origin::direct(from);
  const auto& [url, id] = *relay_peers.peer(from);
  return Origin::through(url, id);
}

Origin EndpointCore::origin_of(const PathShim& shim) const {
  // Where its first packet came from: a relayed peer moves to a direct path only once it paid.
  if (const auto* r = shim.relay()) return Origin::through(r->relay_url(), r->peer());
  return Origin::direct(shim.remote());
}

void EndpointCore::evict(std::unordered_map<uint64_t, std::shared_ptr<ConnCore>>& holders,
                         uint64_t place) {
  auto it = holders.find(place);
  if (it == holders.end()) return;
  auto c = it->second;
  c->on_strand.assert_on();
  // A handshake that gives up its place had stood still past its protection, or was the one
  // longest without news of a group that holds more than the newcomer's, and is not told: a peer
  // told at once dials again at once, pushes out the next of its host's idle places, and that
  // one does the same, so within a moment every place of the host is freshly held and a device
  // whose answer is a round trip away finds none. Untold, it learns at its own time-out. A
  // connection is told once, with no closing period; both go now.
  if (!c->counted_handshake) {
    Lock lock(c->mu);
    refuse_busy_locked(c);
  }
  destroy(c);
}

void EndpointCore::refuse_busy_locked(const std::shared_ptr<ConnCore>& c) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_transport_error(
      &e, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const uint8_t*>(kBusy.data()), kBusy.size());
  close_locked(c, e);
}

void EndpointCore::established_locked(const std::shared_ptr<ConnCore>& c) {
  c->on_strand.assert_on();
  c->handshake_reported = true;
  release_handshake(*c);
  if (!c->peer_key) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_CRYPTO_ERROR | 42, nullptr, 0);
    close_locked(c, e);
    return;
  }
  // A relayed peer must be the id the relay proved: its candidates come under that id.
  if (const auto* r = c->shim->relay(); r && r->peer() != *c->peer_key) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    static constexpr char kOther[] = "the key is not the relay's sender";
    ngtcp2_connection_close_error_set_transport_error(
        &e, NGTCP2_CRYPTO_ERROR | 42, reinterpret_cast<const uint8_t*>(kOther), sizeof kOther - 1);
    close_locked(c, e);
    return;
  }
  if (c->server && !hold_connection_place_locked(c)) return;
  c->remote_id = *c->peer_key;
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  c->phase = ConnCore::Phase::Established;
  start_probing_locked(c);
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

bool EndpointCore::hold_connection_place_locked(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  const auto origin = origin_of(*c->shim);
  auto room = connection_places.admit(origin, *c->peer_key);
  if (!room.admitted) {
    refuse_busy_locked(c);
    return false;
  }
  // Those that go are other connections: only `c`'s lock is held.
  for (auto place : room.evict) evict(accepted, place);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c->conn, &st);
  std::optional<std::chrono::nanoseconds> round_trip;
  if (st.first_rtt_sample_ts != UINT64_MAX) round_trip = std::chrono::nanoseconds(st.smoothed_rtt);
  c->connection_place = connection_places.add(origin, *c->peer_key, round_trip);
  c->counted_connection = true;
  accepted.emplace(c->connection_place, c);
  return true;
}

}  // namespace zodazador::p2p::quic
