/*
 * Tests how the window's view is built from a model gathered out of the state folder and service
 * facts. The view covers overall state and note, per-link lines, tunnels and relay, warnings,
 * service check rows and bar, switches, the update row and the JSON value sent to the page. Each
 * case writes status and binding files into a temporary folder, optionally holds the agent's lock
 * to mark an agent as running, and supplies chosen ServiceFacts and a fixed clock. Fields are
 * compared with English texts taken from the translation table. Across the cases, whether an agent
 * runs decides connected versus offline, while service facts shape only the service rows, bar and
 * switches.
 */
#include "tray/src/view/view.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "base/src/built_in_addresses.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/host.hpp"
#include "tray/tests/fixture.hpp"

namespace zodazador::view {
namespace {

using model::Model;
using model::ServiceFacts;
using platform::service::ServiceState;
using platform::service::StartType;
using test::agent_id;
using test::put;
using test::put_link;
constexpr uint64_t kNow = 1772366400;  // 2026-03-01T12:00:00Z
constexpr auto kEn = app::Lang::En;

// Defaults are a running-capable automatic service under LocalSystem that its manager can start by
// itself and that has no start failure; cases override only what they test.
ServiceFacts installed(ServiceState run, StartType start = StartType::Automatic,
                       std::string account = "LocalSystem", bool can_start_by_itself = true,
                       std::string cannot_start = "") {
  return ServiceFacts{ServiceFacts::Installed{std::move(account), run, start, can_start_by_itself,
                                              std::move(cannot_start)}};
}
// A service its manager keeps starting in vain: waiting to start it again, or at a try.
ServiceFacts cannot_start(ServiceState run) {
  return installed(run, StartType::Automatic, "zodazador", true,
                   "write agent.pid: no space left on device");
}

// Gathers the model from the folder with only the service facts replaced, then builds the English
// view at the fixed kNow.
View build_from(const std::filesystem::path& state_dir, ServiceFacts facts) {
  model::Sources src;
  src.service_facts = [&] { return facts; };
  return build(model::gather(state_dir, src), kEn, kNow, {});
}

TEST(View, NoStatusFilesAtAll) {
  test::TempDir dir;
  View v = build_from(dir.path(), installed(ServiceState::Running));
  EXPECT_EQ(v.state, "not-enrolled");
  EXPECT_EQ(v.state_text, "Not linked");
  EXPECT_EQ(v.note, app::translate(kEn, "note.not-enrolled"));
  EXPECT_FALSE(v.linked);
  // Missing values show as an em dash, not as an empty string.
  EXPECT_EQ(v.name, "—");
  EXPECT_EQ(v.last_contact, "—");
  EXPECT_TRUE(v.links.empty());
  EXPECT_EQ(v.status_cards, 0u);
  EXPECT_EQ(v.all_text, "");
  // With no links, adding is offered; the limit text is filled with 8.
  EXPECT_TRUE(v.can_add);
  EXPECT_EQ(v.version_text, "Version 1.2.3");
  EXPECT_EQ(v.add_limit, app::translate_fill(kEn, "link.add.limit", "8"));
}

class ConnectedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The label is padded and the relay is a full URL with a path, so the view must trim the one
    // and reduce the other to host and port.
    put_link(dir.path(), agent_id('a'),
             R"({"state":"connected","name":"desk","mode":"self","database_label":"  Acme  ",
                 "relay":"https://relay.example:443/path","last_heartbeat":"2026-03-01T11:58:00Z",
                 "active_tunnels":[{"user":"ann","target":"localhost:3389","since":"2026-03-01T11:00:00Z"}]})");
    // The lock is held for the fixture's life; resetting it is what makes the agent count as gone.
    agent = test::agent_runs(dir.path());
  }
  test::TempDir dir;
  std::optional<files::AgentLock> agent;
};

