// The heartbeat reply: how it reads, which grants it withdraws, and what each member does to the
// binding's state, state.json and endpoint.
#include "agent/src/run/run_loop.hpp"
#include "agent/src/supervisor/reply.hpp"
#include "agent/tests/supervisor_fixture.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Tests three parts of the heartbeat reply. read_heartbeat_reply turns the reply JSON into typed
// members, leaving absent or null ones empty. withdrawn_grants filters the raw "gone" array into
// tunnel grants. apply_reply takes a read reply and changes the in-memory SupervisorState,
// state.json, the endpoint (restarts show as new entries in factory->starts), the RelayWatch and
// the warning log. The ApplyReply fixture seeds state.json, loads it back into memory, gives it an
// endpoint on the factory's net and a started watch. Each apply then reads one reply and runs
// apply_reply until the io context is idle.
const std::string kKeyA(64, 'a');
// Both keys are 64 hex characters, the length the "short key" case undercuts with 62. kKeyA is
// seeded into state.json and kKeyB arrives in a reply.
const std::string kKeyB(64, 'b');

// Members that are present are read as typed values, and "relay_urls": null reads the same as an
// absent member. Unknown members such as "extra" are skipped without failing the read.
TEST(HeartbeatReply, ReadsEveryMemberAndTakesNullForAbsent) {
  auto r = supervisor::read_heartbeat_reply(json::parse(R"({
    "ok": true, "revoked": false, "mode": "gateway", "allow": ["10.0.0.0/8:80/tcp"],
    "signing_keys": [{"kid": "k1", "public_key_hex": "ab"}], "relay_urls": null,
    "name": "desk", "database_name": " Office ", "hp_over_relay": true, "gone": [], "extra": 1})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->mode, files::BindingMode::Gateway);
  EXPECT_EQ(r->allow, std::vector<std::string>{"10.0.0.0/8:80/tcp"});
  ASSERT_TRUE(r->signing_keys);
  EXPECT_EQ((*r->signing_keys)[0], (files::SigningKey{"k1", "ab"}));
  EXPECT_EQ(r->relay_urls, std::nullopt);
  // The label is kept as sent, spaces included; trimming happens only in apply_reply, as the
  // "label trimmed" case shows.
  EXPECT_EQ(r->database_name, " Office ");
  EXPECT_EQ(r->hp_over_relay, true);
  // "gone" stays raw JSON at this stage; withdrawn_grants filters it later.
  EXPECT_EQ(r->gone, json::array());

  // Each text is a non-object or has one member of the wrong type, down to an element of "allow"
  // or a key without public_key_hex; any one of them fails the whole read rather than dropping
  // that member.
  for (const char* bad :
       {R"([])", R"({"ok": null})", R"({"revoked": "yes"})", R"({"mode": 1})", R"({"allow": [1]})",
        R"({"signing_keys": [{"kid": "k"}]})", R"({"hp_over_relay": "true"})"}) {
    EXPECT_FALSE(supervisor::read_heartbeat_reply(json::parse(bad))) << bad;
  }
  // A null JSON value is how an unparsable body reaches the reader, and it must fail like a
  // non-object.
  EXPECT_FALSE(supervisor::read_heartbeat_reply(nullptr)) << "a body that was not JSON";
}

// Kept are objects with a non-empty "sub" and either no "cid" or a non-negative integer one.
// Dropped are the empty sub, the string "7", the bare 5, the null cid and the -1.
TEST(HeartbeatReply, WithdrawnGrantsTakeOnlyUsableElementsOfTheFirst512) {
  auto grants = supervisor::withdrawn_grants(json::parse(R"([
    {"sub": "u1"}, {"sub": ""}, {"sub": "u2", "cid": "7"}, 5, {"sub": "u3", "cid": 9},
    {"sub": "u4", "cid": null}, {"sub": "u5", "cid": -1}])"));
  // A grant without "cid" carries nullopt, meaning any connection of that subject.
  EXPECT_EQ(grants, (std::vector<tunnels::WithdrawnGrant>{{"u1", std::nullopt}, {"u3", 9}}));
  // A "gone" that is not an array gives no grants rather than an error.
  EXPECT_TRUE(supervisor::withdrawn_grants(json::object()).empty());
  json many = json::array();
  // 600 usable elements, of which only indices 0 to 511 are taken, so the last one kept is "u511".
  for (int i = 0; i < 600; ++i) many.push_back({{"sub", "u" + std::to_string(i)}});
  auto first = supervisor::withdrawn_grants(many);
  ASSERT_EQ(first.size(), 512u);
  EXPECT_EQ(first.back().sub, "u511");
}

