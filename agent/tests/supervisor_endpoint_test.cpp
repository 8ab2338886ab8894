// Endpoint start and handle over the in-memory network: what the start gives the endpoint layer,
// what it refuses, and that the endpoint it starts serves devices until the handle closes it.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "agent/src/supervisor/endpoint.hpp"
#include "base/src/codec.hpp"
#include "base/src/log.hpp"
#include "testing/device/device.hpp"
#include "testing/support/async.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/echo.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/settings.hpp"

namespace zodazador::supervisor {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::read_all;

// The bind hook registers the agent endpoint on the fake network at this address, and the device
// dials it in `echo_through`.
const asio::ip::udp::endpoint kAgentAddr{asio::ip::make_address("127.0.0.1"), 7842};
// The test device's own address on the same fake network.
const asio::ip::udp::endpoint kDeviceAddr{asio::ip::make_address("127.0.0.1"), 50000};
// The exact message `relay_map` logs when it drops relay texts; tests look for it to tell whether
// relays were mapped at all.
const std::string kRelayWarning = "relay addresses that cannot be used were left out";

// A fresh agent key pair: a new seed and its public key. The dereferences assume both crypto calls
// succeed.
files::AgentKey new_agent_key() {
  auto seed = crypto::generate_seed();
  auto pub = crypto::public_key(*seed);
  return {std::move(*seed), *pub};
}

// A portal signing identity. `seed` signs passes through a `PassMinter`, and `key` carries the
// matching public key as hex under kid "k1". Each instance generates its own seed, so two
// `Portal`s never share a key.
struct Portal {
  Seed seed = *crypto::generate_seed();
  files::SigningKey key{"k1", hex::encode(*crypto::public_key(seed))};
};

using test::run;

// Fixture wiring a real `AgentEndpointFactory` to the fake network through its bind hook. It
// records what the factory handed the endpoint layer and captures log records for the fixture's
// lifetime.
struct FactoryTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<p2p::fake::FakeNetwork> net = std::make_shared<p2p::fake::FakeNetwork>();
  // Every config the bind hook accepted, in call order; staying empty proves a start was refused
  // before binding.
  std::vector<p2p::EndpointConfig> configs;
  // The most recently bound fake endpoint; it is unset until a start reaches the bind hook.
  std::shared_ptr<p2p::fake::FakeEndpoint> bound;
  // The `hp_over_relay` flag object the factory placed in the agent settings, caught by
  // `adjust_settings` so tests can read what the handle switches.
  std::shared_ptr<std::atomic<bool>> hp_flag;
  // When set, the bind hook fails with this text before registering or recording anything.
  std::optional<std::string> bind_error;
  std::shared_ptr<tunnels::Tunnels> table = tunnels::new_table();
  std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
  log::ScopedSink sink{logs};
  files::AgentKey key = new_agent_key();
  Portal portal;
  // A single name server given as `name_servers`; a later test finds it again in the public
  // resolver layer.
  std::vector<dns::NameServer> local_dns{{asio::ip::make_address("127.0.0.1"), 5353, false}};

  // Built by calling `options()` during member initialisation. `local_dns` and the other members
  // the hooks use must be declared above this line so they exist when it runs.
  AgentEndpointFactory factory{options()};

  AgentFactoryOptions options() {
    AgentFactoryOptions o;
    o.name_servers = local_dns;
    // Derives the endpoint id from the config's secret key, so the fake network lists the agent
    // under its own public key. The config is recorded only after a successful add.
    o.bind = [this](asio::any_io_executor, p2p::EndpointConfig config)
        -> asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>> {
      if (bind_error) co_return fail(*bind_error);
      auto id = crypto::public_key(config.secret_key);
      bound = net->add(*id, config.alpns, kAgentAddr);
      configs.push_back(std::move(config));
      co_return std::shared_ptr<p2p::Endpoint>(bound);
    };
    o.adjust_settings = [this](agent::AgentSettings& s) { hp_flag = s.hp_over_relay; };
    return o;
  }

  // Settings in Self mode with the given keys; allow, relays and the hp flag keep their defaults.
  EndpointSettings settings(std::vector<files::SigningKey> keys) {
    EndpointSettings s;
    s.mode = files::BindingMode::Self;
    s.signing_keys = std::move(keys);
    return s;
  }