TEST_F(ConnectedLink, ShowsTheLinkAndItsTunnels) {
  View v = build_from(dir.path(), installed(ServiceState::Running));
  EXPECT_EQ(v.state, "connected");
  EXPECT_TRUE(v.linked);
  // A heartbeat two minutes before kNow reads as 2 min ago.
  EXPECT_EQ(v.last_contact, "2 min ago");
  ASSERT_EQ(v.links.size(), 1u);
  const Link& l = v.links[0];
  EXPECT_EQ(l.database, "Acme");
  // The agent id is cut to its first twelve characters plus an ellipsis.
  EXPECT_EQ(l.agent_id_short, agent_id('a').substr(0, 12) + "…");
  EXPECT_EQ(l.card_line, "Computer name: desk · This machine only");
  EXPECT_EQ(l.summary, l.card_line + " · Connected");
  EXPECT_EQ(l.relay, "relay.example:443");
  EXPECT_EQ(l.relay_line, "Relay: relay.example:443");
  ASSERT_EQ(l.tunnels.size(), 1u);
  EXPECT_EQ(l.tunnels_text, "1");
  EXPECT_EQ(v.tunnels_text, "1");
  EXPECT_EQ(l.remove_confirm, app::translate_fill(kEn, "link.remove.confirm", "Acme"));
  EXPECT_EQ(v.status_cards, 1u);
}

// Once the agent has gone (stopped, killed, crashed), the files hold only the state it last
// wrote: nothing is connected, and the note says what it last wrote and when, whatever the
// service manager says.
TEST_F(ConnectedLink, AnAgentThatHasGoneHoldsItDown) {
  const std::string at = "2026-03-01T11:59:00Z";
  // Sets the status file's modification time to match at, the moment the note reports as when the
  // state was last written.
  test::written_at(dir / "links" / agent_id('a') / "status.json",
                   std::chrono::sys_days{std::chrono::March / 1 / 2026} + std::chrono::hours(11) +
                       std::chrono::minutes(59));
  // The status file still says connected; only the released lock marks the agent gone.
  agent.reset();
  for (const ServiceFacts& facts :
       {installed(ServiceState::Running), installed(ServiceState::Stopped),
        ServiceFacts{ServiceFacts::Missing{}}}) {
    View v = build_from(dir.path(), facts);
    EXPECT_EQ(v.state, "offline");
    EXPECT_EQ(v.note,
              app::translate_fill(kEn, "note.stopped.last", model::time_of_day(at), "Connected"));
    EXPECT_EQ(v.links[0].state, "offline");
    EXPECT_TRUE(v.links[0].tunnels.empty());
    EXPECT_TRUE(v.tunnels.empty());
    EXPECT_EQ(v.links[0].relay, "Not connected");
    EXPECT_EQ(v.links[0].relay_line, "");
    // Last contact still comes from the heartbeat, so it reads the same as before.
    EXPECT_EQ(v.links[0].last_contact, "2 min ago");
  }
  // svc_state follows the service facts even though the link's state does not.
  EXPECT_EQ(build_from(dir.path(), installed(ServiceState::Stopped)).svc_state, "stopped");
}

// An agent that runs serves whatever the service manager says: a foreground `run` beside a
// stopped or missing service, or facts that could not be read.
TEST_F(ConnectedLink, ARunningAgentServesWhateverTheServiceManagerSays) {
  // Even facts that could not be read leave the link connected while the lock is held.
  for (const ServiceFacts& facts :
       {installed(ServiceState::Stopped), ServiceFacts{ServiceFacts::Missing{}},
        ServiceFacts{ServiceFacts::QueryFailed{"denied"}}}) {
    View v = build_from(dir.path(), facts);
    EXPECT_EQ(v.state, "connected");
    EXPECT_EQ(v.note, app::translate(kEn, "note.connected"));
    EXPECT_EQ(v.links[0].tunnels.size(), 1u);
  }
}

