// The tunnel endpoint end to end: an agent endpoint started through the factory and the test
// device, over QUIC on loopback, with real TCP and UDP targets. The High Performance tests put
// their UDP target into a network namespace of their own (root only).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "agent/src/supervisor/endpoint.hpp"
#include "agent/tests/files_fixture.hpp"
#include "base/src/async/deadline.hpp"
#include "base/src/codec.hpp"
#include "testing/device/device.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/support/async.hpp"
#include "testing/support/child.hpp"
#include "testing/support/echo.hpp"
#include "testing/support/initial.hpp"
#include "testing/support/netns.hpp"
#include "testing/support/program_process.hpp"
#include "testing/support/streams.hpp"
#include "testing/support/temp_dir.hpp"
#include "tunnel/src/agent/settings.hpp"
#include "tunnel/src/udp/datagram.hpp"

namespace zodazador::supervisor {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::read_all;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::string random_text(size_t size) {
  std::string out(size, '\0');
  std::mt19937 rng(size);
  for (auto& c : out) c = char(rng());
  return out;
}

// Test bodies run as coroutines on three threads that share one io_context, so an endpoint's
// tasks really run at the same time (the service's runtime keeps a binding's tasks on one thread,
// which is the easier case).
class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    if (handle) run(handle->close());
    handle.reset();
    link.reset();
    if (dev) run(dev->close());
    dev.reset();
    agent_endpoint.reset();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // The runtime's threads drive the body; this one waits for its end.
  void run(asio::awaitable<void> body, std::chrono::seconds limit = 60s) {
    test::finish(io.get_executor(), std::move(body), limit);
  }

  AgentFactoryOptions options() {
    AgentFactoryOptions o;
    // A local address where nothing answers: no test asks the public name servers.
    o.name_servers = {{kLoopback, 9, false}};
    o.bind = [this](asio::any_io_executor ex, p2p::EndpointConfig config)
        -> asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>> {
      config.bind = {{kLoopback, 0}};
      if (agent_limits) config.limits = *agent_limits;
      if (adjust_config) adjust_config(config);
      auto endpoint = co_await p2p::Endpoint::bind(ex, std::move(config));
      if (endpoint) agent_endpoint = *endpoint;
      co_return endpoint;
    };
    o.adjust_settings = [this](agent::AgentSettings& s) {
      if (adjust) adjust(s);
    };
    return o;
  }

  EndpointSettings settings() {
    EndpointSettings s;
    s.mode = files::BindingMode::Self;
    s.signing_keys = {{"k1", hex::encode(*crypto::public_key(portal_seed))}};
    return s;
  }

  asio::awaitable<std::unique_ptr<EndpointHandle>> start(const EndpointSettings& s) {
    auto handle = co_await factory.start(agent_key, s, table);
    EXPECT_TRUE(handle) << handle.error().to_string();
    co_return handle ? std::move(*handle) : nullptr;
  }

  // The endpoint started with `s` and one connection to it.
  asio::awaitable<bool> begin(const EndpointSettings& s) {
    handle = co_await start(s);
    if (handle) link = co_await connect();
    co_return handle&& link;
  }

  asio::ip::udp::endpoint agent_address() const { return agent_endpoint->local_endpoints().at(0); }

  asio::awaitable<std::shared_ptr<device::AgentLink>> connect(
      std::string_view protocol = device::kProtocol2) {
    if (!dev) {
      auto d = co_await device::Device::start(io.get_executor());
      EXPECT_TRUE(d) << d.error().to_string();
      if (!d) co_return nullptr;
      dev = *d;
      minter.emplace(portal_seed.clone(), agent_key.agent_id(), dev->id_text());
    }
    auto dialled = co_await dev->connect(agent_address(), agent_key.public_key, protocol);
    EXPECT_TRUE(dialled) << dialled.error().to_string();
    co_return dialled ? *dialled : nullptr;
  }

  std::string pass(std::string host, uint16_t port, std::string proto = "tcp",
                   bool session = false) {
    device::PassOrder order;
    order.target = {std::move(host), port, std::move(proto)};
    order.sub = "ann@example";
    order.cid = 42;
    order.session = session;
    return *minter->mint(order);
  }
  std::string pass_to(const asio::ip::tcp::endpoint& target) {
    return pass(target.address().to_string(), target.port());
  }

