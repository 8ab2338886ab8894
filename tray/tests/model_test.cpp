#include "tray/src/model/model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/src/files/status_files.hpp"
#include "agent/src/run/overall_status.hpp"
#include "agent/src/supervisor/relay_watch.hpp"
#include "platform/src/fs/accounts.hpp"
#include "tray/src/system/autostart.hpp"
#include "tray/tests/fixture.hpp"

namespace zodazador::model {
namespace {

using test::agent_id;
using test::put;
using test::put_link;

TEST(StatusFiles, NothingOnDiskIsNotEnrolled) {
  test::TempDir dir;
  StatusSnapshot s = read_status(dir.path());
  EXPECT_EQ(s.status.state, LinkState::NotEnrolled);
  EXPECT_EQ(s.status.name, std::nullopt);
}

TEST(StatusFiles, MalformedSummaryIsOffline) {
  for (std::string_view text :
       {"", "not json", R"({"state":"connected","state":"revoked"})", R"({"state":"connected"} x)",
        R"({"name":5})", R"({"active_tunnels":[{"user":null}]})", R"({"database_id":-1})",
        "{\"name\":\"\xff\"}"}) {
    test::TempDir dir;
    put(dir / "status.json", text);
    EXPECT_EQ(read_status(dir.path()), default_snapshot()) << text;
  }
}

TEST(StatusFiles, ByteOrderMarksAndNullsAreRead) {
  test::TempDir dir;
  put(dir / "status.json",
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      R"({"state":"connected","name":null,"database_id":7,"unknown":[1],
          "active_tunnels":[{"user":"ann","target":"10.0.0.5:3389"}]})");
  const files::Status s = read_status(dir.path()).status;
  EXPECT_EQ(s.state, LinkState::Connected);
  EXPECT_EQ(s.database_id, 7u);
  ASSERT_EQ(s.active_tunnels.size(), 1u);
  EXPECT_EQ(s.active_tunnels[0].target, "10.0.0.5:3389");
  EXPECT_EQ(s.active_tunnels[0].since, "");
}

TEST(StatusFiles, SummaryOfTwoLinks) {
  test::TempDir dir;
  put(dir / "status.json", R"({"state":"offline","version":"1.2.2"})");
  put_link(dir.path(), agent_id('a'),
           R"({"state":"offline","name":"Zeta","mode":"self","relay":"r1",
               "last_heartbeat":"2026-03-01T10:00:00Z","active_tunnels":[{"user":"u2"}]})");
  put_link(dir.path(), agent_id('b'),
           R"({"state":"connected","name":"alpha","mode":"gateway","database_id":3,
               "last_heartbeat":"2026-03-01T11:00:00Z","active_tunnels":[{"user":"u1"}],
               "problem":"not_in_database"})");
  const files::Status s = read_status(dir.path()).status;
  EXPECT_EQ(s.state, LinkState::Connected);
  EXPECT_EQ(s.name, "alpha, Zeta");
  EXPECT_EQ(s.agent_id, std::nullopt);
  EXPECT_EQ(s.mode, std::nullopt);
  EXPECT_FALSE(s.database_id);
  EXPECT_EQ(s.relay, std::nullopt);
  ASSERT_EQ(s.active_tunnels.size(), 2u);
  EXPECT_EQ(s.active_tunnels[0].user, "u1");
  EXPECT_EQ(s.last_heartbeat, "2026-03-01T11:00:00Z");
  EXPECT_EQ(s.version, "1.2.2");
  EXPECT_EQ(s.problem, files::Problem::NotInDatabase);
}

