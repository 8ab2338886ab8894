// `status` against state directories as the agent leaves them.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/statvfs.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/markers.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/run/overall_status.hpp"
#include "agent/src/supervisor/relay_watch.hpp"
#include "agent/src/supervisor/supervisor.hpp"
#include "agent/tests/main_fixture.hpp"
#include "agent/tests/supervisor_fixture.hpp"
#include "platform/src/fs/secure_fs.hpp"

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
  std::string hint() { return not_linked_hint(0).value_or("(no hint)") + "\n"; }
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

// Nothing written and no link: the state is all the folder tells, and `--json` says just that,
// on one line; whether the service was installed, runs or keeps failing is said by its manager,
// in the text, for the machine's state directory.
TEST_F(Status, FreshComputer) {
  namespace ps = platform::service;
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out.str(),
            "State:          not-enrolled (no status file yet; no `run` has served this folder)\n" +
                hint());
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0);
  EXPECT_EQ(out.str(), "{\"state\":\"not-enrolled\"}\n");

  machine_state();
  struct Row {
    std::optional<ps::ServiceState> state;  // none: not installed
    std::string text;
    nlohmann::json json;
  };
  for (const Row& row :
       std::vector<Row>{{std::nullopt, "not installed", {{"service", "not-installed"}}},
                        {ps::ServiceState::Stopped, "stopped", {{"service", "stopped"}}},
                        {ps::ServiceState::Starting,
                         "starting (failed; it is started again shortly)",
                         {{"service", "starting"},
                          {"service_problem", "failed; it is started again shortly"}}}}) {
    SCOPED_TRACE(row.text);
    services->services.clear();
    if (row.state) {
      ps::ServiceConfig config;
      config.name = "zodazador";
      services->services.push_back({config, *row.state, 0});
    }
    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "State:          not-enrolled (no status file yet; the service has not run)\n"
              "Service:        " +
                  row.text + "\n" + hint());
    out.str("");
    EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
    EXPECT_EQ(out.str(), "{\"state\":\"not-enrolled\"}\n");
  }
  EXPECT_EQ(err.str(), "");
}