  // A tunnel to `echo` that has carried `first` both ways; none on failure.
  asio::awaitable<std::optional<p2p::BiStream>> echo_tunnel(device::AgentLink& link,
                                                            const test::TcpEcho& echo,
                                                            std::string_view first) {
    auto stream = co_await link.open_tcp(pass_to(echo.endpoint()));
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream || !co_await stream->send->write(bytes(first))) co_return std::nullopt;
    std::vector<uint8_t> back(first.size());
    if (!co_await stream->recv->read_exact(back)) co_return std::nullopt;
    EXPECT_EQ(test::text(back), first);
    co_return std::move(*stream);
  }

  // The agent started with the relay `url` of `r`, and the device's link to it through the relay;
  // `relay_options` adjusts the device's relay options.
  asio::awaitable<bool> begin_via_relay(
      const test::TestRelay& r, const std::string& url,
      const std::function<void(p2p::RelayOptions&)>& relay_options) {
    auto s = settings();
    s.relay_urls = {url};
    handle = co_await start(s);
    if (!handle) co_return false;
    device::DeviceOptions o;
    o.relay_urls = {url};
    o.relay.ca_file = r.ca_file();
    relay_options(o.relay);
    auto d = co_await device::Device::start(io.get_executor(), std::move(o));
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) co_return false;
    dev = *d;
    minter.emplace(portal_seed.clone(), agent_key.agent_id(), dev->id_text());
    if (!co_await at_the_relay()) co_return false;
    auto dialled = co_await dev->connect_via_relay(url, agent_key.public_key);
    EXPECT_TRUE(dialled) << dialled.error().to_string();
    if (!dialled) co_return false;
    link = *dialled;
    co_return true;
  }

  // The agent must hold its id at the relay before a device can reach it there: packets for an
  // id the relay does not know are dropped, and a device's handshake through it runs out.
  asio::awaitable<bool> at_the_relay() {
    auto connected = [&] {
      auto s = handle->relay_status();
      return s.size() == 1 && s[0].connected;
    };
    auto until = std::chrono::steady_clock::now() + test::scaled(test::kWaitLimit);
    while (!connected() && std::chrono::steady_clock::now() < until)
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    EXPECT_TRUE(connected()) << "the agent never reached its relay";
    co_return connected();
  }

  // Waits until the agent's stream tasks have let go of every entry (at most 5 s).
  asio::awaitable<void> until_no_open_tunnel() {
    for (int i = 0; i < 500 && !tunnels::active_sessions(*table).empty(); ++i)
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    EXPECT_TRUE(tunnels::active_sessions(*table).empty());
  }

  nlohmann::json reports() {
    return nlohmann::json::parse(tunnels::sessions_text(*table, {}).text);
  }

  asio::io_context io;
  files::AgentKey agent_key = files::make_agent_key();
  Seed portal_seed = *crypto::generate_seed();
  std::shared_ptr<tunnels::Tunnels> table = tunnels::new_table();
  std::shared_ptr<p2p::Endpoint> agent_endpoint;
  std::optional<p2p::EndpointLimits> agent_limits;  // none: the factory's
  std::function<void(agent::AgentSettings&)> adjust;
  std::function<void(p2p::EndpointConfig&)> adjust_config;
  void curl_through_tool(bool via_relay);
  AgentEndpointFactory factory{options()};
  std::shared_ptr<device::Device> dev;
  std::optional<device::PassMinter> minter;
  std::unique_ptr<EndpointHandle> handle;  // closed at the end when a test leaves it open
  std::shared_ptr<device::AgentLink> link;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(TunnelE2E, TcpEchoKeepsEveryByteInOrderAndPassesTheEndOn) {
  test::TcpEcho echo(io.get_executor());
  const std::string sent = random_text(3 << 20);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    auto stream = co_await link->open_tcp(pass_to(echo.endpoint()));
    CO_ASSERT(stream);
    // Written and read at once: the echo's answer must flow while we still send.
    std::string got;
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> asio::awaitable<void> {
      for (size_t at = 0; at < sent.size(); at += 100'000) {
        auto piece = std::string_view(sent).substr(at, 100'000);
        EXPECT_TRUE(co_await stream->send->write(bytes(piece)));
      }
      EXPECT_TRUE(stream->send->finish());
    };
    auto reader = [&]() -> asio::awaitable<void> { got = co_await read_all(*stream->recv); };
    co_await (writer() && reader());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }());
}

// The target ends its side first: the device reads the end, and its own bytes still reach the
// target until it finishes too.
TEST_F(TunnelE2E, TargetThatEndsFirstStillHearsTheDevice) {
  asio::ip::tcp::acceptor acceptor(io, {kLoopback, 0});
  std::string target_heard;
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    auto target = [&]() -> asio::awaitable<void> {
      auto s = co_await acceptor.async_accept(asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(std::string_view("banner")), asio::use_awaitable);
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
      std::error_code ec;
      co_await asio::async_read(s, asio::dynamic_buffer(target_heard),
                                asio::redirect_error(asio::use_awaitable, ec));
    };
    auto device_side = [&]() -> asio::awaitable<void> {
      auto stream = co_await link->open_tcp(pass_to(acceptor.local_endpoint()));
      CO_ASSERT(stream);
      EXPECT_EQ(co_await read_all(*stream->recv), "banner");
      EXPECT_TRUE(co_await stream->send->write(bytes("late words")));
      EXPECT_TRUE(stream->send->finish());
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (target() && device_side());
  }());
  EXPECT_EQ(target_heard, "late words");
}