// Each test starts from a state.json holding one signing key (kKeyA) and one https relay, with the
// same values loaded into state.state.
class ApplyReply : public SupervisorTest {
 protected:
  // Called again for every row of the table test, so it must rebuild all of state, endpoint and
  // watch from disk.
  void SetUp() override {
    SupervisorTest::SetUp();
    cfg = config();
    change_state([](files::State& s) {
      s.signing_keys = {{"k1", kKeyA}};
      s.relay_urls = {"https://relay.example"};
    });
    // Memory is read back from the file just written, so saved() and state.state start equal and a
    // row's "saved" flag can be judged by comparing the two.
    state.state = read_back(files::read_state(paths.dir), "state.json");
    state.agent_key = {key.seed.clone(), {}};
    // A restart or an hp_over_relay change made by apply_reply reaches factory and factory->net
    // through this handle, which is where the tests look for them.
    state.endpoint = std::make_unique<FakeHandle>(factory->net);
    watch = supervisor::RelayWatch::start(cfg);
  }

  // Applies `reply` (a JSON text) and runs until it is done.
  void apply(std::string_view reply) {
    // A reply the reader refuses stops the test here, before apply_reply runs.
    auto read = supervisor::read_heartbeat_reply(json::parse(reply));
    ASSERT_TRUE(read) << read.error().to_string();
    // apply_reply is a coroutine; test::start runs it on the io executor and run_until_idle drives
    // it, including any endpoint restart it awaits.
    auto done = test::start(io.get_executor(), supervisor::apply_reply(cfg, state, watch, *read));
    async::run_until_idle(io);
    // If the coroutine is still waiting when no work is left, the apply never finished; an
    // exception it threw is rethrown so it fails the test.
    ASSERT_TRUE(done->done);
    if (done->error) std::rethrow_exception(done->error);
  }
  // Reads state.json afresh each time, so it shows only what apply_reply actually wrote.
  files::State saved() { return read_back(files::read_state(paths.dir), "state.json"); }

  supervisor::SupervisorConfig cfg;
  supervisor::SupervisorState state;
  supervisor::RelayWatch watch;
};