// A copy of the state directory moved aside with its links: `status` says how to put it back,
// and the hint to link this folder stands above it all the same, with or without a status file.
TEST_F(Status, TheHintStandsBesideACopyMovedAsideWithLinks) {
  std::filesystem::create_directories(state.dir.string() + ".untrusted-1700000000/links/" +
                                      std::string(64, 'a'));
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "status written" : "nothing written");
    agent.reset();
    if (written) {
      agent_runs();
      put(state.dir, overall());
    }
    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("\n" + hint() + "Moved aside: "));
    EXPECT_THAT(out.str(), HasSubstr(" holds 1 link, not served here"));
  }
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
  // A link status that cannot be read still shows, with that problem; one without name and
  // database shows under its folder's id.
  put(link(kB), "{ not json");
  put(state.dir / "links" / (std::string(63, 'c') + "d"),
      R"({"state": "offline", "portal": "", "version": "1.2.3", "active_tunnels": []})");
  const std::string retrying = " (the service cannot reach the portal right now; it keeps trying)";
  EXPECT_EQ(run({"status"}), 0);
  // The problem a link's portal named is the reason, shown below, rather than a portal out of
  // reach.
  EXPECT_EQ(out.str(),
            std::string("State:          offline\n"
                        "Portal:         https://p.example\n") +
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
                "  State:        offline\n"
                "  Mode:         ?\n"
                "  Agent id:     " +
                kB +
                "\n"
                "  Relay:        none connected\n"
                "  Heartbeat:    never\n"
                // A folder of one's own: a `run` serves it.
                "  Problem:      status_unreadable (its status.json is malformed; the `run` that "
                "serves it writes it anew every few seconds while it serves the link; if this "
                "stays, end that `run` (Ctrl+C in its terminal) and start it again: "
                "`ZODAZADOR_STATE_DIR=" +
                state.dir.string() + " " + ctx.program->string() +
                " run`)\n"
                "  Connections:  0\n"
                "\n"
                "Link:           ? (database ?)\n"
                "  State:        offline" +
                retrying +
                "\n"
                "  Mode:         ?\n"
                "  Agent id:     " +
                std::string(63, 'c') +
                "d\n"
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
      "agent_id": ")" + std::string(kB) +
                                   R"(",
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
    bool restarted = false;  // its manager started it again after a failure
  };
  const std::string cause = "error: service failed: write agent.pid: no space left on device";
  const std::string failed =
      "starting (failed: write agent.pid: no space left on device; it is "
      "started again shortly)";
  // Shown whole, its end being what to do.
  const std::string advice(kGivenAwayCause);
  const std::string refused = "starting (failed: " + advice + "; it is started again shortly)";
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
           {ps::ServiceState::Starting, refused, "starting", 0, "error: service failed: " + advice},
           {ps::ServiceState::Starting,
            "starting (failed; as root, `journalctl -u zodazador` shows why; it is started again "
            "shortly)",
            "starting", 0, "", "journalctl -u zodazador"},
           // Started again by systemd and running for a moment: not "running".
           {ps::ServiceState::Running,
            "starting (failed; as root, `journalctl -u zodazador` shows why; it is started again "
            "shortly)",
            "starting", 4242, "", "journalctl -u zodazador", true}}) {
    SCOPED_TRACE(row.text);
    services->services.clear();
    services->last_error = row.last_error;
    services->error_log = row.error_log;
    services->restarted = row.restarted;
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
  const std::string why =
      "cannot start: another agent serves this state directory: a foreground "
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

// A folder of one's own waits for no service: a `run` serves it, and `status` says which.
TEST_F(Status, ALinkWithoutStatusInAFolderOfOnesOwnNamesTheRunThatServesIt) {
  add_binding(files::make_key());
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_EQ(out.str(),
            "State:          linked; not served (no status written yet): no service "
            "serves this folder of your own, `ZODAZADOR_STATE_DIR=" +
                state.dir.string() + " " + ctx.program->string() + " run` in a terminal does\n");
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

// "connected" as last written, while nobody can reach the computer: each case is named as a
// problem with its cause, in the text and the document, and the link keeps its state word where
// its heartbeats still get through. The files are written by the service's own writers.
TEST_F(Status, ConnectedWhileNobodyCanReachTheComputerNamesTheProblem) {
  using namespace std::chrono_literals;
  struct Service {
    supervisor::SupervisorConfig config;
    supervisor::SupervisorState state;
    std::shared_ptr<test::FakeNetwork> net = std::make_shared<test::FakeNetwork>();
    std::shared_ptr<ManualClock> clock;
    std::string id;
    // One pass of the binding's supervisor and of the run loop, as they write their files.
    void pass(const files::BindingPaths& state_dir) {
      supervisor::refresh_status(config, state);
      run::write_overall_status(state_dir, std::vector<std::string>{id});
    }
  };
  struct Row {
    std::string name;
    // Brings about the case after a first pass wrote "connected".
    std::function<void(Service&, const std::filesystem::path& link_dir)> then;
    std::string word;
    std::string cause;  // in the problem row's text
    std::string first_line;
    // The machine's state directory, served by the service; else a folder of one's own, which a
    // `run` serves.
    bool machine = false;
    // What the state directory's file system says of itself (statvfs's flags and free blocks).
    unsigned long volume_flags = 0;
    fsblkcnt_t volume_available = 100;
  };
  const auto hangs = [](Service& s, const std::filesystem::path&) { s.clock->advance(60s); };
  const std::string own_run =
      "ZODAZADOR_STATE_DIR=" + state.dir.string() + " " + ctx.program->string() + " run";
  const std::vector<Row> rows{
      {"the service hangs", hangs, "status_stale",
       "the service does not answer, or cannot write the state directory " + state.dir.string() +
           ", so what is shown here is old and nobody may reach this "
           "computer; restart the service",
       "State:          connected (as written at ", true},
      {"the `run` of a folder of one's own hangs", hangs, "status_stale",
       "the `run` that serves it does not answer, or cannot write the state directory " +
           state.dir.string() +
           ", so what is shown here is old and nobody may reach this computer; end that `run` "
           "(Ctrl+C in its terminal) and start it again: `" +
           own_run + "`)",
       "State:          connected (as written at "},
      {"the state directory is mounted read-only", hangs, "status_stale",
       "the state directory " + state.dir.string() +
           " is on a file system mounted read-only, so the service cannot write it and what is "
           "shown here is old; make it writable again, and the service writes within seconds)",
       "State:          connected (as written at ", true, ST_RDONLY},
      {"the state directory's file system is full for the service", hangs, "status_stale",
       "the file system of the state directory " + state.dir.string() +
           " is full, so the service cannot write it and what is shown here is old; free space "
           "there, and the service writes within seconds)",
       "State:          connected (as written at ", true, 0, 0},
      {"the state directory of one's own is full", hangs, "status_stale",
       "is full, so the `run` that serves it cannot write it and what is shown here is old; free "
       "space there, and the `run` that serves it writes within seconds)",
       "State:          connected (as written at ", false, 0, 0},
      {"the state directory takes no more writes",
       [this](Service& s, const std::filesystem::path& link_dir) {
         // Whatever refuses the write (a full or read-only file system, here a folder where the
         // writer puts its new file), the service goes on and its files grow old.
         for (const auto& folder : {state.dir, link_dir}) {
           std::filesystem::create_directories(folder / "status.tmp" / "in-the-way");
         }
         s.clock->advance(10s);
         s.pass(state);
         ASSERT_FALSE(files::write_status(link_dir, files::Status{}));
         s.clock->advance(50s);
       },
       "status_stale",
       "the service does not answer, or cannot write the state directory " + state.dir.string() +
           ", so what is shown here is old and nobody may reach this "
           "computer; restart the service",
       "State:          connected (as written at ", true},
      {"the clock is a day ahead",
       [this](Service& s, const std::filesystem::path&) {
         const uint64_t now = s.clock->unix_now();
         s.state.clock_skewed = supervisor::clock_skewed(now - 86400, now, 1s);
         s.pass(state);
       },
       "clock_skew", "this computer's clock is far from the portal's",
       "State:          connected\n"},
      {"the relay is out of reach",
       [this](Service& s, const std::filesystem::path&) {
         s.net->relays = {{"https://relay.example", "connection timed out", false}};
         s.state.relay_missing_since = s.clock->monotonic_now();
         s.clock->advance(s.config.relay_recheck_after);
         s.pass(state);
       },
       "relay_unreachable", "the portal answers, but no relay has been connected for a while",
       "State:          connected\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent.reset();
    std::filesystem::remove_all(state.dir);
    agent_runs();
    ctx.default_state =
        row.machine ? state : files::BindingPaths{tmp / "machine", tmp / "machine", false};
    platform::fs::set_volume_query_for_testing([&row](const char*, struct ::statvfs* out) {
      *out = {};
      out->f_flag = row.volume_flags;
      out->f_blocks = 1000;
      out->f_bfree = 50;  // kept for root
      out->f_bavail = row.volume_available;
      return 0;
    });
    const files::TestKey key = files::make_key();
    const files::BindingPaths folder = add_binding(key);
    Service service;
    service.id = key.id;
    service.clock = std::make_shared<ManualClock>(time::unix_now());
    ctx.clock = service.clock;
    service.config.paths = folder;
    service.config.portal =
        std::make_shared<const portal::Portal>(portal::make_client("https://portal.example", 1));
    service.config.clock = service.clock;
    service.config.tunnels = tunnels::new_table(service.clock);
    service.state.state = files::make_state(key.id);
    service.state.binding_state = supervisor::BindingState::Connected;
    service.state.last_heartbeat = service.clock->unix_now();
    service.net->relays = {{"https://relay.example", std::nullopt, true}};
    service.state.endpoint = std::make_unique<test::FakeHandle>(service.net);
    service.pass(state);
    row.then(service, folder.dir);

    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_THAT(out.str(), ::testing::StartsWith(row.first_line));
    EXPECT_THAT(out.str(), HasSubstr("\nProblem:        " + row.word + " ("));
    EXPECT_THAT(out.str(), HasSubstr("\n  State:        connected"));
    EXPECT_THAT(out.str(), HasSubstr("\n  Problem:      " + row.word + " ("));
    EXPECT_THAT(out.str(), HasSubstr(row.cause));
    out.str("");
    EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
    const auto doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["state"], "connected");
    EXPECT_EQ(doc["problem"], row.word);
    ASSERT_EQ(doc["links"].size(), 1u);
    EXPECT_EQ(doc["links"][0]["state"], "connected");
    EXPECT_EQ(doc["links"][0]["problem"], row.word);
  }
  platform::fs::set_volume_query_for_testing({});
  agent.reset();
}

// Offline while the service keeps trying is said so, with what stands in the way: the portal out
// of reach, or reached and answering with errors or too slowly (the link serves on); not where the
// service was switched offline or the portal named a problem of its own, nor where no agent runs
// to keep trying.
TEST_F(Status, OfflineTellsWhyOnlyWhileTheServiceKeepsTrying) {
  struct Row {
    bool runs, switched_offline;
    std::string problem;
    std::string first_line;
    std::string link_state;  // the link's state row
  };
  const std::string unreachable =
      "offline (the service cannot reach the portal right now; it keeps trying)";
  const std::string error = "offline (the portal answers with an error right now; it keeps trying)";
  const std::string slow =
      "offline (the portal answers too slowly right now (not within the heartbeat's time limit); "
      "it keeps trying)";
  for (const Row& row : std::vector<Row>{
           {true, false, "", "State:          " + unreachable + "\n", unreachable},
           {true, false, R"(, "problem": "portal_error")", "State:          " + error + "\n",
            error},
           {true, false, R"(, "problem": "portal_slow")", "State:          " + slow + "\n", slow},
           {true, true, "", "State:          offline\n", "offline"},
           {true, true, R"(, "problem": "portal_error")", "State:          offline\n", "offline"},
           {true, false, R"(, "problem": "not_in_database")", "State:          offline\n",
            "offline"},
           {false, false, "", "State:          not running; last state written at ",
            "not running; last state written at "},
           {false, false, R"(, "problem": "portal_slow")",
            "State:          not running; last state written at ",
            "not running; last state written at "}}) {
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
    EXPECT_THAT(out.str(), HasSubstr("\n  State:        " + row.link_state));
  }
}

// What the first lines count, whatever the overall file (written up to a pass earlier) says:
// every link shown but a revoked one, unless every link is revoked; a link not served, with its
// reason and what to do; a link whose status cannot be read; links none of which has written yet.
TEST_F(Status, TheFirstLinesCountEveryLinkShownButARevokedOne) {
  // A link's status as its supervisor writes it.
  auto written = [this](const char* id, supervisor::BindingState st,
                        std::optional<uint64_t> heartbeat) {
    files::State binding = files::make_state(id);
    binding.portal_url = fmt::format("https://{}.example", std::string(id).substr(0, 4));
    ASSERT_TRUE(files::write_status(
        link(id), supervisor::status_record(st, &binding, binding.portal_url, heartbeat)));
  };
  using B = supervisor::BindingState;
  struct Row {
    std::string name;
    std::function<void()> links;
    std::string first_lines;
    std::vector<std::string> rows;  // further lines the output holds
  };
  const std::string not_served =
      "Problem:        binding_unreadable (the service cannot read a link's agent.key or "
      "state.json, so it does not serve it; see the link below)\n";
  const Row table[] = {
      {"a revoked link is not counted",
       [&] {
         written(kA, B::Connected, 1769903999);
         written(kB, B::Revoked, 1769990399);
       },
       "State:          connected\nPortal:         https://aaaa.example\n"
       "Last heartbeat: 2026-01-31T23:59:59Z\n",
       {}},
      {"every link revoked",
       [&] {
         written(kA, B::Revoked, 1769903999);
         written(kB, B::Revoked, 1769990399);
       },
       "State:          revoked\nPortal:         https://aaaa.example\n"
       "Last heartbeat: 2026-02-01T23:59:59Z\n",
       {}},
      {"a link not served",
       [&] {
         written(kA, B::Connected, 1769903999);
         written(kB, B::Connected, 1769903999);
         // Its agent.key cut short: the run loop finds it unreadable.
         ASSERT_TRUE(files::write_state(link(kB), files::make_state(kB)));
         test::put_file(files::agent_key_path(link(kB)), "12345");
         run::write_unreadable_binding_status(link(kB));
       },
       "State:          offline\n",
       {not_served, "  State:        offline\n",
        // Named to the command: this is a folder of one's own.
        fmt::format("  Problem:      binding_unreadable (the service cannot read this link's "
                    "agent.key or state.json, so it does not serve it; remove it with "
                    "`ZODAZADOR_STATE_DIR={} {} unlink {}` and enrol this computer again)\n",
                    command_word(state.dir), self_command(), kB)}},
      // Listed offline, counted as on its way: its supervisor runs, as the agent counts it.
      {"a status that cannot be read",
       [&] {
         written(kA, B::Connected, 1769903999);
         put(link(kA), "{");
       },
       "State:          connecting\n",
       {"Problem:        status_unreadable (a link's status.json cannot be read; see the link "
        "below)\n",
        "Agent id:     " + std::string(kA) + "\n", "  State:        offline\n"}},
      {"links served, none written yet",
       [&] {
         add_binding(files::make_key());
         add_binding(files::make_key());
       },
       "State:          connecting\nPortal:         https://portal.example\n"
       "Last heartbeat: never\n",
       {}},
  };
  agent_runs();
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(state.dir / "links");
    // What the agent wrote while it served nothing.
    run::write_overall_status(state, {});
    row.links();
    out.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    EXPECT_THAT(out.str(), ::testing::StartsWith(row.first_lines));
    for (const std::string& line : row.rows) EXPECT_THAT(out.str(), HasSubstr(line));
    out.str("");
    EXPECT_EQ(run({"status", "--json"}), 0) << err.str();
    const auto doc = nlohmann::json::parse(out.str());
    EXPECT_EQ("State:          " + doc.value("state", "") + "\n",
              row.first_lines.substr(0, row.first_lines.find('\n') + 1));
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
