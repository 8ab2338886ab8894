// `status` against state directories as the agent leaves them.

#include <gmock/gmock.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/markers.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/run/status.hpp"
#include "agent/src/supervisor/relay_watch.hpp"
#include "agent/tests/main_fixture.hpp"

namespace zodazador::main {
namespace {

using ::testing::HasSubstr;

constexpr const char* kA = "aaaa000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kB = "bbbb000000000000000000000000000000000000000000000000000000000002";

std::string overall(const std::string& tunnels = "[]", const std::string& extra = "") {
  return R"({
  "state": "connected",
  "agent_id": ")" +
         std::string(kA) + R"(",
  "name": "office",
  "mode": "self",
  "portal": "",
  "last_heartbeat": "2026-01-31T23:59:59Z",
  "version": "1.2.3",
  "active_tunnels": )" +
         tunnels + R"(,
  "database_id": 7,
  "database_label": "Sales",
  "relay": "https://relay.example"
  )" + extra +
         "}";
}

// The status file of link kA, connected with one tunnel unless others are given.
std::string link_a(
    const std::string& extra = "",
    const std::string& tunnels = R"([{"user": "ann", "target": "t", "since": "s"}])") {
  return R"({"state": "connected", "agent_id": ")" + std::string(kA) +
         R"(", "name": "office", "mode": "gateway", "portal": "https://p.example",
            "last_heartbeat": "2026-01-31T23:59:59Z", "version": "1.2.3",
            "active_tunnels": )" +
         tunnels + R"(, "database_id": 7, "relay": "https://relay.example")" + extra + "}";
}

