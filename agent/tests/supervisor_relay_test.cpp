// The texts the supervisor describes relays with, the relay probe on loopback, the relay watch
// step by step, and the two config makers.
#include <fmt/format.h>

#include <asio/ip/tcp.hpp>

#include "agent/src/supervisor/relay_watch.hpp"
#include "agent/tests/supervisor_fixture.hpp"
#include "platform/src/elevation.hpp"

namespace zodazador::test {
namespace {

using supervisor::RelayStatus;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The summary joins entries with "; ". An entry reads "connected", "not connected (error)" when it
// has an error, and "connecting" otherwise. A missing reading means no endpoint; an empty list
// mentions the absent home relay. `first_relay_error` takes the first error present.
TEST(RelayTexts, SummaryListAndFirstError) {
  supervisor::RelayReading two =
      std::vector<RelayStatus>{{"https://a.example/", std::nullopt, true},
                               {"https://b.example/", "refused", false},
                               {"https://c.example/", std::nullopt, false}};
  EXPECT_EQ(supervisor::relay_summary(two),
            "https://a.example/ connected; https://b.example/ not connected (refused); "
            "https://c.example/ connecting");
  EXPECT_EQ(supervisor::relay_list_text(two),
            "https://a.example/, https://b.example/, https://c.example/");
  EXPECT_EQ(supervisor::first_relay_error(two), "refused");
  EXPECT_EQ(supervisor::relay_summary(std::nullopt), "no endpoint running");
  EXPECT_THAT(supervisor::relay_summary(std::vector<RelayStatus>{}), HasSubstr("no home relay"));
  EXPECT_EQ(supervisor::relay_list_text(std::nullopt), "");
  EXPECT_EQ(supervisor::addresses_text(std::vector{asio::ip::make_address("192.0.2.5"),
                                                   asio::ip::make_address("fe80::1")}),
            "192.0.2.5, fe80::1");
}

// The port comes from the URL when it names one. Otherwise http gives 80, and https or a bare host
// gives 443; the scheme matches case-insensitively. A connect reports "host:port -> ip; TCP
// connected in N ms", and only the prefix is checked where nothing listens.
TEST(RelayProbe, TakesThePortFromTheUrlOrItsScheme) {
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = listening.local_endpoint().port();
  EXPECT_THAT(supervisor::probe_relay_blocking(fmt::format("https://127.0.0.1:{}/relay", port)),
              MatchesRegex(fmt::format("127\\.0\\.0\\.1:{} -> 127\\.0\\.0\\.1; TCP connected in "
                                       "[0-9]+ ms",
                                       port)));
  EXPECT_THAT(supervisor::probe_relay_blocking("HTTP://127.0.0.1/relay"),
              HasSubstr("127.0.0.1:80 -> 127.0.0.1; "));
  EXPECT_THAT(supervisor::probe_relay_blocking("127.0.0.1"), HasSubstr("127.0.0.1:443 -> "));
  // Once the acceptor is closed, the same port refuses the connection, producing the failure text.
  listening.close();
  EXPECT_THAT(supervisor::probe_relay_blocking(fmt::format("https://127.0.0.1:{}", port)),
              HasSubstr(fmt::format("TCP to 127.0.0.1:{} failed after", port)));
}

class RelayWatchSteps : public SupervisorTest {
 protected:
  // Each step moves the watch's clock 5 s forward and feeds one reading to `watch_relays`.
  supervisor::RelayActions step(supervisor::RelayReading reading) {
    now += 5s;
    return supervisor::watch_relays(state, watch, reading, now);
  }
  supervisor::SupervisorState state;
  supervisor::RelayWatch watch;
  supervisor::Instant now{};
};

// Ten readings without a relay (50 s) do not restart it. A missing reading sets the home relay to
// Unknown and resets the count. Twelve down readings after that still do not restart; the
// thirteenth, 60 s after the first of them, does.
TEST_F(RelayWatchSteps, AnUnknownStatusStartsTheCountAgainAndItsEndLogsNothing) {
  state.state.relay_urls = {"https://relay.example"};
  watch = supervisor::RelayWatch::start(config());
  std::vector<RelayStatus> down{{"https://relay.example/", std::nullopt, false}};
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(step(down).restart);  // 50 s without relay
  EXPECT_FALSE(step(std::nullopt).restart) << "no endpoint: unknown";
  EXPECT_EQ(watch.home_relay, supervisor::HomeRelay::Unknown);
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(step(down).restart) << i;
  EXPECT_TRUE(step(down).restart) << "60 s after the count started again";
  EXPECT_TRUE(logs->records().empty()) << "neither unknown nor its end is logged";
}

// While state.json exists, both makers take the portal from it. Once it is gone, the console maker
// uses ZODAZADOR_PORTAL and the service maker uses its default URL. Elevation and the environment
// are reset at the end.
TEST_F(SupervisorTest, ConfigMakersTakeThePortalFromTheStateElseTheirOwnFallback) {
  platform::set_elevated_for_testing(false);
  setenv("ZODAZADOR_PORTAL", "https://env.example/", 1);
  supervisor::SupervisorServices services;
  services.endpoint_factory = factory;
  files::LoadedBinding b{
      paths, read_back(files::read_state(paths.dir), "state.json"), {key.seed.clone(), {}}};
  EXPECT_EQ(service::binding_config(services, b).portal->base_url(), "https://portal.example");
  EXPECT_EQ(main::binding_config(services, b).portal->base_url(), "https://portal.example");

  std::filesystem::remove(files::state_path(paths.dir));
  auto console = main::binding_config(services, b);
  auto service = service::binding_config(services, b);
  EXPECT_EQ(console.portal->base_url(), "https://env.example");
  EXPECT_EQ(service.portal->base_url(), portal::kDefaultPortalUrl);
  // Each call builds its own tunnels table, so two configs never share one.
  EXPECT_NE(console.tunnels, service.tunnels) << "each start gets its own table";
  EXPECT_EQ(console.heartbeat_interval, 30s);
  EXPECT_EQ(console.tick, 5s);
  EXPECT_EQ(console.relay_restart_backoff_max, 600s);
  EXPECT_TRUE(console.jitter);
  EXPECT_EQ(console.endpoint_factory, factory);
  unsetenv("ZODAZADOR_PORTAL");
  platform::set_elevated_for_testing(std::nullopt);
}

// Starting at 30 s, each wait doubles: 30, 60, 120, 240. The next double, 480, is capped to 300,
// and later waits stay at 300. A reset returns the next wait to 30 s.
TEST(Backoff, DoublesToItsCapAndStartsOverAfterAReset) {
  supervisor::Backoff b{std::nullopt, 30s, 300s};
  std::vector<long> got;
  for (int i = 0; i < 6; ++i)
    got.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(supervisor::backoff_next(b)).count());
  EXPECT_THAT(got, ::testing::ElementsAre(30, 60, 120, 240, 300, 300));
  supervisor::backoff_reset(b);
  EXPECT_EQ(supervisor::backoff_next(b), 30s);
}

}  // namespace
}  // namespace zodazador::test
