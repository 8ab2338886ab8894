// The endpoint's relay connections against the test relay on loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/src/async/deadline.hpp"
#include "base/src/crypto.hpp"
#include "p2p/src/endpoint.hpp"
#include "p2p/src/relay/client.hpp"
#include "p2p/src/relay/discovery.hpp"
#include "platform/src/elevation.hpp"
#include "testing/relay/raw_client.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/support/async.hpp"
#include "testing/support/endpoint_probe.hpp"
#include "testing/support/initial.hpp"
#include "testing/support/streams.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::p2p {
namespace {

using namespace std::chrono_literals;
using Status = RelayState::Status;
using zodazador::test::TestRelay;

const std::vector<std::string> kAlpns{"zodazador/2"};

// Polls `cond` until it holds or `limit`, scaled, passed.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = zodazador::test::kWaitLimit) {
  auto until = std::chrono::steady_clock::now() + zodazador::test::scaled(limit);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

template <class T>
T wait(std::future<T> f) {
  if (f.wait_for(zodazador::test::scaled(zodazador::test::kBodyLimit)) !=
      std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // a hung endpoint would hang the whole run
  }
  return f.get();
}

// The next connection `ep` accepts; none when none came within half the wait limit, so that a
// test whose dial was refused fails on its own rather than waits out the limit that aborts the
// run.
asio::awaitable<std::shared_ptr<Connection>> accept_within(std::shared_ptr<Endpoint> ep) {
  auto in = co_await async::with_deadline(ep->accept(),
                                          zodazador::test::scaled(zodazador::test::kWaitLimit) / 2);
  co_return in ? *in : nullptr;
}

// ---- Moving a relayed connection to a direct path, and back

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

std::optional<PathKind> selected(const Connection& c) {
  for (const auto& p : c.paths())
    if (p.selected) return p.kind;
  return std::nullopt;
}

// The agent's side: accepts one connection and reads its first stream to the end, checking every
// byte; how many came, and the connection's paths when they had.
struct Received {
  uint64_t bytes = 0;
  std::vector<PathInfo> paths;
};
asio::awaitable<Result<Received>> receive_pattern(std::shared_ptr<Endpoint> ep,
                                                  std::shared_ptr<Connection>* conn) {
  auto c = co_await accept_within(ep);
  if (!c) co_return fail("no connection");
  *conn = c;
  auto s = co_await c->accept_bi();
  if (!s) co_return fail(std::move(s.error()));
  Received got;
  std::vector<uint8_t> buf(64 << 10);
  while (true) {
    auto n = co_await s->recv->read_some(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != pattern(got.bytes + i))
        co_return fail(fmt::format("byte {} came changed", got.bytes + i));
    got.bytes += *n;
  }
  got.paths = c->paths();
  std::array<uint8_t, 1> done{1};
  if (auto w = co_await s->send->write(done); !w) co_return fail(w.error());
  if (auto f = s->send->finish(); !f) co_return fail(f.error());
  (void)co_await c->closed();
  co_return got;
}

// The device's side: writes the pattern in small pieces, a little apart, while `phases` run in
// turn: each one's `until` is asked after every piece, and its `then` runs once it holds. The
// stream ends once every phase has passed and `tail` more bytes went; how many went in all.
struct Phase {
  std::function<bool()> until;
  std::function<void()> then = [] {};
};
asio::awaitable<Result<uint64_t>> send_pattern(std::shared_ptr<Connection> c,
                                               std::vector<Phase> phases, uint64_t tail) {
  auto s = co_await c->open_bi();
  if (!s) co_return fail(std::move(s.error()));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<uint8_t> piece(8 << 10);
  uint64_t sent = 0, tail_from = 0;
  size_t phase = 0;
  // Each phase (and the tail) has the limit of its own: it guards against a hang, and a starved
  // machine spends it on every phase alike.
  auto limit = std::chrono::steady_clock::now() + zodazador::test::scaled(8s);
  while (phase < phases.size() || sent < tail_from + tail) {
    if (std::chrono::steady_clock::now() > limit)
      co_return fail(fmt::format("phase {} never came", phase));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(sent + i);
    if (auto w = co_await s->send->write(piece); !w) co_return fail(w.error());
    sent += piece.size();
    if (phase < phases.size() && phases[phase].until()) {
      phases[phase++].then();
      tail_from = sent;
      limit = std::chrono::steady_clock::now() + zodazador::test::scaled(8s);
    }
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (auto f = s->send->finish(); !f) co_return fail(f.error());
  std::array<uint8_t, 1> done{};
  if (auto r = co_await s->recv->read_exact(done); !r) co_return fail(r.error());
  co_return sent;
}

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zz-relay-test-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& ep : endpoints_) wait(asio::co_spawn(io_, ep->close(), asio::use_future));
    endpoints_.clear();
    guard_.reset();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<TestRelay> relay(uint16_t port = 0,
                                   std::shared_ptr<const zodazador::test::TlsMaterial> tls = {},
                                   zodazador::test::RelayLimits limits = {}) {
    TestRelay::Options o;
    o.port = port;
    o.tls = std::move(tls);
    o.limits = limits;
    auto r = TestRelay::start(o);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
  }

  // `n` first packets of `client`'s dials replayed through `r` to `to`, each by a raw relay
  // connection of its own that proves a fresh key (kept in `strangers`); their ids.
  std::vector<EndpointId> replay_through(
      const TestRelay& r, const EndpointId& to, std::shared_ptr<Endpoint> client, size_t n,
      asio::io_context& raw_io,
      std::vector<std::unique_ptr<zodazador::test::RawRelayClient>>& strangers) {
    auto initials = wait(
        asio::co_spawn(io_, zodazador::test::capture_initials(std::move(client), n),
                       asio::use_future));
    EXPECT_EQ(initials.size(), n);
    std::vector<EndpointId> ids;
    for (const auto& initial : initials) {
      strangers.push_back(
          std::make_unique<zodazador::test::RawRelayClient>(raw_io, r.tls()->ca_pem));
      auto& s = *strangers.back();
      auto key = std::move(*crypto::generate_seed());
      ids.push_back(*crypto::public_key(key));
      EXPECT_TRUE(zodazador::test::run_for(raw_io, s.open(r.port())));
      EXPECT_TRUE(zodazador::test::run_for(
          raw_io, s.prove(key, "127.0.0.1:" + std::to_string(r.port()))));
      EXPECT_TRUE(zodazador::test::run_for(raw_io, s.send(relay::FrameType::Send, to, initial)));
    }
    return ids;
  }

  std::shared_ptr<Endpoint> bind(const std::vector<const TestRelay*>& relays,
                                 std::optional<std::filesystem::path> ca = {},
                                 EndpointLimits limits = {}) {
    std::vector<RelayServer> servers;
    for (const auto* r : relays) servers.push_back({r->url(), r->discovery_port()});
    if (!ca && !relays.empty()) {
      // The endpoint's own copy: a relay takes its file with it when it goes.
      ca = dir_ / "ca.pem";
      std::ofstream(*ca, std::ios::binary) << relays[0]->tls()->ca_pem;
    }
    return bind_to(std::move(servers), std::move(ca), limits);
  }
  std::shared_ptr<Endpoint> bind_to(std::vector<RelayServer> relays,
                                    std::optional<std::filesystem::path> ca = {},
                                    EndpointLimits limits = {}, std::optional<Seed> key = {}) {
    EndpointConfig cfg;
    cfg.limits = limits;
    // A relayed handshake on a starved machine can outlast the real 10 s: unless a test chose
    // its own, the limit grows with the machine like every other.
    if (limits.handshake_timeout == EndpointLimits{}.handshake_timeout)
      cfg.limits.handshake_timeout = test::scaled(limits.handshake_timeout);
    cfg.secret_key = key ? std::move(*key) : std::move(*crypto::generate_seed());
    cfg.alpns = {"zodazador/2"};
    cfg.bind = {{asio::ip::make_address("127.0.0.1"), 0}};
    cfg.relays = std::move(relays);
    cfg.relay.ca_file = ca;
    cfg.relay.backoff_initial = 10ms;
    cfg.relay.backoff_max = backoff_max_;
    cfg.relay.ping_interval = ping_interval_;
    cfg.relay.connect_timeout = connect_timeout_;
    cfg.relay.probe_interval = 20ms;
    cfg.relay.probe_duration = probe_duration_;
    cfg.relay.direct_timeout = 400ms;
    cfg.relay.queue_limit = queue_limit_;
    cfg.relay.direct_needs_allow = direct_needs_allow_;
    auto ep = wait(
        asio::co_spawn(io_, Endpoint::bind(io_.get_executor(), std::move(cfg)), asio::use_future));
    EXPECT_TRUE(ep) << ep.error().to_string();
    endpoints_.push_back(*ep);
    return *ep;
  }