TEST(StatusFiles, RevokedLinksAreLeftOutOfTheSummary) {
  test::TempDir dir;
  put_link(dir.path(), agent_id('1'), R"({"state":"revoked","name":"old","portal":"p0"})");
  put_link(dir.path(), agent_id('2'),
           R"({"state":"connected","name":"new","database_id":9,"version":"1.2.3"})");
  const files::Status s = read_status(dir.path()).status;
  EXPECT_EQ(s.state, LinkState::Connected);
  EXPECT_EQ(s.agent_id, agent_id('2'));
  EXPECT_EQ(s.database_id, 9u);
  EXPECT_EQ(s.version, "1.2.3");

  test::TempDir only_revoked;
  put_link(only_revoked.path(), agent_id('1'), R"({"state":"revoked","name":"b","portal":"p1"})");
  put_link(only_revoked.path(), agent_id('2'), R"({"state":"revoked","name":"A","portal":"p2"})");
  const files::Status r = read_status(only_revoked.path()).status;
  EXPECT_EQ(r.state, LinkState::Revoked);
  EXPECT_EQ(r.name, "A");
  EXPECT_EQ(r.portal, "p2");
}

TEST(StatusFiles, BindingFoldersAreCheckedAndSorted) {
  test::TempDir dir;
  put_link(dir.path(), agent_id('c'), R"({"name":"beta"})");
  put_link(dir.path(), agent_id('b'), R"({"name":"Beta"})");
  put_link(dir.path(), agent_id('a'), R"({"name":"Ärger"})");
  put_link(dir.path(), agent_id('d'), "{broken");
  put_link(dir.path(), agent_id('e'), "{\"name\":\"\xff\"}");  // not UTF-8
  put_link(dir.path(), std::string(64, 'A'), R"({"name":"upper"})");
  put_link(dir.path(), std::string(63, 'e'), R"({"name":"short"})");
  std::filesystem::create_directories(dir / "links" / agent_id('f'));  // no status.json
  std::filesystem::create_directory_symlink(dir / "links" / agent_id('c'),
                                            dir / "links" / agent_id('9'));
  std::vector<StatusSnapshot> links = read_statuses(dir.path()).links;
  ASSERT_EQ(links.size(), 5u);
  // A file that cannot be read is listed under its folder's id, with that problem; a malformed
  // one as offline.
  for (const StatusSnapshot& l : {links[0], links[1]}) {
    EXPECT_EQ(l.status.problem, files::Problem::StatusUnreadable);
    EXPECT_EQ(l.status.name, std::nullopt);
  }
  EXPECT_EQ(links[0].status.state, LinkState::Offline);
  EXPECT_EQ(links[0].status.agent_id, agent_id('d'));
  EXPECT_EQ(links[1].status.agent_id, agent_id('e'));
  EXPECT_EQ(links[2].status.agent_id, agent_id('b'));
  EXPECT_EQ(links[3].status.agent_id, agent_id('c'));
  EXPECT_EQ(links[4].status.name, "Ärger");
}

// Whether the files' writer runs is read beside them; once it has gone, they tell when it last
// wrote. Every link is read the same way.
TEST(StatusFiles, TheWriterRunsOrHasGone) {
  test::TempDir dir;
  put(dir / "status.json", R"({"state":"connected"})");
  put_link(dir.path(), agent_id('a'), R"({"state":"connected","name":"desk"})");
  const auto at = std::chrono::sys_days{std::chrono::March / 1 / 2026} + std::chrono::hours(10);
  test::written_at(dir / "links" / agent_id('a') / "status.json", at);
  test::written_at(dir / "status.json", at + std::chrono::seconds(5));
  StatusSnapshot s = read_status(dir.path());
  EXPECT_FALSE(s.agent_running);
  EXPECT_EQ(s.written_at, 1772359205u);
  EXPECT_TRUE(held_down(s));
  EXPECT_EQ(read_statuses(dir.path()).links.at(0).written_at, 1772359200u);
  {
    auto agent = test::agent_runs(dir.path());
    // Read a few seconds after the agent's last write, on the reader's clock.
    const uint64_t now = 1772359210;
    s = read_status(dir.path(), now);
    EXPECT_TRUE(s.agent_running);
    // While it runs the files are rewritten every few seconds: their moment would be news each
    // time.
    EXPECT_EQ(s.written_at, 0u);
    EXPECT_FALSE(held_down(s));
    EXPECT_TRUE(read_statuses(dir.path(), now).links.at(0).agent_running);
  }
  EXPECT_FALSE(read_status(dir.path()).agent_running);
}

