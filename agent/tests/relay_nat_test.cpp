// An agent and a device each behind its own NAT, with the test relay on the public network
// between them (testing/support/netns.hpp's NatLab; root only). The agent is started through the
// factory, the device is the test device; each runs on threads inside its own namespace, so every
// socket either makes stays there.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/src/supervisor/endpoint.hpp"
#include "agent/tests/files_fixture.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "testing/device/device.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/support/async.hpp"
#include "testing/support/echo.hpp"
#include "testing/support/netns.hpp"

namespace zodazador::supervisor {
namespace {

using namespace std::chrono_literals;
using Host = test::NatLab::Host;
using Mapping = test::NatLab::Mapping;

constexpr uint16_t kRelayPort = 443;

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 13 + i / 509); }

// Times short enough for a test: probes every 50 ms for 2 s, back to the relay after 600 ms of
// silence on the direct path.
void shorten(p2p::RelayOptions& o) {
  o.probe_interval = 50ms;
  o.probe_duration = 2s;
  o.direct_timeout = 600ms;
  o.backoff_initial = 50ms;
  o.backoff_max = 200ms;
  o.discovery_retry = 200ms;
}

class RelayNat : public ::testing::Test {
 protected:
  // Builds the lab with its relay and the agent's echo target; false when this machine cannot.
  bool build(Mapping agent_nat, Mapping device_nat) {
    lab.emplace(agent_nat, device_nat);
    if (!lab->ok()) return false;
    test::TestRelay::Options o;
    o.address = test::NatLab::relay_address().to_string();
    o.port = kRelayPort;
    o.discovery_port = p2p::kRelayQuicPort;
    auto tls = test::make_tls_material(o.address);  // a certificate that names the lab's address
    EXPECT_TRUE(tls) << tls.error().to_string();
    if (!tls) return true;
    o.tls = std::make_shared<const test::TlsMaterial>(std::move(*tls));
    lab->inside(Host::Public, [&] {
      auto r = test::TestRelay::start(o);
      EXPECT_TRUE(r) << r.error().to_string();
      if (r) relay = std::move(*r);
    });
    lab->inside(Host::Agent, [&] { echo.emplace(agent_io.get_executor()); });
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { lab->inside(Host::Agent, [this] { agent_io.run(); }); });
    threads.emplace_back([this] { lab->inside(Host::Device, [this] { device_io.run(); }); });
    return true;
  }

  void TearDown() override {
    if (handle) run(handle->close());
    handle.reset();
    link.reset();
    if (dev) run(asio::co_spawn(device_io, dev->close(), asio::use_awaitable));
    dev.reset();
    agent_work.reset();
    device_work.reset();
    agent_io.stop();
    device_io.stop();
    for (auto& t : threads) t.join();
    echo.reset();
    relay.reset();
    lab.reset();  // the namespaces go, and everything in them
  }

  void run(asio::awaitable<void> body) {
    test::finish(agent_io.get_executor(), std::move(body), std::chrono::seconds(30));
  }

  AgentFactoryOptions options() {
    AgentFactoryOptions o;
    o.name_servers = {{asio::ip::make_address("127.0.0.1"), 9, false}};
    o.bind = [this](asio::any_io_executor ex, p2p::EndpointConfig config)
        -> asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>> {
      config.relays[0].quic_port = p2p::kRelayQuicPort;
      config.relay.ca_file = relay->ca_file();
      shorten(config.relay);
      co_return co_await p2p::Endpoint::bind(ex, std::move(config));
    };
    return o;
  }

  std::string url() const { return relay->url() + "/"; }

  // The agent started with the relay, and the device's tunnel through it to the echo target,
  // which has carried a first greeting both ways.
  asio::awaitable<std::optional<p2p::BiStream>> reach() {
    EndpointSettings s;
    s.mode = files::BindingMode::Self;
    s.signing_keys = {{"k1", hex::encode(*crypto::public_key(portal_seed))}};
    s.relay_urls = {url()};
    auto h = co_await factory.start(agent_key, s, table);
    EXPECT_TRUE(h) << h.error().to_string();
    if (!h) co_return std::nullopt;
    handle = std::move(*h);
    for (int i = 0;
         i < 500 && !(handle->relay_status().size() == 1 && handle->relay_status()[0].connected);
         ++i)
      co_await asio::steady_timer(agent_io, 10ms).async_wait(asio::use_awaitable);

    device::DeviceOptions o;
    o.bind = {asio::ip::address_v4::any(), 0};  // not the test device's loopback
    o.relay_urls = {url()};
    o.relay.ca_file = relay->ca_file();
    shorten(o.relay);
    auto d = co_await asio::co_spawn(device_io,
                                     device::Device::start(device_io.get_executor(), std::move(o)),
                                     asio::use_awaitable);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) co_return std::nullopt;
    dev = *d;
    device::PassMinter minter(portal_seed.clone(), agent_key.agent_id(), dev->id_text());
    auto dialled = co_await asio::co_spawn(
        device_io, dev->connect_via_relay(url(), agent_key.public_key), asio::use_awaitable);
    EXPECT_TRUE(dialled) << dialled.error().to_string();
    if (!dialled) co_return std::nullopt;
    link = *dialled;
    device::PassOrder order;
    order.target = {"127.0.0.1", echo->endpoint().port(), "tcp"};
    auto stream = co_await link->open_tcp(*minter.mint(order));
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) co_return std::nullopt;
    // The tunnel carries bytes at once, through the relay.
    uint64_t at = 0;
    if (!co_await pieces(*stream, at, 1)) co_return std::nullopt;
    co_return std::move(*stream);
  }

  // The agent's report of the tunnel's path: "relay", "direct", or "" while there is none.
  std::string path() const {
    std::vector<std::string> urls{url()};
    auto live = nlohmann::json::parse(tunnels::sessions_text(*table, urls).text);
    return live.size() == 1 ? live[0].value("path", "") : "";
  }

  // Sends `n` pieces of the pattern through the tunnel, each read back and checked before the
  // next; `at` is where the pattern goes on.
  static asio::awaitable<bool> pieces(p2p::BiStream& s, uint64_t& at, int n) {
    std::vector<uint8_t> out(4096), back(4096);
    for (int k = 0; k < n; ++k) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = pattern(at + i);
      auto w = co_await s.send->write(out);
      EXPECT_TRUE(w) << w.error().to_string();
      if (!w) co_return false;
      auto r = co_await s.recv->read_exact(back);
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) co_return false;
      EXPECT_EQ(back, out) << "the tunnel changed the bytes from " << at;
      if (back != out) co_return false;
      at += out.size();
    }
    co_return true;
  }

  // Keeps the tunnel busy until the agent reports `want` (then 50 pieces more), for at most 5 s
  // (scaled).
  asio::awaitable<bool> busy_until(p2p::BiStream& s, uint64_t& at, std::string_view want) {
    auto limit = std::chrono::steady_clock::now() + test::scaled(5s);
    while (path() != want) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the path never became " << want << "; it is " << path();
        co_return false;
      }
      if (!co_await pieces(s, at, 1)) co_return false;
    }
    co_return co_await pieces(s, at, 50);
  }

  std::optional<test::NatLab> lab;
  std::unique_ptr<test::TestRelay> relay;
  asio::io_context agent_io;
  asio::io_context device_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> agent_work{
      agent_io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> device_work{
      device_io.get_executor()};
  std::vector<std::thread> threads;
  std::optional<test::TcpEcho> echo;
  files::AgentKey agent_key = files::make_agent_key();
  Seed portal_seed = *crypto::generate_seed();
  std::shared_ptr<tunnels::Tunnels> table = tunnels::new_table();
  AgentEndpointFactory factory{options()};
  std::shared_ptr<device::Device> dev;
  std::unique_ptr<EndpointHandle> handle;
  std::shared_ptr<device::AgentLink> link;
};

