// The QUIC endpoint over real UDP sockets on loopback.

#include "p2p/src/endpoint.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "testing/support/async.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/endpoint_probe.hpp"
#include "testing/support/initial.hpp"
#include "testing/support/streams.hpp"

namespace zodazador::p2p {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Kind = ConnectionClosed::Kind;
using test::bytes;
using test::read_all;

const std::vector<std::string> kBoth = {"zodazador/2", "zodazador/1"};
const std::vector<std::string> kOne = {"zodazador/1"};
const std::vector<std::string> kOther = {"other/9"};
const std::vector<std::string> kNone = {};

using test::sleep;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Captures debug lines for as long as it lives.
class DebugLogs {
 public:
  DebugLogs() : before_(log::level()), scoped_(sink) { log::set_level(log::Level::Debug); }
  ~DebugLogs() { log::set_level(before_); }

  // What the accepting side logged about a failed handshake from `from`; waits up to `wait` for
  // it, since a refusal by the dialling side reaches the accepting side a moment later.
  asio::awaitable<std::optional<std::string>> handshake_failure(
      const asio::ip::udp::endpoint& from, std::chrono::milliseconds wait = 2s) const {
    const auto shown = fmt::format("{}:{}", from.address().to_string(), from.port());
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(wait);
    while (true) {
      for (const auto& r : sink->records()) {
        if (r.message != "incoming handshake failed") continue;
        std::optional<std::string> addr, error;
        for (const auto& f : r.fields) {
          if (f.name == "from") addr = f.value;
          if (f.name == "error") error = f.value;
        }
        if (addr == shown) co_return error;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      co_await sleep(5ms);
    }
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();

 private:
  log::Level before_;
  log::ScopedSink scoped_;
};

// Forwards datagrams between a client and a server until told to swallow them.
class Blackhole {
 public:
  Blackhole(asio::any_io_executor ex, asio::ip::udp::endpoint server)
      : front_(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        back_(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        server_(server) {}
  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  void swallow() { swallow_ = true; }
  void start() {
    asio::co_spawn(front_.get_executor(), pump_front(), asio::detached);
    asio::co_spawn(back_.get_executor(), pump_back(), asio::detached);
  }
  void stop() {
    front_.close();
    back_.close();
  }

 private:
  asio::awaitable<void> pump_front() {
    std::array<uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await front_.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec) continue;
      client_ = from;
      if (!swallow_) back_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
    }
  }
  asio::awaitable<void> pump_back() {
    std::array<uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await back_.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !back_.is_open()) co_return;
      if (ec) continue;
      if (!swallow_) front_.send_to(asio::buffer(buf.data(), n), client_, 0, ec);
    }
  }

  asio::ip::udp::socket front_, back_;
  asio::ip::udp::endpoint server_, client_;
  std::atomic<bool> swallow_{false};
};

class QuicTest : public ::testing::Test {
 protected:
  asio::awaitable<std::shared_ptr<Endpoint>> bind(const std::vector<std::string>& alpns = kBoth,
                                                  bool anonymous = false,
                                                  std::optional<EndpointLimits> own = {},
                                                  bool x509 = false,
                                                  std::string_view at = "127.0.0.1") {
    EndpointConfig cfg;
    auto seed = crypto::generate_seed();
    EXPECT_TRUE(seed);
    if (seed) cfg.secret_key = std::move(*seed);
    cfg.alpns = alpns;
    cfg.bind = {{asio::ip::make_address(at), 0}};
    cfg.limits = own ? *own : limits;
    cfg.anonymous_client_for_testing = anonymous;
    cfg.x509_client_for_testing = x509;
    auto ep = co_await Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().to_string());
    co_return ep ? *ep : nullptr;
  }

  static asio::ip::udp::endpoint addr(const Endpoint& ep) { return ep.local_endpoints().at(0); }

  // A connected pair: the device's side and the agent's accepted side.
  struct Linked {
    std::shared_ptr<Endpoint> server, client;
    std::shared_ptr<Connection> dialled, accepted;
  };
  // With `hole`, every datagram passes a Blackhole made there, which the test can make swallow.
  asio::awaitable<std::optional<Linked>> link(const std::vector<std::string>& offer = kBoth,
                                              std::unique_ptr<Blackhole>* hole = nullptr) {
    Linked l;
    l.server = co_await bind();
    l.client = co_await bind();
    if (!l.server || !l.client) co_return std::nullopt;
    auto to = addr(*l.server);
    if (hole) {
      *hole = std::make_unique<Blackhole>(co_await asio::this_coro::executor, to);
      (*hole)->start();
      to = (*hole)->address();
    }
    auto c = co_await l.client->connect(to, l.server->id(), offer);
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    if (!c) co_return std::nullopt;
    l.dialled = *c;
    l.accepted = co_await l.server->accept();
    EXPECT_TRUE(l.accepted);
    if (!l.accepted) co_return std::nullopt;
    co_return l;
  }

  static asio::awaitable<void> close_all(Linked& l) {
    l.dialled.reset();
    l.accepted.reset();
    co_await l.client->close();
    co_await l.server->close();
  }

  void run(asio::awaitable<void> body, int threads = 2) { test::run(io, std::move(body), threads); }

  // Stream data sent after datagrams arrives after them: once it is read, every datagram the
  // dialled side sent before has reached the accepted side (kept or dropped).
  static asio::awaitable<bool> datagrams_arrived(Linked& l) {
    auto s = co_await l.dialled->open_bi();
    if (!s || !co_await s->send->write(bytes("after")) || !s->send->finish()) co_return false;
    auto a = co_await l.accepted->accept_bi();
    co_return a&& co_await read_all(*a->recv) == "after";
  }

  // Senders at `attackers` answer their Retries and dial far faster than handshake places empty
  // (`rate` a second), while `devices` fresh devices at `device_at` connect one after another:
  // how many got in.
  asio::awaitable<int> fresh_devices_through_answered_flood(std::string_view server_at,
                                                            std::vector<std::string> attackers,
                                                            std::string_view device_at, int devices,
                                                            int rate = 400) {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await bind(kBoth, false, limits, false, server_at);
    EndpointLimits quick;
    quick.handshake_timeout = 1s;  // its dials go nowhere: they need not pile up
    quick.close_drain = 0ms;
    auto attacker = co_await bind(kBoth, false, quick, false, attackers.at(0));
    if (!server || !attacker) co_return 0;
    std::vector<std::unique_ptr<test::RetryAnswerer>> answerers;
    std::vector<asio::ip::udp::endpoint> through;
    for (const auto& a : attackers) {
      answerers.push_back(
          std::make_unique<test::RetryAnswerer>(ex, asio::ip::make_address(a), addr(*server)));
      answerers.back()->start();
      through.push_back(answerers.back()->address());
    }
    auto flood = std::make_shared<test::Flood>();
    asio::co_spawn(ex, test::answered_flood(attacker, through, rate, flood), asio::detached);
    auto answered = [&] {
      size_t n = 0;
      for (const auto& a : answerers) n += a->retries();
      return n;
    };
    // Enough validated first packets to have taken every place twice over.
    const auto fill_by = std::chrono::steady_clock::now() + test::scaled(10s);
    while (answered() < 2 * limits.max_handshakes && std::chrono::steady_clock::now() < fill_by)
      co_await sleep(10ms);
    EXPECT_GE(answered(), 2 * limits.max_handshakes);

    int got_in = 0;
    for (int i = 0; i < devices; ++i) {
      auto device = co_await bind(kBoth, false, limits, false, device_at);
      if (!device) break;
      auto conn = co_await device->connect(addr(*server), server->id(), kBoth);
      EXPECT_TRUE(conn) << "device " << i << ": " << (conn ? "" : conn.error().to_string());
      if (conn) {
        auto in = co_await server->accept();
        EXPECT_TRUE(in && in->remote_id() == device->id()) << "device " << i;
        got_in += in ? 1 : 0;
        conn->reset();
      }
      co_await device->close();
    }
    flood->stop = true;
    while (!flood->ended) co_await sleep(10ms);
    co_await attacker->close();
    for (auto& a : answerers) a->stop();
    co_await server->close();
    co_return got_in;
  }