TEST_F(TunnelE2E, AnswerFramesAreExactlyTheProtocolsBytes) {
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    // Raw: the prefix 00 00 00 0B and the eleven bytes of {"ok":true}.
    auto stream = co_await link->connection()->open_bi();
    CO_ASSERT(stream);
    proto::Open open{std::nullopt, pass_to(echo.endpoint()), std::nullopt};
    CO_ASSERT(co_await proto::write_open(*stream->send, open));
    std::array<uint8_t, 15> answer{};
    CO_ASSERT(co_await stream->recv->read_exact(answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()),
              std::string("\0\0\0\x0b{\"ok\":true}", 15));

    struct Case {
      std::string_view protocol;
      proto::Open open;
      std::string body;
    };
    device::PassOrder expired;
    expired.target = {"127.0.0.1", echo.endpoint().port(), "tcp"};
    expired.lifetime = 0;
    auto old_minter = device::PassMinter(portal_seed.clone(), agent_key.agent_id(), dev->id_text(),
                                         std::make_shared<ManualClock>(1000));
    Case cases[] = {
        {device::kProtocol2,
         {std::nullopt, *old_minter.mint(expired), std::nullopt},
         R"({"ok":false,"error":"pass has expired"})"},
        {device::kProtocol1,
         {"tcp", pass_to(echo.endpoint()), std::nullopt},
         R"({"ok":false,"error":"naming a target needs tunnel protocol 2"})"},
        {device::kProtocol2,
         {"udp", pass_to(echo.endpoint()), std::nullopt},
         R"({"ok":false,"error":"only AppleRD connections carry UDP"})"},
        {device::kProtocol2, {"tcp", pass_to(echo.endpoint()), std::nullopt}, R"({"ok":true})"},
    };
    for (const auto& c : cases) {
      auto l = co_await connect(c.protocol);
      CO_ASSERT(l);
      auto opened = co_await l->open(c.open);
      CO_ASSERT(opened);
      EXPECT_EQ(opened->answer_body, c.body);
    }
  }());
}

TEST_F(TunnelE2E, TheTableShowsTheTunnelWhileOpenAndReportsItAfter) {
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    auto stream = co_await echo_tunnel(*link, echo, "0123456789");
    CO_ASSERT(stream);
    auto open = tunnels::active_sessions(*table);
    CO_ASSERT(open.size() == 1u);
    EXPECT_EQ(open[0].sub, "ann@example");
    EXPECT_EQ(open[0].target, fmt::format("127.0.0.1:{}", echo.endpoint().port()));
    // The heartbeat's view of it while open: live counts, the path now and its round trip.
    // The agent counts a write once it completed, which may be just after the device read it.
    nlohmann::json live;
    for (int i = 0; i < 500; ++i) {
      live = reports();
      if (live.size() == 1u && live[0]["tx"] == 10 && live[0]["rx"] == 10) break;
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    }
    CO_ASSERT(live.size() == 1u);
    EXPECT_EQ(live[0]["tx"], 10);
    EXPECT_EQ(live[0]["rx"], 10);
    EXPECT_TRUE(live[0]["ended"].is_null());
    EXPECT_EQ(live[0]["path"], "direct");
    EXPECT_TRUE(live[0]["rtt_ms"].is_number_unsigned());

    CO_ASSERT(stream->send->finish());
    EXPECT_EQ(co_await read_all(*stream->recv), "");
    stream.reset();
    // The entry ends when the agent's stream task lets go of it.
    co_await until_no_open_tunnel();
    auto all = reports();
    CO_ASSERT(all.size() == 1u);
    auto r = all[0];
    EXPECT_EQ(r["node"], dev->id_text());
    EXPECT_EQ(r["sub"], "ann@example");
    EXPECT_EQ(r["tgt"], fmt::format("127.0.0.1:{}/tcp", echo.endpoint().port()));
    EXPECT_FALSE(r["ended"].is_null());
    EXPECT_EQ(r["path"], "direct");
    auto device_addr = dev->endpoint()->local_endpoints().at(0);
    EXPECT_EQ(r["remote"], fmt::format("127.0.0.1:{}", device_addr.port()));
    EXPECT_TRUE(r["rtt_ms"].is_number_unsigned());
    EXPECT_EQ(r["tx"], 10);
    EXPECT_EQ(r["rx"], 10);
    EXPECT_EQ(r["cid"], 42);
  }());
}

