// The enroll-token conversation: database choice, a taken name, the answer limit and the logout
// after every end before the finishing step.

#include "agent/tests/enroll_fixture.hpp"

namespace zodazador::enroll {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for the token conversation: each test queues portal replies and asker answers, calls
// run, and then checks the request bodies, the outcome and the count of logout requests.
class TokenConversation : public EnrollTest {
 protected:
  // Prepares the state directory, starts an enrolment plan for the given database, and runs the
  // token conversation with token "tok-1" and name "desk". A failure in either setup step is
  // returned as the error before any enrolment request is sent. Tests of a slow portal pass a
  // shorter timeout.
  Result<Enrolment> run(std::optional<uint64_t> database = std::nullopt,
                        files::BindingMode mode = files::BindingMode::Self,
                        std::vector<std::string> allow = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (auto r = prepare_state_dir(state); !r) return std::unexpected(r.error());
    auto plan = start_enrolment(state, false, database);
    if (!plan) return std::unexpected(plan.error());
    // The token "tok-1" passed here is the value that logouts() expects in each Authorization
    // header.
    return enroll_with_token(client(timeout), state, asker_, WipedText("tok-1"), std::move(*plan),
                             facts_, "desk", mode, allow, database, yes_);
  }
  // Bodies of every enrol-token request, in the order the fake portal got them, so index 0 is the
  // first offer.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : portal_->requests(kEnrollToken)) out.push_back(r.json());
    return out;
  }
  // Adds the extra fields to the object with update, so an "agent_id" in extra would replace the
  // one given as id.
  static nlohmann::json agent(std::string id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json a = {{"agent_id", std::move(id)}};
    a.update(extra);
    return a;
  }
  static ScriptedReply name_taken(nlohmann::json agent) {
    return ScriptedReply::json(409, {{"error", "name_taken"}, {"agent", std::move(agent)}});
  }
  // The list is passed as given, without checks, so that cases can send malformed entries.
  static ScriptedReply choose(nlohmann::json databases) {
    return ScriptedReply::json(409, {{"error", "choose_database"}, {"databases", databases}});
  }
  // Each logout must carry the bearer token and a body of exactly "{}". A mismatch is reported,
  // but the count is still returned.
  size_t logouts() const {
    for (const auto& r : portal_->requests(kLogout)) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(r.body, "{}");
    }
    return portal_->count(kLogout);
  }

  // Scripted answers for the conversation: databases holds the index to choose and replaces holds
  // yes/no answers. offered, taken and asked record what the conversation put to it.
  FakeAsker asker_;
};

TEST_F(TokenConversation, ChosenDatabaseIsSentAndLabelsTheBinding) {
  // Three entries: the id "+6" must parse as 6, the padded email must be trimmed, and the
  // 321-character email and the missing label must be dropped or replaced.
  portal_->script(kEnrollToken,
                  choose({{{"id", 5}, {"label", "Home"}},
                          {{"id", "+6"}, {"label", "Office"}, {"owner_email", "  o@x.example "}},
                          {{"id", 7}, {"owner_email", std::string(321, 'a')}}}));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 6)));
  // Index 1 picks the second entry, whose id is "+6", so the follow-up request must carry 6.
  asker_.databases = {size_t{1}};
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(asker_.offered.size(), 1u);
  // Traced: the email of entry 6 loses its spaces, entry 7's long email becomes nullopt, and its
  // missing label becomes "?".
  EXPECT_THAT(asker_.offered[0], ElementsAre(DatabaseChoice{5, "Home", std::nullopt},
                                             DatabaseChoice{6, "Office", "o@x.example"},
                                             DatabaseChoice{7, "?", std::nullopt}));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The first offer goes without a database, which is what brings the choose_database reply.
  EXPECT_FALSE(sent[0].contains("database_id"));
  EXPECT_EQ(sent[1]["database_id"], 6u);
  EXPECT_EQ(sent[0]["on_name_taken"], "ask");
  EXPECT_EQ(r->state.database_label, "Office");
  // A conversation that succeeds sends no logout.
  EXPECT_EQ(logouts(), 0u);
}