  // Devices that dial `server`, each from the address it is given, one endpoint per address in
  // a row; what they dialled and what the server accepted, in order.
  struct Dialler {
    Dialler(QuicTest* f, std::shared_ptr<Endpoint> s) : fixture(f), server(std::move(s)) {}
    QuicTest* fixture;
    std::shared_ptr<Endpoint> server;
    std::vector<std::shared_ptr<Endpoint>> devices;
    std::vector<std::shared_ptr<Connection>> dialled, accepted;

    asio::awaitable<Result<void>> from(std::string_view at) {
      if (devices.empty() || at != devices.back()->local_endpoints().at(0).address().to_string())
        devices.push_back(co_await fixture->bind(kBoth, false, fixture->limits, false, at));
      if (!devices.back()) co_return fail("no device endpoint");
      auto c = co_await devices.back()->connect(addr(*server), server->id(), kBoth);
      if (!c) co_return fail(std::move(c.error()));
      dialled.push_back(*c);
      accepted.push_back(co_await server->accept());
      co_return Result<void>{};
    }
    static std::optional<ConnectionClosed> busy() {
      return ConnectionClosed{Kind::Transport, true, 0x2, "busy"};
    }
    // Whether `n` of the dialled connections were told "busy" within a hang guard.
    asio::awaitable<bool> taken(size_t n) const {
      const auto until = std::chrono::steady_clock::now() + test::scaled(5s);
      while (true) {
        size_t got = 0;
        for (const auto& c : dialled) got += c->close_reason() == busy();
        if (got >= n) co_return got == n;
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await sleep(5ms);
      }
    }
    // Whether the server's places come to satisfy `ok` within a hang guard.
    asio::awaitable<bool> counts_become(
        const std::function<bool(const p2p::detail::PlaceCounts&)>& ok) const {
      const auto until = std::chrono::steady_clock::now() + test::scaled(5s);
      while (!ok(co_await test::place_counts(*server))) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await sleep(5ms);
      }
      co_return true;
    }
    asio::awaitable<void> close() {
      dialled.clear();
      accepted.clear();
      for (auto& d : devices)
        if (d) co_await d->close();
      co_await server->close();
    }
  };

  asio::io_context io;
  EndpointLimits limits = [] {
    EndpointLimits l;
    l.close_drain = 300ms;
    return l;
  }();
};

TEST_F(QuicTest, HandshakeMatrix) {
  enum Shows { kKey, kNoKey, kX509 };  // what the client offers to prove who it is
  struct Case {
    const char* name;
    const std::vector<std::string>* offer;
    bool right_id;
    Shows shows;
    std::string alpn;  // negotiated when it connects
    // Otherwise what the dialling side sees, and what the accepting side logs.
    std::optional<ConnectionClosed> refusal;
    std::optional<ConnectionClosed> refused_at_server;
  };
  const std::vector<Case> cases = {
      {"both names", &kBoth, true, kKey, "zodazador/2", {}, {}},
      {"only the old name", &kOne, true, kKey, "zodazador/1", {}, {}},
      {"an unknown name", &kOther, true, kKey, "",
       ConnectionClosed{Kind::Transport, true, 0x178, ""},
       ConnectionClosed{Kind::Transport, false, 0x178, ""}},
      {"no name at all", &kNone, true, kKey, "", ConnectionClosed{Kind::Transport, true, 0x178, ""},
       ConnectionClosed{Kind::Transport, false, 0x178, ""}},
      // The protocol name is judged first, whatever else the client lacks.
      {"no name and no key", &kNone, true, kNoKey, "",
       ConnectionClosed{Kind::Transport, true, 0x178, ""},
       ConnectionClosed{Kind::Transport, false, 0x178, ""}},
      {"no name from a stack with ordinary certificates", &kNone, true, kX509, "",
       ConnectionClosed{Kind::Transport, true, 0x178, ""},
       ConnectionClosed{Kind::Transport, false, 0x178, ""}},
      {"our name from a stack with ordinary certificates", &kBoth, true, kX509, "",
       ConnectionClosed{Kind::Transport, true, 0x128, ""},
       ConnectionClosed{Kind::Transport, false, 0x128, ""}},
      {"a wrong server id", &kBoth, false, kKey, "",
       ConnectionClosed{Kind::Transport, false, 0x12a, "the peer's key is not the expected one"},
       ConnectionClosed{Kind::Transport, true, 0x12a, "the peer's key is not the expected one"}},
      {"a client with no key", &kBoth, true, kNoKey, "",
       ConnectionClosed{Kind::Transport, true, 0x174, ""},
       ConnectionClosed{Kind::Transport, false, 0x174, ""}},
  };
  limits.handshake_timeout = 2s;
  DebugLogs logs;
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind();
    CO_ASSERT(server);
    for (const auto& c : cases) {
      // (no SCOPED_TRACE: its stack is per thread and the coroutine moves between threads)
      auto client = co_await bind(kNone, c.shows == kNoKey, {}, c.shows == kX509);
      CO_ASSERT(client);
      EndpointId expect = server->id();
      if (!c.right_id) expect[0] ^= 1;
      auto conn = co_await client->connect(addr(*server), expect, *c.offer);
      if (c.refusal) {
        EXPECT_FALSE(conn) << c.name;
        if (!conn) {
          auto* how = conn.error().find<ConnectionClosed>();
          EXPECT_TRUE(how) << c.name << ": " << conn.error().to_string();
          if (how) {
            EXPECT_EQ(*how, *c.refusal) << c.name << ": " << describe(*how);
          }
        }
        // (g++ 12 mishandles temporaries beside a co_await: the values are named first)
        auto logged = co_await logs.handshake_failure(addr(*client));
        EXPECT_EQ(logged, describe(*c.refused_at_server)) << c.name;
      } else {
        EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().to_string());
        if (conn) {
          EXPECT_EQ((*conn)->alpn(), c.alpn) << c.name;
          EXPECT_EQ((*conn)->remote_id(), server->id());
          auto in = co_await server->accept();
          EXPECT_TRUE(in);
          if (in) {
            EXPECT_EQ(in->alpn(), c.alpn);
            EXPECT_EQ(in->remote_id(), client->id());
          }
        }
        auto logged = co_await logs.handshake_failure(addr(*client), 0ms);
        EXPECT_EQ(logged, std::nullopt) << c.name;
      }
      co_await client->close();
    }
    // Refused handshakes never reach accept(): the next connection is the next one accepted.
    auto client = co_await bind();
    auto ok = co_await client->connect(addr(*server), server->id(), kBoth);
    CO_ASSERT(ok);
    auto next = co_await server->accept();
    CO_ASSERT(next);
    EXPECT_EQ(next->remote_id(), client->id());
    co_await client->close();
    co_await server->close();
  }());
}

TEST_F(QuicTest, RetryIsStatelessAndClientsFollowIt) {
  limits.retry_above_handshakes = 0;  // every first packet must come back through a Retry
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind();
    auto catcher_client = co_await bind();
    CO_ASSERT(server && catcher_client);
    auto initials = co_await test::capture_initials(catcher_client);
    CO_ASSERT(initials.size() == 1);
    const auto& initial = initials[0];
    co_await catcher_client->close();

    // A first packet without a token gets a Retry, and no connection.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket raw(ex, {asio::ip::make_address("127.0.0.1"), 0});
    raw.send_to(asio::buffer(initial), addr(*server));
    std::vector<uint8_t> reply(2048);
    asio::steady_timer limit(ex, 2s);
    auto got = co_await (raw.async_receive(asio::buffer(reply), asio::use_awaitable) ||
                         limit.async_wait(asio::use_awaitable));
    CO_ASSERT(got.index() == 0);
    reply.resize(std::get<0>(got));
    EXPECT_TRUE(test::is_retry(reply));
    EXPECT_LT(reply.size(), initial.size());

    // A real client follows the Retry and connects; streams work as ever.
    auto client = co_await bind();
    CO_ASSERT(client);
    auto conn = co_await client->connect(addr(*server), server->id(), kBoth);
    CO_ASSERT(conn);
    auto in = co_await server->accept();
    CO_ASSERT(in);
    EXPECT_EQ(in->remote_id(), client->id());
    auto s = co_await (*conn)->open_bi();
    CO_ASSERT(s);
    CO_ASSERT(co_await s->send->write(bytes("after a retry")));
    CO_ASSERT(s->send->finish());
    auto a = co_await in->accept_bi();
    CO_ASSERT(a);
    EXPECT_EQ(co_await read_all(*a->recv), "after a retry");
    conn->reset();
    in.reset();
    co_await client->close();
    co_await server->close();
  }());
}