TEST_F(TunnelE2E, AWebSessionPassCarriesSeveralStreamsInOneEntry) {
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    auto session = pass("127.0.0.1", echo.endpoint().port(), "web", true);
    std::vector<p2p::BiStream> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await link->open_tcp(session);
      CO_ASSERT(s);
      CO_ASSERT(co_await s->send->write(bytes("page")));
      streams.push_back(std::move(*s));
    }
    EXPECT_EQ(tunnels::active_sessions(*table).size(), 1u);
    for (auto& s : streams) {
      CO_ASSERT(s.send->finish());
      EXPECT_EQ(co_await read_all(*s.recv), "page");
    }
    streams.clear();
    co_await until_no_open_tunnel();
    auto all = reports();
    CO_ASSERT(all.size() == 1u);
    EXPECT_EQ(all[0]["tx"], 12);
    EXPECT_EQ(all[0]["rx"], 12);
    EXPECT_EQ(all[0]["tgt"], fmt::format("127.0.0.1:{}/web", echo.endpoint().port()));
  }());
}

TEST_F(TunnelE2E, The33rdConnectionWithoutAPassIsClosed) {
  run([&]() -> asio::awaitable<void> {
    handle = co_await start(settings());
    CO_ASSERT(handle);
    std::vector<std::shared_ptr<device::AgentLink>> links;
    for (int i = 0; i < 32; ++i) {
      auto one = co_await connect();
      CO_ASSERT(one);
      links.push_back(one);
    }
    // The agent closes the 33rd as soon as it has it: the dial itself may already see that.
    auto last = co_await dev->connect(agent_address(), agent_key.public_key, device::kProtocol2);
    std::optional<p2p::ConnectionClosed> how;
    if (!last) {
      const auto* closed = last.error().find<p2p::ConnectionClosed>();
      CO_ASSERT(closed);
      how = *closed;
    } else {
      auto r = co_await (*last)->connection()->closed();
      CO_ASSERT(r);
      how = *r;
    }
    EXPECT_EQ(how->kind, p2p::ConnectionClosed::Kind::Application);
    EXPECT_TRUE(how->by_peer);
    EXPECT_EQ(how->code, 0u);
    EXPECT_EQ(how->reason, "too many connections without a pass");
    // The 32 before it stay open.
    for (const auto& l : links) EXPECT_FALSE(l->connection()->close_reason());
  }());
}

TEST_F(TunnelE2E, TheEighthRefusedPassClosesTheConnection) {
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    for (int i = 1; i <= 7; ++i) {
      auto r = co_await link->open_tcp("v4.public.not-a-pass");
      CO_ASSERT(!r);
      const auto* refused = r.error().find<device::Refused>();
      CO_ASSERT(refused);
      EXPECT_EQ(refused->text, "pass is malformed");
      EXPECT_FALSE(link->connection()->close_reason()) << "after refusal " << i;
    }
    (void)co_await link->open_tcp("v4.public.not-a-pass");
    auto how = co_await link->connection()->closed();
    CO_ASSERT(how);
    EXPECT_TRUE(how->by_peer);
    EXPECT_EQ(how->code, 0u);
    EXPECT_EQ(how->reason, "too many refused passes");
  }());
}

TEST_F(TunnelE2E, WithdrawalClosesOpenTunnels) {
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(settings()));
    auto stream = co_await echo_tunnel(*link, echo, "x");
    CO_ASSERT(stream);
    // Another subject's grant leaves it alone; its own closes it.
    EXPECT_EQ(tunnels::withdraw(*table, std::vector<tunnels::WithdrawnGrant>{{"bob", {}}}), 0u);
    EXPECT_EQ(tunnels::withdraw(*table, std::vector<tunnels::WithdrawnGrant>{{"ann@example", 42}}),
              1u);
    auto rest = co_await read_all(*stream->recv);
    EXPECT_TRUE(rest.empty() || rest.starts_with("error")) << rest;
    co_await until_no_open_tunnel();
  }());
}

TEST_F(TunnelE2E, CloseEndsEverythingAndTheHandleThenReportsNothing) {
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    handle = co_await start(settings());
    CO_ASSERT(handle);
    EXPECT_EQ(handle->local_addresses(), std::vector<asio::ip::address>{kLoopback});
    EXPECT_TRUE(handle->relay_status().empty());
    link = co_await connect();
    CO_ASSERT(link);
    auto stream = co_await echo_tunnel(*link, echo, "x");
    CO_ASSERT(stream);

    co_await handle->close();
    auto how = co_await link->connection()->closed();
    CO_ASSERT(how);
    EXPECT_TRUE(how->by_peer);
    EXPECT_EQ(how->code, 0u);
    EXPECT_TRUE(handle->local_addresses().empty());
    EXPECT_TRUE(handle->relay_status().empty());
    co_await handle->network_change();
    EXPECT_FALSE(handle->set_hp_over_relay(true));
  }());
}