TEST_F(RelayNat, TheTunnelMovesToTheDirectPathAndBackToTheRelayWhenItIsBlocked) {
  if (!build(Mapping::Cone, Mapping::Cone)) GTEST_SKIP() << lab->why();
  ASSERT_TRUE(relay && echo);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await reach();
    CO_ASSERT(s);
    uint64_t at = 0;
    // Through both NATs: the stream goes on across the move.
    CO_ASSERT(co_await busy_until(*s, at, "direct"));
    CO_ASSERT(lab->block_direct());
    CO_ASSERT(co_await busy_until(*s, at, "relay"));
  }());
  EXPECT_FALSE(relay->forwarded().empty());
}

TEST_F(RelayNat, NatsThatMapEveryDestinationAnewStayOnTheRelay) {
  if (!build(Mapping::Symmetric, Mapping::Symmetric)) GTEST_SKIP() << lab->why();
  ASSERT_TRUE(relay && echo);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await reach();
    CO_ASSERT(s);
    uint64_t at = 0;
    // Past a whole round of probes (2 s): every probe met a mapping made for another peer.
    auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(path(), "relay");
      CO_ASSERT(co_await pieces(*s, at, 1));
    }
  }());
}

TEST_F(RelayNat, AnAgentAllowedOnlyHttpsToTheRelayIsStillReached) {
  if (!build(Mapping::Cone, Mapping::Cone)) GTEST_SKIP() << lab->why();
  ASSERT_TRUE(relay && echo);
  ASSERT_TRUE(lab->only_tcp_to_relay(kRelayPort));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await reach();
    CO_ASSERT(s);
    uint64_t at = 0;
    CO_ASSERT(co_await pieces(*s, at, 50));
    EXPECT_EQ(path(), "relay");
  }());
}

}  // namespace
}  // namespace zodazador::supervisor