  // An agent and a device on `r`, and the device's connection to the agent through it; the agent
  // reads the connection's first stream with receive_pattern.
  struct Relayed {
    std::shared_ptr<Endpoint> agent, device;
    std::shared_ptr<Connection> accepted;  // set once the agent accepted it
    std::future<Result<Received>> received;
    std::shared_ptr<Connection> conn;
  };
  std::unique_ptr<Relayed> relayed(const TestRelay& r) {
    auto p = std::make_unique<Relayed>();
    p->agent = bind({&r});
    p->device = bind({&r});
    EXPECT_TRUE(eventually([&] { return connected(*p->agent) && connected(*p->device); }));
    p->received = asio::co_spawn(io_, receive_pattern(p->agent, &p->accepted), asio::use_future);
    auto c = wait(asio::co_spawn(io_, p->device->connect_relay(r.url(), p->agent->id(), kAlpns),
                                 asio::use_future));
    EXPECT_TRUE(c) << c.error().to_string();
    if (c) p->conn = *c;
    return p;
  }

  // The next connection `ep` accepts, whose dial has ended (an endpoint keeps what it accepted
  // until it is taken). None, and a failure of this test alone, when none comes in time.
  std::shared_ptr<Connection> next_accepted(const std::shared_ptr<Endpoint>& ep) {
    auto in = wait(asio::co_spawn(io_, accept_within(ep), asio::use_future));
    if (!in) ADD_FAILURE() << "no connection accepted";
    return in;
  }

  static bool connected(const Endpoint& ep, size_t n = 1) {
    auto s = ep.relay_status();
    return std::count_if(s.begin(), s.end(), [](const auto& r) {
             return r.status == Status::Connected;
           }) == static_cast<ptrdiff_t>(n);
  }

  // Of the endpoints bind() makes.
  std::chrono::milliseconds probe_duration_ = 3s;
  std::chrono::milliseconds backoff_max_ = 40ms;
  std::chrono::milliseconds connect_timeout_ = test::scaled(2s);
  // Three missed (600 ms) on a loaded machine end a connection.
  std::chrono::milliseconds ping_interval_ = 200ms;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::filesystem::path dir_;
  size_t queue_limit_ = RelayOptions{}.queue_limit;  // of the endpoints bind() makes
  bool direct_needs_allow_ = false;
};

TEST_F(RelayClientTest, ConnectsProvesItsIdAndReportsItsHomeRelay) {
  auto r = relay();
  auto ep = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*ep); })) << ep->relay_status()[0].error;
  auto status = ep->relay_status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].url, r->url());
  EXPECT_EQ(status[0].error, "");
  EXPECT_EQ(r->clients(), std::vector<EndpointId>{ep->id()});
}

TEST_F(RelayClientTest, TheHomeRelayComesFirstAndIsKeptWhileItWorks) {
  auto a = relay();
  auto b = relay(0, a->tls());
  auto ep = bind({a.get(), b.get()});
  ASSERT_TRUE(eventually([&] { return connected(*ep, 2); }));
  auto home = ep->relay_status()[0].url;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);  // pings come and go, latencies change
    ASSERT_EQ(ep->relay_status()[0].url, home);
  }
  // The home relay goes away: the other one takes over.
  (home == a->url() ? a : b)->stop();
  ASSERT_TRUE(eventually([&] { return ep->relay_status()[0].url != home; }));
  EXPECT_EQ(ep->relay_status()[0].status, Status::Connected);
  EXPECT_NE(ep->relay_status()[1].status, Status::Connected);
}

TEST_F(RelayClientTest, AWrongKeyCannotTakeTheEndpointsId) {
  auto r = relay();
  auto ep = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*ep); }));
  asio::io_context raw_io;
  zodazador::test::RawRelayClient thief(raw_io, r->tls()->ca_pem);
  ASSERT_TRUE(zodazador::test::run_for(raw_io, thief.open(r->port())));
  auto other = std::move(*crypto::generate_seed());
  EndpointId agent = ep->id();
  auto answer = zodazador::test::run_for(
      raw_io, thief.prove(other, "127.0.0.1:" + std::to_string(r->port()), &agent));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->type, relay::FrameType::Close);
  EXPECT_EQ(r->clients(), std::vector<EndpointId>{agent});
  EXPECT_TRUE(connected(*ep)) << "the endpoint keeps its connection";
}

TEST_F(RelayClientTest, ARelayThatGoesAwayIsReportedAndComesBackByItself) {
  auto r = relay();
  uint16_t port = r->port();
  auto tls = r->tls();
  auto ep = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*ep); }));
  r.reset();
  ASSERT_TRUE(eventually([&] { return ep->relay_status()[0].status == Status::Failed; }));
  EXPECT_NE(ep->relay_status()[0].error, "");
  auto back = relay(port, tls);
  ASSERT_TRUE(back);
  ASSERT_TRUE(eventually([&] { return connected(*ep); })) << ep->relay_status()[0].error;
  EXPECT_EQ(ep->relay_status()[0].error, "");
}

TEST_F(RelayClientTest, ARelayWhoseCertificateIsNotTrustedIsRefused) {
  auto r = relay();
  auto stranger = relay();  // another authority
  auto ep = bind({r.get()}, stranger->ca_file());
  ASSERT_TRUE(eventually([&] { return ep->relay_status()[0].status == Status::Failed; }));
  EXPECT_NE(ep->relay_status()[0].error.find("certificate verify failed"), std::string::npos)
      << ep->relay_status()[0].error;
  EXPECT_TRUE(r->clients().empty());
}

TEST_F(RelayClientTest, ARelayWhoseCertificateNamesAnotherHostIsRefused) {
  // The certificate names 127.0.0.1 and localhost; 127.0.0.2 is loopback too, but not named.
  TestRelay::Options o;
  o.address = "127.0.0.2";
  auto r = TestRelay::start(o);
  ASSERT_TRUE(r) << r.error().to_string();
  auto ep = bind({r->get()});
  ASSERT_TRUE(eventually([&] { return ep->relay_status()[0].status == Status::Failed; }));
  EXPECT_NE(ep->relay_status()[0].error.find("certificate verify failed"), std::string::npos)
      << ep->relay_status()[0].error;
  EXPECT_TRUE((*r)->clients().empty());
}

TEST_F(RelayClientTest, NetworkChangeDialsAgain) {
  auto r = relay();
  auto ep = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*ep); }));
  wait(asio::co_spawn(io_, ep->network_change(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return !r->closes().empty(); }));
  ASSERT_TRUE(eventually([&] { return connected(*ep) && r->clients().size() == 1; }));
}

TEST_F(RelayClientTest, DiscoversThePublicAddressOfItsQuicSocket) {
  auto r = relay();
  auto ep = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return !ep->public_addresses().empty(); }));
  // On loopback the relay sees the QUIC socket itself.
  EXPECT_EQ(ep->public_addresses(), ep->local_endpoints());
}