// A fresh device of its own connects and carries a byte through a tunnel to `echo`.
asio::awaitable<bool> fresh_device_tunnel(asio::any_io_executor ex, asio::ip::udp::endpoint agent,
                                          const files::AgentKey& key, const Seed& portal,
                                          const test::TcpEcho& echo) {
  auto dev = co_await device::Device::start(ex);
  if (!dev) co_return false;
  bool ok = false;
  auto link = co_await (*dev)->connect(agent, key.public_key);
  EXPECT_TRUE(link) << link.error().to_string();
  if (link) {
    device::PassMinter minter(portal.clone(), key.agent_id(), (*dev)->id_text());
    device::PassOrder order;
    order.target = {"127.0.0.1", echo.endpoint().port(), "tcp"};
    auto stream = co_await (*link)->open_tcp(*minter.mint(order));
    EXPECT_TRUE(stream) << stream.error().to_string();
    uint8_t b = 'x';
    ok = stream && co_await stream->send->write({&b, 1}) &&
         co_await stream->recv->read_exact({&b, 1});
    link->reset();
  }
  co_await (*dev)->close();
  co_return ok;
}

// First packets of real dials replayed from two other hosts, answers ignored, at a rate that
// would take every handshake place many times over, while fresh devices connect from a third.
TEST_F(TunnelE2E, FreshDevicesGetThroughAFloodOfReplayedFirstPackets) {
  struct Case {
    const char* name;
    size_t retry_above;
  };
  // Either way the flood sees Retries, which it ignores: a sender must show it receives at its
  // address before it may take another's place, and its own host's too. Without Retries until
  // the table is full, the flood takes every place (a host's cap is only a share while places
  // are free); a device then takes one whose answer due is over, which its sender never meets.
  const std::vector<Case> cases = {
      {"no Retry until the table is full", 1000},
      {"retry once handshakes pile up", 4},
  };
  constexpr int kPerSecond = 500;  // from each host; these limits are taken at 12 a second
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    auto ex = io.get_executor();
    for (const auto& c : cases) {
      p2p::EndpointLimits l;
      l.max_handshakes = 24;
      l.max_handshakes_per_host = 8;
      l.retry_above_handshakes = c.retry_above;
      // Only turns the flood's places over; a loaded machine must not time a device out.
      l.handshake_timeout = test::scaled(2s);
      // The flood's places, taken without a Retry, have no round trip of their own: the first
      // guess, counted within these, is their protection (a moment, so that the test needs no
      // wait for it beyond what the flood's packets take).
      l.round_trip_floor = 1ms;
      l.round_trip_cap = 1ms;
      l.close_drain = 300ms;
      agent_limits = l;
      handle = co_await start(settings());
      CO_ASSERT(handle);

      device::DeviceOptions quick;
      quick.limits.close_drain = 0ms;  // its dials went nowhere: nothing to wait for
      auto catcher = co_await device::Device::start(ex, std::move(quick));
      CO_ASSERT(catcher);
      // Each a whole first packet of its own, as a sender that can make them sends.
      auto initials = co_await test::capture_initials((*catcher)->endpoint(), 128);
      co_await (*catcher)->close();
      CO_ASSERT(initials.size() == 128);
      std::vector<std::shared_ptr<test::Flood>> floods;
      for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        auto half = initials.begin() + 64 * long(floods.size());
        floods.push_back(std::make_shared<test::Flood>());
        asio::co_spawn(ex,
                       test::flood({half, half + 64}, {asio::ip::make_address(from), 0},
                                   agent_address(), kPerSecond, floods.back()),
                       asio::detached);
      }
      // Enough sent to have taken every place, were there no defence.
      for (int i = 0; i < 300 && floods[0]->sent + floods[1]->sent < 4 * l.max_handshakes; ++i)
        co_await asio::steady_timer(ex, 10ms).async_wait(asio::use_awaitable);

      for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(co_await fresh_device_tunnel(ex, agent_address(), agent_key, portal_seed, echo))
            << c.name << ": device " << i;

      for (auto& f : floods) {
        EXPECT_GT(f->sent.load(), 0u);
        EXPECT_GT(f->retries.load(), 0u) << c.name;
        f->stop = true;
      }
      for (int i = 0; i < 100 && !(floods[0]->ended && floods[1]->ended); ++i)
        co_await asio::steady_timer(ex, 10ms).async_wait(asio::use_awaitable);
      co_await handle->close();
      handle.reset();
    }
  }());
}