// A portal that knows nothing of this computer's link to database 5 enrols its key, offered
// first, for database 6: the link to 5 is not written over, and the conversation goes on with a
// fresh key.
TEST_F(TokenConversation, AnAnswerForTheKeyOfAnotherDatabasesLinkMovesToTheNextKey) {
  files::TestKey old = files::make_key();
  add_binding(old, 5);
  const auto before = snapshot();
  // The default reply answers every enrol-token request for database 6, including the first, which
  // offers the key already linked to database 5.
  portal_->set_default(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 6)));
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["public_key_hex"], old.id);
  EXPECT_EQ(r->state.agent_id, sent[1]["public_key_hex"]);
  EXPECT_EQ(r->state.database_id, 6u);
  const auto after = snapshot();
  for (const auto& [path, content] : before) {
    auto now = after.find(path);
    // Every file that existed before is still there with the same bytes, so the link to database 5
    // is not written over.
    EXPECT_TRUE(now != after.end() && now->second == content) << path;
  }
  // Two bindings remain: the old one for database 5 and the new one from the fresh key.
  EXPECT_EQ(files::load_bindings(state).value().size(), 2u);
  EXPECT_EQ(portal_->count(kUnlink), 0u);
}

TEST_F(TokenConversation, PortalDatabaseNameWinsAndAMissingLabelIsAQuestionMark) {
  // The choice has id 6 and no label, so the stored label falls back to "?".
  portal_->script(kEnrollToken, choose({{{"id", 6}}}));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 6)));
  asker_.databases = {size_t{0}};
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->state.database_label, "?");

  // Second run on the same fixture: the replies queued here are the ones still left after the
  // first run used its two. The "Named" database_name in the enrolment answer must win over the
  // "Chosen" label from the list.
  portal_->script(kEnrollToken, choose({{{"id", 8}, {"label", "Chosen"}}}));
  portal_->script(kEnrollToken,
                  ScriptedReply::enrol_offered_key(enrolled("", 8, {{"database_name", "Named"}})));
  asker_.databases = {size_t{0}};
  r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->state.database_label, "Named");
}

// Each case must end the conversation with exactly its error text and add exactly one logout.
TEST_F(TokenConversation, DatabaseListFaults) {
  struct Case {
    ScriptedReply reply;
    // nullopt leaves the asker with no scripted answer; these are the cases where the list is
    // rejected before anyone is asked.
    std::optional<Result<size_t>> choice;
    std::string error;
  };
  // A non-array "databases" counts as an empty list. A negative id, an id with a leading space, a
  // fractional id and a missing id are all unusable. Index 1 in a one-entry list is out of range.
  std::vector<Case> cases = {
      {choose(nlohmann::json::array()), std::nullopt,
       "this account has no database it may enrol agents into"},
      {ScriptedReply::json(409, {{"error", "choose_database"}, {"databases", "x"}}), std::nullopt,
       "this account has no database it may enrol agents into"},
      {choose({{{"id", -1}}}), std::nullopt, "the portal sent a database without a usable id"},
      {choose({{{"id", " 5"}}}), std::nullopt, "the portal sent a database without a usable id"},
      {choose({{{"id", 1.5}}}), std::nullopt, "the portal sent a database without a usable id"},
      {choose({{{"label", "x"}}}), std::nullopt, "the portal sent a database without a usable id"},
      {choose({{{"id", 5}}}), Result<size_t>(size_t{1}), "no such database"},
      {choose({{{"id", 5}}}), Result<size_t>(cancelled()), "enrolment cancelled"},
  };
  // The fake portal keeps requests across cases, so the expected logout count grows by one per
  // case.
  size_t expected_logouts = 0;
  for (auto& c : cases) {
    portal_->script(kEnrollToken, c.reply);
    // A fresh asker for each case, so that answers and records do not carry over.
    asker_ = FakeAsker();
    if (c.choice) asker_.databases.push_back(*c.choice);
    auto r = run();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(logouts(), ++expected_logouts) << c.error;
  }
}

