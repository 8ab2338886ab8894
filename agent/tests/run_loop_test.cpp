// The run loop over real state directories in virtual time, with supervisor bodies that stand
// in for the real ones: which bindings it serves, the commands, the offline marker, stale folders
// and the overall status.json.
#include "agent/src/run/run_loop.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/fsuid.h>

#include <asio/io_context.hpp>
#include <map>

#include "agent/src/run/overall_status.hpp"
#include "base/src/built_in_addresses.hpp"
#include "agent/tests/files_fixture.hpp"
#include "agent/tests/supervisor_fixture.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using supervisor::SupervisorEnd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a stand-in supervisor does once started.
enum class Body { WaitForStop, Revoke, Fail, Throw, SlowStop };

// Runs run::run_loop on its own io_context in virtual time, with a body lambda in place of real
// supervisors that counts starts, stops and live instances per binding id and acts as behaviour
// says.
class RunLoopTest : public files::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // Both the state dir and the root point at one folder under fast_tmp.
    state.dir = state.root = fast_tmp / "zodazador";
  }
  void TearDown() override {
    stop.fire();
    async::run_until_idle(io);
    StateDirTest::TearDown();
  }

  // The first sender of the command queue is kept for the tests; the loop passes every 5 s on vt,
  // and draining io at the end lets the first pass start its supervisors before the test looks.
  void start_loop() {
    auto [queue, first] = run::command_queue();
    sender.emplace(std::move(first));
    run::LoopOptions options;
    options.executor = [this] { return asio::any_io_executor(io.get_executor()); };
    options.sleeper = vt;
    options.body = [this](supervisor::SupervisorConfig c,
                          async::StopSignal s) -> asio::awaitable<run::SupervisorOutcome> {
      // The binding id is the name of the binding's folder.
      std::string id = c.paths.dir.filename().string();
      ++started[id];
      ++running;
      // Leave lowers running on every exit from the body: return, throw, or destruction while
      // suspended.
      struct Leave {
        int& n;
        ~Leave() { --n; }
      } leave{running};
      // A binding with no entry in behaviour waits for its stop signal.
      Body b = behaviour.contains(id) ? behaviour[id] : Body::WaitForStop;
      if (b == Body::Revoke) co_return SupervisorEnd::Revoked;
      if (b == Body::Fail) co_return fail("state.json is malformed");
      if (b == Body::Throw) throw std::runtime_error("boom");
      co_await s.wait();
      ++stopped[id];
      // SlowStop holds the supervisor 3 virtual seconds after its stop, so a loop that awaits it
      // is seen not to be done yet.
      if (b == Body::SlowStop) co_await vt->sleep_for(3s);
      co_return SupervisorEnd::Stopped;
    };
    // Only the paths go into the config; every other field keeps its default.
    auto maker = [](const files::LoadedBinding& b) {
      supervisor::SupervisorConfig c;
      c.paths = b.paths;
      return c;
    };
    loop = test::start(io.get_executor(),
                       run::run_loop(5s, std::move(queue), maker, stop, state, std::move(options)));
    async::run_until_idle(io);
  }

  // One tick advances exactly the loop's 5 s period.
  void tick() { vt->advance(5s, io); }
  template <class Reply>
  std::optional<Reply> ask(run::ServiceCommand command, async::ReplyReceiver<Reply>& rx) {
    EXPECT_TRUE(sender->send(std::move(command)));
    async::run_until_idle(io);
    return rx.wait_for(0s);
  }
  // Counts log records whose message equals text exactly.
  size_t count_logs(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : logs->records()) n += r.message == text;
    return n;
  }
  files::Status overall() { return read_back(files::read_status(state.root), "status.json"); }

  test::TempDir fast_tmp{fast_temp_base()};
  asio::io_context io;
  std::shared_ptr<async::VirtualTime> vt = std::make_shared<async::VirtualTime>();
  async::StopSignal stop;
  std::optional<run::CommandSender> sender;
  std::shared_ptr<test::Outcome<SupervisorEnd>> loop;
  std::map<std::string, Body> behaviour;
  std::map<std::string, int> started, stopped;
  int running = 0;
};