  // A refused start records a test failure with the error text and yields nullptr, which lets
  // callers stop with `CO_ASSERT(handle)`.
  asio::awaitable<std::unique_ptr<EndpointHandle>> start(const EndpointSettings& s) {
    auto handle = co_await factory.start(key, s, table);
    EXPECT_TRUE(handle) << handle.error().to_string();
    co_return handle ? std::move(*handle) : nullptr;
  }

  // Registered on the same network as the agent with id 0xdd. It relies on `net` being declared
  // and built above.
  device::Device device{net->add(p2p::EndpointId{0xdd}, {}, kDeviceAddr)};
  // Mints passes for this agent and device, signed with `portal.seed`; the endpoint accepts them
  // only while `portal.key` is among its signing keys.
  device::PassMinter minter{portal.seed.clone(), key.agent_id(), device.id_text()};

  // A TCP pass for `target`. The dereference assumes minting succeeds.
  std::string pass_to(const asio::ip::tcp::endpoint& target) {
    device::PassOrder order;
    order.target = {target.address().to_string(), target.port(), "tcp"};
    return *minter.mint(order);
  }

  // One tunnel through the endpoint to `echo`: what came back, or the error.
  asio::awaitable<std::string> echo_through(std::string pass) {
    // Needs a prior start: `bound` supplies the id the device expects at `kAgentAddr`.
    auto link = co_await device.connect(kAgentAddr, bound->id());
    if (!link) co_return "connect: " + link.error().to_string();
    auto stream = co_await (*link)->open_tcp(std::move(pass));
    if (!stream) co_return stream.error().to_string();
    // Finishing the send side tells the echo server the input has ended, so it closes its side and
    // `read_all` can return.
    if (!co_await stream->send->write(bytes("hello")) || !stream->send->finish())
      co_return "write failed";
    co_return co_await read_all(*stream->recv);
  }
};

// `from_state` keeps only mode, allow list, signing keys, relay URLs and `hp_over_relay`. Of
// these, only `hp_over_relay` may change without a new endpoint, since a running handle switches
// it through `set_hp_over_relay`. Comparisons are exact: relay order matters, and so does the case
// of a key's hex text.
TEST(EndpointSettings, TakesFiveFieldsAndTellsWhenANewEndpointIsNeeded) {
  files::State state;
  state.agent_id = std::string(64, 'a');
  state.name = "desk";
  state.mode = files::BindingMode::Gateway;
  state.allow = {"10.0.0.0/8:80/tcp"};
  state.signing_keys = {{"k1", "aa"}, {"k2", "bb"}};
  state.relay_urls = {"https://a.example/", "https://b.example/"};
  state.database_label = "Office";
  state.hp_over_relay = true;
  auto base = EndpointSettings::from_state(state);
  EXPECT_EQ(base, (EndpointSettings{files::BindingMode::Gateway, state.allow, state.signing_keys,
                                    state.relay_urls, true}));

  struct Case {
    const char* what;
    std::function<void(files::State&)> change;
    bool new_endpoint;
  };
  const Case cases[] = {
      {"name", [](files::State& s) { s.name = "laptop"; }, false},
      {"label", [](files::State& s) { s.database_label.reset(); }, false},
      {"hp_over_relay", [](files::State& s) { s.hp_over_relay = false; }, false},
      {"mode", [](files::State& s) { s.mode = files::BindingMode::Self; }, true},
      {"allow", [](files::State& s) { s.allow.push_back("10.0.0.0/8:443/web"); }, true},
      {"key id", [](files::State& s) { s.signing_keys[1].kid = "k3"; }, true},
      {"key text", [](files::State& s) { s.signing_keys[0].public_key_hex = "AA"; }, true},
      {"key count", [](files::State& s) { s.signing_keys.pop_back(); }, true},
      {"relay order", [](files::State& s) { std::swap(s.relay_urls[0], s.relay_urls[1]); }, true},
  };
  for (const auto& c : cases) {
    // Each case changes one field of a copy, so every comparison is against the same base.
    auto changed = state;
    c.change(changed);
    EXPECT_EQ(base.needs_new_endpoint(EndpointSettings::from_state(changed)), c.new_endpoint)
        << c.what;
  }
}