class Status : public CommandTest {
 protected:
  void put(const std::filesystem::path& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    test::put_file(folder / "status.json", text);
  }
  std::filesystem::path link(const char* id) { return state.dir / "links" / id; }
  std::string hint() { return *not_linked_hint(0) + "\n"; }
  // The agent that wrote the files runs: this process holds the state directory for it.
  void agent_runs() {
    std::filesystem::create_directories(state.dir);
    auto held = files::hold_agent_lock(state.dir, files::AgentRole::Foreground);
    ASSERT_TRUE(held) << held.error().to_string();
    agent.emplace(std::move(*held));
  }
  // The machine's own state directory, whose writer is the service.
  void machine_state() { ctx.default_state = state; }
  void written_at(const std::filesystem::path& folder, std::chrono::system_clock::time_point t) {
    std::filesystem::last_write_time(
        folder / "status.json",
        std::chrono::file_clock::from_sys(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
  }
  void TearDown() override {
    agent.reset();
    if (tz) {
      setenv("TZ", tz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    CommandTest::TearDown();
  }
  void utc() {
    if (const char* v = getenv("TZ")) tz = v;
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::optional<files::AgentLock> agent;
  std::optional<std::string> tz;
};

TEST_F(Status, FreshComputer) {
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out.str(),
            "State: not-enrolled (no status file yet; the service has not run)\n" + hint());
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0);
  EXPECT_EQ(out.str(), "{\"state\":\"not-enrolled\"}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Status, OverallWithoutLinksShowsTheHintAfterTheState) {
  agent_runs();
  put(state.dir, overall());
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out.str(), "State:          connected\n" + hint() +
                           "Name:           office\n"
                           "Mode:           self\n"
                           "Agent id:       " +
                           kA +
                           "\n"
                           "Portal:         " +
                           std::string(portal::kDefaultPortalUrl) +
                           "\n"
                           "Last heartbeat: 2026-01-31T23:59:59Z\n"
                           "Version:        1.2.3\n"
                           "Active tunnels: 0\n");
}

// The first block sums up the links below it by the agent's own rule (the least live link, every
// link's tunnels), whatever the overall file, written up to a pass earlier, still says.
TEST_F(Status, LinksAndTunnelsAsText) {
  agent_runs();
  put(state.dir, overall("[]", R"(, "problem": "not_in_database")"));
  put(link(kA),
      link_a(R"(, "problem": "allow_unreadable")",
             R"([{"user": "ann", "target": "127.0.0.1:3389", "since": "2026-01-31T10:00:00Z"},
      {"user": "bob", "target": "127.0.0.1:80", "since": "2026-01-31T11:00:00Z"},
      {"user": "cy", "target": "10.0.0.5:22", "since": "2026-01-31T12:00:00Z"}])"));
  // A malformed link status is left out; a link status without name and database still shows.
  put(link(kB), "{ not json");
  put(state.dir / "links" / (std::string(63, 'c') + "d"),
      R"({"state": "offline", "portal": "", "version": "1.2.3", "active_tunnels": []})");
  const std::string retrying = " (the service cannot reach the portal right now; it keeps trying)";
  EXPECT_EQ(run({"status"}), 0);
  // The problem a link's portal named is the reason, shown below, rather than a portal out of
  // reach.
  EXPECT_EQ(out.str(),
            "State:          offline\n"
            "Portal:         " +
                std::string(portal::kDefaultPortalUrl) +
                "\n"
                "Last heartbeat: 2026-01-31T23:59:59Z\n"
                "Version:        1.2.3\n"
                "Problem:        allow_unreadable\n"
                "Active tunnels: 3\n"
                "  ann -> 127.0.0.1:3389 since 2026-01-31T10:00:00Z\n"
                "  bob -> 127.0.0.1:80 since 2026-01-31T11:00:00Z\n"
                "  cy -> 10.0.0.5:22 since 2026-01-31T12:00:00Z\n"
                "\n"
                "Link:           office (database 7)\n"
                "  State:        connected\n"
                "  Mode:         gateway\n"
                "  Agent id:     " +
                kA +
                "\n"
                "  Relay:        https://relay.example\n"
                "  Heartbeat:    2026-01-31T23:59:59Z\n"
                "  Problem:      allow_unreadable\n"
                "  Connections:  3\n"
                "\n"
                "Link:           ? (database ?)\n"
                "  State:        offline" +
                retrying +
                "\n"
                "  Mode:         ?\n"
                "  Agent id:     ?\n"
                "  Relay:        none connected\n"
                "  Heartbeat:    never\n"
                "  Connections:  0\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Status, JsonHoldsEveryKeyAndTheLinks) {
  agent_runs();
  put(state.dir, overall());
  put(link(kB), R"({"state": "connecting", "portal": "", "version": "1.2.3",
                    "active_tunnels": []})");
  EXPECT_EQ(run({"status", "--json"}), 0);
  EXPECT_EQ(out.str(), std::string(R"({
  "active_tunnels": [],
  "agent_id": null,
  "database_id": null,
  "database_label": null,
  "last_heartbeat": null,
  "links": [
    {
      "active_tunnels": [],
      "agent_id": null,
      "database_id": null,
      "database_label": null,
      "last_heartbeat": null,
      "mode": null,
      "name": null,
      "portal": "",
      "problem": null,
      "relay": null,
      "state": "connecting",
      "version": "1.2.3"
    }
  ],
  "mode": null,
  "name": null,
  "portal": "",
  "problem": null,
  "relay": null,
  "state": "connecting",
  "version": "1.2.3"
}
)"));
}

// The files keep what the agent last wrote; once it has gone (killed, crashed, stopped), they are
// told as that, and nothing they listed is connected any more.
TEST_F(Status, WithTheAgentGoneTheFilesAreTheLastStateWritten) {
  utc();
  machine_state();
  put(state.dir,
      overall(R"([{"user": "ann", "target": "127.0.0.1:3389", "since": "2026-01-31T10:00:00Z"}])"));
  put(link(kA), link_a());
  const auto at = std::chrono::sys_days{std::chrono::February / 1 / 2026} +
                  std::chrono::minutes(2) + std::chrono::seconds(30);
  written_at(state.dir, at);
  written_at(link(kA), at);
  // A record of a process that has ended, as a killed agent leaves it.
  test::put_file(state.dir / files::kAgentRecordFile, std::to_string(getpid()) + " 1 run\n");

  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_EQ(out.str(), std::string("State:          not running; last state written at "
                                   "2026-02-01 00:02: connected\n"
                                   "Service:        not installed\n"
                                   "Portal:         https://p.example\n"
                                   "Last heartbeat: 2026-01-31T23:59:59Z\n"
                                   "Version:        1.2.3\n"
                                   "Active tunnels: 0\n"
                                   "\n"
                                   "Link:           office (database 7)\n"
                                   "  State:        not running; last state written at "
                                   "2026-02-01 00:02: connected\n"
                                   "  Mode:         gateway\n"
                                   "  Agent id:     ") +
                           kA +
                           "\n"
                           "  Relay:        none connected\n"
                           "  Heartbeat:    2026-01-31T23:59:59Z\n"
                           "  Connections:  0\n");

  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
  const auto doc = nlohmann::json::parse(out.str());
  const nlohmann::json missing = "(missing)";
  const nlohmann::json expected = {{"state", "not-running"},
                                   {"last_state", "connected"},
                                   {"written_at", "2026-02-01T00:02:30Z"},
                                   {"active_tunnels", nlohmann::json::array()},
                                   {"relay", nullptr},
                                   {"last_heartbeat", "2026-01-31T23:59:59Z"}};
  const auto links = doc.value("links", nlohmann::json::array());
  ASSERT_EQ(links.size(), 1u);
  for (const nlohmann::json& d : {doc, links[0]}) {
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(d.value(key, missing), value) << key;
    }
  }
  EXPECT_EQ(doc.value("service", missing), "not-installed");
}

// Why no agent writes: what the service manager says of the service. Only for the machine's own
// state directory, which the service serves.
TEST_F(Status, TheServiceRowTellsWhyNothingWrites) {
  namespace ps = platform::service;
  put(state.dir, overall());
  struct Row {
    std::optional<ps::ServiceState> state;  // none: not installed
    std::string text, json;
    pid_t pid = 0;
    std::string last_error = "";  // what its manager keeps of its error output
    std::string error_log = "";
  };
  const std::string cause = "error: service failed: write agent.pid: no space left on device";
  const std::string failed =
      "starting (failed: write agent.pid: no space left on device; it is "
      "started again shortly)";
  // Starting without a process: it failed and waits to be started again; with the cause where
  // its manager keeps what it wrote, else where to read it. At a try it runs for a moment, and
  // is still being started.
  for (const Row& row : std::vector<Row>{
           {std::nullopt, "not installed", "not-installed"},
           {ps::ServiceState::Stopped, "stopped", "stopped", 0, cause},
           {ps::ServiceState::Starting, "starting (failed; it is started again shortly)",
            "starting"},
           {ps::ServiceState::Starting, failed, "starting", 0, cause},
           {ps::ServiceState::Running, failed, "starting", 4242, cause},
           {ps::ServiceState::Starting,
            "starting (failed; `journalctl -u zodazador` shows why; it is started again shortly)",
            "starting", 0, "", "journalctl -u zodazador"}}) {
    SCOPED_TRACE(row.text);
    services->services.clear();
    services->last_error = row.last_error;
    services->error_log = row.error_log;
    if (row.state) {
      ps::ServiceConfig config;
      config.name = "zodazador";
      services->services.push_back({config, *row.state, row.pid});
    }
    machine_state();
    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("\nService:        " + row.text + "\n"));
    out.str("");
    EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
    EXPECT_EQ(nlohmann::json::parse(out.str()).value("service", ""), row.json);
  }
  // Another state directory is not the service's: nothing is said of it.
  services->last_error.clear();
  services->error_log.clear();
  ctx.default_state = files::BindingPaths{tmp / "machine", tmp / "machine", false};
  out.str("");
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_THAT(out.str(), ::testing::StartsWith("State:          not running; last state written"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("Service:")));
}

// A foreground run on the machine's state directory keeps the service out: the service row says
// so, in the text and the JSON document, while the service is meant to run (still being started,
// whether or not a try runs just now); once it is stopped nothing tries to start it, and nothing
// needs explaining.
TEST_F(Status, TheServiceRowSaysWhichAgentKeepsTheServiceOut) {
  namespace ps = platform::service;
  machine_state();
  put(state.dir, overall());
  agent_runs();
  const std::string why = "cannot start: another agent serves this state directory: a foreground "
                          "run, process " +
                          std::to_string(getpid());
  ps::ServiceConfig config;
  config.name = "zodazador";
  for (ps::ServiceState s : {ps::ServiceState::Starting, ps::ServiceState::Running}) {
    SCOPED_TRACE(static_cast<int>(s));
    services->services.assign(1, {config, s, s == ps::ServiceState::Running ? 4242 : 0});
    const std::string word = "starting";
    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("\nService:        " + word + " (" + why + ")\n"));
    EXPECT_THAT(out.str(), ::testing::StartsWith("State:          connected\n"));
    out.str("");
    EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
    auto doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc.value("service", ""), word);
    EXPECT_EQ(doc.value("service_problem", ""), why);
  }
  services->services.assign(1, {config, ps::ServiceState::Stopped, 0});
  out.str("");
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("\nService:        stopped\n"));
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
  EXPECT_FALSE(nlohmann::json::parse(out.str()).contains("service_problem"));
}