TEST_F(ApplyReply, EachMemberChangesWhatItShould) {
  struct Case {
    const char* what;
    std::string reply;
    // Edits a copy of the pre-apply state into what memory should hold afterwards.
    std::function<void(files::State&)> expect;  // applied to the state before
    // When false, state.json must still equal what it held before the apply.
    bool saved;
    // When true, exactly one new endpoint start is expected.
    bool restarted;
    const char* warning;  // empty: no line
  };
  // Rows with an unusable value leave both memory and file as they were. A blank label, an empty
  // key list and a case-mismatched mode also change nothing. "Unreadable allow" shows no change
  // here only because the seeded list is already empty. An empty relay list, by contrast, clears
  // the relays and restarts. hp_over_relay is saved without a restart.
  const Case cases[] = {
      {"only ok", R"({"ok": true})", [](files::State&) {}, false, false, ""},
      {"name", R"({"name": ""})", [](files::State& s) { s.name = ""; }, true, false, ""},
      {"label trimmed", R"({"database_name": "  Office \t"})",
       [](files::State& s) { s.database_label = "Office"; }, true, false, ""},
      {"blank label", R"({"database_name": "   "})", [](files::State&) {}, false, false, ""},
      {"mode", R"({"mode": "gateway"})",
       [](files::State& s) { s.mode = files::BindingMode::Gateway; }, true, true, ""},
      {"unknown mode", R"({"mode": "Gateway"})", [](files::State&) {}, false, false,
       "portal sent an unknown mode, ignored"},
      {"allow", R"({"allow": ["192.168.1.0/24:3389/tcp"]})",
       [](files::State& s) { s.allow = {"192.168.1.0/24:3389/tcp"}; }, true, true, ""},
      {"unreadable allow", R"({"allow": ["192.168.1.0/24:3389/tcp", "nonsense"]})",
       [](files::State&) {}, false, false,
       "portal sent an allow-list this agent cannot read; refusing everything until a readable "
       "one arrives"},
      {"new keys", R"({"signing_keys": [{"kid": "k2", "public_key_hex": ")" + kKeyB + R"("}]})",
       [](files::State& s) {
         // New keys replace the whole cached set rather than being added to it, and they restart
         // the endpoint.
         s.signing_keys = {{"k2", kKeyB}};
       },
       true, true, ""},
      {"empty keys", R"({"signing_keys": []})", [](files::State&) {}, false, false, ""},
      {"short key",
       R"({"signing_keys": [{"kid": "k2", "public_key_hex": ")" + std::string(62, 'b') + R"("}]})",
       [](files::State&) {}, false, false,
       "portal sent an unusable signing key, kept the cached keys"},
      {"relays emptied", R"({"relay_urls": []})", [](files::State& s) { s.relay_urls.clear(); },
       true, true, ""},
      {"only unusable relays", R"({"relay_urls": ["ftp://a", "http://relay.example"]})",
       [](files::State&) {}, false, false, "portal sent relay addresses this agent cannot use"},
      {"hp over relay", R"({"hp_over_relay": true})",
       [](files::State& s) { s.hp_over_relay = true; }, true, false, ""},
  };
  // Each row runs in the same fixture object, so state, logs and start counts are reset or
  // baselined per row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reseeds state.json and memory and starts a new watch, so no row sees an earlier row's
    // changes.
    SetUp();
    files::State expected = state.state;
    c.expect(expected);
    // Clearing the log means only this row's warnings are compared below.
    logs->clear();
    // Starts are counted from this baseline because SetUp itself adds endpoint activity per row.
    size_t starts = factory->starts.size();
    auto before = saved();
    apply(c.reply);
    EXPECT_EQ(state.state, expected);
    // Example: for "blank label" the flag is false, so the file must still equal the read taken
    // just before the apply.
    EXPECT_EQ(saved(), c.saved ? expected : before);
    EXPECT_EQ(factory->starts.size() - starts, c.restarted ? 1u : 0u);
    // The flag on the net must match memory in every row, whether or not it changed, so it cannot
    // drift from state.json.
    EXPECT_EQ(factory->net->hp_over_relay, expected.hp_over_relay);
    std::vector<std::string> warnings;
    for (const auto& r : logs->records())
      if (r.level == log::Level::Warn) warnings.push_back(r.message);
    // An empty warning text means the row expects no Warn record at all; otherwise the only Warn
    // must be exactly that text.
    if (*c.warning) {
      EXPECT_THAT(warnings, ::testing::ElementsAre(c.warning));
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    }
  }
}

// Unlike the table row, the seeded list here is non-empty, so emptying it is visible in memory and
// on disk.
TEST_F(ApplyReply, AnUnreadableAllowListEmptiesTheListAndShowsUntilAReadableOne) {
  change_state([](files::State& s) { s.allow = {"10.0.0.0/8:80/tcp"}; });
  // change_state wrote only the file; memory is reloaded so apply_reply starts from the same list.
  state.state = saved();
  apply(R"({"allow": ["10.0.0.0/8:80/tcp", "bad"]})");
  // The flag, not the emptied list, is what tells "nothing allowed" apart from "refusing an
  // unreadable list".
  EXPECT_TRUE(state.allow_unreadable);
  EXPECT_TRUE(state.state.allow.empty());
  EXPECT_TRUE(saved().allow.empty());
  // The problem appears in status.json only after refresh_status writes it from the flag.
  supervisor::refresh_status(cfg, state);
  EXPECT_EQ(status().problem, files::Problem::AllowUnreadable);
  // Any reply without an "allow" member keeps the flag, even one that changes something else.
  apply(R"({"name": "x"})");
  EXPECT_TRUE(state.allow_unreadable) << "a reply without allow keeps the flag";
  // A readable list both replaces the empty one and clears the flag.
  apply(R"({"allow": ["10.0.0.0/8:22/tcp"]})");
  EXPECT_FALSE(state.allow_unreadable);
  supervisor::refresh_status(cfg, state);
  EXPECT_EQ(status().problem, std::nullopt);
}