TEST(RelayMap, UsableUrlsOncePerUrlInUrlOrderWithAWarningForTheRest) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> urls;
    std::optional<std::string> warning;  // "refused=N used=M"
  };
  const Case cases[] = {
      {{"ftp://relay.example/", "https://relay.example/"},
       {"https://relay.example/"},
       "refused=1 used=1"},
      {{"ftp://relay.example/", "http://10.0.0.1/"}, {}, "refused=2 used=0"},
      {{}, {}, std::nullopt},
      {{"https://b.example/", "https://a.example/", "https://b.example/"},
       {"https://a.example/", "https://b.example/"},
       std::nullopt},
      {{"https://RELAY.example", "http://127.0.0.1:8080/"},
       {"http://127.0.0.1:8080/", "https://relay.example/"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so the record count covers that case alone.
    auto logs = std::make_shared<log::CaptureSink>();
    log::ScopedSink sink(logs);
    auto map = relay_map(c.texts);
    std::vector<std::string> urls;
    for (const auto& r : map) {
      urls.push_back(r.url);
      EXPECT_EQ(r.quic_port, 7842);
    }
    EXPECT_EQ(urls, c.urls);
    auto records = logs->records();
    if (!c.warning) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "zodazador::agent");
    EXPECT_EQ(records[0].message, kRelayWarning);
    ASSERT_EQ(records[0].fields.size(), 2u);
    // Joins the two fields in their order as "name=value name=value" to compare with the expected
    // text.
    EXPECT_EQ(records[0].fields[0].name + "=" + records[0].fields[0].value + " " +
                  records[0].fields[1].name + "=" + records[0].fields[1].value,
              *c.warning);
  }
}

TEST(LocalAddresses, IpsOnlySortedV4FirstEachOnce) {
  auto direct = [](const char* a, uint16_t port) {
    return p2p::OwnAddress{p2p::PathKind::Direct, {asio::ip::make_address(a), port}, {}};
  };
  std::vector<p2p::OwnAddress> own = {direct("fe80::1", 3),
                                      direct("192.0.2.5", 1),
                                      {p2p::PathKind::Relay, {}, "https://relay.example/"},
                                      direct("192.0.2.5", 2),
                                      direct("10.0.0.9", 1)};
  std::vector<asio::ip::address> want = {asio::ip::make_address("10.0.0.9"),
                                         asio::ip::make_address("192.0.2.5"),
                                         asio::ip::make_address("fe80::1")};
  EXPECT_EQ(local_addresses_of(own), want);
}

// Each refusal happens before the bind hook runs: `configs` stays empty. No relay warning is
// logged either, even though `wrong_keys` lists an ftp relay, so no relays were mapped.
TEST_F(FactoryTest, RefusesWithoutBindingAnything) {
  struct Case {
    const char* what;
    EndpointSettings settings;
    std::string error;
  };
  EndpointSettings wrong_keys;
  // Neither hex text has the length of an encoded key, so neither decodes.
  wrong_keys.signing_keys = {{"k1", std::string(63, 'a')}, {"k2", std::string(66, 'b')}};
  wrong_keys.relay_urls = {"ftp://relay.example/"};
  EndpointSettings bad_allow = settings({portal.key});
  bad_allow.allow = {"10.0.0.0/8:80/tcp", "bogus"};
  const Case cases[] = {
      {"keys that do not decode", wrong_keys, "no usable portal signing key"},
      {"no keys", settings({}), "no usable portal signing key"},
      // Refused in mode self too, where the rules are never applied.
      {"a bad allow entry", bad_allow, "bad allow-list entry: bogus"},
  };
  for (const auto& c : cases) {
    // `run` drives `io` until this coroutine finishes.
    run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await factory.start(key, c.settings, table);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }());
  }
  EXPECT_TRUE(configs.empty());
  EXPECT_FALSE(logs->contains(kRelayWarning));

  // With valid settings the start does reach the hook, and the hook's error comes back prefixed
  // with "bind agent endpoint: ".
  bind_error = "address in use";
  auto good = settings({portal.key});
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await factory.start(key, good, table);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().to_string(), "bind agent endpoint: address in use");
  }());
}