TEST_F(QuicTest, AForgedTokenIsRefusedAndAForeignOneIgnored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    std::optional<uint64_t> refusal;  // the transport error the client sees
  };
  std::vector<uint8_t> forged(64, 0x11), foreign(64, 0x22);
  forged[0] = 0xb6;   // dressed as one of our Retry tokens
  foreign[0] = 0x36;  // the kind a server hands out for later connections: not ours to read
  const std::vector<Case> cases = {
      {"forged retry token", forged, 0x0b},
      {"token of another kind", foreign, std::nullopt},
  };
  DebugLogs logs;
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind();
    CO_ASSERT(server);
    for (const auto& c : cases) {
      EndpointConfig cfg;
      cfg.secret_key = std::move(*crypto::generate_seed());
      cfg.bind = {{asio::ip::make_address("127.0.0.1"), 0}};
      cfg.limits = limits;
      cfg.initial_token_for_testing = c.token;
      auto client = co_await Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
      CO_ASSERT(client);
      auto conn = co_await (*client)->connect(addr(*server), server->id(), kBoth);
      if (c.refusal) {
        CO_ASSERT(!conn);
        auto* how = conn.error().find<ConnectionClosed>();
        CO_ASSERT(how);
        EXPECT_EQ(*how, (ConnectionClosed{Kind::Transport, true, *c.refusal, "invalid token"}))
            << c.name << ": " << describe(*how);
        auto logged = co_await logs.handshake_failure(addr(**client));
        EXPECT_TRUE(logged) << c.name;
      } else {
        EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().to_string());
        auto in = co_await server->accept();
        EXPECT_TRUE(in) << c.name;
      }
      co_await (*client)->close();
    }
    co_await server->close();
  }());
}

using Done = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Plain coroutine functions: g++ 12 may destroy the captures of a co_spawned lambda twice.
asio::awaitable<void> echo_one(std::shared_ptr<BiStream> a, std::atomic<int>& served) {
  auto got = co_await read_all(*a->recv);
  if ((co_await a->send->write(bytes(got))) && a->send->finish()) ++served;
}

asio::awaitable<void> echo_streams(std::shared_ptr<Connection> conn, int count,
                                   std::atomic<int>& served) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto a = co_await conn->accept_bi();
    if (!a) co_return;
    asio::co_spawn(ex, echo_one(std::make_shared<BiStream>(std::move(*a)), served), asio::detached);
  }
}

asio::awaitable<void> call_and_check(std::shared_ptr<Connection> conn, int i,
                                     std::atomic<int>& echoed, Done& done) {
  std::string msg = "stream " + std::to_string(i);
  auto s = co_await conn->open_bi();
  if (s && (co_await s->send->write(bytes(msg))) && s->send->finish() &&
      co_await read_all(*s->recv) == msg)
    ++echoed;
  co_await done.async_send(std::error_code{}, 0, asio::use_awaitable);
}

TEST_F(QuicTest, ThousandStreamsOnOneConnection) {
  limits.max_streams = 64;  // the peer must hand stream credit back as streams end
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    auto ex = co_await asio::this_coro::executor;
    constexpr int kStreams = 1000;
    std::atomic<int> echoed{0}, served{0};
    asio::experimental::concurrent_channel<void(std::error_code, int)> done(ex, kStreams);
    asio::co_spawn(ex, echo_streams(l->accepted, kStreams, served), asio::detached);
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, call_and_check(l->dialled, i, echoed, done), asio::detached);
    for (int i = 0; i < kStreams; ++i) co_await done.async_receive(asio::use_awaitable);
    EXPECT_EQ(echoed.load(), kStreams);
    EXPECT_EQ(served.load(), kStreams);
    co_await close_all(*l);
  }());
}

TEST_F(QuicTest, DatagramsUpToTheMaximumAndOneByteOver) {
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    // The reader asks first: until then the connection keeps no datagram.
    (void)co_await (l->accepted->read_datagram() || sleep(0ms));
    // Path MTU discovery may raise the maximum at any moment: a datagram one byte over is only
    // taken when the maximum grew meanwhile, and is refused once it holds still.
    std::optional<size_t> max;
    Result<void> over;
    for (int i = 0; i < 20; ++i) {
      max = l->dialled->max_datagram_size();
      CO_ASSERT(max);
      EXPECT_GE(*max, 1100u);
      over = l->dialled->send_datagram(std::vector<uint8_t>(*max + 1, 1));
      if (!over) break;
      CO_ASSERT(l->dialled->max_datagram_size().value_or(0) > *max);
    }
    CO_ASSERT(!over);
    CO_ASSERT(over.error().find<DatagramRefused>());
    EXPECT_EQ(over.error().find<DatagramRefused>()->why, DatagramRefused::Why::TooLarge);
    max = l->dialled->max_datagram_size();
    std::vector<uint8_t> big(*max, 0xab);
    CO_ASSERT(l->dialled->send_datagram(big));
    bool seen = false;
    while (!seen) {
      auto got = co_await (l->accepted->read_datagram() || sleep(test::scaled(5s)));
      CO_ASSERT(got.index() == 0);
      auto& d = std::get<0>(got);
      CO_ASSERT(d);
      seen = *d == big;
    }
    co_await close_all(*l);
  }());
}

// With a queue of 4, on the sending or on the receiving side, ten datagrams sent at once leave
// the last four to read.
TEST_F(QuicTest, FullDatagramQueuesDropTheOldest) {
  const EndpointLimits base = limits;
  for (bool sending_side : {true, false}) {
    limits = base;
    (sending_side ? limits.datagram_send_queue : limits.datagram_recv_queue) = 4;
    run(
        [&]() -> asio::awaitable<void> {
          auto l = co_await link();
          CO_ASSERT(l);
          // The reader asks first: until then the connection keeps no datagram.
          (void)co_await (l->accepted->read_datagram() || sleep(0ms));
          // One thread: nothing goes out until this coroutine yields.
          for (uint8_t i = 0; i < 10; ++i) CO_ASSERT(l->dialled->send_datagram({i}));
          CO_ASSERT(co_await datagrams_arrived(*l));
          std::vector<uint8_t> got;
          while (got.size() < 4) {
            auto d = co_await (l->accepted->read_datagram() || sleep(test::scaled(5s)));
            CO_ASSERT(d.index() == 0 && std::get<0>(d));
            got.push_back(std::get<0>(d)->at(0));
          }
          EXPECT_EQ(got, (std::vector<uint8_t>{6, 7, 8, 9}))
              << (sending_side ? "sending" : "receiving") << " side";
          co_await close_all(*l);
        }(),
        1);
  }
}

// A connection whose application has not asked for a datagram keeps none (its peer may have
// shown no more than a key, and only a UDP session reads them); from the first ask on it does.
TEST_F(QuicTest, DatagramsAreKeptOnlyOnceTheApplicationReadsThem) {
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    for (uint8_t i = 0; i < 10; ++i) CO_ASSERT(l->dialled->send_datagram({i}));
    CO_ASSERT(co_await datagrams_arrived(*l));
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<std::vector<uint8_t>>> first;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first = co_await l->accepted->read_datagram(); },
        asio::detached);
    while (!first) {
      CO_ASSERT(l->dialled->send_datagram({42}));
      co_await sleep(5ms);
    }
    CO_ASSERT(*first);
    EXPECT_EQ(**first, std::vector<uint8_t>{42});
    co_await close_all(*l);
  }());
}

