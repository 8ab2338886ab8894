// The status watcher, driven pass by pass through its sleeper.

#include "tray/src/model/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "testing/support/env.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/core/app/requests.hpp"

namespace zodazador::model {
namespace {

using platform::service::ServiceState;
using platform::service::StartType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

StatusSnapshot with_tunnels(std::vector<Tunnel> tunnels) {
  StatusSnapshot s;
  s.state = LinkState::Connected;
  s.name = "office";
  s.active_tunnels = std::move(tunnels);
  return s;
}

// The same files, read once their writer has gone.
StatusSnapshot gone(StatusSnapshot s) {
  s.agent_running = false;
  s.written_at = 1772359200;
  return s;
}

const ServiceFacts kRunning{
    ServiceFacts::Installed{"zodazador", ServiceState::Running, StartType::Automatic}};
const ServiceFacts kStopped{
    ServiceFacts::Installed{"zodazador", ServiceState::Stopped, StartType::Automatic}};

// The world the watcher sees: scripted status and facts per status pass (the last entry
// repeats), an event loop that records what it is sent and ends after `loop_events` events,
// and actions to take at given passes.
struct Rig {
  test::TempDir tmp;
  std::vector<StatusSnapshot> statuses{StatusSnapshot{}};
  std::vector<ServiceFacts> facts{kRunning};
  std::map<int, std::function<void()>> at_pass;  // run while the watcher sleeps after a pass
  size_t loop_events = SIZE_MAX;
  bool notify = true;

  std::vector<app::TrayEvent> events;
  std::vector<std::string> toasts;
  int status_reads = 0, facts_reads = 0, passes = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  std::filesystem::path open_file() const { return tmp / "zodazador-tray-u.open"; }
  std::filesystem::path quit_file() const { return tmp / "zodazador-tray-u.quit"; }

  WatchHooks hooks() {
    WatchHooks h;
    h.read_status = [this](const std::filesystem::path& dir) {
      EXPECT_EQ(dir, tmp / "state");
      return statuses[std::min<size_t>(status_reads++, statuses.size() - 1)];
    };
    h.service_facts = [this] { return facts[std::min<size_t>(facts_reads++, facts.size() - 1)]; };
    h.logging_on = [](const std::filesystem::path&) {};
    h.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (auto it = at_pass.find(passes); it != at_pass.end()) it->second();
      ++passes;
      // A watcher that never ends would hang the test: stop it as a gone loop would.
      if (passes > 200) loop_events = 0;
    };
    h.lang = [] { return app::Lang::En; };
    h.toast = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "ZODAZador");
      toasts.push_back(text);
    };
    h.tunnel_text = [](app::Lang, bool connected) {
      return std::string(connected ? "{0} connected to {1}" : "{0} disconnected from {1}");
    };
    h.open_request = open_file();
    h.quit_request = quit_file();
    return h;
  }

  void run() {
    app::EventProxy proxy = [this](app::TrayEvent e) {
      if (events.size() >= loop_events) return false;
      events.push_back(std::move(e));
      return true;
    };
    watch(proxy, tmp / "state", notify, hooks());
  }

  // The kinds of the recorded events, by name.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const app::TrayEvent& e : events) {
      out.push_back(std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, app::event::StatusChanged>) return "status";
            if constexpr (std::is_same_v<T, app::event::Refresh>) return "refresh";
            if constexpr (std::is_same_v<T, app::event::OpenWindow>) return "open";
            if constexpr (std::is_same_v<T, app::event::QuitIcon>) return "quit";
            return "other";
          },
          e));
    }
    return out;
  }
};

TEST(Watch, FirstStatusAtOnceThenEveryFourthPass) {
  Rig rig;
  rig.statuses = {with_tunnels({{"ann", "rdp", "t1"}, {"bob", "web", "t2"}})};
  rig.loop_events = 3;
  rig.run();
  // The loop's fourth event failed: passes 0, 4, 8 read the status and 12 found the loop gone.
  EXPECT_THAT(rig.kinds(), ElementsAre("status", "refresh", "refresh"));
  EXPECT_EQ(rig.status_reads, 4);
  EXPECT_EQ(rig.facts_reads, 4);
  EXPECT_EQ(rig.passes, 12);
  for (auto d : rig.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(500));
  // Tunnels already open at the start are not news.
  EXPECT_THAT(rig.toasts, IsEmpty());
  const auto& first = std::get<app::event::StatusChanged>(rig.events[0]);
  EXPECT_EQ(first.snapshot, rig.statuses[0]);
  EXPECT_EQ(first.facts, kRunning);
}

TEST(Watch, TunnelsThatOpenAndCloseAreAnnounced) {
  Rig rig;
  const Tunnel a{"ann", "rdp", "t1"}, b{"bob", "web", "t2"}, c{"cid{1}", "ftp", "t3"};
  rig.statuses = {with_tunnels({a}), with_tunnels({a, b, c}), with_tunnels({c, b}),
                  with_tunnels({b, c}), with_tunnels({b, c})};
  rig.facts = {kRunning, kRunning, kRunning, kRunning, kStopped};
  rig.loop_events = 5;
  rig.run();
  EXPECT_THAT(rig.kinds(), ElementsAre("status", "status", "status", "status", "status"));
  // The reordering (third to fourth reading) and the facts alone (fifth) are changes without
  // toasts; every "{0}" is filled before any "{1}", so a user holding "{1}" gets the target.
  EXPECT_THAT(rig.toasts, ElementsAre("bob connected to web", "cidftp connected to ftp",
                                      "ann disconnected from rdp"));
}