TEST_F(RelayClientTest, TakesOnlyTheAnswerToItsOwnRequestFromTheRelay) {
  // A discovery port of the test's own, so that it sees the request's transaction id.
  asio::io_context udp_io;
  asio::ip::udp::socket port(udp_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket elsewhere(udp_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto r = relay();
  EndpointConfig cfg;
  cfg.secret_key = std::move(*crypto::generate_seed());
  cfg.bind = {{asio::ip::make_address("127.0.0.1"), 0}};
  cfg.relays = {{r->url(), port.local_endpoint().port()}};
  cfg.relay.discovery_retry = 5s;  // one request is enough here
  auto bound = wait(
      asio::co_spawn(io_, Endpoint::bind(io_.get_executor(), std::move(cfg)), asio::use_future));
  ASSERT_TRUE(bound);
  auto ep = *bound;
  endpoints_.push_back(ep);

  std::vector<uint8_t> buf(256);
  asio::ip::udp::endpoint from;
  auto got = zodazador::test::run_for(udp_io, [&]() -> asio::awaitable<Result<size_t>> {
    co_return co_await port.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  }());
  ASSERT_TRUE(got);
  auto txid = relay::read_discovery_request(std::span(buf).first(*got));
  ASSERT_TRUE(txid);
  relay::TxId other = *txid;
  other[0] ^= 1;
  asio::ip::udp::endpoint forged(asio::ip::make_address("192.0.2.66"), 1);
  asio::ip::udp::endpoint real(asio::ip::make_address("198.51.100.7"), 4242);
  elsewhere.send_to(asio::buffer(relay::discovery_answer(*txid, forged)), from);  // wrong sender
  port.send_to(asio::buffer(relay::discovery_answer(other, forged)), from);       // wrong id
  port.send_to(asio::buffer(relay::discovery_answer(*txid, real)), from);
  ASSERT_TRUE(eventually([&] { return !ep->public_addresses().empty(); }));
  EXPECT_EQ(ep->public_addresses(), std::vector<asio::ip::udp::endpoint>{real});
}

// The agent's side of a relayed echo: accepts one connection and echoes its first stream.
asio::awaitable<Result<std::string>> echo_one(std::shared_ptr<Endpoint> ep) {
  auto c = co_await accept_within(ep);
  if (!c) co_return fail("no connection");
  auto s = co_await c->accept_bi();
  if (!s) co_return fail(std::move(s.error()));
  std::string got;
  std::vector<uint8_t> buf(64 << 10);
  while (true) {
    auto n = co_await s->recv->read_some(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (auto w = co_await s->send->write(std::span(buf).first(*n)); !w) co_return fail(w.error());
  }
  if (auto f = s->send->finish(); !f) co_return fail(f.error());
  auto paths = c->paths();
  // Held until the device has read the echo and closed.
  (void)co_await c->closed();
  if (paths.size() != 1 || paths[0].kind != PathKind::Relay || !paths[0].selected)
    co_return fail("the accepted side is not on a relay path");
  co_return paths[0].relay_url;
}

// The device's side: dials by id through the relay, sends `data` and reads it back.
asio::awaitable<Result<std::string>> dial_and_echo(std::shared_ptr<Endpoint> ep, std::string url,
                                                   EndpointId id, std::string data) {
  std::vector<std::string> alpns{"zodazador/2"};
  auto c = co_await ep->connect_relay(url, id, alpns);
  if (!c) co_return fail(std::move(c.error()));
  auto paths = (*c)->paths();
  if (paths.size() != 1 || paths[0].kind != PathKind::Relay || paths[0].relay_url != url)
    co_return fail("the dialled side is not on the relay path");
  auto s = co_await (*c)->open_bi();
  if (!s) co_return fail(std::move(s.error()));
  auto w = co_await s->send->write(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!w || !s->send->finish()) co_return fail("write");
  co_return co_await test::read_all(*s->recv);
}

TEST_F(RelayClientTest, ADeviceReachesTheAgentByIdThroughTheRelay) {
  auto r = relay();
  auto agent = bind({r.get()});
  auto device = bind({r.get()});
  // On loopback the direct path would take over: this is about the relay's.
  test::block_direct(*agent, true);
  test::block_direct(*device, true);
  ASSERT_TRUE(eventually([&] { return connected(*agent) && connected(*device); }));
  auto served = asio::co_spawn(io_, echo_one(agent), asio::use_future);
  std::string data(300'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  auto back = wait(
      asio::co_spawn(io_, dial_and_echo(device, r->url(), agent->id(), data), asio::use_future));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(*back == data) << "the bytes came back changed";
  auto url = wait(std::move(served));
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_EQ(*url, r->url());
  auto log = r->forwarded();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& f) {
    return f.from == device->id() && f.to == agent->id();
  }));
  // Once the connection is gone, neither side keeps the relayed peer.
  auto peers = [&](Endpoint& ep) {
    return wait(asio::co_spawn(io_, test::relay_peers(ep), asio::use_future));
  };
  EXPECT_TRUE(eventually([&] { return peers(*agent) == 0 && peers(*device) == 0; }));
}

// The agent's side of a one-way copy: accepts one connection and reads its first stream whole.
asio::awaitable<Result<std::string>> take_one(std::shared_ptr<Endpoint> ep) {
  auto c = co_await accept_within(ep);
  if (!c) co_return fail("no connection");
  auto s = co_await c->accept_bi();
  if (!s) co_return fail(std::move(s.error()));
  co_return co_await test::read_all(*s->recv);
}

// The device's side: dials by id through the relay and sends `data`; the connection stays open
// as long as the caller holds it.
asio::awaitable<Result<std::shared_ptr<Connection>>> dial_and_send(std::shared_ptr<Endpoint> ep,
                                                                   std::string url, EndpointId id,
                                                                   const std::string& data) {
  std::vector<std::string> alpns{"zodazador/2"};
  auto c = co_await ep->connect_relay(url, id, alpns);
  if (!c) co_return fail(std::move(c.error()));
  auto s = co_await (*c)->open_bi();
  if (!s) co_return fail(std::move(s.error()));
  auto w = co_await s->send->write(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!w) co_return fail(std::move(w.error()));
  if (auto f = s->send->finish(); !f) co_return fail(std::move(f.error()));
  co_return *c;
}

TEST_F(RelayClientTest, BulkStreamsThroughASlowRelayWaitForRoomInsteadOfLosingPackets) {
  // The relay reads the device's connection slowly, so the device's queue to it fills. Several
  // connections share that queue: together their congestion windows pass its limit, and only
  // its high-water mark holds them back. Each stream must arrive whole, with no packet dropped.
  queue_limit_ = 128 << 10;
  probe_duration_ = 0ms;  // the copies stay on the relay
  zodazador::test::RelayLimits slow;
  slow.read_rate = 2 << 20;
  slow.rate = slow.burst = 1 << 30;
  auto r = relay(0, {}, slow);
  auto agent = bind({r.get()});
  auto device = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*agent) && connected(*device); }));
  constexpr int kStreams = 8;
  std::vector<std::string> data(kStreams, std::string(128 << 10, '\0'));
  for (int k = 0; k < kStreams; ++k)
    for (size_t i = 0; i < data[k].size(); ++i) data[k][i] = static_cast<char>(i * 7 + k + i / 251);
  std::vector<std::future<Result<std::string>>> taken;
  for (int k = 0; k < kStreams; ++k)
    taken.push_back(asio::co_spawn(io_, take_one(agent), asio::use_future));
  std::vector<std::future<Result<std::shared_ptr<Connection>>>> sending;
  for (int k = 0; k < kStreams; ++k)
    sending.push_back(asio::co_spawn(io_, dial_and_send(device, r->url(), agent->id(), data[k]),
                                     asio::use_future));
  std::vector<std::shared_ptr<Connection>> held;  // open until everything arrived
  for (auto& f : sending) {
    auto c = wait(std::move(f));
    ASSERT_TRUE(c) << c.error().to_string();
    held.push_back(*c);
  }
  std::multiset<std::string> got, sent(data.begin(), data.end());
  for (auto& f : taken) {
    auto s = wait(std::move(f));
    ASSERT_TRUE(s) << s.error().to_string();
    got.insert(std::move(*s));
  }
  EXPECT_TRUE(got == sent) << "a stream arrived changed";
  EXPECT_EQ(test::relay_drops(*device), 0u);
}

TEST_F(RelayClientTest, PacketsFromStrangersThroughTheRelayLeaveNothingBehind) {
  auto r = relay();
  auto agent = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*agent); }));
  asio::io_context raw_io;
  for (int i = 0; i < 20; ++i) {
    zodazador::test::RawRelayClient stranger(raw_io, r->tls()->ca_pem);
    ASSERT_TRUE(zodazador::test::run_for(raw_io, stranger.open(r->port())));
    auto key = std::move(*crypto::generate_seed());
    auto welcome = zodazador::test::run_for(
        raw_io, stranger.prove(key, "127.0.0.1:" + std::to_string(r->port())));
    ASSERT_TRUE(welcome);
    // A short-header packet for no connection, and a long-header one that is no Initial.
    std::vector<uint8_t> junk(60, 0x41), long_junk(60, 0xe5);
    ASSERT_TRUE(
        zodazador::test::run_for(raw_io, stranger.send(relay::FrameType::Send, agent->id(), junk)));
    ASSERT_TRUE(zodazador::test::run_for(
        raw_io, stranger.send(relay::FrameType::Send, agent->id(), long_junk)));
  }
  // (The agent's stateless resets may reach strangers that are still connected.)
  ASSERT_TRUE(eventually([&] {
    auto log = r->forwarded();
    return std::count_if(log.begin(), log.end(), [&](const auto& f) {
             return f.to == agent->id() && f.packets == 2;
           }) == 20;
  }));
  // The relay queues for the agent in order: once a real connection is through, every stranger's
  // packet before it has been handled.
  auto device = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*device); }));
  auto dialled = wait(
      asio::co_spawn(io_, device->connect_relay(r->url(), agent->id(), kAlpns), asio::use_future));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  ASSERT_TRUE(next_accepted(agent));
  EXPECT_EQ(wait(asio::co_spawn(io_, test::relay_peers(*agent), asio::use_future)), 1u)
      << "only the device's connection";
  EXPECT_TRUE(connected(*agent));
}