// Two bindings, b slow to stop: after stop the loop is not done until the 3 virtual seconds pass,
// then both have stopped once and none runs.
TEST_F(RunLoopTest, ServesEveryBindingAndStopAwaitsEverySupervisor) {
  auto a = files::make_key(), b = files::make_key();
  add_binding(a);
  add_binding(b, 8);
  behaviour[b.id] = Body::SlowStop;
  start_loop();
  EXPECT_EQ(running, 2);
  EXPECT_EQ(count_logs("starting the binding"), 2u);
  stop.fire();
  async::run_until_idle(io);
  EXPECT_FALSE(loop->done) << "one supervisor still stops";
  EXPECT_GE(stopped[a.id] + stopped[b.id], 1) << "stopped one after the other";
  vt->advance(3s, io);
  ASSERT_TRUE(loop->done);
  EXPECT_EQ(*loop->value, SupervisorEnd::Stopped);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(stopped[a.id] + stopped[b.id], 2);
}

// Linked restarts a running binding only when state.json's file identity changed; write_state
// writes a new file and renames it in, which gives a new identity.
TEST_F(RunLoopTest, LinkedRestartsOnlyWhenStateJsonWasReplaced) {
  auto a = files::make_key(), b = files::make_key();
  auto pa = add_binding(a);
  start_loop();
  ASSERT_TRUE(sender->send(run::Linked{a.id}));
  async::run_until_idle(io);
  EXPECT_EQ(count_logs("linked; its endpoint already runs from these files"), 1u);
  EXPECT_EQ(started[a.id], 1);

  ASSERT_TRUE(files::write_state(pa.dir, files::make_state(a.id)));  // a new file, renamed in
  ASSERT_TRUE(sender->send(run::Linked{a.id}));
  async::run_until_idle(io);
  EXPECT_EQ(count_logs("linked again; restarting this binding's endpoint"), 1u);
  EXPECT_EQ(stopped[a.id], 1);
  EXPECT_EQ(started[a.id], 2) << "the pass after the command starts it anew";

  // b is added after the first pass, so its Linked just starts it with the same log line as any
  // start.
  add_binding(b);
  // Clearing the logs leaves only what b's Linked produced.
  logs->clear();
  ASSERT_TRUE(sender->send(run::Linked{b.id}));
  async::run_until_idle(io);
  auto records = logs->records();
  ASSERT_EQ(records.size(), 1u) << "nothing of its own for a binding that did not run";
  EXPECT_EQ(records[0].message, "starting the binding");
  // add_binding without a database number gives 7, as add_binding(b, 8) elsewhere gives 8.
  EXPECT_THAT(records[0].fields,
              ElementsAre(log::Field{"binding", b.id}, log::Field{"database", "7"},
                          log::Field{"name", "office-pc"}));
}

// A command that arrives in the same turn as the tick is still handled.
TEST_F(RunLoopTest, ACommandThatRacesATickIsNotLost) {
  auto a = files::make_key();
  add_binding(a);
  start_loop();
  // Each Linked is sent just before a tick, so both land in the same turn; all 20 must still be
  // logged.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sender->send(run::Linked{a.id}));
    vt->advance(5s, io);
  }
  async::run_until_idle(io);
  EXPECT_EQ(count_logs("linked; its endpoint already runs from these files"), 20u);
}