// The agent's end is news though its files stay as they were; its tunnels are not announced as
// closed, since the window holds them down with the rest.
TEST(Watch, AnAgentThatEndsIsNewsWithTheSameFiles) {
  Rig rig;
  StatusSnapshot running = with_tunnels({{"ann", "rdp", "t1"}});
  running.agent_running = true;
  rig.statuses = {running, running, gone(running), gone(running)};
  rig.loop_events = 4;
  rig.run();
  EXPECT_THAT(rig.kinds(), ElementsAre("status", "refresh", "status", "refresh"));
  EXPECT_EQ(std::get<app::event::StatusChanged>(rig.events[2]).snapshot, gone(running));
  EXPECT_THAT(rig.toasts, IsEmpty());
}

TEST(Watch, ChangeListTakesEveryElementAlone) {
  const Tunnel a{"ann", "rdp", "t1"}, b{"bob", "web", "t2"}, a_later{"ann", "rdp", "t9"};
  using K = TunnelChange::Kind;
  EXPECT_THAT(tunnel_changes({}, {a, a}), ElementsAre(TunnelChange{"ann", "rdp", K::Connected},
                                                      TunnelChange{"ann", "rdp", K::Connected}));
  // A tunnel opened again later is another tunnel: since takes part.
  EXPECT_THAT(tunnel_changes({a, b}, {b, a_later}),
              ElementsAre(TunnelChange{"ann", "rdp", K::Connected},
                          TunnelChange{"ann", "rdp", K::Disconnected}));
  EXPECT_THAT(tunnel_changes({a, b}, {b, a}), IsEmpty());
}

TEST(Watch, NoToastsWhenTurnedOff) {
  Rig rig;
  rig.notify = false;
  rig.statuses = {with_tunnels({}), with_tunnels({{"ann", "rdp", "t1"}})};
  rig.loop_events = 2;
  rig.run();
  EXPECT_THAT(rig.kinds(), ElementsAre("status", "status"));
  EXPECT_THAT(rig.toasts, IsEmpty());
}

TEST(Watch, RequestFilesAreActedOnOnce) {
  Rig rig;
  // Pass 1 finds an open request, pass 3 finds both: open first, then quit, which ends it.
  rig.at_pass[0] = [&] { test::put_file(rig.open_file(), ""); };
  rig.at_pass[2] = [&] {
    test::put_file(rig.open_file(), "");
    test::put_file(rig.quit_file(), "");
  };
  rig.run();
  EXPECT_THAT(rig.kinds(), ElementsAre("status", "open", "open", "quit"));
  EXPECT_EQ(rig.passes, 3);
  EXPECT_EQ(rig.status_reads, 1);
  EXPECT_FALSE(std::filesystem::exists(rig.open_file()));
  EXPECT_FALSE(std::filesystem::exists(rig.quit_file()));
}

TEST(Watch, QuitEndsEvenWhenTheLoopIsGone) {
  Rig rig;
  test::put_file(rig.quit_file(), "");
  rig.loop_events = 0;
  rig.run();
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.passes, 0);
  EXPECT_FALSE(std::filesystem::exists(rig.quit_file()));

  // An open request the gone loop could not take ends the watcher too.
  Rig open;
  test::put_file(open.open_file(), "");
  open.loop_events = 0;
  open.run();
  EXPECT_EQ(open.passes, 0);
  EXPECT_EQ(open.status_reads, 0);
}

TEST(Watch, RealSourcesAndTheLoggingFlag) {
  Rig rig;
  std::filesystem::create_directories(rig.tmp / "state");
  test::put_file(rig.tmp / "state" / "logging-on", "");
  test::put_file(rig.tmp / "state" / "status.json", R"({"state": "connecting", "name": "home"})");
  app::set_logging_flag_for_testing(false);
  WatchHooks h = rig.hooks();
  h.read_status = {};
  h.logging_on = {};
  std::vector<app::TrayEvent> events;
  watch(
      [&](app::TrayEvent e) {
        events.push_back(std::move(e));
        return false;
      },
      rig.tmp / "state", true, h);
  ASSERT_EQ(events.size(), 1u);
  const auto& changed = std::get<app::event::StatusChanged>(events[0]);
  EXPECT_EQ(changed.snapshot.state, LinkState::Connecting);
  EXPECT_EQ(changed.snapshot.name, "home");
  EXPECT_TRUE(app::logging_flag());
  app::set_logging_flag_for_testing(false);
}

TEST(Watch, RequestPathsAreTheUsersInTheRuntimeFolder) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", tmp.path().string()).set("USERNAME", std::nullopt).set("USER", "bob");
  EXPECT_EQ(app::open_request_path(), tmp / "zodazador-tray-bob.open");
  EXPECT_EQ(app::quit_request_path(), tmp / "zodazador-tray-bob.quit");
}

}  // namespace
}  // namespace zodazador::model