asio::awaitable<void> write_total(SendStream* send, size_t total, std::atomic<size_t>& written) {
  std::vector<uint8_t> chunk(16 << 10, 'q');
  while (written < total) {
    if (!co_await send->write(chunk)) co_return;
    written += chunk.size();
  }
  (void)send->finish();
}

// Connections to `server` whose peers each write 1 MiB on one stream that nobody reads.
struct UnreadWriters {
  std::vector<std::shared_ptr<Connection>> dialled, accepted;
  std::vector<std::unique_ptr<RecvStream>> recvs;

  // One more, dialled by `key`; false when it could not be made.
  asio::awaitable<bool> add(Endpoint& key, Endpoint& server) {
    auto c = co_await key.connect(server.local_endpoints().at(0), server.id(), kBoth);
    if (!c) co_return false;
    dialled.push_back(*c);
    accepted.push_back(co_await server.accept());
    if (!accepted.back()) co_return false;
    auto s = co_await dialled.back()->open_bi();
    if (!s) co_return false;
    // The writer owns its stream: it ends when its connection does.
    auto write_owned = [](std::unique_ptr<SendStream> send) -> asio::awaitable<void> {
      std::atomic<size_t> written{0};
      co_await write_total(send.get(), 1 << 20, written);
    };
    asio::co_spawn(co_await asio::this_coro::executor, write_owned(std::move(s->send)),
                   asio::detached);
    recvs.push_back(std::move(s->recv));
    co_return true;
  }
  void clear() {
    recvs.clear();
    dialled.clear();
    accepted.clear();
  }
};

// Whether what `server` holds unread comes to `want` within a few seconds and stays there while
// what more the peers were let send arrives.
asio::awaitable<bool> unread_settles_at(Endpoint& server, size_t want) {
  const auto until = std::chrono::steady_clock::now() + test::scaled(5s);
  while (co_await test::unread(server) != want) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep(5ms);
  }
  co_await sleep(test::scaled(100ms));
  co_return co_await test::unread(server) == want;
}

// Unread data waits within the credit a peer was given: an accepted connection has its first
// window until its peer paid, then more from what its key's paid connections share, and a
// connection that ends gives its share to those of its key that wait, oldest first.
TEST_F(QuicTest, UnreadDataStaysWithinTheCreditOfItsKey) {
  limits.first_connection_window = 16 << 10;
  limits.connection_window = 64 << 10;
  limits.paid_window_per_key = 64 << 10;  // one connection's full window and a third of another's
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind();
    auto client = co_await bind();  // one key, three connections
    CO_ASSERT(server && client);
    UnreadWriters w;
    for (size_t i = 0; i < 3; ++i) CO_ASSERT(co_await w.add(*client, *server));
    // Nobody reads: the unread bytes reach the credit and stay there.
    EXPECT_TRUE(co_await unread_settles_at(*server, 3 * (16 << 10)))
        << co_await test::unread(*server);
    for (auto& a : w.accepted) a->mark_paid();
    // 64 KiB, 16 + 16 KiB, and the third waits with its first 16 KiB.
    EXPECT_TRUE(co_await unread_settles_at(*server, (64 + 32 + 16) << 10))
        << co_await test::unread(*server);
    w.accepted[0]->close(0, "done");
    // The first's 48 KiB: 32 to the second, whose window is then full, 16 to the third.
    EXPECT_TRUE(co_await unread_settles_at(*server, (64 + 32) << 10))
        << co_await test::unread(*server);
    w.clear();
    co_await client->close();
    co_await server->close();
  }());
}

// What all keys' paid connections hold beyond their first windows stays within the endpoint's
// paid credit, and its reserve goes to the keys that come later, a newcomer's share each: a key
// whose connections are all paid first takes only what lies above the reserve, and what one of
// them gives back when it ends goes to those that wait, oldest first, by the same rule.
TEST_F(QuicTest, UnreadDataStaysWithinTheEndpointsPaidCredit) {
  limits.first_connection_window = 16 << 10;
  limits.connection_window = 64 << 10;  // 48 KiB paid credit wanted per connection
  limits.paid_window = 128 << 10;
  limits.paid_window_per_key = 128 << 10;
  limits.paid_window_reserve = 32 << 10;
  limits.paid_window_newcomer = 16 << 10;
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind();
    CO_ASSERT(server);
    // Key a with three connections, then keys b, c and d with one each.
    std::vector<std::shared_ptr<Endpoint>> keys;
    UnreadWriters w;
    for (size_t key : {0, 0, 0, 1, 2, 3}) {
      if (key == keys.size()) keys.push_back(co_await bind());
      CO_ASSERT(keys[key]);
      CO_ASSERT(co_await w.add(*keys[key], *server));
    }
    constexpr size_t kFirsts = 6 * (16 << 10);
    EXPECT_TRUE(co_await unread_settles_at(*server, kFirsts)) << co_await test::unread(*server);
    for (size_t i = 0; i < 3; ++i) w.accepted[i]->mark_paid();
    // Key a: 48 and 48 KiB, down to the reserve; its third waits.
    EXPECT_TRUE(co_await unread_settles_at(*server, kFirsts + (96 << 10)))
        << co_await test::unread(*server);
    for (size_t i = 3; i < 6; ++i) w.accepted[i]->mark_paid();
    // b and c a newcomer's 16 KiB each; d waits.
    EXPECT_TRUE(co_await unread_settles_at(*server, kFirsts + (128 << 10)))
        << co_await test::unread(*server);
    w.accepted[0]->close(0, "done");
    // Its 64 KiB go; of its 48 KiB of credit, a's third takes what lies above the reserve
    // (16 KiB), and d its newcomer's share (16 KiB).
    EXPECT_TRUE(co_await unread_settles_at(*server, kFirsts - (16 << 10) + (112 << 10)))
        << co_await test::unread(*server);
    w.clear();
    for (auto& k : keys) co_await k->close();
    co_await server->close();
  }());
}

TEST_F(QuicTest, SlowReaderHoldsFastWriterWithoutSpinning) {
  limits.stream_window = 64 << 10;
  limits.stream_send_buffer = 64 << 10;
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    auto s = co_await l->dialled->open_bi();
    CO_ASSERT(s);
    constexpr size_t kTotal = 4 << 20;
    std::atomic<size_t> written{0};
    asio::co_spawn(co_await asio::this_coro::executor, write_total(s->send.get(), kTotal, written),
                   asio::detached);
    auto a = co_await l->accepted->accept_bi();
    CO_ASSERT(a);
    // The peer's window and the send buffer fill up; then the writer must wait.
    const size_t capacity = limits.stream_window + limits.stream_send_buffer;
    for (int i = 0; i < 500 && written < capacity; ++i) co_await sleep(10ms);
    size_t stuck_at = written;
    EXPECT_EQ(stuck_at, capacity);
    double cpu = cpu_seconds();
    co_await sleep(300ms);
    EXPECT_EQ(written.load(), stuck_at) << "the writer went on although nobody read";
    EXPECT_LT(cpu_seconds() - cpu, 0.1) << "waiting used the processor";
    size_t total = 0;
    uint8_t buf[8192];
    while (true) {
      auto n = co_await a->recv->read_some(buf);
      CO_ASSERT(n);
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, kTotal);  // with the end: the writer got through and finished
    co_await close_all(*l);
  }());
}