TEST_F(RelayClientTest, EachRelayedPeerIsAHostOfItsOwnForTheHandshakeCap) {
  auto r = relay();
  EndpointLimits one;
  one.max_handshakes_per_host = 1;
  auto agent = bind({r.get()}, {}, one);
  std::vector<std::shared_ptr<Endpoint>> devices;
  for (int i = 0; i < 4; ++i) devices.push_back(bind({r.get()}));
  ASSERT_TRUE(eventually([&] {
    return connected(*agent) &&
           std::all_of(devices.begin(), devices.end(), [](const auto& d) { return connected(*d); });
  }));
  std::vector<std::future<Result<std::shared_ptr<Connection>>>> dials;
  for (auto& d : devices)
    dials.push_back(
        asio::co_spawn(io_, d->connect_relay(r->url(), agent->id(), kAlpns), asio::use_future));
  for (auto& f : dials) {
    auto c = wait(std::move(f));
    EXPECT_TRUE(c) << c.error().to_string();
  }
}

// Ids at a relay cost nothing to make: first packets from many fresh ones take what that relay
// connection may hold and no more, so direct devices, devices through another relay and even a
// device through the flooded relay still get in.
TEST_F(RelayClientTest, RelayedFirstPacketsFromFreshIdsTakeOnlyWhatRelaysMay) {
  auto a = relay();
  auto b = relay(0, a->tls());
  EndpointLimits l;
  l.max_handshakes = 16;
  l.max_relayed_handshakes = 8;
  l.max_handshakes_per_relay = 4;
  l.handshake_timeout = 30s;     // the flood's places are held all through
  l.handshake_answer_due = 0;    // but may go at once: the budgets alone
  auto agent = bind({a.get(), b.get()}, {}, l);
  auto catcher = bind({});
  ASSERT_TRUE(eventually([&] { return connected(*agent, 2); }));
  constexpr size_t kIds = 24;
  asio::io_context raw_io;
  std::vector<std::unique_ptr<zodazador::test::RawRelayClient>> strangers;
  replay_through(*a, agent->id(), catcher, kIds, raw_io, strangers);
  ASSERT_TRUE(eventually([&] {
    auto log = a->forwarded();
    return std::count_if(log.begin(), log.end(),
                         [&](const auto& f) { return f.to == agent->id(); }) == kIds;
  }));

  auto dial = [&](const std::shared_ptr<Endpoint>& device, const TestRelay* via) {
    auto c = via ? wait(asio::co_spawn(io_, device->connect_relay(via->url(), agent->id(), kAlpns),
                                       asio::use_future))
                 : wait(asio::co_spawn(
                       io_, device->connect(agent->local_endpoints().at(0), agent->id(), kAlpns),
                       asio::use_future));
    EXPECT_TRUE(c) << c.error().to_string();
    if (!c) return;
    auto in = next_accepted(agent);
    EXPECT_TRUE(in && in->remote_id() == device->id());
  };
  // The relay hands packets to the agent in order: this one comes after every stranger's.
  auto through_a = bind({a.get()});
  ASSERT_TRUE(eventually([&] { return connected(*through_a); }));
  dial(through_a, a.get());
  for (int i = 0; i < 4; ++i) dial(bind({}), nullptr);
  auto through_b = bind({b.get()});
  ASSERT_TRUE(eventually([&] { return connected(*through_b); }));
  dial(through_b, b.get());
}

// Above the Retry threshold a relayed first packet, like a direct one, gets a Retry and no
// place: ids that only replay captured first packets through the relay hold none, and a device
// through the relay answers its Retry there and gets in.
TEST_F(RelayClientTest, RelayedFirstPacketsAnswerARetryThroughTheRelayBeforeTheyHoldAPlace) {
  auto a = relay();
  EndpointLimits l;
  l.retry_above_handshakes = 0;
  l.handshake_timeout = 30s;  // a place taken would be held all through
  auto agent = bind({a.get()}, {}, l);
  auto catcher = bind({});
  ASSERT_TRUE(eventually([&] { return connected(*agent); }));
  constexpr size_t kIds = 6;
  asio::io_context raw_io;
  std::vector<std::unique_ptr<zodazador::test::RawRelayClient>> strangers;
  auto ids = replay_through(*a, agent->id(), catcher, kIds, raw_io, strangers);
  // Each stranger's answer is one Retry: far smaller than a server's first flight, which fills
  // a padded 1200-byte datagram.
  auto answers = [&] {
    std::vector<zodazador::test::Forwarded> out;
    for (const auto& f : a->forwarded())
      if (f.from == agent->id() && std::find(ids.begin(), ids.end(), f.to) != ids.end())
        out.push_back(f);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return answers().size() == kIds; }));
  for (const auto& f : answers()) {
    EXPECT_EQ(f.packets, 1u);
    EXPECT_LT(f.bytes, 600u);
  }

  auto device = bind({a.get()});
  ASSERT_TRUE(eventually([&] { return connected(*device); }));
  auto c = wait(
      asio::co_spawn(io_, device->connect_relay(a->url(), agent->id(), kAlpns), asio::use_future));
  ASSERT_TRUE(c) << c.error().to_string();
  auto in = next_accepted(agent);
  EXPECT_TRUE(in && in->remote_id() == device->id());
}

TEST_F(RelayClientTest, ARelayedConnectionMovesToTheDirectPathWithoutLosingAByte) {
  auto r = relay();
  auto p = relayed(*r);
  ASSERT_TRUE(p->conn);
  auto c = &p->conn;
  auto &agent = p->agent, &device = p->device;
  auto& received = p->received;
  // It began on the relay; on loopback the direct path may already have taken over by now.
  ASSERT_FALSE((*c)->paths().empty());
  EXPECT_EQ((*c)->paths()[0].kind, PathKind::Relay);
  auto on_direct = [&] { return selected(**c) == PathKind::Direct; };
  auto sent =
      wait(asio::co_spawn(io_, send_pattern(*c, {{on_direct}}, 512 << 10), asio::use_future));
  ASSERT_TRUE(sent) << sent.error().to_string();
  auto device_paths = (*c)->paths();
  (*c)->close(0, "");
  auto got = wait(std::move(received));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, *sent);

  // Both sides report both paths, the direct one selected, each with its own round trip.
  auto check = [](const std::vector<PathInfo>& paths, const asio::ip::udp::endpoint& peer,
                  const std::string& url) {
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].kind, PathKind::Relay);
    EXPECT_EQ(paths[0].relay_url, url);
    EXPECT_FALSE(paths[0].selected);
    EXPECT_GT(paths[0].rtt.count(), 0);
    EXPECT_EQ(paths[1].kind, PathKind::Direct);
    EXPECT_EQ(paths[1].remote, peer);
    EXPECT_TRUE(paths[1].selected);
    EXPECT_GT(paths[1].rtt.count(), 0);
  };
  check(got->paths, device->local_endpoints()[0], r->url());
  check(device_paths, agent->local_endpoints()[0], r->url());
}

TEST_F(RelayClientTest, ABlockedDirectPathFallsBackToTheRelayWithTheStreamWhole) {
  auto r = relay();
  auto p = relayed(*r);
  ASSERT_TRUE(p->conn);
  auto c = &p->conn;
  auto& device = p->device;
  auto& accepted = p->accepted;
  auto& received = p->received;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration fell_back{};
  std::vector<Phase> phases{
      {[&] { return selected(**c) == PathKind::Direct; },
       [&] {
         test::block_direct(*device, true);
         started = std::chrono::steady_clock::now();
       }},
      {[&] {
         return selected(**c) == PathKind::Relay && accepted &&
                selected(*accepted) == PathKind::Relay;
       },
       [&] { fell_back = std::chrono::steady_clock::now() - started; }},
  };
  auto sent = wait(asio::co_spawn(io_, send_pattern(*c, phases, 256 << 10), asio::use_future));
  ASSERT_TRUE(sent) << sent.error().to_string();
  (*c)->close(0, "");
  auto got = wait(std::move(received));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, *sent);
  // Both sides left the direct path within a little more than the silence limit (400 ms).
  EXPECT_LT(fell_back, 2s);
}