// With database 7 given up front, a choose_database reply counts as a refusal: code
// "choose_database", empty message, stage "link". The asker is never asked, and one logout
// follows.
TEST_F(TokenConversation, ChooseDatabaseWhenOneWasGivenIsRefused) {
  portal_->script(kEnrollToken, choose({{{"id", 5}}}));
  auto r = run(7);
  ASSERT_FALSE(r);
  const EnrollError* e = r.error().find<EnrollError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->get<EnrollError::Refused>(), (EnrollError::Refused{"choose_database", "", "link"}));
  EXPECT_THAT(asker_.asked, IsEmpty());
  EXPECT_EQ(logouts(), 1u);
}

TEST_F(TokenConversation, UnusableTakenAgentKeepsBothWithoutAsking) {
  // A taken agent whose id is 63 characters is not a usable id, so no question is put to the
  // asker.
  portal_->script(kEnrollToken, name_taken(agent(std::string(63, 'a'))));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  auto r = run(7);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(asker_.asked, IsEmpty());
  auto sent = bodies();
  EXPECT_EQ(sent[0]["on_name_taken"], "ask");
  // Without a question, the second request drops both on_name_taken and replace_agent_id, which
  // keeps both agents.
  EXPECT_FALSE(sent[1].contains("on_name_taken"));
  EXPECT_FALSE(sent[1].contains("replace_agent_id"));
}

TEST_F(TokenConversation, ReplaceYesThenAnotherNameTakenIsRefused) {
  std::string other(64, 'c');
  // The taken agent's fields test the cleanup. The name is trimmed and cut to 100 characters, the
  // blank hostname becomes nullopt, and the numeric version is dropped. os, last_seen_at and
  // online pass through unchanged.
  portal_->script(kEnrollToken,
                  name_taken(agent(other, {{"name", "  " + std::string(120, 'n') + " "},
                                           {"hostname", "   "},
                                           {"os", "windows"},
                                           {"version", 3},
                                           {"last_seen_at", "2026-01-01T00:00:00Z"},
                                           {"online", true}})));
  portal_->script(kEnrollToken, name_taken(agent(other)));
  // Answering yes makes the second request name the other agent in replace_agent_id. A second
  // name_taken then ends the conversation as a refusal.
  asker_.replaces = {true};
  auto r = run(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "link refused: name_taken");
  ASSERT_EQ(asker_.taken.size(), 1u);
  EXPECT_EQ(asker_.taken[0], (TakenAgent{other, std::string(100, 'n'), std::nullopt, "windows",
                                         std::nullopt, "2026-01-01T00:00:00Z", true}));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The replacing request still sends on_name_taken "ask"; that is why a second name_taken can
  // arrive.
  EXPECT_EQ(sent[1]["on_name_taken"], "ask");
  EXPECT_EQ(sent[1]["replace_agent_id"], other);
  EXPECT_EQ(logouts(), 1u);
}

TEST_F(TokenConversation, ReplaceNoKeepsBoth) {
  portal_->script(kEnrollToken, name_taken(agent(std::string(64, 'c'))));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  // Answering no gives the same request shape as the unusable-agent case. The taken agent, sent
  // without a name, is shown to the asker as "?".
  asker_.replaces = {false};
  auto r = run(7);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(asker_.taken.at(0).name, "?");
  EXPECT_FALSE(bodies()[1].contains("on_name_taken"));
}