TEST_F(TunnelE2E, TheHandleReportsTheHomeRelayOfTheBindingsRelayUrls) {
  auto relay = test::TestRelay::start({});
  ASSERT_TRUE(relay) << relay.error().to_string();
  auto& r = **relay;
  adjust_config = [&r](p2p::EndpointConfig& c) {
    ASSERT_EQ(c.relays.size(), 1u);
    c.relays[0].quic_port = r.discovery_port();
    c.relay.ca_file = r.ca_file();
    c.relay.backoff_initial = 10ms;
  };
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.relay_urls = {"ftp://refused.example/", r.url()};
    handle = co_await start(s);
    CO_ASSERT(handle);
    std::vector<RelayStatus> status;
    for (int i = 0; i < 500; ++i) {
      status = handle->relay_status();
      if (!status.empty() && status[0].connected) break;
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    }
    // The map holds the URL as the URL parser writes it.
    EXPECT_EQ(status, (std::vector<RelayStatus>{{r.url() + "/", std::nullopt, true}}));
    EXPECT_EQ(r.clients(), std::vector<p2p::EndpointId>{agent_key.public_key});
    EXPECT_EQ(handle->local_addresses(), std::vector<asio::ip::address>{kLoopback})
        << "the relay is no local address";
  }());
}

TEST_F(TunnelE2E, ADeviceReachesTheAgentByIdThroughTheRelay) {
  auto relay = test::TestRelay::start({});
  ASSERT_TRUE(relay) << relay.error().to_string();
  auto& r = **relay;
  const std::string url = r.url() + "/";  // as the URL parser writes it into the relay map
  adjust_config = [&r](p2p::EndpointConfig& c) {
    c.relays[0].quic_port = r.discovery_port();
    c.relay.ca_file = r.ca_file();
    c.relay.probe_duration = 0ms;  // on loopback a direct path would take over
  };
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin_via_relay(r, url, [](p2p::RelayOptions&) {}));
    auto stream = co_await echo_tunnel(*link, echo, "through the relay");
    CO_ASSERT(stream);
    // The heartbeat's report names the relay the way the binding's list writes it.
    std::vector<std::string> relay_urls{url};
    auto live = nlohmann::json::parse(tunnels::sessions_text(*table, relay_urls).text);
    CO_ASSERT(live.size() == 1u);
    EXPECT_EQ(live[0]["path"], "relay") << live.dump();
    EXPECT_EQ(live[0]["relay"], url) << live.dump();
  }());
  EXPECT_FALSE(r.forwarded().empty());
}

TEST_F(TunnelE2E, ATunnelThroughTheRelayMovesToTheDirectPath) {
  auto relay = test::TestRelay::start({});
  ASSERT_TRUE(relay) << relay.error().to_string();
  auto& r = **relay;
  const std::string url = r.url() + "/";
  auto shorten = [](p2p::RelayOptions& o) {
    o.probe_interval = 20ms;
    o.direct_timeout = 500ms;
  };
  adjust_config = [&](p2p::EndpointConfig& c) {
    c.relays[0].quic_port = r.discovery_port();
    c.relay.ca_file = r.ca_file();
    shorten(c.relay);
  };
  test::TcpEcho echo(io.get_executor());
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin_via_relay(r, url, shorten));
    auto stream = co_await echo_tunnel(*link, echo, "first through the relay");
    CO_ASSERT(stream);
    std::vector<std::string> relay_urls{url};
    auto path = [&] {
      auto live = nlohmann::json::parse(tunnels::sessions_text(*table, relay_urls).text);
      return live.size() == 1 ? live[0].value("path", "") : "";
    };
    for (int i = 0; i < 300 && path() != "direct"; ++i)
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    EXPECT_EQ(path(), "direct");
    // The tunnel goes on across the move.
    CO_ASSERT(co_await stream->send->write(bytes("then directly")));
    std::vector<uint8_t> back(13);
    CO_ASSERT(co_await stream->recv->read_exact(back));
    EXPECT_EQ(test::text(back), "then directly");
  }());
}

// ---- curl through the zodazador-device tool ----

constexpr const char* kCurl = "/usr/bin/curl";

// What curl prints for `url`. curl gives up at its own limit; the later hang guard is for a curl
// that does not.
std::string fetch(const std::string& url) {
  test::ProcessOptions o;
  o.deadline = 30s;
  const auto limit = std::to_string(test::scaled(20s).count() / 1000);
  return test::run_process({kCurl, "-s", "--max-time", limit, url}, o).out;
}