// Right after linking, before the agent has written anything, the link is there: waiting for an
// agent that runs, held down while none does.
TEST(View, ALinkWithoutStatusIsLinkedAndWaiting) {
  test::TempDir dir;
  // Only the link's binding file exists and there is no status.json.
  test::put(dir / "links" / agent_id('a') / "state.json",
            R"({"agent_id":")" + agent_id('a') +
                R"(","database_id":7,"name":"desk","mode":"gateway","allow":[],)"
                R"("signing_keys":[],"relay_urls":[],"portal_url":"https://portal.example"})");
  View v = build_from(dir.path(), installed(ServiceState::Stopped));
  EXPECT_TRUE(v.linked);
  EXPECT_EQ(v.state, "offline");
  EXPECT_EQ(v.note, app::translate(kEn, "note.stopped"));
  ASSERT_EQ(v.links.size(), 1u);
  EXPECT_EQ(v.links[0].name, "desk");
  // With no label, the database is named by its id.
  EXPECT_EQ(v.links[0].database, "Database 7");

  auto agent = test::agent_runs(dir.path());
  v = build_from(dir.path(), installed(ServiceState::Running));
  // Once an agent runs, the link is connecting, not connected, because it has reported nothing
  // yet.
  EXPECT_EQ(v.state, "connecting");
  EXPECT_EQ(v.note, app::translate(kEn, "note.connecting"));
}

TEST(View, ProblemNotes) {
  test::TempDir dir;
  auto agent = test::agent_runs(dir.path());
  // The problem comes from the top-level status file; the state stays connected while the note
  // names the problem.
  put(dir / "status.json", R"({"state":"connected","problem":"not_in_database"})");
  View v = build_from(dir.path(), installed(ServiceState::Running));
  EXPECT_EQ(v.state, "connected");
  EXPECT_EQ(v.note, app::translate(kEn, "note.not-in-database"));
}