// The config passed to bind carries the agent seed as its secret key and offers "zodazador/2"
// before "zodazador/1". Of the three relay texts, one URL survives: the duplicate is dropped and
// the ftp one is refused with the warning. The resolver is layered, with the OS resolver first and
// then a public resolver using the options' name servers.
TEST_F(FactoryTest, GivesTheLayerItsKeyProtocolsRelaysAndResolver) {
  auto s = settings({portal.key});
  s.relay_urls = {"https://relay.example/", "ftp://relay.example/", "https://relay.example/"};
  run(io, [&]() -> asio::awaitable<void> {
    auto handle = co_await start(s);
    CO_ASSERT(handle);
    // Closed before the config is inspected, so no endpoint is left open after the body.
    co_await handle->close();
  }());
  ASSERT_EQ(configs.size(), 1u);
  const auto& c = configs[0];
  // The bytes are compared, since the two seed objects are distinct.
  EXPECT_TRUE(std::ranges::equal(c.secret_key.span(), key.seed.span()));
  EXPECT_EQ(c.alpns, (std::vector<std::string>{"zodazador/2", "zodazador/1"}));
  ASSERT_EQ(c.relays.size(), 1u);
  EXPECT_EQ(c.relays[0].url, "https://relay.example/");
  EXPECT_EQ(c.relays[0].quic_port, 7842);
  EXPECT_TRUE(logs->contains(kRelayWarning));
  auto* layered = dynamic_cast<dns::Layered*>(c.resolver.get());
  ASSERT_TRUE(layered);
  ASSERT_EQ(layered->layers().size(), 2u);
  EXPECT_TRUE(dynamic_cast<dns::OsResolver*>(layered->layers()[0].get()));
  auto* pub = dynamic_cast<dns::PublicResolver*>(layered->layers()[1].get());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->servers(), local_dns);
  // The product's own list stays the public one.
  EXPECT_EQ(AgentFactoryOptions{}.name_servers, dns::public_name_servers());
}

TEST_F(FactoryTest, ServesDevicesWithTheKeysThatDecodeUntilClosed) {
  test::TcpEcho echo(io.get_executor());
  run(io, [&]() -> asio::awaitable<void> {
    // The "zz" key does not decode and is skipped. The start still succeeds because `portal.key`
    // decodes.
    auto s = settings({{"bad", "zz"}, portal.key});
    auto handle = co_await start(s);
    CO_ASSERT(handle);
    EXPECT_EQ(co_await echo_through(pass_to(echo.endpoint())), "hello");

    // A pass signed by a key the binding does not list is refused.
    Portal other;
    device::PassMinter stranger(other.seed.clone(), key.agent_id(), device.id_text());
    device::PassOrder order;
    order.target = {"127.0.0.1", echo.endpoint().port(), "tcp"};
    // A stranger's pass names the right agent and device, but its signing key is not listed. The
    // refusal arrives as the stream's error text.
    EXPECT_EQ(co_await echo_through(*stranger.mint(order)), "pass signature is invalid");

    co_await handle->close();
    // Closing the handle closes the endpoint that was bound.
    EXPECT_TRUE(bound->is_closed());
    echo.stop();
  }());
}

// Both starts use the same agent key and the same tunnels table. A pass spent through the first
// endpoint is refused by the second.
TEST_F(FactoryTest, ASpentPassStaysSpentAcrossARestart) {
  test::TcpEcho echo(io.get_executor());
  run(io, [&]() -> asio::awaitable<void> {
    auto pass = pass_to(echo.endpoint());
    auto s = settings({portal.key});
    auto first = co_await start(s);
    CO_ASSERT(first);
    EXPECT_EQ(co_await echo_through(pass), "hello");
    co_await first->close();
    auto second = co_await start(s);
    CO_ASSERT(second);
    EXPECT_EQ(co_await echo_through(pass), "pass was already used");
    co_await second->close();
    echo.stop();
  }());
}