// curl fetches a page through a port that the zodazador-device tool forwards, the tool reaching
// the agent at its address or, through the test relay, by its id alone.
void TunnelE2E::curl_through_tool(bool via_relay) {
  if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  httplib::Server web;
  web.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("a page from the target\n", "text/plain");
  });
  int web_port = web.bind_to_any_port("127.0.0.1");
  ASSERT_GT(web_port, 0);
  std::atomic<bool> web_ended{false};
  std::thread web_thread([&] {
    web.listen_after_bind();
    web_ended = true;
  });
  // However the test ends, an ASSERT's return or a hung step's exception included: a thread
  // left running ends the whole program. A stop before the server runs is lost, so it is made
  // until the server ends.
  struct StopWeb {
    httplib::Server& web;
    std::thread& thread;
    std::atomic<bool>& ended;
    ~StopWeb() {
      while (!ended) {
        web.stop();
        std::this_thread::sleep_for(1ms);
      }
      thread.join();
    }
  } stop_web{web, web_thread, web_ended};

  std::unique_ptr<test::TestRelay> relay;
  auto s = settings();
  if (via_relay) {
    auto started = test::TestRelay::start({});
    ASSERT_TRUE(started) << started.error().to_string();
    relay = std::move(*started);
    adjust_config = [r = relay.get()](p2p::EndpointConfig& c) {
      c.relays[0].quic_port = r->discovery_port();
      c.relay.ca_file = r->ca_file();
      c.relay.probe_duration = 0ms;  // the agent stays on the relay, whatever the tool probes
    };
    s.relay_urls = {relay->url()};
  }
  run([&]() -> asio::awaitable<void> { handle = co_await start(s); }());
  ASSERT_TRUE(handle);

  test::TempDir dir;
  test::put_file(dir / "portal.key", hex::encode(portal_seed.span()) + "\n");
  std::vector<std::string> args{ZZ_DEVICE_TOOL, "--agent-id", agent_key.agent_id()};
  if (via_relay) {
    bool there = false;
    run([&]() -> asio::awaitable<void> { there = co_await at_the_relay(); }());
    ASSERT_TRUE(there);
    args.insert(args.end(),
                {"--relay", relay->url() + "/", "--relay-ca", relay->ca_file().string()});
  } else {
    args.insert(args.end(), {"--agent", fmt::format("127.0.0.1:{}", agent_address().port())});
  }
  args.insert(args.end(),
              {"--portal-key-file", (dir / "portal.key").string(), "forward", "--target",
               fmt::format("127.0.0.1:{}", web_port), "--proto", "web", "--session"});
  test::Child tool(args);
  auto ready = tool.line().value_or("(no line)");
  ASSERT_TRUE(ready.starts_with("forwarding 127.0.0.1:")) << ready;
  auto port = ready.substr(ready.rfind(':') + 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fetch(fmt::format("http://127.0.0.1:{}/", port)), "a page from the target\n");
  }
  // One session pass for both fetches; each fetch's streams share an entry while it lasts.
  auto all = reports();
  EXPECT_GE(all.size(), 1u);
  EXPECT_LE(all.size(), 2u);
  for (const auto& r : all) {
    EXPECT_EQ(r["tgt"], fmt::format("127.0.0.1:{}/web", web_port));
    EXPECT_EQ(r["path"], via_relay ? "relay" : "direct");
  }
}

TEST_F(TunnelE2E, CurlFetchesAPageThroughAForwardedPort) { curl_through_tool(false); }

TEST_F(TunnelE2E, CurlFetchesAPageThroughAPortForwardedOverTheRelay) { curl_through_tool(true); }

// ---- High Performance UDP sessions in gateway mode ----

class HighPerformance : public TunnelE2E {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.why();
    TunnelE2E::SetUp();
  }

  EndpointSettings gateway() {
    auto s = settings();
    s.mode = files::BindingMode::Gateway;
    s.allow = {ns.subnet() + ":1-65535/ard"};
    return s;
  }

  // A port P whose P and P+1 are both free here (where the agent binds them).
  uint16_t free_port_pair() {
    for (int tries = 0; tries < 50; ++tries) {
      asio::ip::udp::socket probe(io, {asio::ip::address_v4::any(), 0});
      uint16_t p = probe.local_endpoint().port();
      if (p == 65535) continue;
      std::error_code ec;
      asio::ip::udp::socket next(io);
      next.open(asio::ip::udp::v4());
      next.bind({asio::ip::address_v4::any(), uint16_t(p + 1)}, ec);
      if (!ec) return p;
    }
    return 0;
  }

  test::NetNs ns;
};