// "connected" while nobody can reach the computer: the agent's files not rewritten in time (it
// hangs, or cannot write its folder, read-only or full), this computer's clock far from the
// portal's, no relay. The window names each instead of "can reach this computer", and the heading
// and the link look like a warning though their state word stays.
TEST(View, ConnectedWhileNobodyCanReachTheComputerNamesTheProblem) {
  struct Case {
    std::string problem;  // as the link's supervisor writes it
    uint64_t later;       // seconds between the write and the reading
    std::string note;
    bool warn = true;
    // What the state directory's file system says of itself: mounted read-only; blocks left for
    // an account that is not root.
    bool read_only = false;
    fsblkcnt_t available = 100;
  };
  // The stale notes open with a time filled into their placeholder; filling it with nothing and
  // keeping the text from the colon on gives a part that is the same in any time zone, which is
  // then searched for.
  auto stale = [](std::string_view key) {
    const std::string text = app::translate_fill(kEn, key, "");
    return text.substr(text.find(':'));
  };
  // A status written 31 seconds before the reading counts as stale, and one read at once does not.
  const Case cases[] = {
      {"", 0, app::translate(kEn, "note.connected"), false},
      {"", 31, stale("note.status-stale")},
      {"", 31, stale("note.status-stale.read-only"), true, true},
      {"", 31, stale("note.status-stale.full"), true, false, 0},
      // Read-only and full: the mount is what to mend first.
      {"", 31, stale("note.status-stale.read-only"), true, true, 0},
      {R"(,"problem":"clock_skew")", 0, app::translate(kEn, "note.clock-skew")},
      {R"(,"problem":"relay_unreachable")", 0, app::translate(kEn, "note.relay-unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    test::TempDir dir;
    auto agent = test::agent_runs(dir.path());
    put(dir / "status.json", R"({"state":"connected")" + c.problem + "}");
    put_link(dir.path(), agent_id('a'), R"({"state":"connected","name":"desk")" + c.problem + "}");
    // The volume query is replaced so the folder seems read-only, full, or both; f_bfree stays
    // non-zero, so only f_bavail decides fullness.
    platform::fs::set_volume_query_for_testing([&c](const char*, struct ::statvfs* out) {
      *out = {};
      out->f_flag = c.read_only ? ST_RDONLY : 0;
      out->f_blocks = 1000;
      out->f_bfree = 50;  // kept for root
      out->f_bavail = c.available;
      return 0;
    });
    model::Sources src;
    src.service_facts = [] { return installed(ServiceState::Running); };
    // The model's clock runs c.later seconds past the real time at which the files were just
    // written, while the view's kNow stays fixed.
    const uint64_t now = time::unix_now() + c.later;
    src.now = [now] { return now; };
    View v = build(model::gather(dir.path(), src), kEn, kNow, {});
    // The real query is restored before the ASSERT below can return early, so later cases and
    // tests see the real file system.
    platform::fs::set_volume_query_for_testing({});
    EXPECT_EQ(v.state, "connected");
    EXPECT_EQ(v.state_text, "Connected");
    if (c.later == 0) {
      EXPECT_EQ(v.note, c.note);
    } else {
      // After the time the file was written, which depends on the reader's time zone.
      EXPECT_NE(v.note.find(c.note), std::string::npos) << v.note;
    }
    EXPECT_EQ(v.warn, c.warn);
    ASSERT_EQ(v.links.size(), 1u);
    EXPECT_EQ(v.links[0].state_text, "Connected");
    EXPECT_EQ(v.links[0].warn, c.warn);
  }
}

// A link that is not served, or whose state cannot be read, is named in the note with what to
// do, though another link is connected.
TEST(View, NotesNameTheLinkThatIsNotServedOrNotRead) {
  struct Case {
    std::string status;  // of link 'b'
    std::string key;
    std::string named;
    std::string link_state;
  };
  const Case cases[] = {
      {R"({"state":"offline","database_label":"Sales","problem":"binding_unreadable"})",
       "note.binding-unreadable", "Sales", "offline"},
      {R"({"state":"offline","problem":"binding_unreadable"})", "note.binding-unreadable",
       agent_id('b').substr(0, 12) + "…", "offline"},
      {"{", "note.status-unreadable", "Database 7", "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    test::TempDir dir;
    auto agent = test::agent_runs(dir.path());
    put_link(dir.path(), agent_id('a'), R"({"state":"connected","name":"desk"})");
    put_link(dir.path(), agent_id('b'), c.status);
    put(dir / "links" / agent_id('b') / "state.json",
        R"({"agent_id":")" + agent_id('b') +
            R"(","database_id":7,"name":"attic","mode":"self","allow":[],)"
            R"("signing_keys":[],"relay_urls":[],"portal_url":"https://portal.example"})");
    View v = build_from(dir.path(), installed(ServiceState::Running));
    EXPECT_EQ(v.state, "connected");
    EXPECT_EQ(v.note, app::translate_fill(kEn, c.key, c.named));
    ASSERT_EQ(v.links.size(), 2u);
    // The order of links is not relied on.
    const Link& l = v.links[0].agent_id == agent_id('b') ? v.links[0] : v.links[1];
    EXPECT_EQ(l.state, c.link_state);
  }
}

TEST(View, ThreeLinksOneRevokedAndEightLive) {
  test::TempDir dir;
  put_link(dir.path(), agent_id('1'), R"({"state":"revoked","name":"a"})");
  put_link(dir.path(), agent_id('2'),
           R"({"state":"connected","name":"b","database_id":42,"database_label":"   "})");
  put_link(dir.path(), agent_id('3'), R"({"state":"offline","name":"c","mode":"odd"})");
  View v = build_from(dir.path(), installed(ServiceState::Running));
  // The revoked link gets no status card, so three links give two cards while all_text counts
  // three.
  EXPECT_EQ(v.status_cards, 2u);
  EXPECT_EQ(v.all_text, app::translate_fill(kEn, "status.all", "3"));
  EXPECT_TRUE(v.can_add);
  EXPECT_TRUE(v.linked);
  EXPECT_TRUE(v.links[0].revoked);
  // A revoked link shows no database and, having no heartbeat, Never for last contact.
  EXPECT_EQ(v.links[0].database, "—");
  EXPECT_EQ(v.links[0].last_contact, "Never");
  // A blank label falls back to the database id from the status.
  EXPECT_EQ(v.links[1].database, "Database 42");
  // An unknown mode is shown as written.
  EXPECT_EQ(v.links[2].mode_text, "odd");

  test::TempDir full;
  for (char c : std::string("12345678")) {
    put_link(full.path(), agent_id(c), R"({"state":"connected"})");
  }
  // With eight links, adding is no longer offered.
  EXPECT_FALSE(build_from(full.path(), installed(ServiceState::Running)).can_add);
}

TEST(View, HostnameFromTheVariablesThenTheSystem) {
  model::Model m;
  // COMPUTERNAME outranks HOSTNAME.
  setenv("COMPUTERNAME", "DESK-7", 1);
  setenv("HOSTNAME", "other", 1);
  EXPECT_EQ(build(m, kEn, kNow, {}).hostname, "DESK-7");
  unsetenv("COMPUTERNAME");
  EXPECT_EQ(build(m, kEn, kNow, {}).hostname, "other");
  // Shells here seldom export HOSTNAME: the system's name stands in rather than an empty field.
  unsetenv("HOSTNAME");
  EXPECT_EQ(build(m, kEn, kNow, {}).hostname, platform::host_name());
}

TEST(View, ShortIdsPortalsAndModes) {
  EXPECT_EQ(short_id(""), "—");
  EXPECT_EQ(short_id("  " + agent_id('f') + " "), agent_id('f').substr(0, 12) + "…");
  EXPECT_EQ(short_id("abcdefghijklmn"), "abcdefghijklmn");
  // White space alone trims to an empty string, not the dash an empty input gives.
  EXPECT_EQ(short_id("   "), "");
  EXPECT_EQ(portal_url("https://portal.test"), "https://portal.test");
  const std::string fallback(built_in::kPortalUrl);
  // An address with a space, a no-break space or plain HTTP is replaced by the built-in portal
  // address.
  EXPECT_EQ(portal_url("https://portal .test"), fallback);
  EXPECT_EQ(portal_url("https://portal\u00a0test"), fallback);
  EXPECT_EQ(portal_url("http://portal.test"), fallback);
}

TEST(View, Networks) {
  // Packs four octets into a host-order 32-bit address.
  auto ip = [](int a, int b, int c, int d) -> uint32_t {
    return static_cast<uint32_t>(a << 24 | b << 16 | c << 8 | d);
  };
  std::vector<AdapterAddress> adapters{
      {"wlan0", ip(192, 168, 1, 20), ip(255, 255, 255, 0)},
      {"eth0", ip(10, 0, 0, 5), ip(255, 0, 0, 0)},
      {"eth1", ip(192, 168, 1, 30), ip(255, 255, 255, 0)},
      {"eth2", ip(169, 254, 3, 3), ip(255, 255, 0, 0)},
      {"eth3", ip(8, 8, 4, 4), ip(255, 255, 255, 255)},
      {"eth4", ip(11, 1, 2, 3), ip(255, 0, 255, 0)},
      {"eth5", ip(9, 1, 2, 3), ip(255, 255, 0, 0)},
      {"lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0)},
  };
  std::vector<Network> n = gateway_networks(adapters);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], (Network{"10.0.0.0/8", "10.0.0.0/8 · eth0", true}));
  EXPECT_EQ(n[1], (Network{"192.168.1.0/24", "192.168.1.0/24 · wlan0", true}));
  EXPECT_EQ(n[2], (Network{"9.1.0.0/16", "9.1.0.0/16 · eth5", false}));
}

// One case: the facts and autostart marker going in, the expected status and fix for the three
// check rows, the bar's translation key (empty for a healthy bar) with its fix, and whether the
// logging switch is held.
struct RowsCase {
  const char* name;
  ServiceFacts facts;
  bool autostart_off;
  std::vector<std::pair<std::string, std::optional<ipc::FixAction>>> rows;  // status, fix
  std::string bar_key;
  std::optional<ipc::FixAction> bar_fix;
  bool logging_locked;
};

TEST(ServiceRows, Table) {
  using ipc::FixAction;
  const std::optional<FixAction> none;
  // Row 0 is the service and row 2 the nologin check. A stopped or paused service offers Start; a
  // missing or disabled one offers Install. A start in progress offers nothing in the bar although
  // its row offers Start. An account that is not a service account fails only the nologin row.
  // Logging is held whenever the service is not running, keeps failing to start, is gone, or its
  // facts could not be read.
  const RowsCase cases[] = {
      {"running auto",
       installed(ServiceState::Running),
       false,
       {{"ok", none}, {"ok", none}, {"ok", none}},
       "",
       none,
       false},
      {"stopped auto",
       installed(ServiceState::Stopped, StartType::Automatic, "zodazador"),
       false,
       {{"bad", FixAction::Start}, {"ok", none}, {"ok", none}},
       "bar.stopped",
       FixAction::Start,
       true},
      {"stopped disabled",
       installed(ServiceState::Stopped, StartType::Disabled),
       false,
       {{"bad", FixAction::Install}, {"bad", none}, {"bad", none}},
       "bar.disabled",
       FixAction::Install,
       true},
      {"running manual",
       installed(ServiceState::Running, StartType::OnDemand),
       false,
       {{"ok", none}, {"bad", FixAction::Install}, {"bad", none}},
       "bar.manual",
       FixAction::Install,
       false},
      {"running manual, autostart off",
       installed(ServiceState::Running, StartType::OnDemand),
       true,
       {{"ok", none}, {"bad", none}, {"ok", none}},
       "",
       none,
       false},
      {"person's account",
       installed(ServiceState::Running, StartType::Automatic, "DOMAIN\\ann"),
       false,
       {{"ok", none}, {"ok", none}, {"bad", FixAction::Install}},
       "bar.account",
       FixAction::Install,
       false},
      {"paused",
       installed(ServiceState::Paused),
       false,
       {{"bad", FixAction::Start}, {"ok", none}, {"ok", none}},
       "bar.paused",
       FixAction::Start,
       true},
      {"pending",
       installed(ServiceState::Starting),
       false,
       {{"bad", FixAction::Start}, {"ok", none}, {"ok", none}},
       "bar.pending",
       none,
       true},
      // The own service manager (no systemd): no start with the system and no repair that gives one.
      {"running under a manager that cannot start it by itself",
       installed(ServiceState::Running, StartType::OnDemand, "zodazador", false),
       false,
       {{"ok", none}, {"bad", none}, {"bad", none}},
       "",
       none,
       false},
      {"stopped under a manager that cannot start it by itself",
       installed(ServiceState::Stopped, StartType::OnDemand, "zodazador", false),
       false,
       {{"bad", FixAction::Start}, {"bad", none}, {"bad", none}},
       "bar.stopped",
       FixAction::Start,
       true},
      {"missing",
       ServiceFacts{ServiceFacts::Missing{}},
       false,
       {{"bad", FixAction::Install}, {"bad", none}, {"bad", none}},
       "svc.service.missing",
       FixAction::Install,
       true},
      // Why is told in the service row, once: the bar only says that it cannot start, and offers
      // nothing while its manager keeps trying.
      {"cannot start",
       cannot_start(ServiceState::Starting),
       false,
       {{"bad", FixAction::Start}, {"ok", none}, {"ok", none}},
       "bar.failing",
       none,
       true},
      {"cannot start, at a try",
       cannot_start(ServiceState::Running),
       false,
       {{"bad", FixAction::Start}, {"ok", none}, {"ok", none}},
       "bar.failing",
       none,
       true},
      // ZODAZador itself is gone: nothing offers to install what is not there.
      {"removed",
       ServiceFacts{ServiceFacts::Missing{true}},
       false,
       {{"bad", none}, {"bad", none}, {"bad", none}},
       "svc.removed",
       none,
       true},
      {"query failed",
       ServiceFacts{ServiceFacts::QueryFailed{"boom"}},
       false,
       {{"unknown", none}, {"unknown", none}, {"unknown", none}},
       "",
       none,
       true},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Check> rows = check_rows(c.facts, c.autostart_off, kEn);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "service");
    EXPECT_EQ(rows[2].id, "nologin");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rows[i].status, c.rows[i].first) << i;
      EXPECT_EQ(rows[i].fix, c.rows[i].second) << i;
    }
    ServiceBar bar = service_bar(c.facts, c.autostart_off, kEn);
    // Any bar key means broken health; an empty key means the bar is ok and has no text.
    EXPECT_EQ(bar.health, c.bar_key.empty() ? "ok" : "broken");
    // The account bar fills the account name into its placeholder.
    if (c.bar_key == "bar.account") {
      EXPECT_EQ(bar.text, app::translate_fill(kEn, "bar.account", "DOMAIN\\ann"));
    } else {
      EXPECT_EQ(bar.text, c.bar_key.empty() ? "" : app::translate(kEn, c.bar_key));
    }
    EXPECT_EQ(bar.fix, c.bar_fix);
    model::Model m;
    m.facts = c.facts;
    m.autostart_off = c.autostart_off;
    View v = build(m, kEn, kNow, {});
    EXPECT_EQ(v.logging.locked, c.logging_locked);
    // Held only where nothing can start the service with the system.
    const auto* i = c.facts.get<ServiceFacts::Installed>();
    const auto* missing = c.facts.get<ServiceFacts::Missing>();
    EXPECT_EQ(v.system_autostart.locked,
              (i != nullptr && !i->can_start_by_itself) || (missing && missing->removed));
    // What the page compares to tell a state the service moved on from: a service that cannot
    // start stays one state between its tries.
    if (i != nullptr && !i->cannot_start.empty()) {
      EXPECT_EQ(v.svc_state, "pending");
    }
  }
}