// Judges "nothing saved" by file identity rather than content, because identical content could
// still have been rewritten.
TEST_F(ApplyReply, AnUnchangedLabelSavesNothing) {
  // " Office " is trimmed to "Office" before it is compared and saved.
  apply(R"({"database_name": " Office "})");
  EXPECT_EQ(saved().database_label, "Office");
  auto written = run::file_identity(files::state_path(paths.dir));
  ASSERT_TRUE(written);
  // "Office" equals the stored label once trimmed, so state.json must not be written again.
  apply(R"({"database_name": "Office"})");
  EXPECT_EQ(run::file_identity(files::state_path(paths.dir)), written);
}

TEST_F(ApplyReply, RelaysPartlyUsableTakeTheUsableOnesAndWarnWithTheCounts) {
  apply(R"({"relay_urls": ["https://b.example", "ftp://a"]})");
  EXPECT_EQ(state.state.relay_urls, std::vector<std::string>{"https://b.example"});
  auto records = logs->records();
  // Exactly two records are expected: the warning with its counts first, then the restart line
  // caused by the changed relay list.
  ASSERT_EQ(records.size(), 2u) << "the warning and the restart";
  EXPECT_THAT(records[0].fields, ::testing::Contains(log::Field{"refused", "1"}));
  EXPECT_THAT(records[0].fields, ::testing::Contains(log::Field{"used", "1"}));
  EXPECT_EQ(records[1].message, "configuration changed; restarting the tunnel endpoint");
}

// Both sessions use cid 4: "u1" with any cid matches a, while "u2" with cid 5 does not match b's
// cid 4.
TEST_F(ApplyReply, WithdrawnGrantsCloseMatchingTunnelsAndAreCounted) {
  tunnels::SessionStart s;
  s.sub = "u1";
  s.cid = 4;
  s.target = "127.0.0.1:22";
  s.proto = "tcp";
  auto a = tunnels::open_session(table, s);
  s.sub = "u2";
  auto b = tunnels::open_session(table, s);
  apply(R"({"gone": [{"sub": "u1"}, {"sub": "u2", "cid": 5}]})");
  EXPECT_TRUE(a->withdrawn()->is_set());
  EXPECT_FALSE(b->withdrawn()->is_set()) << "another connection of u2";
  auto records = logs->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "the portal withdrew access; those streams are closed");
  // "subjects" counts withdrawn grants (2), while "closed" counts tunnels actually closed (1).
  EXPECT_THAT(records[0].fields, ::testing::Contains(log::Field{"subjects", "2"}));
  EXPECT_THAT(records[0].fields, ::testing::Contains(log::Field{"closed", "1"}));
  logs->clear();
  // A non-array or empty "gone" closes nothing and writes no log line.
  apply(R"({"gone": {}})");
  apply(R"({"gone": []})");
  EXPECT_TRUE(logs->records().empty());
}

// A directory at the state.json path makes the write fail, while memory keeps the new name and one
// error line is logged.
TEST_F(ApplyReply, AStateThatCannotBeSavedStaysChangedInMemory) {
  std::filesystem::remove(files::state_path(paths.dir));
  std::filesystem::create_directory(files::state_path(paths.dir));
  apply(R"({"name": "laptop"})");
  EXPECT_EQ(state.state.name, "laptop");
  EXPECT_EQ(count_logs("cannot save state.json: write state.json"), 1u);
}

TEST_F(ApplyReply, ARestartRestartsTheRelayWatchCount) {
  // Marks the watch as having lost its relay and already re-checked, so that a reset is visible.
  watch.disconnected_since = vt->monotonic_now();
  watch.rechecked = true;
  // Moves the clock so that the reset stamp differs from the one set above.
  advance(40s);
  // A mode change restarts the endpoint. A restart must restart the watch's count from the present
  // moment and clear its re-check mark.
  apply(R"({"mode": "gateway"})");
  EXPECT_EQ(watch.disconnected_since, vt->monotonic_now());
  EXPECT_FALSE(watch.rechecked);
}

}  // namespace
}  // namespace zodazador::test