// The send buffer bounds what waits to be sent, not what is in flight: on a path with a long
// round trip a writer must not stall until its bytes are acknowledged. The congestion window
// still holds it once nothing is acknowledged.
TEST_F(QuicTest, BytesInFlightDoNotHoldTheWriterButTheCongestionWindowDoes) {
  limits.stream_send_buffer = 16 << 10;
  limits.close_drain = 100ms;
  run([&]() -> asio::awaitable<void> {
    std::unique_ptr<Blackhole> hole;
    auto l = co_await link(kBoth, &hole);
    CO_ASSERT(l);
    auto s = co_await l->dialled->open_bi();
    CO_ASSERT(s);
    hole->swallow();  // nothing sent from now on is acknowledged
    std::atomic<size_t> written{0};
    auto writer = [](SendStream* send, std::atomic<size_t>& n) -> asio::awaitable<void> {
      std::vector<uint8_t> small(1024, 'w');
      while (n < (4u << 20) && co_await send->write(small)) n += small.size();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(s->send.get(), written),
                   asio::detached);
    size_t seen = 0;
    for (int still = 0, i = 0; still < 20 && i < 300; ++i) {
      co_await sleep(10ms);
      still = written == seen ? still + 1 : 0;
      seen = written;
    }
    EXPECT_GT(seen, limits.stream_send_buffer + (4u << 10)) << "bytes in flight held the writer";
    EXPECT_LT(seen, 1u << 20) << "the writer went on although nothing was acknowledged";
    s->send->reset(0);
    hole->stop();
    co_await close_all(*l);
  }());
}

TEST_F(QuicTest, KeepAlivesHoldASilentConnectionAndTheIdleTimeOutEndsADeadOne) {
  limits.idle_timeout = 400ms;
  limits.keep_alive = 100ms;
  run(
      [&]() -> asio::awaitable<void> {
        std::unique_ptr<Blackhole> hole;
        auto l = co_await link(kBoth, &hole);
        CO_ASSERT(l);
        co_await sleep(1500ms);  // silent for well over the idle time-out
        EXPECT_FALSE(l->dialled->close_reason());
        EXPECT_FALSE(l->accepted->close_reason());
        hole->swallow();
        auto ended = co_await (l->dialled->closed() || sleep(test::scaled(5s)));
        CO_ASSERT(ended.index() == 0 && std::get<0>(ended));
        EXPECT_EQ(std::get<0>(ended)->kind, Kind::TimedOut);
        auto ended2 = co_await (l->accepted->closed() || sleep(test::scaled(5s)));
        CO_ASSERT(ended2.index() == 0 && std::get<0>(ended2));
        EXPECT_EQ(std::get<0>(ended2)->kind, Kind::TimedOut);
        hole->stop();
        co_await close_all(*l);
      }(),
      1);
}

TEST_F(QuicTest, EndpointCloseDrainsAndLaterAcceptYieldsNone) {
  limits.handshake_timeout = 500ms;
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    co_await l->server->close();
    EXPECT_EQ(co_await l->server->accept(), nullptr);
    EXPECT_EQ(l->accepted->close_reason()->kind, Kind::EndpointClosed);
    auto seen = co_await (l->dialled->closed() || sleep(test::scaled(5s)));
    CO_ASSERT(seen.index() == 0 && std::get<0>(seen));
    EXPECT_EQ(*std::get<0>(seen), (ConnectionClosed{Kind::Application, true, 0, ""}));
    auto again = co_await l->client->connect(addr(*l->server), l->server->id(), kBoth);
    EXPECT_FALSE(again);
    co_await close_all(*l);
  }());
}

TEST_F(QuicTest, PathsShowTheDirectAddressAndAnRoundTripTime) {
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    auto s = co_await l->dialled->open_bi();  // one exchange gives the estimate real samples
    CO_ASSERT(s && (co_await s->send->write(bytes("ping"))) && s->send->finish());
    auto a = co_await l->accepted->accept_bi();
    CO_ASSERT(a);
    EXPECT_EQ(co_await read_all(*a->recv), "ping");
    auto p = l->dialled->paths();
    CO_ASSERT(p.size() == 1);
    EXPECT_EQ(p[0].kind, PathKind::Direct);
    EXPECT_TRUE(p[0].selected);
    EXPECT_EQ(p[0].remote, addr(*l->server));
    EXPECT_GT(p[0].rtt.count(), 0);
    EXPECT_LT(p[0].rtt, 300ms);
    auto q = l->accepted->paths();
    CO_ASSERT(q.size() == 1);
    EXPECT_EQ(q[0].remote, addr(*l->client));
    co_await close_all(*l);
  }());
}

TEST_F(QuicTest, LimitsRefuseConnectionsBeyondTheCapAndSilentPeersTimeOut) {
  limits.handshake_timeout = 300ms;
  DebugLogs logs;
  run([&]() -> asio::awaitable<void> {
    auto l = co_await link();
    CO_ASSERT(l);
    EndpointLimits one = limits;
    one.max_connections = 1;
    auto server = co_await bind(kBoth, false, one);
    CO_ASSERT(server);
    auto first = co_await l->client->connect(addr(*server), server->id(), kBoth);
    CO_ASSERT(first);
    // Running a tunnel (its peer paid, a stream open), the one connection there is room for is
    // not taken for another.
    auto accepted = co_await server->accept();
    CO_ASSERT(accepted);
    auto in_use = co_await (*first)->open_bi();
    CO_ASSERT(in_use && (co_await in_use->send->write(bytes("x"))));
    auto seen = co_await accepted->accept_bi();
    CO_ASSERT(seen);
    accepted->mark_paid();
    CO_ASSERT((co_await test::place_counts(*server)).passless == 0);
    auto extra = co_await l->client->connect(addr(*server), server->id(), kBoth);
    CO_ASSERT(!extra);
    auto* how = extra.error().find<ConnectionClosed>();
    CO_ASSERT(how);
    EXPECT_EQ(*how, (ConnectionClosed{Kind::Transport, true, 0x2, "busy"}));
    // (g++ 12 mishandles temporaries beside a co_await: the values are named first)
    const ConnectionClosed busy{Kind::Transport, false, 0x2, "busy"};
    auto logged = co_await logs.handshake_failure(addr(*l->client));
    EXPECT_EQ(logged, describe(busy));

    asio::ip::udp::socket silent(co_await asio::this_coro::executor,
                                 {asio::ip::make_address("127.0.0.1"), 0});
    auto lost = co_await l->client->connect(silent.local_endpoint(), l->server->id(), kBoth);
    CO_ASSERT(!lost);
    CO_ASSERT(lost.error().find<ConnectionClosed>());
    EXPECT_EQ(lost.error().find<ConnectionClosed>()->kind, Kind::TimedOut);
    *seen = {};
    *in_use = {};
    accepted.reset();
    first->reset();
    co_await server->close();
    co_await close_all(*l);
  }());
}

// Room for four connections: one whose peer paid, three passless ones of one host (its cap). A
// fourth of that host takes the place of its host's oldest, and newcomers of other hosts each take
// the place of a passless connection, never the paid one.
TEST_F(QuicTest, WithNoRoomLeftANewcomerTakesThePlaceOfAPasslessConnection) {
  limits.max_connections = 4;
  limits.max_passless_per_host = 3;
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    Dialler d{this, server};
    CO_ASSERT(co_await d.from("127.0.0.4"));
    auto paid = d.dialled.back();
    d.accepted.back()->mark_paid();
    for (int i = 0; i < 3; ++i) CO_ASSERT(co_await d.from("127.0.0.3"));
    auto oldest = d.dialled[1];
    auto fourth = co_await d.from("127.0.0.3");
    EXPECT_TRUE(fourth) << (fourth ? "" : fourth.error().to_string());
    CO_ASSERT(co_await d.taken(1));
    EXPECT_EQ(oldest->close_reason(), d.busy());

    for (const char* at : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
      auto in = co_await d.from(at);
      EXPECT_TRUE(in) << at << ": " << (in ? "" : in.error().to_string());
    }
    EXPECT_TRUE(co_await d.taken(4));
    EXPECT_FALSE(paid->close_reason());
    co_await d.close();
  }());
}