TEST(ServiceRows, Details) {
  auto rows = check_rows(
      installed(ServiceState::Paused, StartType::Automatic, "NT AUTHORITY\\LocalService"), false,
      kEn);
  // The account is shown without its domain prefix, and the paused state word is filled into the
  // service text.
  EXPECT_EQ(rows[0].detail, app::translate_fill(kEn, "svc.service.ok",
                                                app::translate(kEn, "svc.paused"), "LocalService"));
  rows = check_rows(installed(ServiceState::Running, StartType::OnDemand), true, kEn);
  EXPECT_EQ(rows[1].detail, app::translate(kEn, "svc.auto.off"));
  // With autostart off, the nologin row names the account it runs under.
  EXPECT_EQ(rows[2].detail, app::translate_fill(kEn, "svc.nologin.off", "LocalSystem"));
  rows = check_rows(installed(ServiceState::Running, StartType::OnDemand, "zodazador", false),
                    false, kEn);
  EXPECT_EQ(rows[1].detail, app::translate(kEn, "svc.auto.none"));
  EXPECT_EQ(rows[2].detail, app::translate(kEn, "svc.nologin.manual"));
  rows = check_rows(cannot_start(ServiceState::Starting), false, kEn);
  EXPECT_EQ(rows[0].detail,
            app::translate_fill(
                kEn, "svc.service.ok",
                app::translate_fill(kEn, "svc.failing", "write agent.pid: no space left on device"),
                "zodazador"));
  rows = check_rows(ServiceFacts{ServiceFacts::Missing{true}}, false, kEn);
  EXPECT_EQ(rows[0].detail, app::translate(kEn, "svc.removed"));
  rows = check_rows(ServiceFacts{ServiceFacts::QueryFailed{"boom"}}, false, kEn);
  EXPECT_EQ(rows[1].detail, app::translate_fill(kEn, "svc.unknown", "boom"));
  model::Model m;
  m.facts = installed(ServiceState::Stopped);
  // For a stopped service, the logging detail joins the off text and what logging needs, with a
  // space between them.
  EXPECT_EQ(build(m, kEn, kNow, {}).logging.detail, app::translate(kEn, "svc.logging.off") + " " +
                                                        app::translate(kEn, "svc.logging.needs"));
}

