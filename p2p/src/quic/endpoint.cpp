// The application's endpoint handle over the strand's state: bind, accept, dial, close, and the
// endpoint's own addresses.

#include "p2p/src/endpoint.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/src/crypto.hpp"
#include "p2p/src/endpoint_hooks.hpp"
#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p {
namespace quic {

Result<void> EndpointCore::start() {
  on_strand.assert_on();
  ZZ_CHECK(start_tls());
  ZZ_CHECK_CTX(crypto::random_bytes(reset_secret), "make the stateless reset secret");

  // An empty bind list means both wildcard addresses on port 0, so the system picks each port.
  std::vector<asio::ip::udp::endpoint> wanted = config.bind;
  bool defaults = wanted.empty();
  if (defaults) wanted = {{asio::ip::address_v4::any(), 0}, {asio::ip::address_v6::any(), 0}};
  for (const auto& b : wanted) {
    auto s = UdpSocket::open(strand, b);
    if (!s) {
      // Only in that default case, and only once an IPv4 socket is open, may IPv6 fail; the
      // endpoint then still has a socket. Any other open failure ends start with that error.
      if (defaults && b.address().is_v6() && !sockets.empty()) continue;  // no IPv6 here
      return fail(std::move(s.error()));
    }
    // bound[i] is the local address of sockets[i]; discovery names a socket by this index.
    bound.push_back((*s)->local());
    sockets.push_back(std::move(*s));
  }
  send_queue.open(weak_from_this());
  // One receive loop per socket, each tagged by its index.
  for (size_t i = 0; i < sockets.size(); ++i) receive_loop(i);
  if (!config.relays.empty()) {
    // Packets arrive on the relay clients' own strands; the endpoint's strand takes them in.
    // Deferred: the hand-off continues the relay's read on the same runtime thread instead of
    // waking another one for every batch.
    std::weak_ptr<EndpointCore> weak = shared_from_this();
    // The relay callbacks hold only a weak pointer, so relay clients never keep the core alive;
    // once it is gone, what they deliver is dropped.
    auto sink = [weak](const std::string& url, std::vector<relay::RelayedPacket> packets) {
      auto core = weak.lock();
      if (!core) return;
      asio::defer(core->strand, [core, url, packets = std::move(packets)] {
        core->on_relay_packets(url, packets);
      });
    };
    auto room = [weak] {
      if (auto core = weak.lock())
        asio::defer(core->strand, [core] {
          core->on_strand.assert_on();
          core->send_queue.flush_waiting();
        });
    };
    auto candidates = [weak](const std::string& url, const EndpointId& from,
                             std::vector<asio::ip::udp::endpoint> list) {
      auto core = weak.lock();
      if (!core) return;
      // The candidate list is moved into the handler, which is mutable so that on_relay_candidates
      // can take it by move.
      asio::post(core->strand, [core, url, from, list = std::move(list)]() mutable {
        core->on_relay_candidates(url, from, std::move(list));
      });
    };
    relays = std::make_unique<relay::RelayClients>(
        strand.get_inner_executor(), config.secret_key, config.relays, config.relay,
        config.resolver, std::move(sink), std::move(candidates), std::move(room));
    // Discovery starts only when relays are configured, because relays are what answer its
    // requests.
    discovery.start(shared_from_this());
  }
  return {};
}

namespace {

// g++ 12 may destroy the captures of a coroutine lambda handed to co_spawn twice: the strand's
// coroutines are plain functions with their arguments copied into the frame.
asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_on_strand(std::shared_ptr<ConnCore> c) {
  // Repeats until a stream opens, the connection is closed or ended, or the wait is cancelled.
  while (true) {
    uint64_t gen;
    {
      c->on_strand.assert_on();
      Lock lock(c->mu);
      if (c->closed) co_return fail(closed_error(*c->closed));
      if (!c->conn) co_return fail("connection ended");
      auto s = std::make_shared<StreamCore>(c->mu);
      s->local = true;
      int64_t id;
      // The StreamCore pointer is given to ngtcp2 as the stream's user data; on success the shared
      // pointer stays in c->streams.
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, s.get());
      if (rv == 0) {
        s->id = id;
        c->streams[id] = s;
        co_return s;
      }
      // Only the peer's stream limit is waited out; any other ngtcp2 error fails at once.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return fail(fmt::format("open a stream: {}", ngtcp2_strerror(rv)));
      // The generation is read under the lock, so a change made after unlocking, such as the peer
      // raising the limit, still wakes the wait below.
      gen = c->events.generation();
    }
    if (co_await c->events.changed(gen)) co_return fail(cancelled_error());
  }
}

asio::awaitable<Result<std::shared_ptr<ConnCore>>> dial_on_strand(
    std::shared_ptr<EndpointCore> core, asio::ip::udp::endpoint addr, EndpointId expected,
    std::vector<std::string> alpns) {
  // Only whether the dial began is returned from the strand; established waits for the handshake
  // after that.
  co_return core->dial(addr, expected, alpns);
}

asio::awaitable<Result<std::shared_ptr<ConnCore>>> dial_relay_on_strand(
    std::shared_ptr<EndpointCore> core, std::string url, EndpointId expected,
    std::vector<std::string> alpns) {
  co_return core->dial_relay(url, expected, alpns);
}

asio::awaitable<size_t> relay_peers_on_strand(std::shared_ptr<EndpointCore> core) {
  core->on_strand.assert_on();
  co_return core->relay_peers.size();
}

asio::awaitable<detail::PlaceCounts> place_counts_on_strand(std::shared_ptr<EndpointCore> core) {
  core->on_strand.assert_on();
  co_return detail::PlaceCounts{core->handshakes.total(), core->connection_places.total(),
                                core->connection_places.passless(), core->conns.size()};
}

asio::awaitable<detail::Protections> protections_on_strand(std::shared_ptr<EndpointCore> core) {
  core->on_strand.assert_on();
  detail::Protections out;
  for (const auto& [place, c] : core->handshaking)
    if (auto due = core->handshakes.answer_due(place))
      out.answer_dues.emplace_back(static_cast<int64_t>(*due));
  for (const auto& [place, c] : core->accepted)
    if (auto due = core->connection_places.first_stream_due(place))
      out.first_stream_dues.emplace_back(static_cast<int64_t>(*due));
  co_return out;
}

// unread_of_accepted asserts the strand, so it is reached only through this coroutine.
asio::awaitable<size_t> unread_on_strand(std::shared_ptr<EndpointCore> core) {
  co_return core->unread_of_accepted();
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
  // Opening a stream touches ngtcp2 state, so it runs on the endpoint's strand while the caller
  // awaits the result on its own executor.
  co_return co_await asio::co_spawn(strand, open_on_strand(std::move(c)), asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// The application's endpoint handle.

namespace {

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~QuicEndpoint() override {
    // Relays are stopped before the core is released.
    stop_relays();
    core_->release();
  }

  EndpointId id() const override { return core_->creds->id(); }

  asio::awaitable<std::shared_ptr<Connection>> accept() override {
    while (true) {
      uint64_t gen;
      {
        Lock lock(core_->mu);
        // Once the core is closed, accept yields null even if connections are still queued.
        if (core_->closed) co_return nullptr;
        while (!core_->accept_queue.empty()) {
          auto c = std::move(core_->accept_queue.front());
          core_->accept_queue.pop_front();
          // The endpoint's lock is dropped before the connection's lock is taken, so the two are
          // never held together; it is taken again before the queue is read again.
          lock.unlock();
          bool alive;
          {
            Lock cl(c->mu);
            alive = !c->closed;
          }
          // A connection that closed while it was queued is dropped, and the next one is tried.
          if (alive) co_return make_connection_handle(std::move(c));
          lock.lock();
        }
        gen = core_->accept_ready.generation();
      }
      // A changed generation sends the loop back to look at the queue; true means cancelled and
      // yields null.
      if (co_await core_->accept_ready.changed(gen)) co_return nullptr;
    }
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      asio::ip::udp::endpoint addr, EndpointId expected, std::vector<std::string> alpns) override {
    co_return co_await established(co_await asio::co_spawn(
        core_->strand, dial_on_strand(core_, addr, expected, std::move(alpns)),
        asio::use_awaitable));
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect_relay(
      std::string relay_url, EndpointId expected, std::vector<std::string> alpns) override {
    co_return co_await established(co_await asio::co_spawn(
        core_->strand,
        dial_relay_on_strand(core_, std::move(relay_url), expected, std::move(alpns)),
        asio::use_awaitable));
  }

  // Waits for a dialled connection's handshake.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> established(
      Result<std::shared_ptr<ConnCore>> made) {
    if (!made) co_return fail(std::move(made.error()));
    auto c = *made;
    auto handle = make_connection_handle(c);  // releasing it, even cancelled, closes the dial
    while (true) {
      uint64_t gen;
      {
        Lock lock(c->mu);
        if (c->closed) co_return fail(closed_error(*c->closed));
        // A close is checked first, so a connection that closed during its handshake gives the
        // close's error.
        if (c->phase == ConnCore::Phase::Established) co_return handle;
        gen = c->events.generation();
      }
      if (co_await c->events.changed(gen)) co_return fail(cancelled_error());
    }
  }

  asio::awaitable<void> close() override {
    stop_relays();
    // Shutdown runs on the strand, and close returns only after it is done.
    co_await asio::co_spawn(core_->strand, shutdown_on_strand(core_), asio::use_awaitable);
  }

  std::vector<OwnAddress> own_addresses() const override {
    std::vector<OwnAddress> out;
    for (const auto& addr : core_->socket_addresses()) {
      OwnAddress a;
      a.kind = PathKind::Direct;
      a.addr = addr;
      out.push_back(a);
    }
    if (core_->relays) {
      if (auto home = core_->relays->home()) {
        OwnAddress a;
        a.kind = PathKind::Relay;
        a.relay_url = *home;
        out.push_back(a);
      }
    }
    return out;
  }

  asio::awaitable<void> network_change() override {
    // Interfaces are read afresh on each own_addresses(), and a direct path that died ends by the
    // idle time-out unless a relay stands behind it. A relay connection may sit on a route that
    // is gone, so each is dialled again; relayed peers get our new candidates and new probes.
    if (core_->relays) {
      core_->relays->reconnect();
      // Discovery and probing use strand state, so they are posted; the captured core stays alive
      // until the handler runs and becomes discovery's owner.
      asio::post(core_->strand, [core = core_] {
        core->discovery.start(core);
        core->probe_again();
      });
    }
    co_return;
  }

  std::vector<asio::ip::udp::endpoint> public_addresses() const override {
    return core_->discovery.discovered();
  }

  std::vector<RelayState> relay_status() const override {
    if (!core_->relays) return {};
    return core_->relays->status();
  }

  std::vector<asio::ip::udp::endpoint> local_endpoints() const override { return core_->bound; }

  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  void stop_relays() {
    if (!core_->relays) return;
    core_->relays->stop();
    // Discovery state lives on the strand, so its stop is posted there. Without for_good, a later
    // start can still run a round.
    asio::post(core_->strand, [core = core_] { core->discovery.stop(); });
  }

  std::shared_ptr<EndpointCore> core_;
};

// The real endpoint's core, or null for any other endpoint.
std::shared_ptr<EndpointCore> core_of(const Endpoint& ep) {
  // Any other Endpoint implementation casts to null, so the test helpers below return zero or
  // empty values for it.
  const auto* real = dynamic_cast<const QuicEndpoint*>(&ep);
  return real ? real->core() : nullptr;
}

}  // namespace

}  // namespace quic

asio::awaitable<size_t> detail::relay_peers_for_testing(Endpoint& ep) {
  auto core = quic::core_of(ep);
  if (!core) co_return 0;
  co_return co_await asio::co_spawn(core->strand, quic::relay_peers_on_strand(core),
                                    asio::use_awaitable);
}

asio::awaitable<detail::PlaceCounts> detail::place_counts_for_testing(Endpoint& ep) {
  auto core = quic::core_of(ep);
  if (!core) co_return PlaceCounts{};
  co_return co_await asio::co_spawn(core->strand, quic::place_counts_on_strand(core),
                                    asio::use_awaitable);
}

asio::awaitable<detail::Protections> detail::protections_for_testing(Endpoint& ep) {
  auto core = quic::core_of(ep);
  if (!core) co_return Protections{};
  co_return co_await asio::co_spawn(core->strand, quic::protections_on_strand(core),
                                    asio::use_awaitable);
}

asio::awaitable<size_t> detail::unread_for_testing(Endpoint& ep) {
  auto core = quic::core_of(ep);
  if (!core) co_return 0;
  co_return co_await asio::co_spawn(core->strand, quic::unread_on_strand(core),
                                    asio::use_awaitable);
}

void detail::block_direct_for_testing(Endpoint& ep, bool blocked) {
  // An atomic store, so the flag can be set from any thread without going through the strand.
  if (auto core = quic::core_of(ep)) core->direct.blocked_for_testing.store(blocked);
}

uint64_t detail::relay_drops_for_testing(const Endpoint& ep) {
  auto core = quic::core_of(ep);
  // Without relays there is nothing to drop, so the count is zero.
  return core && core->relays ? core->relays->dropped() : 0;
}

asio::awaitable<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(asio::any_io_executor ex,
                                                                  EndpointConfig config) {
  auto core = std::make_shared<quic::EndpointCore>(ex, std::move(config));
  // start runs on the core's own strand; on failure no handle is made and the error is returned.
  auto started =
      co_await asio::co_spawn(core->strand, quic::start_on_strand(core), asio::use_awaitable);
  if (!started) co_return fail(std::move(started.error()));
  // The handle's destructor stops relays and releases the core.
  co_return std::shared_ptr<Endpoint>(std::make_shared<quic::QuicEndpoint>(core));
}

}  // namespace zodazador::p2p