// Right after an enrolment, before the service has written anything, the link is there.
TEST_F(Status, ALinkWithoutStatusIsWaitingForTheService) {
  machine_state();
  add_binding(files::make_key());
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_EQ(out.str(),
            "State:          linked; waiting for the service (no status written yet)\n"
            "Service:        not installed\n");
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
  EXPECT_EQ(nlohmann::json::parse(out.str()),
            (nlohmann::json{{"state", "waiting-for-service"}, {"service", "not-installed"}}));
}

// README's order: the service runs with nothing to serve, then `enroll` writes the link. Until the
// run loop's next pass its overall file still says not-enrolled and the link has no status: the
// link is there, connecting.
TEST_F(Status, RightAfterAnEnrolmentTheLinkIsConnecting) {
  agent_runs();
  run::write_overall_status(state, {});
  const files::TestKey key = files::make_key();
  add_binding(key);
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_THAT(out.str(), ::testing::StartsWith("State:          connecting\n"
                                               "Portal:         https://portal.example\n"));
  EXPECT_THAT(out.str(), HasSubstr("\nLink:           office-pc (database 7)\n"
                                   "  State:        connecting\n"
                                   "  Mode:         self\n"
                                   "  Agent id:     " +
                                   key.id + "\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("not-enrolled")));
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
  const auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc.value("state", ""), "connecting");
  ASSERT_EQ(doc["links"].size(), 1u);
  EXPECT_EQ(doc["links"][0].value("state", ""), "connecting");
  EXPECT_EQ(doc["links"][0].value("agent_id", ""), key.id);
}

// The supervisor has written its first successful heartbeat; the run loop's overall file is from
// the pass before, when the link was still connecting. The first lines say what the link says.
TEST_F(Status, TheFirstLinesAgreeWithTheLinkBelow) {
  agent_runs();
  const files::TestKey key = files::make_key();
  const files::BindingPaths folder = add_binding(key);
  const files::State binding = files::make_state(key.id);
  ASSERT_TRUE(files::write_status(
      folder.dir, supervisor::status_record(supervisor::BindingState::Connecting, &binding,
                                            "https://portal.example", std::nullopt)));
  run::write_overall_status(state, std::vector<std::string>{key.id});
  ASSERT_TRUE(files::write_status(
      folder.dir, supervisor::status_record(supervisor::BindingState::Connected, &binding,
                                            "https://portal.example", 1769903999)));
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_THAT(out.str(), ::testing::StartsWith("State:          connected\n"
                                               "Portal:         https://portal.example\n"
                                               "Last heartbeat: 2026-01-31T23:59:59Z\n"));
  EXPECT_THAT(out.str(), HasSubstr("  State:        connected\n"));
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
  const auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc.value("state", ""), "connected");
  EXPECT_EQ(doc.value("last_heartbeat", ""), "2026-01-31T23:59:59Z");
}