TEST_F(FactoryTest, HandleReportsAndControlsTheEndpoint) {
  run(io, [&]() -> asio::awaitable<void> {
    auto s = settings({portal.key});
    s.hp_over_relay = false;
    auto handle = co_await start(s);
    CO_ASSERT(handle);

    // `set_hp_over_relay` returns the previous value: false on the first call (the start used
    // false) and true on the second. Both calls leave the shared flag true without a restart.
    EXPECT_FALSE(handle->set_hp_over_relay(true));
    EXPECT_TRUE(hp_flag->load());
    EXPECT_TRUE(handle->set_hp_over_relay(true));
    EXPECT_TRUE(hp_flag->load());

    // Same rules as `local_addresses_of`: the duplicate IP collapses and IPv4 comes first.
    bound->set_own_addresses(
        {{p2p::PathKind::Direct, {asio::ip::make_address("fe80::1"), 1}, {}},
         {p2p::PathKind::Direct, {asio::ip::make_address("192.0.2.5"), 1}, {}},
         {p2p::PathKind::Direct, {asio::ip::make_address("192.0.2.5"), 2}, {}}});
    EXPECT_EQ(handle->local_addresses(),
              (std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.5"),
                                              asio::ip::make_address("fe80::1")}));

    using S = p2p::RelayState::Status;
    // Only Connected becomes connected=true. A Failed status keeps its error text only when that
    // text is non-empty, so d's empty text becomes nullopt. Connecting yields neither an error nor
    // a connection.
    bound->set_relay_status({{"https://a.example/", S::Connecting, ""},
                             {"https://b.example/", S::Connected, ""},
                             {"https://c.example/", S::Failed, "refused by relay"},
                             {"https://d.example/", S::Failed, ""}});
    EXPECT_EQ(handle->relay_status(),
              (std::vector<RelayStatus>{{"https://a.example/", std::nullopt, false},
                                        {"https://b.example/", std::nullopt, true},
                                        {"https://c.example/", "refused by relay", false},
                                        {"https://d.example/", std::nullopt, false}}));

    co_await handle->network_change();
    EXPECT_EQ(bound->network_changes(), 1);

    co_await handle->close();
    EXPECT_TRUE(bound->is_closed());
    // After close the handle reports nothing and no longer forwards network changes, so the count
    // stays at 1.
    EXPECT_TRUE(handle->relay_status().empty());
    EXPECT_TRUE(handle->local_addresses().empty());
    co_await handle->network_change();
    EXPECT_EQ(bound->network_changes(), 1);
  }());
}

// Destroying the handle without `close()` leaves the endpoint open. A tunnel opened earlier keeps
// working, while a connection arriving afterwards is never served.
TEST_F(FactoryTest, ReleasingTheHandleStopsTakingConnectionsButKeepsTunnels) {
  test::TcpEcho echo(io.get_executor());
  // Declared outside the coroutine so the link and tunnel outlive the body's frame and the handle
  // it held.
  std::shared_ptr<device::AgentLink> link;
  std::optional<p2p::BiStream> tunnel;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = settings({portal.key});
    auto handle = co_await start(s);
    CO_ASSERT(handle);
    auto l = co_await device.connect(kAgentAddr, bound->id());
    CO_ASSERT(l);
    link = *l;
    auto t = co_await link->open_tcp(pass_to(echo.endpoint()));
    CO_ASSERT(t);
    tunnel = std::move(*t);
  }());
  // (the handle went with the body's frame)
  EXPECT_FALSE(bound->is_closed());

  // A connection that comes now is never taken: its stream gets no answer.
  std::optional<Result<device::OpenedStream>> late;
  // Named: the coroutine keeps referring to the lambda after start() returns.
  auto late_body = [&]() -> asio::awaitable<void> {
    auto l = co_await device.connect(kAgentAddr, bound->id());
    CO_ASSERT(l);
    proto::Open open{std::nullopt, pass_to(echo.endpoint()), std::nullopt};
    late = co_await (*l)->open(open);
  };
  // Spawned without waiting. `poll()` then runs ready work until none is left, never blocking, so
  // an open that got no answer leaves `late` empty.
  auto waiting = test::start(io.get_executor(), late_body());
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(late.has_value());

  // The tunnel opened before still carries bytes.
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await tunnel->send->write(bytes("still")));
    CO_ASSERT(tunnel->send->finish());
    EXPECT_EQ(co_await read_all(*tunnel->recv), "still");
  }());
  // The tunnel and link are dropped before the endpoint is closed.
  tunnel.reset();
  link.reset();
  echo.stop();
  // Closing the endpoint ends the unanswered open, so the waiting coroutine can finish;
  // `run_until` checks that it does.
  run(io, bound->close());
  EXPECT_TRUE(test::run_until(io, [&] { return waiting->done.load(); }));
}

}  // namespace
}  // namespace zodazador::supervisor