// The switch that starts it with the system is on only where the manager can start it so, and
// held off where it cannot.
TEST(SystemStartSwitch, ShowsHowTheServiceReallyStarts) {
  const ServiceFacts systemd = installed(ServiceState::Running, StartType::Automatic);
  const ServiceFacts own =
      installed(ServiceState::Running, StartType::OnDemand, "zodazador", false);
  const struct {
    ServiceFacts facts;
    bool autostart_off;
    bool on;
    bool locked;
    const char* detail;
  } cases[] = {
      {systemd, false, true, false, "svc.system.on"},
      {systemd, true, false, false, "svc.system.off"},
      {own, false, false, true, "svc.system.none"},
      {own, true, false, true, "svc.system.off"},
      {ServiceFacts{ServiceFacts::Missing{}}, false, true, false, "svc.system.on"},
      // ZODAZador is gone: nothing starts with the system, whatever its marker said.
      {ServiceFacts{ServiceFacts::Missing{true}}, false, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail ? c.detail : "removed");
    model::Model m;
    m.facts = c.facts;
    m.autostart_off = c.autostart_off;
    const View v = build(m, kEn, kNow, {});
    const Switch& s = v.system_autostart;
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.locked, c.locked);
    EXPECT_EQ(s.detail, c.detail ? app::translate(kEn, c.detail) : "");
    // The Service tab shows the checks above the switch: it says nothing they said already.
    for (const Check& row : v.checks) EXPECT_NE(row.detail, s.detail) << row.id;
  }
}