files::State binding_state(const std::string& id, std::string name) {
  files::State st;
  st.agent_id = id;
  st.database_id = 7;
  st.name = std::move(name);
  st.mode = files::BindingMode::Gateway;
  st.database_label = "Sales";
  st.portal_url = "https://p.example";
  return st;
}

// Files as the agent writes them (enrolment's state.json, a supervisor's status, the run loop's
// overall file), read by the one reading of the status files and shown by the window.
class AgentWritten : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fs::set_accounts_for_testing(
        platform::fs::Accounts{geteuid(), getegid(), {geteuid()}});
  }
  void TearDown() override { platform::fs::set_accounts_for_testing(std::nullopt); }
  std::filesystem::path folder(char digit) { return dir / "links" / agent_id(digit); }

  test::TempDir dir;
};

TEST_F(AgentWritten, TheWindowShowsWhatTheAgentWrote) {
  auto agent = test::agent_runs(dir.path());
  const files::State served = binding_state(agent_id('a'), "desk");
  ASSERT_TRUE(files::write_state(folder('a'), served));
  files::Status status = supervisor::status_record(supervisor::BindingState::Connected, &served,
                                                   "https://p.example", 1772359200);
  status.active_tunnels.push_back({"ann", "127.0.0.1:3389", "2026-03-01T10:00:00Z"});
  status.relay = "https://relay.example";
  ASSERT_TRUE(files::write_status(folder('a'), status));
  // Just linked: its supervisor has written nothing yet.
  const files::State waiting = binding_state(agent_id('b'), "attic");
  ASSERT_TRUE(files::write_state(folder('b'), waiting));
  const files::BindingPaths root{dir.path(), dir.path(), false};
  run::write_overall_status(root, std::vector<std::string>{agent_id('a'), agent_id('b')});

  const files::StatusFiles read =
      files::read_status_files(dir.path(), files::Tolerance::Strict, time::unix_now());
  EXPECT_TRUE(read.writer_alive());
  ASSERT_TRUE(read.overall.was_read()) << read.overall.fault->to_string();
  EXPECT_EQ(read.overall.status.state, files::LinkState::Connecting);
  ASSERT_EQ(read.links.size(), 2u);
  EXPECT_EQ(read.links[0].status.status, status);
  EXPECT_EQ(read.links[0].shown, status);
  EXPECT_EQ(read.links[1].status.read, files::StatusFile::Read::Missing);
  EXPECT_EQ(read.links[1].state, waiting);
  EXPECT_TRUE(read.links[1].waiting);

  const Statuses statuses = read_statuses(dir.path());
  const std::vector<StatusSnapshot>& links = statuses.links;
  ASSERT_EQ(links.size(), 2u);
  const files::Status& attic = links[0].status;
  EXPECT_EQ(attic.state, LinkState::Connecting);
  EXPECT_EQ(attic.agent_id, agent_id('b'));
  EXPECT_EQ(attic.name, "attic");
  // The window reads the file the agent wrote as the agent does.
  EXPECT_EQ(links[1].status, status);
  EXPECT_TRUE(links[1].agent_running);

  // The window's own summary: the most live link, though the agent's file says connecting.
  const StatusSnapshot& s = statuses.summary;
  EXPECT_EQ(s.status.state, LinkState::Connected);
  EXPECT_EQ(s.status.name, "attic, desk");
  EXPECT_EQ(s.status.version, ZZ_VERSION);
  EXPECT_TRUE(s.agent_running);
  EXPECT_FALSE(held_down(s));
}