// A passless place comes back when its connection's peer pays and when the connection ends: a
// newcomer of a host at its cap then finds room without pushing anyone out, and the host holds
// no more than its cap.
TEST_F(QuicTest, APasslessPlaceComesBackWhenItsPeerPaysOrItsConnectionEnds) {
  struct Case {
    const char* name;
    std::function<void(Dialler&)> free_one;
  };
  const std::vector<Case> cases = {
      {"paid", [](Dialler& d) { d.accepted[0]->mark_paid(); }},
      {"closed", [](Dialler& d) { d.dialled[0]->close(0, ""); }},
  };
  limits.max_passless_per_host = 2;
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto server = co_await bind(kBoth, false, limits);
      CO_ASSERT(server);
      Dialler d{this, server};
      for (int i = 0; i < 2; ++i) CO_ASSERT(co_await d.from("127.0.0.3"));
      c.free_one(d);
      EXPECT_TRUE(co_await d.counts_become([](const auto& n) { return n.passless == 1; }))
          << c.name;
      CO_ASSERT(co_await d.from("127.0.0.3"));
      co_await sleep(100ms);  // a place taken shows at the peer a moment later
      EXPECT_TRUE(co_await d.taken(0)) << c.name;
      EXPECT_EQ((co_await test::place_counts(*server)).passless, 2u) << c.name;
      co_await d.close();
    }
  }());
}

// Room for three connections: a passless one whose peer opened a stream that the application
// holds (its pass is being read, or never comes), a paid one whose stream runs a tunnel, and a
// paid one idle. A newcomer takes the passless one's place: a stream held without a pass does
// not make a connection busy, a tunnel does, and a paid connection outranks a passless one.
TEST_F(QuicTest, AStreamHeldWithoutAPassDoesNotMakeAConnectionBusy) {
  limits.max_connections = 3;
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    Dialler d{this, server};
    std::vector<BiStream> device_side, agent_side;
    for (const char* at : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) CO_ASSERT(co_await d.from(at));
    for (size_t i : {0, 1}) {
      auto s = co_await d.dialled[i]->open_bi();
      CO_ASSERT(s && (co_await s->send->write(bytes("pa"))));
      device_side.push_back(std::move(*s));
      auto a = co_await d.accepted[i]->accept_bi();
      CO_ASSERT(a);
      agent_side.push_back(std::move(*a));
    }
    d.accepted[1]->mark_paid();
    d.accepted[2]->mark_paid();
    CO_ASSERT(co_await d.counts_become([](const auto& n) { return n.passless == 1; }));

    auto in = co_await d.from("127.0.0.6");
    EXPECT_TRUE(in) << (in ? "" : in.error().to_string());
    EXPECT_TRUE(co_await d.taken(1));
    EXPECT_EQ(d.dialled[0]->close_reason(), d.busy());
    device_side.clear();
    agent_side.clear();
    co_await d.close();
  }());
}

// A device whose pass is late reaches an agent with no room left: its first stream is open, its
// pass half sent. The other places are held by older passless connections whose streams were let
// go of without a pass. Newcomers take their places, not the device's, although it is the oldest;
// the rest of its pass then comes, and its connection is paid and keeps its place.
TEST_F(QuicTest, ADeviceWhosePassIsLateKeepsItsPlaceOnAFullAgent) {
  limits.max_connections = 3;
  limits.first_stream_grace = test::scaled(60s);  // the pass is still on its way at every draw
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    Dialler d{this, server};
    CO_ASSERT(co_await d.from("127.0.0.3"));
    auto pass = co_await d.dialled[0]->open_bi();
    CO_ASSERT(pass && (co_await pass->send->write(bytes("pa"))));
    auto reading = co_await d.accepted[0]->accept_bi();
    CO_ASSERT(reading);
    for (const char* at : {"127.0.0.4", "127.0.0.5"}) {
      CO_ASSERT(co_await d.from(at));
      auto s = co_await d.dialled.back()->open_bi();
      CO_ASSERT(s && (co_await s->send->write(bytes("x"))));
      auto a = co_await d.accepted.back()->accept_bi();
      CO_ASSERT(a);  // dropped at once: refused, no pass on it
    }

    for (const char* at : {"127.0.0.6", "127.0.0.7"}) {
      auto in = co_await d.from(at);
      EXPECT_TRUE(in) << at << ": " << (in ? "" : in.error().to_string());
    }
    EXPECT_TRUE(co_await d.taken(2));
    EXPECT_EQ(d.dialled[1]->close_reason(), d.busy());
    EXPECT_EQ(d.dialled[2]->close_reason(), d.busy());
    EXPECT_FALSE(d.dialled[0]->close_reason());

    CO_ASSERT(co_await pass->send->write(bytes("ss")));
    std::vector<uint8_t> got(4);
    CO_ASSERT(co_await reading->recv->read_exact(got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "pass");
    d.accepted[0]->mark_paid();
    CO_ASSERT(co_await reading->send->write(bytes("ok")));
    std::vector<uint8_t> answer(2);
    EXPECT_TRUE(co_await pass->recv->read_exact(answer));
    EXPECT_FALSE(d.dialled[0]->close_reason());
    *pass = {};
    *reading = {};
    co_await d.close();
  }());
}

// Past retry_above_handshakes handshakes in flight and passless connections together, a first
// packet must come back through a Retry before it gets a place: passless connections count, for
// their peers have shown no more than a key; paid ones do not.
TEST_F(QuicTest, PasslessConnectionsCountTowardTheRetryThreshold) {
  struct Case {
    const char* name;
    bool paid;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"passless", false, true},
      {"paid", true, false},
  };
  limits.retry_above_handshakes = 2;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      auto server = co_await bind(kBoth, false, limits);
      auto catcher = co_await bind();
      CO_ASSERT(server && catcher);
      Dialler d{this, server};
      for (const char* at : {"127.0.0.3", "127.0.0.4"}) CO_ASSERT(co_await d.from(at));
      if (c.paid)
        for (auto& a : d.accepted) a->mark_paid();
      const size_t passless = c.paid ? 0 : 2;
      CO_ASSERT(co_await d.counts_become(
          [&](const auto& n) { return n.passless == passless && n.handshakes == 0; }));

      auto initials = co_await test::capture_initials(catcher);
      CO_ASSERT(initials.size() == 1);
      asio::ip::udp::socket raw(ex, {asio::ip::make_address("127.0.0.5"), 0});
      raw.send_to(asio::buffer(initials[0]), addr(*server));
      std::vector<uint8_t> reply(2048);
      asio::steady_timer limit(ex, test::scaled(5s));
      auto got = co_await (raw.async_receive(asio::buffer(reply), asio::use_awaitable) ||
                           limit.async_wait(asio::use_awaitable));
      CO_ASSERT(got.index() == 0);
      reply.resize(std::get<0>(got));
      EXPECT_EQ(test::is_retry(reply), c.retry) << c.name;
      co_await catcher->close();
      co_await d.close();
    }
  }());
}

// With no room left and every handshake place taken, a newcomer takes one place: a handshake's
// that has gone without news, not an accepted connection's as well.
TEST_F(QuicTest, WithNoRoomLeftANewcomerTakesOnePlaceNotTwo) {
  limits.max_connections = 3;
  limits.max_handshakes = 2;
  limits.handshake_timeout = test::scaled(30s);  // the unanswered handshakes stay meanwhile
  limits.handshake_answer_due = 0;  // but may go at once (the due has a test of its own)
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await bind(kBoth, false, limits);
    auto catcher = co_await bind();
    CO_ASSERT(server && catcher);
    Dialler d{this, server};
    CO_ASSERT(co_await d.from("127.0.0.3"));
    // Two first packets from hosts of their own that never answer.
    auto initials = co_await test::capture_initials(catcher, 2);
    CO_ASSERT(initials.size() == 2);
    std::vector<std::unique_ptr<asio::ip::udp::socket>> silent;
    for (size_t i = 0; i < initials.size(); ++i) {
      silent.push_back(std::make_unique<asio::ip::udp::socket>(
          ex,
          asio::ip::udp::endpoint{asio::ip::make_address(fmt::format("127.0.0.{}", 5 + i)), 0}));
      silent.back()->send_to(asio::buffer(initials[i]), addr(*server));
    }
    CO_ASSERT(co_await d.counts_become([](const auto& n) { return n.handshakes == 2; }));

    auto in = co_await d.from("127.0.0.7");
    EXPECT_TRUE(in) << (in ? "" : in.error().to_string());
    const detail::PlaceCounts want{1, 2, 2, 3};  // one handshake left, both devices in
    EXPECT_EQ(co_await test::place_counts(*server), want);
    co_await catcher->close();
    co_await d.close();
  }());
}