TEST_F(RunLoopTest, RemoveAnswersWhetherAFolderWentOrWhyNot) {
  auto a = files::make_key();
  auto pa = add_binding(a);
  start_loop();
  struct Case {
    std::string id;
    run::RemoveReply expected;
    const char* line;
  };
  // An unknown but well-formed id answers false, a served id true, and an id that is not 64
  // characters fails with its reason; each writes one log line.
  const Case cases[] = {
      {std::string(64, 'c'), false, "no such binding to remove"},
      {a.id, true, "removed from this computer"},
      {"xyz", fail("not an agent id: xyz"), "could not remove the binding: not an agent id: xyz"},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = async::reply_channel<run::RemoveReply>();
    EXPECT_EQ(ask(run::Remove{std::move(tx), c.id}, rx), c.expected) << c.id;
    EXPECT_EQ(count_logs(c.line), 1u) << c.line;
  }
  // The removed binding's supervisor stopped once, its folder is gone, and with no binding left
  // the overall state is not-enrolled.
  EXPECT_EQ(stopped[a.id], 1);
  EXPECT_FALSE(std::filesystem::exists(pa.dir));
  EXPECT_EQ(overall().state, files::LinkState::NotEnrolled);

  // An asker that gave up is not an error of the loop.
  auto [tx, rx] = async::reply_channel<run::RemoveReply>();
  { auto gone = std::move(rx); }
  // rx was dropped, so the reply has nowhere to go; the loop must keep running.
  ASSERT_TRUE(sender->send(run::Remove{std::move(tx), std::string(64, 'c')}));
  async::run_until_idle(io);
  EXPECT_FALSE(loop->done);
}

TEST_F(RunLoopTest, NineBindingsServeEightAndWarnAboutTheNinthEveryPass) {
  std::vector<files::TestKey> keys;
  for (int i = 0; i < 9; ++i) {
    keys.push_back(files::make_key());
    add_binding(keys.back(), 10 + i);
  }
  // Sorted by id to match load order, so keys[8] is the ninth loaded and the one left unserved.
  std::sort(keys.begin(), keys.end(), [](auto& x, auto& y) { return x.id < y.id; });
  start_loop();
  EXPECT_EQ(running, 8);
  EXPECT_EQ(started.count(keys[8].id), 0u) << "the last in load order waits";
  const std::string warning = "more than 8 bindings on disk; this one is not served";
  EXPECT_EQ(count_logs(warning), 1u);
  tick();
  tick();
  // The warning comes once per pass: the first pass plus two ticks gives 3.
  EXPECT_EQ(count_logs(warning), 3u);
  auto records = logs->records();
  auto it =
      std::find_if(records.begin(), records.end(), [&](auto& r) { return r.message == warning; });
  EXPECT_THAT(it->fields, ElementsAre(log::Field{"binding", keys[8].id}));
}

TEST_F(RunLoopTest, ABindingListThatCannotBeReadStopsNothing) {
  auto a = files::make_key();
  auto pa = add_binding(a);
  start_loop();
  // A link in place of the links folder is never followed.
  auto links = state.root / "links";
  std::filesystem::rename(links, state.root / "links.real");
  std::filesystem::create_directory_symlink(state.root / "links.real", links);
  tick();
  EXPECT_EQ(running, 1);
  EXPECT_EQ(stopped[a.id], 0);
  // rfind at position 0 equals 0 only when the message starts with the prefix.
  EXPECT_EQ(logs->records().back().message.rfind("cannot read the bindings: ", 0), 0u);
}

// Deleting agent.key and state.json makes the folder stale: the binding stops, and its folder goes
// unless its status.json says revoked.
TEST_F(RunLoopTest, AStaleFolderIsRemovedUnlessItShowsARevocation) {
  struct Case {
    files::LinkState state;
    bool kept;
  };
  for (Case c : {Case{files::LinkState::Connected, false}, Case{files::LinkState::Revoked, true}}) {
    SCOPED_TRACE(files::link_state_text(c.state));
    auto a = files::make_key();
    auto pa = add_binding(a);
    // A fresh signal per round, since the previous loop was ended by firing the old one.
    stop = async::StopSignal();
    start_loop();
    std::filesystem::remove(files::agent_key_path(pa.dir));
    std::filesystem::remove(files::state_path(pa.dir));
    files::Status s;
    s.state = c.state;
    s.portal = "https://portal.example";
    s.version = "1.2.3";
    ASSERT_TRUE(files::write_status(pa.dir, s));
    tick();
    EXPECT_EQ(count_logs("the binding left this computer; stopping its endpoint"), 1u);
    EXPECT_EQ(stopped[a.id], 1);
    EXPECT_EQ(std::filesystem::exists(pa.dir), c.kept);
    stop.fire();
    async::run_until_idle(io);
    logs->clear();
  }
}