TEST_F(HighPerformance, SessionCarriesBothLanesAndSplitDatagrams) {
  uint16_t p = free_port_pair();
  ASSERT_NE(p, 0);
  std::unique_ptr<test::UdpEcho> lane0, lane1;
  ASSERT_TRUE(ns.inside([&] {
    lane0 = std::make_unique<test::UdpEcho>(io.get_executor(),
                                            asio::ip::udp::endpoint(ns.peer_address(), p));
    lane1 = std::make_unique<test::UdpEcho>(
        io.get_executor(), asio::ip::udp::endpoint(ns.peer_address(), uint16_t(p + 1)));
  }));
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(gateway()));
    auto session = co_await link->open_udp(pass(ns.peer_address().to_string(), p, "ard"));
    CO_ASSERT(session);
    EXPECT_EQ(session->sid(), 1u);

    const std::string small = "hello lane";
    auto max = link->connection()->max_datagram_size();
    CO_ASSERT(max && *max > udp::kHeaderBytes);
    // Too large for one QUIC datagram, small enough for two: split here, joined at the agent,
    // echoed whole, split again by the agent and joined here.
    const std::string large = random_text(*max - udp::kHeaderBytes + 301);
    for (uint8_t lane : {0, 1}) {
      CO_ASSERT(co_await [&]() -> asio::awaitable<bool> {
        // Datagrams may be lost; try a few times.
        for (int attempt = 0; attempt < 5; ++attempt) {
          EXPECT_EQ(session->send(lane, bytes(small)), true);
          auto got = co_await session->receive();
          if (got && got->lane == lane && test::text(got->bytes) == small) co_return true;
        }
        co_return false;
      }());
      bool large_back = false;
      for (int attempt = 0; attempt < 5 && !large_back; ++attempt) {
        EXPECT_EQ(session->send(lane, bytes(large)), true);
        auto got = co_await session->receive();
        large_back = got && got->lane == lane && test::text(got->bytes) == large;
      }
      EXPECT_TRUE(large_back) << "lane " << int(lane);
    }
    session->finish();
  }());
  EXPECT_GT(lane0->received(), 0u);
  EXPECT_GT(lane1->received(), 0u);
}

TEST_F(HighPerformance, RefusesBusyAndUnusablePorts) {
  uint16_t p = free_port_pair();
  ASSERT_NE(p, 0);
  // Held here before the session asks for it.
  asio::ip::udp::socket held(io, {asio::ip::address_v4::any(), p});
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(gateway()));
    const std::pair<uint16_t, std::string> cases[] = {
        {p, "hp_busy: another High Performance session uses this agent"},
        {1023, "High Performance goes only to a Mac port of 1024 or above"},
        {65535, "target port has no P+1"},
    };
    for (const auto& [port, text] : cases) {
      auto r = co_await link->open_udp(pass(ns.peer_address().to_string(), port, "ard"));
      CO_ASSERT(!r);
      const auto* refused = r.error().find<device::Refused>();
      CO_ASSERT(refused);
      EXPECT_EQ(refused->text, text);
    }
  }());
}

TEST_F(HighPerformance, AnIdleSessionIsEndedWithItsReason) {
  adjust = [](agent::AgentSettings& s) {
    s.hp_idle_limit = 1s;
    s.hp_start_limit = 2s;
  };
  uint16_t p = free_port_pair();
  ASSERT_NE(p, 0);
  std::unique_ptr<test::UdpEcho> lane0;
  ASSERT_TRUE(ns.inside([&] {
    lane0 = std::make_unique<test::UdpEcho>(io.get_executor(),
                                            asio::ip::udp::endpoint(ns.peer_address(), p));
  }));
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await begin(gateway()));
    // Silent from the start: the start limit.
    auto silent = co_await link->open_udp(pass(ns.peer_address().to_string(), p, "ard"));
    CO_ASSERT(silent);
    auto end = co_await silent->wait_end();
    CO_ASSERT(end);
    EXPECT_EQ(end->error,
              "hp_idle: the High Performance session passed nothing for 2 s; the agent ended it");
    // Traffic, then silence: the idle limit. The agent let go of the ports before it answered,
    // so a session started at once finds them free.
    auto busy = co_await link->open_udp(pass(ns.peer_address().to_string(), p, "ard"));
    EXPECT_TRUE(busy) << busy.error().to_string();
    CO_ASSERT(busy);
    // Datagrams may be lost: the echo's answer shows that the agent saw traffic.
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      EXPECT_EQ(busy->send(0, bytes("ping")), true);
      auto got = co_await async::with_deadline(busy->receive(), 500ms);
      echoed = got && test::text(got->bytes) == "ping";
    }
    CO_ASSERT(echoed);
    end = co_await busy->wait_end();
    CO_ASSERT(end);
    EXPECT_EQ(end->error,
              "hp_idle: the High Performance session passed nothing for 1 s; the agent ended it");
  }());
}

}  // namespace
}  // namespace zodazador::supervisor