TEST_F(RelayClientTest, ANetworkChangeProbesAgainAndMovesBackToTheDirectPath) {
  // Rounds that end quickly, yet long enough on a busy machine for a probe to be answered; the
  // quiet times below are counted in the same scaled rounds.
  probe_duration_ = test::scaled(300ms);
  const auto quiet = test::scaled(1000ms), no_move = test::scaled(1600ms);
  auto r = relay();
  auto p = relayed(*r);
  ASSERT_TRUE(p->conn);
  auto& c = p->conn;
  auto quiet_since = std::chrono::steady_clock::now();
  auto changed_at = quiet_since;
  std::vector<Phase> phases{
      {[&] { return selected(*c) == PathKind::Direct; },
       [&] { test::block_direct(*p->device, true); }},
      {[&] { return selected(*c) == PathKind::Relay; },
       [&] { quiet_since = std::chrono::steady_clock::now(); }},
      // Unblocked once the round after the fall-back has ended: nothing probes any more.
      {[&] { return std::chrono::steady_clock::now() - quiet_since > quiet; },
       [&] { test::block_direct(*p->device, false); }},
      {[&] {
         if (std::chrono::steady_clock::now() - quiet_since < no_move)
           return selected(*c) != PathKind::Relay;  // ends the phase early: a failure below
         return true;
       },
       [&] {
         EXPECT_EQ(selected(*c), PathKind::Relay) << "moved without a new round of probes";
         changed_at = std::chrono::steady_clock::now();
         asio::co_spawn(io_, p->device->network_change(), asio::detached);
       }},
      {[&] {
        if (selected(*c) == PathKind::Direct) return true;
        // A starved machine can let a whole round pass unanswered; another change probes again.
        // A change dials the relays anew, so the next waits until they are back: made sooner, it
        // would cut off the round it is meant to repeat.
        auto relays = p->device->relay_status();
        bool relays_up = std::all_of(relays.begin(), relays.end(), [](const RelayState& s) {
          return s.status == Status::Connected;
        });
        if (relays_up && std::chrono::steady_clock::now() - changed_at > 3 * probe_duration_) {
          changed_at = std::chrono::steady_clock::now();
          asio::co_spawn(io_, p->device->network_change(), asio::detached);
        }
        return false;
      }},
  };
  auto sent = wait(asio::co_spawn(io_, send_pattern(c, phases, 64 << 10), asio::use_future));
  ASSERT_TRUE(sent) << sent.error().to_string();
  c->close(0, "");
  auto got = wait(std::move(p->received));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, *sent);
}

// Sends `payload` to 127.0.0.1:`to` as if from 127.0.0.1:`from`; false when raw sockets are not
// permitted here.
bool send_spoofed(uint16_t from, uint16_t to, std::span<const uint8_t> payload) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->ihl = 5;
  ip->version = 4;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
  ip->saddr = ip->daddr = htonl(INADDR_LOOPBACK);
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(from);
  udp->dest = htons(to);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  std::copy(payload.begin(), payload.end(), pkt.begin() + sizeof(iphdr) + sizeof(udphdr));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                     sizeof dst) == static_cast<ssize_t>(pkt.size());
  ::close(fd);
  return ok;
}

TEST_F(RelayClientTest, ForgedAndReplayedPacketsFromTheAgentsAddressDoNotMoveTheConnection) {
  // Packets the relay carried to the device: the forgeries start from them, so that they bear
  // the device's connection id and reach its connection.
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> carried;
  EndpointId agent_id{};
  TestRelay::Options o;
  o.tap = [&](const EndpointId& from, const EndpointId&, std::span<const uint8_t> packet) {
    std::lock_guard lock(mu);
    if (from == agent_id && !(packet[0] & 0x80) && carried.size() < 64)
      carried.emplace_back(std::chrono::steady_clock::now(),
                           std::vector<uint8_t>(packet.begin(), packet.end()));
  };
  auto r = TestRelay::start(o);
  ASSERT_TRUE(r);
  auto agent = bind({r->get()});
  agent_id = agent->id();
  auto device = bind({r->get()});
  // The agent never answers directly: whatever comes from its address is somebody else's.
  test::block_direct(*agent, true);
  ASSERT_TRUE(eventually([&] { return connected(*agent) && connected(*device); }));
  std::shared_ptr<Connection> accepted;
  auto received = asio::co_spawn(io_, receive_pattern(agent, &accepted), asio::use_future);
  auto c = wait(asio::co_spawn(io_, device->connect_relay((*r)->url(), agent->id(), kAlpns),
                               asio::use_future));
  ASSERT_TRUE(c) << c.error().to_string();
  uint16_t agent_port = agent->local_endpoints()[0].port();
  uint16_t device_port = device->local_endpoints()[0].port();
  size_t forged = 0;
  std::optional<std::chrono::steady_clock::time_point> first;
  // A copy sent before the relay's own delivery would be the first to arrive, not a replay; on
  // a starved machine the relay takes longer to deliver, so the age grows with the time scale.
  const auto delivered = zodazador::test::scaled(200ms);
  auto forge = [&] {
    if (!first) first = std::chrono::steady_clock::now();
    std::vector<std::vector<uint8_t>> packets;
    {
      std::lock_guard lock(mu);
      for (const auto& [at, p] : carried)
        if (std::chrono::steady_clock::now() - at > delivered) packets.push_back(p);
    }
    for (auto p : packets) {
      // Delivered by the relay long before: the replay is a duplicate.
      if (!send_spoofed(agent_port, device_port, p)) return false;
      p.back() ^= 0x5a;  // the connection's id, a payload that does not decrypt
      p[p.size() / 2] ^= 0xa5;
      if (!send_spoofed(agent_port, device_port, p)) return false;
      ++forged;
    }
    std::vector<uint8_t> junk(80, 0x41);
    (void)send_spoofed(agent_port, device_port, junk);
    return forged >= 100 && std::chrono::steady_clock::now() - *first > 3 * delivered;
  };
  std::vector<uint8_t> probe{1};
  if (!send_spoofed(agent_port, device_port, probe)) {
    (*c)->close(0, "");
    (void)wait(std::move(received));
    GTEST_SKIP() << "raw sockets are not permitted here, and the forgeries need them";
  }
  auto sent = wait(asio::co_spawn(io_, send_pattern(*c, {{forge}}, 64 << 10), asio::use_future));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(selected(**c), PathKind::Relay);
  EXPECT_EQ((*c)->paths().size(), 1u) << "no direct path was ever taken";
  (*c)->close(0, "");
  auto got = wait(std::move(received));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, *sent);
}

// A device's connection through a relay to an agent that never answers directly, so whatever
// comes from the agent's address is somebody else's. `tap` sees each short-header packet the
// relay carries from the agent to the device, on the relay's thread before it goes on.
class ForgedDirectPackets : public RelayClientTest {
 protected:
  using Tap = std::function<void(std::span<const uint8_t> packet)>;
  void connect(Tap tap) {
    TestRelay::Options o;
    o.tap = [this, tap = std::move(tap)](const EndpointId& from, const EndpointId&,
                                         std::span<const uint8_t> packet) {
      if (agent_known_.load() && from == agent_id_ && !(packet[0] & 0x80)) tap(packet);
    };
    auto r = TestRelay::start(o);
    ASSERT_TRUE(r) << r.error().to_string();
    relay_ = std::move(*r);
    auto agent = bind({relay_.get()});
    agent_id_ = agent->id();
    agent_known_ = true;
    auto device = bind({relay_.get()});
    test::block_direct(*agent, true);
    agent_port_ = agent->local_endpoints()[0].port();
    device_port_ = device->local_endpoints()[0].port();
    ASSERT_TRUE(eventually([&] { return connected(*agent) && connected(*device); }));
    auto c = wait(asio::co_spawn(io_, device->connect_relay(relay_->url(), agent->id(), kAlpns),
                                 asio::use_future));
    ASSERT_TRUE(c) << c.error().to_string();
    conn_ = *c;
    accepted_ = next_accepted(agent);
    ASSERT_TRUE(accepted_);
  }
  // Watches the connection for `d`: true when it moved to a direct path meanwhile.
  bool moved_within(std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d;
         std::chrono::steady_clock::now() < until;) {
      if (selected(*conn_) == PathKind::Direct) return true;
      std::this_thread::sleep_for(2ms);
    }
    return conn_->paths().size() != 1;
  }

  EndpointId agent_id_{};
  std::atomic<bool> agent_known_ = false;
  std::atomic<uint16_t> agent_port_{0}, device_port_{0};
  std::shared_ptr<Connection> conn_, accepted_;
  std::unique_ptr<TestRelay> relay_;  // the first to go: its tap sees the members above
};