// Offline because the portal cannot be reached is said so, as the window says it; not where the
// service was switched offline or the portal named a problem, nor where no agent runs to keep
// trying.
TEST_F(Status, OfflineTellsWhyOnlyWhileTheServiceKeepsTrying) {
  struct Row {
    bool runs, switched_offline;
    std::string problem;
    std::string first_line;
  };
  for (const Row& row : std::vector<Row>{
           {true, false, "",
            "State:          offline (the service cannot reach the portal right now; it keeps "
            "trying)\n"},
           {true, true, "", "State:          offline\n"},
           {true, false, R"(, "problem": "not_in_database")", "State:          offline\n"},
           {false, false, "", "State:          not running; last state written at "}}) {
    SCOPED_TRACE(row.first_line + row.problem);
    agent.reset();
    if (row.runs) agent_runs();
    put(state.dir, overall());
    put(link(kA), link_a());
    put(link(kB), R"({"state": "offline", "portal": "", "version": "1.2.3", "active_tunnels": [])" +
                      row.problem + "}");
    ASSERT_TRUE(files::set_marker(state.dir, files::kOfflineMarker, row.switched_offline));
    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_THAT(out.str(), ::testing::StartsWith(row.first_line));
    EXPECT_EQ(out.str().find("cannot reach") != std::string::npos,
              row.runs && !row.switched_offline && row.problem.empty());
  }
}

TEST_F(Status, MalformedOverallStatusFailsWithOneLine) {
  put(state.dir, R"({"state": "connected", "state": "offline"})");
  EXPECT_EQ(run({"status"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: status.json is malformed: "));
  std::string text = err.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(Status, UnreadableOverallStatusFails) {
  std::filesystem::create_directories(state.dir / "status.json");
  EXPECT_EQ(run({"status", "--json"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("error: read status.json: "));
}

}  // namespace
}  // namespace zodazador::main