// With every connection taken and none that may go (one runs a tunnel, the other is a handshake
// under way), a newcomer is refused before it gets a handshake: the endpoint holds no more than
// its cap, not even for as long as a handshake takes.
TEST_F(QuicTest, WithNoRoomLeftAndNothingThatMayGoANewcomerIsRefused) {
  limits.max_connections = 2;
  limits.handshake_timeout = test::scaled(30s);  // the unanswered handshake stays meanwhile
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await bind(kBoth, false, limits);
    auto catcher = co_await bind();
    CO_ASSERT(server && catcher);
    Dialler d{this, server};
    CO_ASSERT(co_await d.from("127.0.0.3"));
    auto tunnel = co_await d.dialled[0]->open_bi();
    CO_ASSERT(tunnel && (co_await tunnel->send->write(bytes("x"))));
    auto running = co_await d.accepted[0]->accept_bi();
    CO_ASSERT(running);
    d.accepted[0]->mark_paid();
    auto initials = co_await test::capture_initials(catcher);
    CO_ASSERT(initials.size() == 1);
    asio::ip::udp::socket silent(ex, {asio::ip::make_address("127.0.0.5"), 0});
    silent.send_to(asio::buffer(initials[0]), addr(*server));
    CO_ASSERT(co_await d.counts_become(
        [](const auto& n) { return n.handshakes == 1 && n.passless == 0 && n.connections == 2; }));

    auto in = co_await d.from("127.0.0.4");
    EXPECT_FALSE(in);
    if (!in) {
      auto* how = in.error().find<ConnectionClosed>();
      EXPECT_TRUE(how && *how == *Dialler::busy()) << in.error().to_string();
    }
    EXPECT_EQ((co_await test::place_counts(*server)).connections, 2u);
    EXPECT_FALSE(d.dialled[0]->close_reason());
    *tunnel = {};
    *running = {};
    co_await catcher->close();
    co_await d.close();
  }());
}

// A client at `at` that sends its last flight one byte every `drip`.
asio::awaitable<Result<std::shared_ptr<Endpoint>>> bind_dripping(std::string_view at,
                                                                 std::chrono::nanoseconds drip) {
  EndpointConfig cfg;
  cfg.secret_key = std::move(*crypto::generate_seed());
  cfg.alpns = kBoth;
  cfg.bind = {{asio::ip::make_address(at), 0}};
  cfg.drip_last_flight_for_testing = std::chrono::duration_cast<std::chrono::milliseconds>(drip);
  co_return co_await Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
}

// Dials `to` expecting `id`, and lets go of what it got (a dial that drips its last flight ends
// only when the server ends it).
asio::awaitable<void> dial_and_drop(std::shared_ptr<Endpoint> client, asio::ip::udp::endpoint to,
                                    EndpointId id) {
  (void)co_await client->connect(to, id, kBoth);
}

// Every round trip counts as `rtt`, near or far, and the answer hold lasts `hold`.
void fixed_round_trips(EndpointLimits& limits, std::chrono::milliseconds rtt,
                       std::chrono::milliseconds hold) {
  limits.round_trip_floor = limits.round_trip_cap = rtt;
  limits.handshake_answer_hold = double(hold.count()) / double(rtt.count());
}

// Peers that answer their handshakes and then send the rest of their last flight a byte at a
// time hold every handshake place (of the devices' address, and of the table). A device of that
// address gets in once the hold from their first bytes is over, however many bytes they sent
// since.
TEST_F(QuicTest, HandshakesThatDripTheirLastFlightHoldTheirPlacesOnlyForTheHold) {
  limits.max_handshakes = 2;
  limits.max_handshakes_per_host = 2;
  const auto hold = test::scaled(500ms);
  fixed_round_trips(limits, hold / 5, hold);
  limits.handshake_timeout = test::scaled(60s);  // the drips go on meanwhile
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    // A byte well within the hold, a flight of some 150 bytes far beyond the test.
    auto dripping = co_await bind_dripping("127.0.0.3", hold / 10);
    CO_ASSERT(dripping);
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(ex, dial_and_drop(*dripping, addr(*server), server->id()), asio::detached);
    Dialler d{this, server};
    CO_ASSERT(co_await d.counts_become([](const auto& n) { return n.handshakes == 2; }));
    // Their first bytes go as soon as the server's flight is in; the refusal while they are
    // fresh is the unit's to show (handshake_places_test), a machine's load makes it a race here.
    co_await sleep(hold + test::scaled(300ms));
    auto in = co_await d.from("127.0.0.3");
    EXPECT_TRUE(in) << (in ? "" : in.error().to_string());
    EXPECT_EQ((co_await test::place_counts(*server)).handshakes, 1u) << "one of them is left";
    co_await (*dripping)->close();
    co_await d.close();
  }());
}

// Dials `to` expecting `id` again and again, each as soon as the last one ended, until `stop`.
asio::awaitable<void> dial_again_and_again(std::shared_ptr<Endpoint> client,
                                           asio::ip::udp::endpoint to, EndpointId id,
                                           std::shared_ptr<bool> stop) {
  while (!*stop) {
    (void)co_await client->connect(to, id, kBoth);
    co_await sleep(1ms);
  }
}

// The same slow handshakes, each dialling again as soon as its dial ends. A device whose
// handshake takes a while pushes out one of them; that must not set off a chain through their
// host (the one pushed out dials again at once, pushes out the next idle one, which does the
// same, until every other place of the host is freshly held): a second device that comes while
// the first is still under way finds a place too.
TEST_F(QuicTest, ASlowHandshakePushedOutDoesNotLockItsHostByDiallingAgain) {
  limits.max_handshakes = 3;  // their host holds every place
  limits.max_handshakes_per_host = 3;
  const auto hold = test::scaled(1s);
  fixed_round_trips(limits, hold / 5, hold);
  limits.handshake_timeout = test::scaled(60s);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    auto dripping = co_await bind_dripping("127.0.0.3", hold / 10);
    // Its flight of some 160 bytes comes whole well within the hold.
    auto far_device = co_await bind_dripping("127.0.0.3", hold / 400);
    CO_ASSERT(dripping && far_device);
    auto stop = std::make_shared<bool>(false);
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, dial_again_and_again(*dripping, addr(*server), server->id(), stop),
                     asio::detached);
    Dialler d{this, server};
    CO_ASSERT(co_await d.counts_become([](const auto& n) { return n.handshakes == 3; }));
    co_await sleep(hold + test::scaled(300ms));

    std::optional<Result<std::shared_ptr<Connection>>> first;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          first = co_await (*far_device)->connect(addr(*server), server->id(), kBoth);
        },
        asio::detached);
    co_await sleep(hold / 8);
    EXPECT_FALSE(first) << "the first device is still under way";
    auto second = co_await d.from("127.0.0.3");
    EXPECT_TRUE(second) << (second ? "" : second.error().to_string());
    const auto until = std::chrono::steady_clock::now() + test::scaled(10s);
    while (!first && std::chrono::steady_clock::now() < until) co_await sleep(5ms);
    CO_ASSERT(first);
    EXPECT_TRUE(*first) << (*first ? "" : first->error().to_string());
    *stop = true;
    first.reset();
    co_await (*far_device)->close();
    co_await (*dripping)->close();
    co_await d.close();
  }());
}