TEST_F(ForgedDirectPackets, AReplayOfTheLatestPacketDoesNotMoveTheConnection) {
  probe_duration_ = test::scaled(300ms);  // the rounds end soon and the connection falls quiet
  struct Latest {
    std::mutex mu;
    std::vector<uint8_t> packet;
    std::chrono::steady_clock::time_point at;
    size_t carried = 0;
  };
  auto latest = std::make_shared<Latest>();  // the relay's tap may outlive this body
  connect([latest](std::span<const uint8_t> packet) {
    std::lock_guard lock(latest->mu);
    latest->packet.assign(packet.begin(), packet.end());
    latest->at = std::chrono::steady_clock::now();
    ++latest->carried;
  });
  if (HasFatalFailure()) return;
  std::vector<uint8_t> probe{1};
  if (!send_spoofed(agent_port_, device_port_, probe))
    GTEST_SKIP() << "raw sockets are not permitted here, and the forgeries need them";
  // Long after the relay delivered it, so that the copy is the second to arrive.
  const auto quiet = test::scaled(500ms);
  bool replayed_latest = false;
  for (int attempt = 0; attempt < 5 && !replayed_latest; ++attempt) {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(latest->mu);
      return latest->carried > 0 && std::chrono::steady_clock::now() - latest->at > quiet;
    }));
    std::vector<uint8_t> copy;
    size_t before = 0;
    {
      std::lock_guard lock(latest->mu);
      copy = latest->packet;
      before = latest->carried;
    }
    ASSERT_TRUE(send_spoofed(agent_port_, device_port_, copy));
    ASSERT_FALSE(moved_within(quiet)) << "a replay moved the connection to a direct path";
    std::lock_guard lock(latest->mu);
    replayed_latest = latest->carried == before;  // else a newer packet came first: once more
  }
  EXPECT_TRUE(replayed_latest) << "the agent never fell quiet";
}

