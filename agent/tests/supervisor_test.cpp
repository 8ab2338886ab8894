// A binding's supervisor over its real 5 s / 30 s / 600 s schedules in virtual time, against a
// fake endpoint and a scripted portal: the heartbeat schedule, back-off, the two fall-backs, the
// reply's effects, revocation, and the status.json it keeps.
#include "agent/tests/supervisor_fixture.hpp"

namespace zodazador::test {
namespace {

using supervisor::SupervisorEnd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests supervisor::run, the loop that keeps one binding alive, over virtual time against a
// scripted portal and an endpoint factory that records each start. The fixture's start() launches
// run with the stop signal, and advance() moves virtual time and runs whatever became due. The
// portal answers each heartbeat from its script in order, or with its fallback answer, and records
// every request in seen. Checks read the heartbeats sent, the endpoint starts, the log lines, and
// status.json as status() reads it back after each pass. warnings_containing gathers every log
// record, whatever its level, whose message contains the text.
std::vector<std::string> warnings_containing(const log::CaptureSink& logs, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.message.find(text) != std::string::npos) out.push_back(r.message);
  return out;
}

// Example for the second row: 30 000 ms × 1.18 = 35 400 ms, so the second heartbeat is due exactly
// then and not a millisecond sooner.
TEST_F(SupervisorTest, FirstHeartbeatAtOnceAndTheNextAfterTheIntervalWithItsJitter) {
  struct Case {
    uint32_t wall_nanos;
    std::chrono::milliseconds second;
  };
  // 100-nanosecond units 0, 9 and 8 give 0 %, 18 % and 16 %.
  for (Case c : {Case{0, 30'000ms}, Case{900, 35'400ms}, Case{1'234'567'899, 34'800ms}}) {
    SCOPED_TRACE(c.wall_nanos);
    // The wall clock's nanoseconds are set before start(), since the jitter is drawn when the
    // interval is scheduled.
    wall_nanos = c.wall_nanos;
    portal.seen.clear();
    // The previous row fired the old signal, so each row needs a fresh one for run to keep going.
    stop = async::StopSignal();
    start();
    ASSERT_EQ(portal.seen.size(), 1u) << "the first heartbeat goes out in the first pass";
    EXPECT_EQ(factory->starts.size(), 1u);
    // Checks the due time from both sides: one heartbeat at 1 ms before it, two at it.
    advance(c.second - 1ms);
    EXPECT_EQ(portal.seen.size(), 1u);
    advance(1ms);
    EXPECT_EQ(portal.seen.size(), 2u);
    stop.fire();
    async::run_until_idle(io);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(*outcome->value, SupervisorEnd::Stopped);
    // Cleared so the next row's check of exactly one start holds.
    factory->starts.clear();
  }
}

TEST_F(SupervisorTest, HeartbeatWithoutTunnelsCarriesAnEmptySessionsList) {
  start();
  ASSERT_EQ(portal.seen.size(), 1u);
  // With no tunnels the sessions text is the empty JSON array, and with no relays configured no
  // relay is named.
  EXPECT_EQ(portal.seen[0].sessions, "[]");
  EXPECT_EQ(portal.seen[0].relay, std::nullopt);
  EXPECT_EQ(portal.seen[0].agent_id, key.id);
}

// Timeline: failures at 0, 30, 90, 210, 450 and 750 s double the delay up to its 300 s cap; the
// success at 1050 s resets it, so the 500 at 1080 s waits 30 s again.
TEST_F(SupervisorTest, FailedHeartbeatsBackOffAndOneSuccessResetsTheBackOff) {
  for (int i = 0; i < 6; ++i) portal.script(ScriptedPortal::unreachable());
  portal.script(ScriptedPortal::reply(200));
  portal.script(ScriptedPortal::reply(500, {{"error", "boom"}}));
  start();
  // The sum, 1080 s, lands exactly on the eighth heartbeat.
  advance(30s + 60s + 120s + 240s + 300s + 300s + 30s);
  ASSERT_EQ(portal.seen.size(), 8u);
  auto failed = warnings_containing(*logs, "heartbeat failed");
  ASSERT_EQ(failed.size(), 7u);
  std::vector<std::string> delays;
  // Compares only the tail from "next try in", since the reasons differ between unreachable and
  // answered failures.
  for (const auto& m : failed) delays.push_back(m.substr(m.find("next try in")));
  EXPECT_THAT(delays, ElementsAre(HasSubstr("in 30s"), HasSubstr("in 60s"), HasSubstr("in 120s"),
                                  HasSubstr("in 240s"), HasSubstr("in 300s"), HasSubstr("in 300s"),
                                  HasSubstr("in 30s")));
  EXPECT_EQ(failed[0],
            "heartbeat failed (portal unreachable: down); next try in 30s, the agent "
            "keeps serving");
  // An answered failure quotes the portal's "error" text as the reason.
  EXPECT_THAT(failed[6], HasSubstr("(portal answered boom)"));
  // Only the last answer, the 500, decides the final state.
  EXPECT_EQ(status().state, files::LinkState::Offline);
}

TEST_F(SupervisorTest, RefusedSessionsAreLeftOutForTenMinutesAndOnlyTheFirstRefusalIsInfo) {
  auto refusal = ScriptedPortal::reply(400, {{"error", "invalid_request"}});
  portal.script(refusal);
  start();
  // The refusal is retried at once within the same pass, not after the interval.
  ASSERT_EQ(portal.seen.size(), 2u) << "the same pass sends again";
  EXPECT_TRUE(portal.seen[0].sessions);
  EXPECT_FALSE(portal.seen[1].sessions);
  EXPECT_EQ(count_logs("the portal refused the heartbeat with sessions (invalid_request); sending "
                       "it without them for 10 minutes"),
            1u);
  // The retry without sessions got through, so the link counts as connected.
  EXPECT_EQ(status().state, files::LinkState::Connected);

  advance(570s);  // heartbeats within the ten minutes carry no sessions
  for (size_t i = 2; i < portal.seen.size(); ++i) EXPECT_FALSE(portal.seen[i].sessions) << i;
  advance(30s);
  // Heartbeats 0 to 570 s carry no sessions; the one at 600 s carries them again.
  EXPECT_TRUE(portal.seen.back().sessions) << "the fall-back ends 600 s after its heartbeat";

  size_t before = portal.seen.size();
  portal.script(refusal);
  advance(30s);
  // A second refusal again costs two requests in one pass.
  EXPECT_EQ(portal.seen.size(), before + 2);
  EXPECT_EQ(count_logs("refused the heartbeat with sessions again (invalid_request)"), 1u);
  // The repeat is logged with the "again" wording, so the first phrase is still counted only once.
  EXPECT_EQ(count_logs("sending it without them"), 1u);
}

// Two refusals are scripted, so three requests go out: relay with sessions, relay without
// sessions, then neither.
TEST_F(SupervisorTest, RefusedSignatureWithRelayAndSessionsSendsThreeRequestsThenTheOldForm) {
  change_state([](files::State& s) { s.relay_urls = {"https://relay.example"}; });
  factory->net->relays = {{"https://relay.example/", std::nullopt, true}};
  auto refusal = ScriptedPortal::reply(401, {{"error", "invalid_signature"}});
  portal.script(refusal);
  portal.script(refusal);
  start();
  ASSERT_EQ(portal.seen.size(), 3u);
  EXPECT_EQ(portal.seen[0].relay, "https://relay.example");
  EXPECT_TRUE(portal.seen[0].sessions);
  EXPECT_EQ(portal.seen[1].relay, "https://relay.example");
  EXPECT_FALSE(portal.seen[1].sessions);
  EXPECT_FALSE(portal.seen[2].relay);
  EXPECT_FALSE(portal.seen[2].sessions);
  EXPECT_EQ(count_logs("the portal refused the home relay in the heartbeat (invalid_signature); "
                       "sending the old heartbeat for 10 minutes"),
            1u);
  // For ten minutes every heartbeat keeps the old form, with no relay and no sessions.
  advance(570s);
  for (size_t i = 3; i < portal.seen.size(); ++i) {
    EXPECT_FALSE(portal.seen[i].relay) << i;
    EXPECT_FALSE(portal.seen[i].sessions) << i;
  }
  advance(30s);
  EXPECT_EQ(portal.seen.back().relay, "https://relay.example");
  EXPECT_TRUE(portal.seen.back().sessions);
}

// One tunnel is opened and released at once, leaving one ended session waiting to be reported.
TEST_F(SupervisorTest, RejectedSessionsKeepEndedTunnelsUntilTheTenthRejection) {
  tunnels::SessionStart s;
  s.sub = "ann";
  s.target = "127.0.0.1:22";
  s.proto = "tcp";
  s.node = std::string(64, 'd');
  (void)tunnels::open_session(table, s);  // released at once: one ended entry
  // The fallback answers every unscripted heartbeat, so every heartbeat here is rejected.
  portal.fallback = ScriptedPortal::reply(200, {{"ok", true}, {"sessions", "rejected"}});
  start();
  // Heartbeats at 0, 30 … 270 s make ten, each rejected.
  advance(9 * 30s);
  ASSERT_EQ(portal.seen.size(), 10u);
  // The ninth heartbeat still reports the ended session.
  EXPECT_THAT(*portal.seen[8].sessions, HasSubstr("\"ann\""));
  auto warned = warnings_containing(*logs, "the portal rejected the sessions");
  ASSERT_EQ(warned.size(), 10u);
  EXPECT_EQ(warned[0],
            "the portal rejected the sessions of this heartbeat (1 ended kept, 0 given up)");
  EXPECT_EQ(warned[9],
            "the portal rejected the sessions of this heartbeat (0 ended kept, 1 given up)");
  // After the tenth rejection the ended session is given up, so the next heartbeat reports none.
  advance(30s);
  EXPECT_EQ(portal.seen.back().sessions, "[]");
}

TEST_F(SupervisorTest, AnUnreadableAnswerAcknowledgesTheSessionsAndCountsAsAFailure) {
  tunnels::SessionStart s;
  s.sub = "ann";
  s.target = "127.0.0.1:22";
  s.proto = "tcp";
  (void)tunnels::open_session(table, s);
  // A 200 answer with a null body cannot be read as a reply.
  portal.script(ScriptedPortal::reply(200, nullptr));
  start();
  auto failed = warnings_containing(*logs, "heartbeat failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("heartbeat failed (unreadable answer: "));
  // Even so the sessions it carried are treated as delivered and dropped from the table; only the
  // link goes offline.
  EXPECT_EQ(tunnels::sessions_text(*table, {}).text, "[]") << "the sessions were acknowledged";
  EXPECT_EQ(status().state, files::LinkState::Offline);
}

TEST_F(SupervisorTest, NotInDatabaseShowsAsTheProblemUntilTheNextHeartbeat) {
  portal.script(ScriptedPortal::reply(404, {{"error", "not_in_database"}}));
  start();
  EXPECT_EQ(status().state, files::LinkState::Offline);
  EXPECT_EQ(status().problem, files::Problem::NotInDatabase);
  // The next heartbeat gets the default answer, which clears both the offline state and the
  // problem.
  advance(30s);
  EXPECT_EQ(status().state, files::LinkState::Connected);
  EXPECT_EQ(status().problem, std::nullopt);
}

// A portal that is reached but answers the heartbeat with an error, with what cannot be read, or
// not in time is named as the problem of the offline link, which serves on; one out of reach
// names none (it may be this computer's network). Until a heartbeat gets through.
TEST_F(SupervisorTest, APortalThatAnswersBadlyIsNamedUntilAHeartbeatGetsThrough) {
  struct Row {
    std::string name;
    ScriptedPortal::Answer answer;
    std::optional<files::Problem> problem;
  };
  // Typed errors are told apart by type: LateAnswer gives PortalSlow, while a plain unreachable
  // portal gives no problem.
  const Row rows[] = {
      {"500, nothing said", ScriptedPortal::reply(500, nullptr), files::Problem::PortalError},
      {"502 with a refusal", ScriptedPortal::reply(502, {{"error", "bad_gateway"}}),
       files::Problem::PortalError},
      {"200 that cannot be read", ScriptedPortal::reply(200, nullptr), files::Problem::PortalError},
      {"no answer in time",
       fail(Error::typed(portal::LateAnswer{}, "portal unreachable: Operation timed out")),
       files::Problem::PortalSlow},
      {"out of reach", ScriptedPortal::unreachable(), std::nullopt},
  };
  start();
  ASSERT_EQ(status().state, files::LinkState::Connected);
  // Runs the supervisor until it has sent one more heartbeat.
  auto next_heartbeat = [this] {
    // Steps of 5 s up to 500 s, enough to reach the next heartbeat whatever the delay after a
    // failure.
    const size_t before = portal.seen.size();
    for (int i = 0; i < 100 && portal.seen.size() == before; ++i) advance(5s);
    ASSERT_EQ(portal.seen.size(), before + 1);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.script(row.answer);
    next_heartbeat();
    EXPECT_EQ(status().state, files::LinkState::Offline);
    EXPECT_EQ(status().problem, row.problem);
    // A pass without a heartbeat rewrites status.json and must carry the problem along.
    advance(5s);
    EXPECT_EQ(status().problem, row.problem) << "every pass writes it";
    next_heartbeat();
    EXPECT_EQ(status().state, files::LinkState::Connected);
    EXPECT_EQ(status().problem, std::nullopt);
  }
}

// The portal's answers are dated by its clock: one a day off from this computer's, accepted or
// refused, names the clock as the problem until an answer dated within a pass's leeway comes.
TEST_F(SupervisorTest, AnAnswerDatedFarFromThisClockNamesTheClockUntilOneAgrees) {
  auto dated = [this](int status, int64_t off) {
    ScriptedPortal::Answer a = ScriptedPortal::reply(
        status, status == 200 ? nlohmann::json{{"ok", true}} : nlohmann::json{{"error", "x"}});
    // Sets the answer's Date header off seconds from virtual now.
    a->date = static_cast<uint64_t>(static_cast<int64_t>(vt->unix_now()) + off);
    return a;
  };
  portal.script(dated(200, -86400));  // this clock a day ahead: heartbeats still get through
  start();
  EXPECT_EQ(status().state, files::LinkState::Connected);
  EXPECT_EQ(status().problem, files::Problem::ClockSkew);
  EXPECT_EQ(count_logs("this computer's clock reads"), 1u);
  // Refused and a day off in the other direction: the problem stays ClockSkew while the link is
  // offline.
  portal.script(dated(403, 86400));  // a day behind, and refused
  advance(30s);
  EXPECT_EQ(status().state, files::LinkState::Offline);
  EXPECT_EQ(status().problem, files::Problem::ClockSkew);
  EXPECT_EQ(count_logs("this computer's clock reads"), 1u) << "said once while it lasts";
  // A 50 s difference is within the 61 s allowed even with no request time.
  portal.script(dated(200, 50));
  advance(30s);
  EXPECT_EQ(status().state, files::LinkState::Connected);
  EXPECT_EQ(status().problem, std::nullopt) << "within a pass's leeway";
  // An answer without a Date leaves the clock verdict as it was.
  portal.script(ScriptedPortal::reply(200, {{"ok", true}}));  // undated: nothing told
  advance(30s);
  EXPECT_EQ(status().problem, std::nullopt);
}

// Arguments are the answer's date, the local time and the request's own duration; the dates are
// whole seconds.
TEST(ClockSkew, ThePassLeewayPlusTheRequestsOwnTime) {
  using supervisor::clock_skewed;
  const uint64_t now = 1'800'000'000;
  EXPECT_FALSE(clock_skewed(now, now, 0s));
  // With no request time the limit is 61 s in either direction: 61 passes and 62 is skew.
  EXPECT_FALSE(clock_skewed(now - 61, now, 0s)) << "the Date has whole seconds";
  EXPECT_TRUE(clock_skewed(now - 62, now, 0s));
  // The request's time widens only the side where the date lies behind: 61 + 9 = 70 passes, while
  // 72 does not.
  EXPECT_FALSE(clock_skewed(now - 70, now, 9s)) << "dated at the start of a slow answer";
  EXPECT_TRUE(clock_skewed(now - 72, now, 9s));
  // Ahead of the local clock the limit stays 61 s whatever the request took.
  EXPECT_FALSE(clock_skewed(now + 61, now, 9s));
  EXPECT_TRUE(clock_skewed(now + 62, now, 9s)) << "this clock behind";
  EXPECT_TRUE(clock_skewed(now + 86400, now, 0s));
}

TEST_F(SupervisorTest, TheHeartbeatNamesTheRelayAsTheBindingSpellsItAndReportsItOnChange) {
  change_state([](files::State& s) {
    s.relay_urls = {"https://other.example", "https://Relay.example"};
  });
  // The endpoint reports the relay in another case and with trailing slashes.
  factory->net->relays = {{"HTTPS://RELAY.EXAMPLE//", std::nullopt, true}};
  start();
  ASSERT_EQ(portal.seen.size(), 1u);
  EXPECT_EQ(portal.seen[0].relay, "https://Relay.example");
  advance(30s);
  // Logged by the first heartbeat only; the one at 30 s names the same relay and writes nothing.
  EXPECT_EQ(count_logs("heartbeat: home relay https://Relay.example"), 1u) << "only on change";
  // status.json shows the endpoint's spelling with the trailing slashes removed.
  EXPECT_EQ(status().relay, "HTTPS://RELAY.EXAMPLE");
  factory->net->relays[0].connected = false;
  advance(30s);
  EXPECT_EQ(count_logs("heartbeat: no home relay (none connected)"), 1u);
  EXPECT_EQ(status().relay, std::nullopt);
}

TEST_F(SupervisorTest, StatusFollowsEachStage) {
  // The held portal keeps the first heartbeat in flight, so status.json shows the state written
  // before any answer.
  portal.held = true;
  portal.script(ScriptedPortal::unreachable());
  start();
  files::Status s = status();
  // Identity fields come from the binding's files before any answer arrives.
  EXPECT_EQ(s.state, files::LinkState::Connecting);
  EXPECT_EQ(s.agent_id, key.id);
  EXPECT_EQ(s.name, "office-pc");
  EXPECT_EQ(s.mode, files::BindingMode::Self);
  EXPECT_EQ(s.portal, kPortal);
  EXPECT_EQ(s.database_id, 7u);
  EXPECT_EQ(s.last_heartbeat, std::nullopt);
  EXPECT_EQ(s.version, "1.2.3");
  // Releasing the portal delivers the scripted unreachable answer one second later.
  portal.held = false;
  advance(1s);
  EXPECT_EQ(status().state, files::LinkState::Offline);

  tunnels::SessionStart t;
  t.sub = "ann";
  t.who = "Ann";
  t.target = "127.0.0.1:3389";
  t.proto = "tcp";
  // Kept open so the next heartbeat finds an active tunnel to list.
  auto open = tunnels::open_session(table, t);
  advance(30s);
  s = status();
  EXPECT_EQ(s.state, files::LinkState::Connected);
  // last_heartbeat is the virtual time of the successful heartbeat, formatted by utc_text.
  EXPECT_EQ(s.last_heartbeat, supervisor::utc_text(vt->unix_now()));
  ASSERT_EQ(s.active_tunnels.size(), 1u);
  // Each active tunnel is listed with the session's who, its target and its start time.
  EXPECT_EQ(s.active_tunnels[0],
            (files::ActiveTunnel{"Ann", "127.0.0.1:3389", supervisor::utc_text(1'700'000'001)}));
}

TEST_F(SupervisorTest, WaitsForTheFilesAsNotEnrolledAndStopsWithoutAnEndpoint) {
  // Without an agent key the binding counts as not enrolled.
  ASSERT_TRUE(std::filesystem::remove(files::agent_key_path(paths.dir)));
  start();
  EXPECT_EQ(status().state, files::LinkState::NotEnrolled);
  EXPECT_EQ(status().agent_id, std::nullopt);
  // The loop keeps waiting for the files, sending no heartbeat in the meantime.
  advance(20s);
  EXPECT_TRUE(portal.seen.empty());
  stop.fire();
  async::run_until_idle(io);
  ASSERT_TRUE(outcome->done && outcome->value);
  EXPECT_EQ(*outcome->value, SupervisorEnd::Stopped);
  // The endpoint is never started while the binding is not enrolled.
  EXPECT_TRUE(factory->starts.empty());
}

TEST_F(SupervisorTest, UnreadableFilesEndTheSupervisorWithTheirError) {
  // An unparsable state.json ends run with an error rather than waiting.
  test::put_file(files::state_path(paths.dir), "{");
  start();
  ASSERT_TRUE(outcome->done && outcome->value);
  ASSERT_FALSE(*outcome->value);
  EXPECT_THAT(outcome->value->error().to_string(), HasSubstr("state.json is malformed"));
}

TEST_F(SupervisorTest, AnEndpointThatFailsToStartShowsConnectingAndIsRetriedAfterAHeartbeat) {
  // Every endpoint start fails until this is reset.
  factory->fail_with = "bind agent endpoint: no port";
  start();
  // The second failure comes from the restart that follows the first successful heartbeat.
  EXPECT_EQ(count_logs("cannot start the tunnel endpoint: bind agent endpoint: no port"), 2u)
      << "at the start and again after the first successful heartbeat";
  EXPECT_EQ(count_logs("the tunnel endpoint is not running; starting it again"), 1u);
  EXPECT_EQ(status().state, files::LinkState::Connecting);
  factory->fail_with.reset();
  advance(30s);
  // The next heartbeat starts the endpoint again, now without failure, and the link shows
  // connected.
  EXPECT_EQ(status().state, files::LinkState::Connected);
}

// This pair on disk is treated as unreadable, so the endpoint starts with an empty allow-list.
TEST_F(SupervisorTest, AnUnreadableAllowListOnDiskRefusesEverythingAndShowsTheProblem) {
  change_state([](files::State& s) {
    s.mode = files::BindingMode::Gateway;
    s.allow = {"192.168.1.0/24:3389/tcp", "127.0.0.1/32:80/tcp"};
  });
  // A rename alone does not restart the endpoint.
  portal.script(ScriptedPortal::reply(200, {{"ok", true}, {"name", "renamed"}}));
  // At 30 s another unreadable list arrives; the list stays empty, so there is no restart.
  portal.script(ScriptedPortal::reply(200, {{"ok", true}, {"allow", {"10.0.0.0/33:99999/xyz"}}}));
  portal.script(ScriptedPortal::reply(200, {{"ok", true}, {"allow", {"10.0.0.0/8:22/tcp"}}}));
  start();
  // Only the initial start so far: neither the rename nor the flag causes another.
  ASSERT_EQ(factory->starts.size(), 1u) << "started, and only once";
  EXPECT_THAT(factory->starts[0].allow, ::testing::IsEmpty());
  EXPECT_EQ(status().state, files::LinkState::Connected);
  EXPECT_EQ(status().problem, files::Problem::AllowUnreadable);
  EXPECT_EQ(count_logs("the allow-list in state.json cannot be read; refusing everything until "
                       "a readable one arrives"),
            1u);
  advance(30s);
  EXPECT_EQ(factory->starts.size(), 1u) << "still the same unreadable list";
  EXPECT_EQ(status().problem, files::Problem::AllowUnreadable);
  advance(30s);
  // At 60 s the readable list restarts the endpoint with that list, clears the problem and is
  // saved.
  ASSERT_EQ(factory->starts.size(), 2u);
  EXPECT_THAT(factory->starts[1].allow, ElementsAre("10.0.0.0/8:22/tcp"));
  EXPECT_EQ(status().problem, std::nullopt);
  EXPECT_THAT(files::read_state(paths.dir).value()->allow, ElementsAre("10.0.0.0/8:22/tcp"));
}

TEST_F(SupervisorTest, ADeletedBindingFolderGetsNoNewStatus) {
  start();
  std::filesystem::remove_all(paths.dir);
  // Passes after the folder is removed must not create it again when writing status.
  advance(60s);
  EXPECT_FALSE(std::filesystem::exists(paths.dir));
}

TEST_F(SupervisorTest, RevocationWipesKeyAndStateAndAppliesNothingElse) {
  portal.script(ScriptedPortal::reply(200, {{"ok", true}}));
  portal.script(ScriptedPortal::reply(200, {{"revoked", true}, {"mode", "gateway"}}));
  start();
  // The first, plain reply sets last_heartbeat; the revoking one must not replace it.
  std::string first_beat = *status().last_heartbeat;
  advance(30s);
  ASSERT_TRUE(outcome->done && outcome->value && *outcome->value);
  EXPECT_EQ(**outcome->value, SupervisorEnd::Revoked);
  EXPECT_FALSE(std::filesystem::exists(files::agent_key_path(paths.dir)));
  EXPECT_FALSE(std::filesystem::exists(files::state_path(paths.dir)));
  files::Status s = status();
  EXPECT_EQ(s.state, files::LinkState::Revoked);
  // The revoked reply also sends "gateway", but a revocation applies nothing else from the reply.
  EXPECT_EQ(s.mode, files::BindingMode::Self);
  EXPECT_EQ(s.last_heartbeat, first_beat) << "the revoking heartbeat does not count";
  // The endpoint is closed exactly once.
  EXPECT_EQ(factory->net->closes, 1u);
  EXPECT_EQ(count_logs("the portal revoked this agent; wiping state and stopping"), 1u);
}

TEST_F(SupervisorTest, RevocationWhenTheKeyIsAlreadyGoneStillSucceeds) {
  portal.script(ScriptedPortal::reply(200, {{"revoked", true}}));
  auto c = config();
  // The key goes between the start and the answer.
  auto inner = c.heartbeat_for_testing;
  // Removes the key while the heartbeat is in flight, so the wipe after revocation finds it
  // already gone.
  c.heartbeat_for_testing = [&, inner](supervisor::HeartbeatRequest r) {
    std::filesystem::remove(files::agent_key_path(paths.dir));
    return inner(std::move(r));
  };
  outcome = test::start(io.get_executor(), supervisor::run(c, stop));
  async::run_until_idle(io);
  ASSERT_TRUE(outcome->done && outcome->value && *outcome->value);
  EXPECT_EQ(**outcome->value, SupervisorEnd::Revoked);
  EXPECT_FALSE(std::filesystem::exists(files::state_path(paths.dir)));
}

TEST_F(SupervisorTest, ARevocationWhoseWipeFailsEndsWithTheErrorAndWritesNoStatus) {
  portal.script(ScriptedPortal::reply(200, {{"revoked", true}}));
  auto c = config();
  auto inner = c.heartbeat_for_testing;
  // A key that cannot be removed: a directory with something in it stands in its place.
  c.heartbeat_for_testing = [&, inner](supervisor::HeartbeatRequest r) {
    // A non-empty directory where the key file belongs makes its removal fail.
    auto at = files::agent_key_path(paths.dir);
    std::filesystem::remove(at);
    std::filesystem::create_directory(at);
    test::put_file(at / "x", "x");
    return inner(std::move(r));
  };
  outcome = test::start(io.get_executor(), supervisor::run(c, stop));
  async::run_until_idle(io);
  ASSERT_TRUE(outcome->done && outcome->value);
  ASSERT_FALSE(*outcome->value);
  // The error names the step, the path and the system's reason.
  EXPECT_EQ(outcome->value->error().to_string(), "wipe state after revocation: remove " +
                                                     files::agent_key_path(paths.dir).string() +
                                                     ": Directory not empty");
  EXPECT_TRUE(std::filesystem::exists(files::state_path(paths.dir)));
  // state.json is left in place, and status keeps what was written before the answer.
  EXPECT_EQ(status().state, files::LinkState::Connecting);
}

TEST_F(SupervisorTest, StopDuringAPassTakesEffectWhenThePassIsOver) {
  portal.held = true;
  start();
  stop.fire();
  // The stop is seen but the held heartbeat is awaited first.
  advance(3s);
  EXPECT_FALSE(outcome->done) << "the heartbeat in flight is finished first";
  portal.held = false;
  advance(1s);
  ASSERT_TRUE(outcome->done && outcome->value && *outcome->value);
  EXPECT_EQ(**outcome->value, SupervisorEnd::Stopped);
  EXPECT_EQ(portal.seen.size(), 1u);
  // One request went out, the pass finished and wrote Connected, then the loop ended as Stopped.
  EXPECT_EQ(status().state, files::LinkState::Connected)
      << "the pass wrote its status; the stop writes none";
}

// The relay watch: re-checks at 30 s into every period without a home relay, restarts at
// 60 s and then after 120, 240, 480, 600, 600 s.
TEST_F(SupervisorTest, RelayLostRechecksAndRestartsOnItsTimeline) {
  change_state([](files::State& s) { s.relay_urls = {"https://relay.example", "ftp://x"}; });
  factory->net->relays = {{"https://relay.example/", std::nullopt, true}};
  start();
  // Disconnected after the first pass, so the loss is seen at 5 s.
  factory->net->relays[0].connected = false;
  factory->net->relays[0].last_error = "timed out";
  advance(5s);  // the first pass that sees no relay connected
  const auto lost = vt->monotonic_now();
  EXPECT_EQ(count_lines("home relay disconnected"), 1u);

  std::vector<long> rechecks, restarts;
  size_t seen_rechecks = 0, seen_starts = factory->starts.size();
  // 2100 / 5 = 420 steps of 5 s.
  for (int step = 0; step < 2100 / 5; ++step) {  // until 2100 s after the loss
    advance(5s);
    long t = std::chrono::duration_cast<std::chrono::seconds>(vt->monotonic_now() - lost).count();
    // Every re-check asks the endpoint layer; the addresses never change here.
    size_t r = factory->net->network_changes;
    // Each re-check raises network_changes, which is how re-checks are detected here.
    if (r != seen_rechecks) rechecks.push_back(t), seen_rechecks = r;
    if (factory->starts.size() != seen_starts)
      restarts.push_back(t), seen_starts = factory->starts.size();
  }
  // The gaps 60, 120, 240, 480, 600, 600 s double and are capped at 600.
  EXPECT_THAT(restarts, ElementsAre(60, 180, 420, 900, 1500, 2100));
  // Each re-check falls 30 s into the period that began at the loss or the latest restart.
  EXPECT_THAT(rechecks, ElementsAre(30, 90, 210, 450, 930, 1530));
  EXPECT_EQ(count_logs("no home relay connected for 30s; asking the endpoint layer to re-check"),
            rechecks.size());
  // Two stored texts per re-check; probes finish on another thread, hence the lock and run_until.
  EXPECT_TRUE(test::run_until(io, [&] {
    std::lock_guard lock(probes->mutex);
    return probes->urls.size() == 2 * rechecks.size();
  })) << "every stored relay text is probed, usable or not";
  EXPECT_TRUE(test::run_until(
      io, [&] { return count_logs("relay reachability from this machine: probed ftp://x") > 0; }));
  auto records = logs->records();
  auto restart = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "no home relay connected for too long; restarting the tunnel endpoint";
  });
  ASSERT_NE(restart, records.end());
  // The restart line carries the relay as the endpoint spells it and its last error.
  EXPECT_THAT(restart->fields, ::testing::Contains(log::Field{"relay", "https://relay.example/"}));
  EXPECT_THAT(restart->fields, ::testing::Contains(log::Field{"error", "timed out"}));
}

TEST_F(SupervisorTest, ARelayThatReturnsResetsTheWatch) {
  change_state([](files::State& s) { s.relay_urls = {"https://relay.example"}; });
  // Disconnected from the start, so the loss is counted from the first pass.
  factory->net->relays = {{"https://relay.example/", std::nullopt, false}};
  start();
  // The endpoint is restarted at 60 s.
  advance(60s);
  EXPECT_EQ(factory->starts.size(), 2u) << "restarted at 60 s";
  factory->net->relays[0].connected = true;
  advance(5s);
  EXPECT_EQ(count_lines("home relay connected"), 1u);
  // The pass at 65 s saw the relay connected; the next pass, at 70 s, sees the new loss.
  factory->net->relays[0].connected = false;
  advance(55s);
  EXPECT_EQ(factory->starts.size(), 2u);
  // 60 s after that, at 130 s, the second restart comes.
  advance(10s);
  EXPECT_EQ(factory->starts.size(), 3u) << "a new loss waits 60 s again";
}

// Connected, as the portal answers, with no relay for longer than a reconnect takes: the status
// names the relay, through the endpoint's restarts, until a relay connects again.
TEST_F(SupervisorTest, NoRelayForLongerThanAReconnectIsTheProblemThroughRestarts) {
  change_state([](files::State& s) { s.relay_urls = {"https://relay.example"}; });
  factory->net->relays = {{"https://relay.example/", std::nullopt, true}};
  start();
  factory->net->relays[0].connected = false;
  // The loss is counted from this pass, at 5 s.
  advance(5s);  // the first pass that sees none
  // 25 s into the loss: the problem is not yet shown.
  advance(25s);
  EXPECT_EQ(status().state, files::LinkState::Connected);
  EXPECT_EQ(status().problem, std::nullopt) << "a reconnect may take this long";
  // At 30 s into the loss the status names the relay, while the link stays connected.
  advance(5s);
  EXPECT_EQ(status().state, files::LinkState::Connected);
  EXPECT_EQ(status().problem, files::Problem::RelayUnreachable);
  // Restarts of the endpoint do not clear the problem.
  advance(60s);
  EXPECT_GE(factory->starts.size(), 2u) << "the endpoint was restarted";
  EXPECT_EQ(status().problem, files::Problem::RelayUnreachable);
  factory->net->relays[0].connected = true;
  advance(5s);
  EXPECT_EQ(status().problem, std::nullopt);
}

// A relay list with no usable address disables the relay watch altogether.
TEST_F(SupervisorTest, NoUsableRelayNeverLogsRelayLinesNorRestarts) {
  change_state([](files::State& s) { s.relay_urls = {"ftp://relay.example"}; });
  start();
  // 1000 s pass without restarts or relay lines.
  advance(1000s);
  EXPECT_EQ(factory->starts.size(), 1u);
  EXPECT_EQ(count_lines("home relay connected"), 0u);
  EXPECT_EQ(count_lines("home relay disconnected"), 0u);
  EXPECT_EQ(count_logs("no home relay connected for"), 0u);
}

TEST_F(SupervisorTest, ChangedAddressesAskTheEndpointToRecheckOnce) {
  // Starts with no addresses at all.
  factory->net->addresses = {};
  start();
  factory->net->addresses = {asio::ip::make_address("192.0.2.5")};
  advance(5s);
  // Gaining addresses from none does not count as a change.
  EXPECT_EQ(factory->net->network_changes, 0u) << "from empty to some: no line";
  factory->net->addresses.push_back(asio::ip::make_address("fe80::1"));
  // Adding a second address asks for one re-check by the time two passes have run.
  advance(5s);
  advance(5s);
  EXPECT_EQ(factory->net->network_changes, 1u);
  auto lines = logs->records();
  auto it = std::find_if(lines.begin(), lines.end(), [](const log::Record& r) {
    return r.message.find("addresses changed") != std::string::npos;
  });
  ASSERT_NE(it, lines.end());
  EXPECT_THAT(it->fields, ::testing::Contains(log::Field{"before", "192.0.2.5"}));
  // Both address lists are logged joined with ", ".
  EXPECT_THAT(it->fields, ::testing::Contains(log::Field{"now", "192.0.2.5, fe80::1"}));
}

}  // namespace
}  // namespace zodazador::test