TEST_F(TokenConversation, AllowIsSentOnlyInGatewayMode) {
  struct Case {
    files::BindingMode mode;
    std::vector<std::string> allow;
    std::optional<nlohmann::json> sent;
  };
  using files::BindingMode;
  // Gateway mode sends allow even when it is empty, as []; self mode leaves it out even when the
  // list is not empty.
  std::vector<Case> cases = {
      {BindingMode::Self, {"10.0.0.0/8:22/tcp"}, std::nullopt},
      {BindingMode::Gateway, {}, nlohmann::json::array()},
      {BindingMode::Gateway, {"10.0.0.0/8:22/tcp"}, nlohmann::json({"10.0.0.0/8:22/tcp"})},
  };
  for (const auto& c : cases) {
    portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
    auto r = run(7, c.mode, c.allow);
    ASSERT_TRUE(r) << r.error().to_string();
    // Requests pile up across cases, so the last body belongs to this case.
    auto body = bodies().back();
    EXPECT_EQ(body["mode"], files::mode_text(c.mode));
    if (c.sent) {
      EXPECT_EQ(body["allow"], *c.sent) << files::mode_text(c.mode);
    } else {
      EXPECT_FALSE(body.contains("allow")) << files::mode_text(c.mode);
    }
  }
}

TEST_F(TokenConversation, FourteenOpenAnswersAtMost) {
  // Seven bindings of one database give seven existing keys before the fresh one, and again
  // after that database is chosen: enough open answers to reach the limit.
  for (int i = 0; i < 7; ++i) add_binding(files::make_key(), 5);
  // Seven conflict refusals use up the existing keys. The choose reply is the eighth answer, and
  // the default agent_revoked refusals then answer until the fourteenth request, after which the
  // conversation gives up.
  for (int i = 0; i < 7; ++i) portal_->script(kEnrollToken, refused(409, "conflict"));
  portal_->script(kEnrollToken, choose({{{"id", 5}}}));
  portal_->set_default(kEnrollToken, refused(409, "agent_revoked"));
  asker_.databases = {size_t{0}};
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the portal kept asking for more input; giving up");
  EXPECT_EQ(portal_->count(kEnrollToken), 14u);
  EXPECT_EQ(logouts(), 1u);
}

TEST_F(TokenConversation, SuccessWithoutAgentIdIsRefused) {
  // A 200 reply without agent_id is a refusal with code "http_200", message "HTTP 200" and stage
  // "link".
  portal_->script(kEnrollToken, ScriptedReply::json(200, nlohmann::json::object()));
  auto r = run(7);
  ASSERT_FALSE(r);
  const EnrollError* e = r.error().find<EnrollError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->get<EnrollError::Refused>(),
            (EnrollError::Refused{"http_200", "HTTP 200", "link"}));
  EXPECT_EQ(logouts(), 1u);
}

TEST_F(TokenConversation, SlowPortalIsUnreachableAndStillLoggedOut) {
  // The 30-second delay is far beyond the 300 ms client timeout, so the conversation sees the
  // portal as unreachable. The logout reply is scripted so that the logout itself gets a prompt
  // answer.
  auto slow = ScriptedReply::json(200, {});
  slow.delay = std::chrono::seconds(30);
  portal_->script(kEnrollToken, slow);
  portal_->script(kLogout, ScriptedReply::json(200, {}));
  auto r = run(7, files::BindingMode::Self, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::Unreachable>());
  EXPECT_EQ(logouts(), 1u);
}

TEST_F(TokenConversation, NoLogoutAfterTheFinishingStepFails) {
  auto before = snapshot();
  // The agent_id is present but database_id is missing, so the failure comes in the finishing
  // step. That step sends no logout and leaves the state directory byte for byte as it was.
  portal_->script(kEnrollToken, ScriptedReply::json(200, {{"agent_id", std::string(64, 'f')}}));
  auto r = run(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the portal's enrolment answer is incomplete: database_id: missing");
  EXPECT_EQ(logouts(), 0u);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace zodazador::enroll