TEST_F(ForgedDirectPackets, APacketFromAPortTheAgentNeverAnnouncedIsNotCarried) {
  // The port is held, so that nobody else answers there.
  asio::io_context unused;
  asio::ip::udp::socket elsewhere(unused, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t unannounced = elsewhere.local_endpoint().port();
  struct Forged {
    std::atomic<size_t> sent = 0;
    std::atomic<bool> permitted = true;
  };
  auto forged = std::make_shared<Forged>();  // the relay's tap may outlive this body
  connect([this, forged, unannounced](std::span<const uint8_t> packet) {
    // A copy from the agent's address but not its port, sent before the relay passes the packet
    // on: it arrives first, and decrypts as new.
    if (device_port_ == 0) return;
    if (send_spoofed(unannounced, device_port_, packet)) {
      ++forged->sent;
    } else {
      forged->permitted = false;
    }
  });
  if (HasFatalFailure()) return;
  if (!forged->permitted)
    GTEST_SKIP() << "raw sockets are not permitted here, and the forgeries need them";
  // Through a whole round of probes, while the device knows the agent's candidates.
  bool moved = false;
  ASSERT_TRUE(eventually([&] {
    moved |= selected(*conn_) == PathKind::Direct;
    return moved || forged->sent >= 100;
  }));
  EXPECT_FALSE(moved || moved_within(test::scaled(100ms)))
      << "a packet from port " << unannounced << " moved the connection to a direct path";
}

// A stand-in for a relay client that speaks at the relay for one id while the QUIC packets it
// carries come from an endpoint with another key: UDP from the dialler goes to `to` through the
// relay (through the bridge `bridge()` names at each packet), and what comes back goes to the
// dialler (what `pass` lets through, when set).
using Bridge = zodazador::test::RawRelayClient;
asio::awaitable<void> carry_to_relay(asio::ip::udp::socket& udp, asio::ip::udp::endpoint& dialler,
                                     std::function<Bridge&()> bridge, EndpointId to) {
  std::vector<uint8_t> buf(65536);
  while (true) {
    asio::error_code ec;
    size_t n = co_await udp.async_receive_from(asio::buffer(buf), dialler,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !co_await bridge().send(relay::FrameType::Send, to, std::span(buf).first(n)))
      co_return;
  }
}
asio::awaitable<void> carry_from_relay(asio::ip::udp::socket& udp, asio::ip::udp::endpoint& dialler,
                                       Bridge& bridge,
                                       std::function<bool(std::span<const uint8_t>)> pass = {}) {
  while (true) {
    auto f = co_await bridge.read();
    if (!f) co_return;
    if (f->type != relay::FrameType::Recv) continue;
    auto packet = relay::routed_of(*f).packet;
    if (pass && !pass(packet)) continue;
    asio::error_code ec;
    co_await udp.async_send_to(asio::buffer(packet.data(), packet.size()), dialler,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

TEST_F(RelayClientTest, ARelayedPeerWhoseKeyIsNotItsIdAtTheRelayIsRefused) {
  auto r = relay();
  auto agent = bind({r.get()});
  auto other = bind({});
  ASSERT_TRUE(eventually([&] { return connected(*agent); }));
  asio::io_context raw_io;
  zodazador::test::RawRelayClient bridge(raw_io, r->tls()->ca_pem);
  ASSERT_TRUE(zodazador::test::run_for(raw_io, bridge.open(r->port())));
  auto key = std::move(*crypto::generate_seed());
  ASSERT_TRUE(zodazador::test::run_for(
      raw_io, bridge.prove(key, "127.0.0.1:" + std::to_string(r->port()))));
  asio::ip::udp::socket udp(raw_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::endpoint dialler;
  raw_io.restart();  // the steps above ran it out of work
  auto via = [&]() -> Bridge& { return bridge; };
  asio::co_spawn(raw_io, carry_to_relay(udp, dialler, via, agent->id()), asio::detached);
  asio::co_spawn(raw_io, carry_from_relay(udp, dialler, bridge), asio::detached);
  auto dialled = asio::co_spawn(io_, other->connect(udp.local_endpoint(), agent->id(), kAlpns),
                                asio::use_future);
  for (auto until = std::chrono::steady_clock::now() + zodazador::test::scaled(5s);
       dialled.wait_for(0s) != std::future_status::ready &&
       std::chrono::steady_clock::now() < until;)
    raw_io.run_for(10ms);
  ASSERT_EQ(dialled.wait_for(0s), std::future_status::ready);
  auto c = dialled.get();
  ASSERT_FALSE(c) << "the agent took a peer whose key is not the id the relay proved";
  EXPECT_NE(c.error().to_string().find("the key is not the relay's sender"), std::string::npos)
      << c.error().to_string();
}

// A relayed Retry's token, like a direct one, holds only where its Retry went: here the dialler's
// first packet goes through the relay as a stranger's id, and the packets that carry the token
// come back as the id of the dialler's own key, which the agent would otherwise take.
TEST_F(RelayClientTest, ARelayedRetryTokenHoldsOnlyForTheIdItWasSentTo) {
  auto r = relay();
  EndpointLimits l;
  l.retry_above_handshakes = 0;
  auto agent = bind({r.get()}, {}, l);
  auto key = std::move(*crypto::generate_seed());
  auto other = bind_to({}, {}, {}, key.clone());
  ASSERT_TRUE(eventually([&] { return connected(*agent); }));
  asio::io_context raw_io;
  Bridge first(raw_io, r->tls()->ca_pem), then(raw_io, r->tls()->ca_pem);
  auto stranger = std::move(*crypto::generate_seed());
  const std::string host = "127.0.0.1:" + std::to_string(r->port());
  ASSERT_TRUE(zodazador::test::run_for(raw_io, first.open(r->port())));
  ASSERT_TRUE(zodazador::test::run_for(raw_io, first.prove(stranger, host)));
  ASSERT_TRUE(zodazador::test::run_for(raw_io, then.open(r->port())));
  ASSERT_TRUE(zodazador::test::run_for(raw_io, then.prove(key, host)));
  asio::ip::udp::socket udp(raw_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::endpoint dialler;
  // Only the first Retry goes back: one to a resent first packet would name the other id. Both
  // bridges run on raw_io's one thread.
  bool retried = false;
  auto via = [&]() -> Bridge& { return retried ? then : first; };
  auto first_retry = [&](std::span<const uint8_t> packet) {
    return zodazador::test::is_retry(packet) && !std::exchange(retried, true);
  };
  auto no_retry = [](std::span<const uint8_t> packet) {
    return !zodazador::test::is_retry(packet);
  };
  raw_io.restart();  // the steps above ran it out of work
  asio::co_spawn(raw_io, carry_to_relay(udp, dialler, via, agent->id()), asio::detached);
  asio::co_spawn(raw_io, carry_from_relay(udp, dialler, first, first_retry), asio::detached);
  asio::co_spawn(raw_io, carry_from_relay(udp, dialler, then, no_retry), asio::detached);
  auto dialled = asio::co_spawn(io_, other->connect(udp.local_endpoint(), agent->id(), kAlpns),
                                asio::use_future);
  for (auto until = std::chrono::steady_clock::now() + zodazador::test::scaled(5s);
       dialled.wait_for(0s) != std::future_status::ready &&
       std::chrono::steady_clock::now() < until;)
    raw_io.run_for(10ms);
  ASSERT_EQ(dialled.wait_for(0s), std::future_status::ready);
  auto c = dialled.get();
  ASSERT_TRUE(retried);
  ASSERT_FALSE(c) << "the agent took a token that went to another id";
  auto* how = c.error().find<ConnectionClosed>();
  ASSERT_TRUE(how) << c.error().to_string();
  EXPECT_EQ(*how,
            (ConnectionClosed{ConnectionClosed::Kind::Transport, true, 0x0b, "invalid token"}))
      << c.error().to_string();
}

TEST_F(RelayClientTest, DialsOnlyThroughItsOwnRelays) {
  auto r = relay();
  auto device = bind({r.get()});
  auto c = wait(
      asio::co_spawn(io_, device->connect_relay("https://other.example/", device->id(), kAlpns),
                     asio::use_future));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "https://other.example/ is not a relay of this endpoint");
}

// ---- Relays that misbehave after their welcome

// A relay on loopback (plain HTTP, as a relay on loopback may be) that upgrades, challenges,
// takes any proof and welcomes, and then does what `after` says with the connection, one
// connection at a time until it is stopped.
class HostileRelay {
 public:
  using After = std::function<void(asio::ip::tcp::socket&, const std::atomic<bool>& stop)>;
  explicit HostileRelay(After after)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), after_(std::move(after)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileRelay() {
    stop_ = true;
    asio::ip::tcp::socket wake(io_);  // ends the accept that waits
    asio::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // When each connection was welcomed.
  std::vector<std::chrono::steady_clock::time_point> welcomes() {
    std::lock_guard lock(mu_);
    return welcomes_;
  }

  static void send_frame(asio::ip::tcp::socket& s, relay::FrameType type,
                         std::span<const uint8_t> payload) {
    std::vector<uint8_t> f;
    relay::append_frame(f, type, payload);
    asio::error_code ec;
    asio::write(s, asio::buffer(f), ec);
  }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket s(io_);
      asio::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      std::string head;
      std::array<char, 4096> buf;
      while (head.find("\r\n\r\n") == std::string::npos && !ec) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        head.append(buf.data(), n);
      }
      if (ec) continue;
      asio::write(s, asio::buffer(relay::upgrade_answer()), ec);
      std::array<uint8_t, relay::kChallengeSize> challenge{};
      send_frame(s, relay::FrameType::Challenge, challenge);
      // The proof: a header and 96 bytes, not checked.
      std::array<uint8_t, relay::kFrameHeader + 96> proof;
      asio::read(s, asio::buffer(proof), ec);
      if (ec) continue;
      std::array<uint8_t, 7> welcome{4, 0, 1, 127, 0, 0, 1};
      send_frame(s, relay::FrameType::Welcome, welcome);
      {
        std::lock_guard lock(mu_);
        welcomes_.push_back(std::chrono::steady_clock::now());
      }
      after_(s, stop_);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  After after_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> welcomes_;
};

TEST_F(RelayClientTest, ARelayThatPingsWithoutReadingIsClosedOnceItsQueueIsFull) {
  queue_limit_ = 64 << 10;
  // The agent dials again at once and waits for a welcome that cannot come while this session
  // holds the relay's only thread; its time-out would put its own error in the status before a
  // starved relay thread has looked.
  connect_timeout_ = std::chrono::hours(1);
  constexpr size_t kCap = 64 << 20;  // the most the relay sends; the agent must close first
  std::atomic<size_t> sent{0};
  std::atomic<int> sessions{0};
  std::atomic<bool> done{false}, closed{false}, told{false};
  std::atomic<Endpoint*> agent{nullptr};
  HostileRelay r([&](asio::ip::tcp::socket& s, const std::atomic<bool>& stop) {
    if (sessions++ > 0) return;  // the first session tells; later ones end at once
    std::vector<uint8_t> pings;
    for (uint64_t i = 0; i < 4096; ++i) {
      std::array<uint8_t, relay::kPingSize> p{};
      std::memcpy(p.data(), &i, sizeof i);
      relay::append_frame(pings, relay::FrameType::Ping, p);
    }
    while (!stop && sent < kCap) {
      asio::error_code ec;
      sent += asio::write(s, asio::buffer(pings), ec);
      if (ec) {
        closed = true;
        break;
      }
    }
    // Read while this session still holds the relay's only thread: the next one, which ends at
    // once, would put its own error in the status.
    told = closed && eventually([&] {
             Endpoint* e = agent.load();
             return e && e->relay_status()[0].error.find("does not read") != std::string::npos;
           });
    done = true;
  });
  auto ep = bind_to({{r.url(), 9}});
  agent = ep.get();
  ASSERT_TRUE(eventually([&] { return done.load(); }, 120s));
  EXPECT_TRUE(closed) << "the relay sent " << sent << " bytes of pings and was never closed";
  // The pongs that waited, and no more: the bound and the socket's buffers.
  EXPECT_LT(sent, 16u << 20);
  EXPECT_TRUE(told) << ep->relay_status()[0].error;
}

TEST_F(RelayClientTest, ARelayThatNeverAnswersOurPingsIsDroppedThoughItPingsItself) {
  ping_interval_ = 50ms;
  HostileRelay r([](asio::ip::tcp::socket& s, const std::atomic<bool>& stop) {
    // Reads everything, answers nothing, and keeps the connection busy with pings of its own.
    s.non_blocking(true);
    std::array<uint8_t, 4096> buf;
    std::array<uint8_t, relay::kPingSize> p{};
    while (!stop) {
      asio::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
      if (ec != asio::error::would_block) return;
      HostileRelay::send_frame(s, relay::FrameType::Ping, p);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto ep = bind_to({{r.url(), 9}});
  ASSERT_TRUE(eventually([&] { return !r.welcomes().empty(); }));
  ASSERT_TRUE(
      eventually([&] { return ep->relay_status()[0].error == "no answer from the relay"; }, 10s))
      << ep->relay_status()[0].error;
}

TEST_F(RelayClientTest, TheBackOffGrowsAcrossSessionsThatBreakSoonAfterTheirWelcome) {
  backoff_max_ = 2s;
  HostileRelay r([](asio::ip::tcp::socket& s, const std::atomic<bool>&) {
    asio::error_code ec;
    s.close(ec);
  });
  auto ep = bind_to({{r.url(), 9}});
  ASSERT_TRUE(eventually([&] { return r.welcomes().size() >= 7; }, 20s));
  auto w = r.welcomes();
  // The back-off starts at 10 ms and doubles: no timer ends early, so each gap is at least the
  // back-off before it.
  for (size_t i = 1; i < 7; ++i)
    EXPECT_GE(w[i] - w[i - 1], 10ms * (1 << (i - 1))) << "before session " << i;
}

// ---- Candidates that name third parties

// UDP ports on loopback that stand for addresses a peer names but that never answer: what came
// to them.
class Bystanders {
 public:
  explicit Bystanders(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      sockets_.emplace_back(io_, asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
      sockets_.back().set_option(asio::socket_base::receive_buffer_size(4 << 20));
      receive(sockets_.back());
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Bystanders() {
    asio::post(io_, [this] {
      for (auto& s : sockets_) s.close();
    });
    thread_.join();
  }
  std::vector<asio::ip::udp::endpoint> addresses(size_t from, size_t n) const {
    std::vector<asio::ip::udp::endpoint> out;
    for (size_t i = from; i < from + n; ++i) out.push_back(sockets_[i].local_endpoint());
    return out;
  }
  size_t datagrams() const { return datagrams_; }
  size_t bytes() const { return bytes_; }
  size_t largest() const { return largest_; }

 private:
  void receive(asio::ip::udp::socket& s) {
    s.async_receive_from(asio::buffer(buf_), from_, [this, &s](asio::error_code ec, size_t n) {
      if (ec) return;
      ++datagrams_;
      bytes_ += n;
      largest_ = std::max<size_t>(largest_, n);
      receive(s);
    });
  }
  asio::io_context io_;
  std::deque<asio::ip::udp::socket> sockets_;
  std::array<uint8_t, 65536> buf_;
  asio::ip::udp::endpoint from_;
  std::atomic<size_t> datagrams_{0}, bytes_{0}, largest_{0};
  std::thread thread_;
};

// A device whose relay client is the test's own, so that it can say what it likes in its
// candidates: an endpoint dials a UDP port that the bridge carries to the agent through the relay
// under the endpoint's own key, and back. Every `every` it names `lists` in turn.
class SteeringDevice {
 public:
  SteeringDevice(const TestRelay& r, const Seed& key, EndpointId agent)
      : bridge_(io_, r.tls()->ca_pem), agent_(agent) {
    ok_ = bool(zodazador::test::run_for(io_, bridge_.open(r.port()))) &&
          bool(zodazador::test::run_for(
              io_, bridge_.prove(key, "127.0.0.1:" + std::to_string(r.port()))));
    udp_.non_blocking(true);
  }
  ~SteeringDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  asio::ip::udp::endpoint port() const { return udp_.local_endpoint(); }
  void start(std::vector<std::vector<asio::ip::udp::endpoint>> lists,
             std::chrono::milliseconds every) {
    io_.restart();
    asio::co_spawn(io_, to_relay(std::move(lists), every), asio::detached);
    asio::co_spawn(io_, from_relay(), asio::detached);
    thread_ = std::thread([this] {
      while (!stop_) io_.run_for(10ms);
    });
  }
  // The bytes of QUIC packets the device sent the agent, and the lists it named.
  size_t sent() const { return sent_; }
  size_t lists_sent() const { return lists_sent_; }

 private:
  // One writer for the relay connection: packets from the dialler as they come, and the lists.
  asio::awaitable<void> to_relay(std::vector<std::vector<asio::ip::udp::endpoint>> lists,
                                 std::chrono::milliseconds every) {
    asio::steady_timer tick(io_);
    std::vector<uint8_t> buf(65536);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      asio::error_code ec;
      size_t n;
      while ((n = udp_.receive_from(asio::buffer(buf), dialler_, 0, ec)), !ec) {
        if (!co_await bridge_.send(relay::FrameType::Send, agent_, std::span(buf).first(n)))
          co_return;
        sent_ += n;
      }
      if (!lists.empty() && std::chrono::steady_clock::now() >= next) {
        std::vector<uint8_t> list;
        relay::append_candidates(list, lists[lists_sent_ % lists.size()]);
        if (!co_await bridge_.send(relay::FrameType::Candidates, agent_, list)) co_return;
        ++lists_sent_;
        next += every;
      }
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::awaitable<void> from_relay() {
    while (!stop_) {
      auto f = co_await bridge_.read();
      if (!f) co_return;
      if (f->type != relay::FrameType::Recv) continue;
      auto packet = relay::routed_of(*f).packet;
      asio::error_code ec;
      udp_.send_to(asio::buffer(packet.data(), packet.size()), dialler_, 0, ec);
    }
  }

  asio::io_context io_;
  zodazador::test::RawRelayClient bridge_;
  asio::ip::udp::socket udp_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::endpoint dialler_;
  EndpointId agent_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0}, lists_sent_{0};
  std::thread thread_;
};

// The agent's side of a bulk download: accepts one connection and writes `bytes` on the first
// stream the device opens.
asio::awaitable<Result<void>> serve_download(std::shared_ptr<Endpoint> ep, size_t bytes,
                                             std::shared_ptr<Connection>* conn) {
  auto c = co_await accept_within(ep);
  if (!c) co_return fail("no connection");
  *conn = c;
  auto s = co_await c->accept_bi();
  if (!s) co_return fail(std::move(s.error()));
  std::vector<uint8_t> chunk(16 << 10, 0x5a);
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    if (auto w = co_await s->send->write(chunk); !w) co_return fail(w.error());
  if (auto f = s->send->finish(); !f) co_return fail(f.error());
  (void)co_await c->closed();
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> download(std::shared_ptr<Connection> c) {
  auto s = co_await c->open_bi();
  if (!s) co_return fail(std::move(s.error()));
  std::array<uint8_t, 1> hello{1};
  if (auto w = co_await s->send->write(hello); !w) co_return fail(w.error());
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  while (true) {
    auto n = co_await s->recv->read_some(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return got;
    got += *n;
  }
}

TEST_F(RelayClientTest,
       AChangingCandidateListAimsNoMoreThanTheProbeBudgetAtAddressesThatNeverAnswer) {
  probe_duration_ = 300ms;
  auto r = relay();
  auto agent = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*agent); }));
  Bystanders third(16);
  auto key = std::move(*crypto::generate_seed());
  SteeringDevice steer(*r, key, agent->id());
  ASSERT_TRUE(steer.ok());
  auto device = bind_to({}, {}, {}, key.clone());
  // Two lists of eight in turn, each one a change.
  steer.start({third.addresses(0, 8), third.addresses(8, 8)}, 25ms);
  auto begun = std::chrono::steady_clock::now();
  std::shared_ptr<Connection> accepted;
  auto served = asio::co_spawn(io_, serve_download(agent, 8 << 20, &accepted), asio::use_future);
  auto c = wait(
      asio::co_spawn(io_, device->connect(steer.port(), agent->id(), kAlpns), asio::use_future));
  ASSERT_TRUE(c) << c.error().to_string();
  auto got = asio::co_spawn(io_, download(*c), asio::use_future);
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got.get().value_or(0), size_t{8} << 20);
  // Rounds for the rest of a few probe rounds, with nothing to carry but keep-alives.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - begun > 1500ms; }));
  auto rounds = (std::chrono::steady_clock::now() - begun) / probe_duration_ + 1;
  (*c)->close(0, "");
  (void)wait(std::move(served));

  EXPECT_GT(steer.lists_sent(), 40u);
  EXPECT_GT(third.datagrams(), 0u) << "probes still go, within the budget";
  EXPECT_LE(third.bytes(), 3 * steer.sent()) << "the device sent " << steer.sent() << " bytes";
  EXPECT_LE(third.largest(), 256u)
      << "copies of data packets went to addresses that never answered";
  EXPECT_LE(third.datagrams(), size_t(rounds) * 64) << rounds << " rounds at most";
}

TEST_F(RelayClientTest, AnEndpointThatWaitsForTheApplicationProbesNothingUntilAllowed) {
  direct_needs_allow_ = true;
  auto r = relay();
  auto agent = bind({r.get()});
  ASSERT_TRUE(eventually([&] { return connected(*agent); }));
  Bystanders third(4);
  auto key = std::move(*crypto::generate_seed());
  SteeringDevice steer(*r, key, agent->id());
  ASSERT_TRUE(steer.ok());
  auto device = bind_to({}, {}, {}, key.clone());
  steer.start({third.addresses(0, 4)}, 50ms);
  std::shared_ptr<Connection> accepted;
  auto received = asio::co_spawn(io_, receive_pattern(agent, &accepted), asio::use_future);
  auto c = wait(
      asio::co_spawn(io_, device->connect(steer.port(), agent->id(), kAlpns), asio::use_future));
  ASSERT_TRUE(c) << c.error().to_string();
  // A stream's worth of traffic while the lists come in, and then some probe ticks more.
  auto lists = steer.lists_sent();
  auto sent = wait(asio::co_spawn(
      io_, send_pattern(*c, {{[&] { return steer.lists_sent() > lists + 4; }}}, 64 << 10),
      asio::use_future));
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(eventually([&] { return accepted != nullptr; }));
  EXPECT_EQ(third.datagrams(), 0u) << "probes before the application allowed them";
  accepted->mark_paid();
  EXPECT_TRUE(eventually([&] { return third.datagrams() > 0; }));
  (*c)->close(0, "");
  (void)wait(std::move(received));
}

TEST(RelayTarget, ParsesWhatTheClientDials) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    uint16_t port;
    std::string authority;
  } cases[] = {
      {"https://relay.example", true, true, "relay.example", 443, "relay.example"},
      {"https://relay.example:8443/path?q", true, true, "relay.example", 8443,
       "relay.example:8443"},
      {"HTTP://127.0.0.1:8080", true, false, "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"https://[::1]:9", true, true, "::1", 9, "[::1]:9"},
      {"https://[::1]", true, true, "::1", 443, "[::1]"},
      {"ftp://relay.example", false, false, "", 0, ""},
      {"relay.example", false, false, "", 0, ""},
      {"https://user@relay.example", false, false, "", 0, ""},
      {"https://relay.example:99999", false, false, "", 0, ""},
      {"https://relay.example:0", false, false, "", 0, ""},
      {"https://:443", false, false, "", 0, ""},
      {"https://[::1", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto t = relay::parse_relay_target(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
  }
}

TEST(RelayCaFile, TakenFromTheEnvironmentOnlyWhenNotElevated) {
  setenv("ZODAZADOR_RELAY_CA", "/tmp/some-ca.pem", 1);
  platform::set_elevated_for_testing(false);
  EXPECT_EQ(relay::relay_ca_file_from_environment(), std::filesystem::path("/tmp/some-ca.pem"));
  platform::set_elevated_for_testing(true);
  EXPECT_EQ(relay::relay_ca_file_from_environment(), std::nullopt);
  platform::set_elevated_for_testing(std::nullopt);
  unsetenv("ZODAZADOR_RELAY_CA");
}

}  // namespace
}  // namespace zodazador::p2p