// While it lives, this thread looks at files as the account `uid` (setfsuid), so that root's
// test meets a folder it may not look into.
class LookingAs {
 public:
  // setfsuid returns the previous file-system uid, which the destructor puts back; only file
  // checks on this thread change.
  explicit LookingAs(uid_t uid) : saved_(setfsuid(uid)) {}
  ~LookingAs() { setfsuid(saved_); }
  LookingAs(const LookingAs&) = delete;
  LookingAs& operator=(const LookingAs&) = delete;

 private:
  int saved_;
};

// A folder whose key cannot be looked at (here: no right to search it) may still hold the key:
// the binding stops while it cannot be read, its folder stays, and it is served again once it
// can be read.
TEST_F(RunLoopTest, AFolderWhoseKeyCannotBeLookedAtIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to look at files as another account";
  // 0755 lets nobody into the temp root, but 0700 on the binding folder keeps nobody out of it, so
  // the tick as nobody cannot look at the key.
  std::filesystem::permissions(fast_tmp.path(), std::filesystem::perms(0755));
  auto a = files::make_key();
  auto pa = add_binding(a);
  start_loop();
  ASSERT_EQ(started[a.id], 1);
  std::filesystem::permissions(pa.dir, std::filesystem::perms(0700));
  {
    LookingAs nobody(files::kNobody);
    tick();
  }
  EXPECT_EQ(stopped[a.id], 1);
  EXPECT_TRUE(std::filesystem::exists(files::agent_key_path(pa.dir)));
  for (const auto& r : logs->records()) {
    EXPECT_FALSE(r.message.starts_with("a stale binding folder could not be removed"))
        << "the clean-up tried to remove the folder: " << r.message;
  }
  // Back as root the key can be read, and this tick starts the binding again.
  tick();
  EXPECT_EQ(started[a.id], 2);
}