// A place's protection lasts a number of its own peer's round trips: a handshake's as its Retry
// measured it, an accepted connection's as its handshake did. On loopback both are far below
// QUIC's first guess for a round trip never measured (333 ms), and far below the cap, where a
// measure read in the wrong unit would land.
TEST_F(QuicTest, EachPlaceIsProtectedForItsOwnPeersRoundTrips) {
  limits.retry_above_handshakes = 0;  // every first packet comes back through a Retry
  limits.round_trip_floor = 1ms;
  limits.round_trip_cap = 100s;
  limits.handshake_timeout = test::scaled(30s);
  const std::chrono::nanoseconds first_guess = 333ms;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    // Its handshake stays in flight: its last flight comes a byte a minute.
    auto slow = co_await bind_dripping("127.0.0.3", 60s);
    CO_ASSERT(slow);
    asio::co_spawn(ex, dial_and_drop(*slow, addr(*server), server->id()), asio::detached);
    Dialler d{this, server};
    CO_ASSERT(co_await d.counts_become([](const auto& n) { return n.handshakes == 1; }));
    CO_ASSERT(co_await d.from("127.0.0.4"));
    const auto p = co_await test::protections(*server);
    CO_ASSERT(p.answer_dues.size() == 1 && p.first_stream_dues.size() == 1);
    EXPECT_GE(p.answer_dues[0], limits.handshake_answer_due * limits.round_trip_floor);
    EXPECT_LT(p.answer_dues[0], limits.handshake_answer_due * first_guess);
    EXPECT_GE(p.first_stream_dues[0], limits.first_stream_due * limits.round_trip_floor);
    EXPECT_LT(p.first_stream_dues[0], limits.first_stream_due * first_guess);
    co_await (*slow)->close();
    co_await d.close();
  }());
}

// A passless connection's pass may be on its way for the grace from its first stream, however
// many streams it opens later: a neighbour cannot keep its connections counted as waiting for a
// pass by opening fresh ones. Room for two: the younger opened its first stream at once and
// another after the grace, the older opened its first just now; a newcomer takes the younger's
// place, whose pass is not on its way, not the older's, whose pass may be.
TEST_F(QuicTest, LaterStreamsDoNotRenewAPasslessConnectionsGrace) {
  limits.max_connections = 2;
  limits.first_stream_grace = test::scaled(1s);
  run([&]() -> asio::awaitable<void> {
    auto server = co_await bind(kBoth, false, limits);
    CO_ASSERT(server);
    Dialler d{this, server};
    std::vector<BiStream> device_side, agent_side;
    auto open = [&](size_t i) -> asio::awaitable<bool> {
      auto s = co_await d.dialled[i]->open_bi();
      if (!s || !(co_await s->send->write(bytes("x")))) co_return false;
      device_side.push_back(std::move(*s));
      auto a = co_await d.accepted[i]->accept_bi();
      if (!a) co_return false;
      agent_side.push_back(std::move(*a));  // held: a pass would be read from it
      co_return true;
    };
    CO_ASSERT(co_await d.from("127.0.0.3"));
    CO_ASSERT(co_await d.from("127.0.0.4"));
    CO_ASSERT(co_await open(1));
    co_await sleep(limits.first_stream_grace + test::scaled(100ms));
    CO_ASSERT(co_await open(1));
    CO_ASSERT(co_await open(0));

    auto in = co_await d.from("127.0.0.5");
    EXPECT_TRUE(in) << (in ? "" : in.error().to_string());
    EXPECT_TRUE(co_await d.taken(1));
    EXPECT_EQ(d.dialled[1]->close_reason(), d.busy());
    EXPECT_FALSE(d.dialled[0]->close_reason());
    device_side.clear();
    agent_side.clear();
    co_await d.close();
  }());
}

// 64 IPv4 addresses, each a host of its own (more addresses than the table holds per host).
TEST_F(QuicTest, FreshDevicesGetInWhileManyAddressesAnswerTheirRetries) {
  struct Case {
    const char* name;
    double hold;  // in round trips
  };
  const std::vector<Case> cases = {
      {"answered handshakes are held a while", 3},
      {"the hosts holding more give way", 1e6},  // held all through: the sharing alone
  };
  std::vector<std::string> attackers;
  for (int i = 1; i <= 64; ++i) attackers.push_back(fmt::format("127.0.1.{}", i));
  limits.max_handshakes = 128;
  limits.retry_above_handshakes = 0;
  limits.handshake_timeout = test::scaled(10s);  // a place taken is held long
  // A device's answer comes later on a busy machine than on an idle one, and later still with
  // the sanitizers: the round trip it counts grows with the machine like every real-time limit.
  limits.round_trip_floor = test::scaled(50ms);
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      limits.handshake_answer_hold = c.hold;
      auto got_in =
          co_await fresh_devices_through_answered_flood("127.0.0.1", attackers, "127.0.0.2", 6);
      EXPECT_EQ(got_in, 6) << c.name;
    }
  }());
}

// A neighbour behind the devices' own address holds every handshake place with validated first
// packets it never follows up, far faster than places time out: a device of that address takes
// the place that has waited longest, and keeps it once it answers. The neighbour sends 20 a
// second on an idle machine: the table's 32 places then turn over in 1.6 s, longer than a
// device's handshake takes. A device's handshake slows with the machine and the sanitizers while
// the neighbour's pace would not, so the pace slows by the same scale as every other real-time
// limit here.
TEST_F(QuicTest, FreshDevicesGetInWhileANeighbourOnTheirAddressAnswersItsRetries) {
  limits.max_handshakes = 32;
  limits.retry_above_handshakes = 0;
  limits.handshake_timeout = test::scaled(10s);  // a place taken is held long
  const std::vector<std::string> neighbour = {"127.0.0.2"};
  const int rate = std::max(1, static_cast<int>(20 / test::time_scale()));
  run([&]() -> asio::awaitable<void> {
    auto got_in =
        co_await fresh_devices_through_answered_flood("127.0.0.1", neighbour, "127.0.0.2", 6, rate);
    EXPECT_EQ(got_in, 6);
  }());
}

// Runs `body` on a thread of its own in a new network namespace whose loopback holds the IPv6
// `addresses` (each on a /64); the namespace goes with the thread. False when it cannot be
// made.
bool in_own_netns(const std::vector<std::string>& addresses, const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    const auto script = std::filesystem::temp_directory_path() /
                        fmt::format("zz-netns-{}.ip", static_cast<long>(gettid()));
    {
      std::ofstream out(script);
      out << "link set lo up\n";
      for (const auto& a : addresses) out << "addr add " << a << "/64 dev lo nodad\n";
    }
    made = std::system(fmt::format("ip -batch {} >/dev/null 2>&1", script.string()).c_str()) == 0;
    std::filesystem::remove(script);
    if (made) body();
  });
  t.join();
  return made;
}

// One IPv6 host holding 32 /64s of a /59: as many /64s, but one /56 and one /48.
TEST_F(QuicTest, FreshDevicesGetInWhileOneIpv6HostsManyPrefixesAnswerTheirRetries) {
  std::vector<std::string> attackers;
  for (int i = 0; i < 32; ++i) attackers.push_back(fmt::format("fd5a:1:2:{:x}::1", i));
  auto all = attackers;
  all.push_back("fd5a:9:9::1");  // the server's, and the device's, in /48s of their own
  all.push_back("fd5a:8:8::1");
  limits.max_handshakes = 32;
  limits.retry_above_handshakes = 0;
  limits.handshake_timeout = test::scaled(10s);
  limits.handshake_answer_hold = 1e6;  // the prefixes alone
  limits.handshake_answer_due = 0;
  bool made = in_own_netns(all, [&] {
    run([&]() -> asio::awaitable<void> {
      auto got_in =
          co_await fresh_devices_through_answered_flood("fd5a:9:9::1", attackers, "fd5a:8:8::1", 6);
      EXPECT_EQ(got_in, 6);
    }());
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace here (needs root and iproute2)";
}

}  // namespace
}  // namespace zodazador::p2p