// Right after linking, before the agent has written anything, a binding folder holds its state
// alone: the link is listed as connecting, named by its state. A state.json that cannot be read
// is a link the agent will not serve; a malformed status.json still shows its link, offline.
// Each counts in the summary.
TEST_F(AgentWritten, ALinkWithoutAReadableStatusIsShownAndCounted) {
  ASSERT_TRUE(files::write_state(folder('a'), binding_state(agent_id('a'), "desk")));
  put(folder('b') / "state.json", R"({"name":7,"database_id":"8"})");
  ASSERT_TRUE(files::write_state(folder('c'), binding_state(agent_id('c'), "attic")));
  put(folder('c') / "status.json", "{");
  const Statuses statuses = read_statuses(dir.path());
  ASSERT_EQ(statuses.links.size(), 3u);
  const files::Status& unserved = statuses.links[0].status;
  EXPECT_EQ(unserved.agent_id, agent_id('b'));
  EXPECT_EQ(unserved.state, LinkState::Offline);
  EXPECT_EQ(unserved.problem, files::Problem::BindingUnreadable);
  const files::Status& attic = statuses.links[1].status;
  EXPECT_EQ(attic.name, "attic");
  EXPECT_EQ(attic.state, LinkState::Offline);
  EXPECT_EQ(attic.problem, files::Problem::StatusUnreadable);
  const files::Status& desk = statuses.links[2].status;
  EXPECT_EQ(desk.state, LinkState::Connecting);
  EXPECT_EQ(desk.agent_id, agent_id('a'));
  EXPECT_EQ(desk.name, "desk");
  EXPECT_EQ(desk.mode, files::BindingMode::Gateway);
  EXPECT_EQ(desk.database_id, 7u);
  EXPECT_EQ(desk.database_label, "Sales");
  EXPECT_EQ(desk.portal, "https://p.example");
  EXPECT_EQ(desk.problem, std::nullopt);
  EXPECT_EQ(statuses.summary.status.state, LinkState::Connecting);
  EXPECT_EQ(statuses.summary.status.name, "attic, desk");
  EXPECT_EQ(statuses.summary.status.problem, files::Problem::BindingUnreadable);
}

TEST(Gather, MarkersAndSources) {
  test::TempDir dir;
  put(dir / "state" / "logging-on", "");
  put(dir / "state" / "autostart-off", "");
  put(dir / "data" / "tray-hidden", "");
  Sources src;
  src.data_dir = dir / "data";
  src.service_facts = [] { return ServiceFacts{ServiceFacts::Missing{}}; };
  Model m = gather(dir / "state", src);
  EXPECT_TRUE(m.logging_on);
  EXPECT_TRUE(m.autostart_off);
  EXPECT_TRUE(m.tray_hidden);
  EXPECT_TRUE(m.facts.is<ServiceFacts::Missing>());
  EXPECT_TRUE(m.update_settings.enabled);

  test::TempDir other;
  std::filesystem::create_directories(other / "logging-on");  // a folder does not count
  EXPECT_FALSE(gather(other.path(), Sources{}).logging_on);
  EXPECT_TRUE(gather(other.path(), Sources{}).facts.is<ServiceFacts::Unsupported>());
}

// The window reads the service's markers by the service's own rule: a link in a marker's place,
// even to a regular file, is no marker.
TEST(Gather, AMarkerThatIsALinkIsAbsent) {
  for (const char* marker : {"logging-on", "autostart-off"}) {
    SCOPED_TRACE(marker);
    test::TempDir dir;
    put(dir / "elsewhere", "");
    std::filesystem::create_directories(dir / "state");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "state" / marker);
    Model m = gather(dir / "state", Sources{});
    EXPECT_FALSE(m.logging_on);
    EXPECT_FALSE(m.autostart_off);
    EXPECT_FALSE(system::autostart_off(dir / "state"));
  }
}

}  // namespace
}  // namespace zodazador::model