// A binding whose files the agent cannot read is not served: its status says so, and the overall
// state counts it, until its files can be read again.
TEST_F(RunLoopTest, ABindingItCannotReadIsShownNotServed) {
  struct Case {
    std::string name;
    std::function<void(const files::BindingPaths&)> spoil;
  };
  // Three ways to spoil b: a short key file, a cut-off state.json, and a valid key of another
  // agent that does not match b's id.
  const Case cases[] = {
      {"agent.key cut short",
       [](const files::BindingPaths& p) { test::put_file(files::agent_key_path(p.dir), "12345"); }},
      {"state.json cut short",
       [](const files::BindingPaths& p) {
         test::put_file(files::state_path(p.dir), R"({"agent_id": )");
       }},
      {"another agent's key",
       [](const files::BindingPaths& p) {
         ASSERT_TRUE(files::write_atomic(files::agent_key_path(p.dir),
                                         files::make_key().seed.span(), files::FileKind::Secret));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = files::make_key(), b = files::make_key();
    auto pa = add_binding(a);
    auto pb = add_binding(b, 8);
    const std::string key = test::get_file(files::agent_key_path(pb.dir));
    const std::string state_text = test::get_file(files::state_path(pb.dir));
    files::Status last;
    last.state = files::LinkState::Connected;
    last.agent_id = b.id;
    last.portal = "https://portal.example";
    last.last_heartbeat = "2026-01-31T23:59:59Z";
    last.version = "1.2.3";
    last.active_tunnels = {{"ann", "10.0.0.1:22", "2026-01-31T23:00:00Z"}};
    ASSERT_TRUE(files::write_status(pb.dir, last));
    last.agent_id = a.id;
    ASSERT_TRUE(files::write_status(pa.dir, last));  // the stand-in supervisor writes none
    c.spoil(pb);
    stop = async::StopSignal();
    start_loop();
    EXPECT_EQ(started.count(b.id), 0u);
    // b's status is rewritten as offline with BindingUnreadable, keeping the agent id and last
    // heartbeat and dropping the tunnels.
    const files::Status shown = read_back(files::read_status(pb.dir), "its status.json");
    EXPECT_EQ(shown.state, files::LinkState::Offline);
    EXPECT_EQ(shown.problem, files::Problem::BindingUnreadable);
    EXPECT_EQ(shown.agent_id, b.id);
    EXPECT_EQ(shown.last_heartbeat, last.last_heartbeat) << "the last heartbeat it had stays";
    EXPECT_TRUE(shown.active_tunnels.empty());
    // A cut-off state.json cannot give the database id, so only the other cases check it.
    if (c.name != "state.json cut short") {
      EXPECT_EQ(shown.database_id, 8u) << "described by its state.json";
    }
    EXPECT_EQ(overall().state, files::LinkState::Offline);
    EXPECT_EQ(overall().problem, files::Problem::BindingUnreadable);

    // Restoring both files lets the next tick serve b.
    test::put_file(files::agent_key_path(pb.dir), key);
    test::put_file(files::state_path(pb.dir), state_text);
    tick();
    EXPECT_EQ(started[b.id], 1) << "served once its files can be read";
    stop.fire();
    async::run_until_idle(io);
    // Removing both bindings leaves the links folder empty for the next round.
    ASSERT_TRUE(files::remove_binding(state, a.id));
    ASSERT_TRUE(files::remove_binding(state, b.id));
  }
}

// Start clears the offline and keep-offline markers; an offline marker set later stops every
// binding at the next tick and keeps them stopped until it is removed.
TEST_F(RunLoopTest, TheOfflineMarkerStopsEveryBindingUntilItGoes) {
  auto a = files::make_key();
  add_binding(a);
  ASSERT_TRUE(run::set_offline(state.root, true));
  test::put_file(state.root / "keep-offline", "");
  start_loop();
  EXPECT_FALSE(std::filesystem::exists(state.root / "offline")) << "every start clears it";
  EXPECT_FALSE(std::filesystem::exists(state.root / "keep-offline"));
  EXPECT_EQ(running, 1);
  ASSERT_TRUE(run::set_offline(state.root, true));
  tick();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(overall().state, files::LinkState::Offline);
  tick();
  EXPECT_EQ(started[a.id], 1) << "no start while the marker is there";
  ASSERT_TRUE(run::set_offline(state.root, false));
  tick();
  EXPECT_EQ(running, 1);
}

// SetOnline acts at once without a tick: false writes the marker and stops the binding, true
// removes it and starts it again.
TEST_F(RunLoopTest, SetOnlineSwitchesTheServiceAndAnswers) {
  auto a = files::make_key();
  add_binding(a);
  start_loop();
  auto [off_tx, off_rx] = async::reply_channel<run::SetOnlineReply>();
  EXPECT_EQ(ask(run::SetOnline{false, std::move(off_tx)}, off_rx), run::SetOnlineReply{});
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(std::filesystem::exists(state.root / "offline"));
  EXPECT_EQ(overall().state, files::LinkState::Offline);
  EXPECT_EQ(count_logs("the window switched the service offline"), 1u);
  auto [on_tx, on_rx] = async::reply_channel<run::SetOnlineReply>();
  EXPECT_EQ(ask(run::SetOnline{true, std::move(on_tx)}, on_rx), run::SetOnlineReply{});
  EXPECT_EQ(running, 1);
  EXPECT_FALSE(std::filesystem::exists(state.root / "offline"));
}

// Dropping the last sender does not end the loop: ticks still start new bindings and firing stop
// still ends it.
TEST_F(RunLoopTest, AfterEverySenderIsGoneTheLoopStillReconcilesAndStops) {
  start_loop();
  sender.reset();
  async::run_until_idle(io);
  auto a = files::make_key();
  add_binding(a);
  tick();
  EXPECT_EQ(running, 1);
  stop.fire();
  async::run_until_idle(io);
  EXPECT_TRUE(loop->done);
}

TEST_F(RunLoopTest, SendsFailOnceTheLoopHasReturned) {
  start_loop();
  // A copy made before the loop returns; its send must then report failure.
  auto copy = *sender;
  stop.fire();
  async::run_until_idle(io);
  ASSERT_TRUE(loop->done);
  EXPECT_FALSE(copy.send(run::Linked{std::string(64, 'a')}));
}

// Each ending is reaped at the next tick with its own log line, and a binding that still loads is
// started again in the same pass, so started reaches 2.
TEST_F(RunLoopTest, SupervisorsThatEndAreReapedWithTheirReasonAndStartedAgain) {
  struct Case {
    Body body;
    const char* line;
  };
  for (Case c : {Case{Body::Revoke,
                      "revoked on the portal; waiting for a new link of that "
                      "database, the others go on"},
                 Case{Body::Fail, "the binding's supervisor ended: state.json is malformed"},
                 Case{Body::Throw, "the binding's supervisor failed: boom"}}) {
    auto a = files::make_key();
    auto pa = add_binding(a);
    behaviour[a.id] = c.body;
    stop = async::StopSignal();
    start_loop();
    tick();
    EXPECT_EQ(count_logs(c.line), 1u) << c.line;
    EXPECT_EQ(started[a.id], 2) << "a binding that still loads is started again in the same pass";
    stop.fire();
    async::run_until_idle(io);
    ASSERT_TRUE(files::remove_binding(state, a.id));
  }
}

// file_identity is empty for a missing file, equal for the same file read twice, and different
// once another file is renamed over it.
TEST(FileIdentity, TellsAReplacedFileFromTheSameOne) {
  test::TempDir tmp;
  auto path = tmp / "state.json";
  EXPECT_FALSE(run::file_identity(path));
  test::put_file(path, "{}");
  auto first = run::file_identity(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(run::file_identity(path), first);
  test::put_file(tmp / "state.tmp", "{}");
  std::filesystem::rename(tmp / "state.tmp", path);
  EXPECT_NE(run::file_identity(path), first);
}

// The overall record from the statuses of the running bindings.
class OverallStatus : public files::StateDirTest {
 protected:
  // A binding folder whose status.json says `state`.
  std::string binding(std::string id, std::string st, std::optional<std::string> beat = {},
                      std::vector<files::ActiveTunnel> tunnels = {},
                      std::optional<files::Problem> problem = {}) {
    files::Status s;
    s.state = files::parse_link_state(st).value();
    s.agent_id = id;
    s.portal = "https://portal-" + id.substr(0, 1) + ".example";
    s.version = "1.2.3";
    s.last_heartbeat = std::move(beat);
    s.active_tunnels = std::move(tunnels);
    s.problem = problem;
    EXPECT_TRUE(files::write_status(state.root / "links" / id, s));
    return id;
  }
};

TEST_F(OverallStatus, ConnectedOnlyWhenEveryBindingIsAndTheLowestRankOtherwise) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Case {
    std::vector<std::string> states;  // of a, b
    const char* overall;
  };
  // Revoked and not-enrolled yield whichever belongs to a, the first in agent-id order, although
  // running lists b first.
  const Case cases[] = {
      {{"connected", "offline"}, "offline"},         {{"connected", "connected"}, "connected"},
      {{"connected", "connecting"}, "connecting"},   {{"revoked", "not-enrolled"}, "revoked"},
      {{"not-enrolled", "revoked"}, "not-enrolled"},
  };
  // The whole file: only the state and the first binding's portal come from the bindings.
  auto file = [](std::string_view st, std::string_view portal) {
    // Only the state and portal vary; the portal is a's though running lists b first.
    return fmt::format(
        "{{\n  \"state\": \"{}\",\n  \"agent_id\": null,\n  \"name\": null,\n  \"mode\": "
        "null,\n  \"portal\": \"{}\",\n  \"last_heartbeat\": null,\n  \"version\": \"1.2.3\",\n"
        "  \"active_tunnels\": [],\n  \"database_id\": null,\n  \"database_label\": null,\n  "
        "\"relay\": null\n}}",
        st, portal);
  };
  for (const Case& k : cases) {
    binding(a, k.states[0]);
    binding(b, k.states[1]);
    std::vector<std::string> running{b, a};
    run::write_overall_status(state, running);
    EXPECT_EQ(test::get_file(state.root / "status.json"),
              file(k.overall, "https://portal-a.example"))
        << k.states[0] << " " << k.states[1];
  }
}

// The state alone: while a served binding has written no status, or one that cannot be read, it
// is connecting; none served is not enrolled; switched offline is offline.
TEST_F(OverallStatus, BindingsThatHaveWrittenNothingYetAreConnecting) {
  // c's status.json is a lone "{" and none_yet has no folder at all; both count as connecting.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  binding(a, "connected");
  binding(b, "connected");
  test::put_file(state.root / "links" / c / "status.json", "{");
  const std::string none_yet(64, 'd');
  struct Case {
    std::vector<std::string> running;
    bool offline;
    files::LinkState overall;
  };
  const Case cases[] = {
      {{a, b, none_yet}, false, files::LinkState::Connecting},
      {{none_yet}, false, files::LinkState::Connecting},
      {{a, c}, false, files::LinkState::Connecting},
      {{a, b}, false, files::LinkState::Connected},
      {{}, false, files::LinkState::NotEnrolled},
      {{}, true, files::LinkState::Offline},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} running, offline {}", k.running.size(), k.offline));
    // Setting the marker each round means only the last case is offline.
    ASSERT_TRUE(run::set_offline(state.root, k.offline));
    EXPECT_EQ(run::overall_status(state, k.running).state, k.overall);
  }
}

// With no binding the portal falls back to built_in::kPortalUrl and the state is not-enrolled.
TEST_F(OverallStatus, TheFileForNoBindingIsWrittenByteForByte) {
  run::write_overall_status(state, {});
  EXPECT_EQ(test::get_file(state.root / "status.json"),
            "{\n"
            "  \"state\": \"not-enrolled\",\n"
            "  \"agent_id\": null,\n"
            "  \"name\": null,\n"
            "  \"mode\": null,\n"
            "  \"portal\": \"" +
                std::string(built_in::kPortalUrl) +
                "\",\n"
                "  \"last_heartbeat\": null,\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"active_tunnels\": [],\n"
            "  \"database_id\": null,\n"
            "  \"database_label\": null,\n"
            "  \"relay\": null\n"
            "}");
}

// b's heartbeat is later and wins; a's tunnel comes first by agent id; the problem is b's, the
// only one set.
TEST_F(OverallStatus, TakesTheLatestHeartbeatTheFirstProblemAndEveryTunnelInAgentIdOrder) {
  const std::string a(64, 'a'), b(64, 'b');
  binding(b, "connected", "2026-01-02T00:00:00Z", {{"bob", "10.0.0.2:22", "2026-01-01T00:00:00Z"}},
          files::Problem::AllowUnreadable);
  binding(a, "connected", "2025-12-31T23:59:59Z",
          {{"ann", "10.0.0.1:3389", "2026-01-01T00:00:01Z"}});
  std::vector<std::string> running{b, a};
  run::write_overall_status(state, running);
  EXPECT_EQ(test::get_file(state.root / "status.json"),
            "{\n"
            "  \"state\": \"connected\",\n"
            "  \"agent_id\": null,\n"
            "  \"name\": null,\n"
            "  \"mode\": null,\n"
            "  \"portal\": \"https://portal-a.example\",\n"
            "  \"last_heartbeat\": \"2026-01-02T00:00:00Z\",\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"active_tunnels\": [\n"
            "    {\n"
            "      \"user\": \"ann\",\n"
            "      \"target\": \"10.0.0.1:3389\",\n"
            "      \"since\": \"2026-01-01T00:00:01Z\"\n"
            "    },\n"
            "    {\n"
            "      \"user\": \"bob\",\n"
            "      \"target\": \"10.0.0.2:22\",\n"
            "      \"since\": \"2026-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"database_id\": null,\n"
            "  \"database_label\": null,\n"
            "  \"relay\": null,\n"
            "  \"problem\": \"allow_unreadable\"\n"
            "}");
}

}  // namespace
}  // namespace zodazador::test