TEST(UpdateRow, Results) {
  using update::CheckResult;
  model::Model m;
  // A saved available version above the running 1.2.3 shows as available even without a result
  // from this session.
  m.update_settings.available = "1.2.4";
  EXPECT_EQ(build(m, kEn, kNow, {}).updates.result_kind, "available");
  m.update_status.checking = true;
  // While a check runs, no result kind is shown.
  EXPECT_EQ(build(m, kEn, kNow, {}).updates.result_kind, "");
  m.update_status.checking = false;
  m.update_settings.available = "1.2.3";
  m.update_status.result = CheckResult{CheckResult::Available{"1.3.0"}};
  // A saved available equal to the running version outranks the session's result and shows latest.
  EXPECT_EQ(build(m, kEn, kNow, {}).updates.result_kind, "latest");
  m.update_settings.available.reset();
  // With nothing saved, the session's result is shown.
  EXPECT_EQ(build(m, kEn, kNow, {}).updates.result,
            app::translate_fill(kEn, "svc.updates.available", "1.3.0"));
  m.update_status.result = CheckResult{CheckResult::Failed{"x"}};
  EXPECT_EQ(build(m, kEn, kNow, {}).updates.result_kind, "failed");
  m.update_status.result.reset();
  EXPECT_EQ(build(m, kEn, kNow, {}).updates.result_kind, "");
}

TEST(ViewValue, MembersAndFixWords) {
  model::Model m;
  m.facts = ServiceFacts{ServiceFacts::Missing{}};
  nlohmann::json v = view_to_value(build(m, kEn, kNow, {}));
  // The page value has exactly 28 members, so adding a view field means changing this count.
  EXPECT_EQ(v.size(), 28u);
  EXPECT_EQ(v["checks"][0]["fix"], "install");
  // A fix is sent as a lowercase word, or as null where there is none.
  EXPECT_TRUE(v["checks"][1]["fix"].is_null());
  EXPECT_TRUE(v["updates"]["install"].is_null());
  EXPECT_EQ(v["service_bar"]["fix"], "install");
}

}  // namespace
}  // namespace zodazador::view
