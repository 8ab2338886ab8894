// Sign-in with two-factor rounds, the browser-code exchange, and login enrolment.

#include <functional>

#include "agent/tests/enroll_fixture.hpp"

namespace zodazador::enroll {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SignIn : public EnrollTest {
 protected:
  // Every sign-in here uses the same e-mail and password "pw"; only the portal's prepared replies
  // change.
  Result<WipedText> sign_in_now() { return sign_in(client(), asker_, "ann@example.org", "pw"); }
  std::vector<nlohmann::json> login_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : portal_->requests(kLogin)) out.push_back(r.json());
    return out;
  }
  FakeAsker asker_;
};

// The first post carries no code. two_factor_required leads to a question with again=false, the
// rejected code to another with again=true, and the third post succeeds. That makes three posts
// and two questions.
TEST_F(SignIn, TwoFactorRoundsUntilAccepted) {
  portal_->script(kLogin, refused(401, "two_factor_required"));
  portal_->script(kLogin, refused(401, "invalid_two_factor_code"));
  portal_->script(kLogin, token_reply("tok-9"));
  asker_.codes = {std::string("111111"), std::string("222222")};
  auto token = sign_in_now();
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->view(), "tok-9");
  EXPECT_THAT(asker_.again, ElementsAre(false, true));
  auto bodies = login_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The first body has only e-mail, password and client name, with no "code" member.
  EXPECT_EQ(bodies[0],
            (nlohmann::json{
                {"email", "ann@example.org"}, {"password", "pw"}, {"client", "ZODAZador agent"}}));
  EXPECT_EQ(bodies[1]["code"], "111111");
  EXPECT_EQ(bodies[2]["code"], "222222");
}

TEST_F(SignIn, RefusalsAndLimits) {
  struct Case {
    std::vector<ScriptedReply> replies;
    // The remaining fields are the expected error text, the logins posted and the questions asked
    // during this case.
    size_t codes;  // answers the asker has
    std::string error;
    size_t posts;
    size_t questions;
  };
  // One two_factor_required followed by five invalid codes: the expected counts are six posts and
  // six two-factor questions, ending with "kept asking".
  std::vector<ScriptedReply> give_up = {refused(401, "two_factor_required")};
  for (int i = 0; i < 5; ++i) give_up.push_back(refused(401, "invalid_two_factor_code"));
  // Row 1: two_factor_required again after a code was sent means the code was rejected. Row 3:
  // invalid_two_factor_code on the first post, before any code was sent, is an ordinary refusal
  // and asks nothing. The last two rows cover a missing token and an empty token.
  std::vector<Case> cases = {
      {{refused(401, "two_factor_required"), refused(401, "two_factor_required")},
       1,
       "the two-factor code was not accepted",
       2,
       1},
      {give_up, 6, "the portal kept asking for more input; giving up", 6, 6},
      {{refused(401, "invalid_two_factor_code")},
       0,
       "sign-in refused: invalid_two_factor_code",
       1,
       0},
      {{ScriptedReply::json(401, {{"error", "bad_credentials"}, {"message", "Wrong password."}})},
       0,
       "sign-in refused: Wrong password. (bad_credentials)",
       1,
       0},
      {{ScriptedReply::empty(500)}, 0, "sign-in refused: HTTP 500 (http_500)", 1, 0},
      {{ScriptedReply::json(200, {{"session", {}}})},
       0,
       "the portal's sign-in answer has no token",
       1,
       0},
      {{token_reply("")}, 0, "the portal's sign-in answer has no token", 1, 0},
  };
  for (const auto& c : cases) {
    // The portal's request count keeps growing across cases, so posts are measured as a
    // difference.
    size_t posts_before = portal_->count(kLogin);
    asker_ = FakeAsker();
    for (const auto& r : c.replies) portal_->script(kLogin, r);
    // Codes are numbered 100000, 100001, and so on.
    for (size_t i = 0; i < c.codes; ++i) asker_.codes.push_back(std::to_string(100000 + i));
    auto token = sign_in_now();
    ASSERT_FALSE(token) << c.error;
    EXPECT_EQ(token.error().to_string(), c.error);
    EXPECT_EQ(portal_->count(kLogin) - posts_before, c.posts) << c.error;
    EXPECT_EQ(asker_.asked.size(), c.questions) << c.error;
  }
}

// A failing two-factor question ends the sign-in with the asker's own error instead of a refusal.
TEST_F(SignIn, TwoFactorQuestionErrorEndsTheSignIn) {
  portal_->script(kLogin, refused(401, "two_factor_required"));
  asker_.codes = {cancelled()};
  auto token = sign_in_now();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().find<EnrollError>()->is<EnrollError::Cancelled>());
}

// The first exchange succeeds. The second, with the same code, meets the prepared 400 and is
// reported under "sign-in".
TEST_F(SignIn, BrowserCodeExchange) {
  portal_->script(kExchange, token_reply("tok-b"));
  portal_->script(kExchange, ScriptedReply::json(400, {{"error", "invalid_grant"}}));
  auto token = exchange_provider_code(client(), "code-1", "verifier-1");
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->view(), "tok-b");
  EXPECT_EQ(
      portal_->requests(kExchange).at(0).json(),
      (nlohmann::json{
          {"code", "code-1"}, {"code_verifier", "verifier-1"}, {"client", "ZODAZador agent"}}));
  auto refused = exchange_provider_code(client(), "code-1", "verifier-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "sign-in refused: invalid_grant");
}

class LoginEnrolment : public SignIn {
 protected:
  Result<Enrolment> enroll(const LoginOptions& options, bool force = false) {
    return enroll_with_login(client(), state, asker_, options, force, facts_, yes_);
  }
  LoginOptions all_given() const {
    // Every option is filled in, so only the password remains to be asked.
    LoginOptions o;
    o.database_id = 7;
    o.email = "ann@example.org";
    o.name = "desk";
    o.mode = files::BindingMode::Self;
    return o;
  }
};

TEST_F(LoginEnrolment, EveryOptionGivenAsksOnlyForThePassword) {
  portal_->script(kLogin, token_reply());
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  asker_.secrets = {std::string("pw")};
  auto r = enroll(all_given());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(asker_.asked, ElementsAre("Portal password: "));
  auto body = portal_->requests(kEnrollToken).at(0).json();
  EXPECT_EQ(body["name"], "desk");
  EXPECT_EQ(body["database_id"], 7u);
  EXPECT_EQ(portal_->requests(kEnrollToken).at(0).header("Authorization"), "Bearer tok-1");
  // A successful enrolment sends no logout.
  EXPECT_EQ(portal_->count(kLogout), 0u);
  EXPECT_EQ(files::load_bindings(state)->size(), 1u);
}

TEST_F(LoginEnrolment, AsksWhatTheOptionsLeaveOpen) {
  portal_->script(kLogin, token_reply());
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  // The empty text answers the name question, which takes the default "host-1" from `facts_`.
  // Choice index 1 picks gateway.
  asker_.texts = {std::string("bob@example.org"), std::string("")};
  asker_.secrets = {std::string("pw")};
  asker_.choices = {size_t{1}};
  LoginOptions o;
  o.database_id = 7;
  o.allow = {"10.1.0.0/16:22/tcp"};
  auto r = enroll(o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(asker_.asked, ElementsAre("Portal e-mail: ", "Portal password: ",
                                        "Name of this agent [host-1]: ", "Mode [1-2]: "));
  EXPECT_THAT(asker_.options.at(0),
              ElementsAre("self: this machine only", "gateway: a gateway into my network"));
  EXPECT_EQ(portal_->requests(kLogin).at(0).json()["email"], "bob@example.org");
  auto body = portal_->requests(kEnrollToken).at(0).json();
  EXPECT_EQ(body["name"], "host-1");
  EXPECT_EQ(body["mode"], "gateway");
  EXPECT_EQ(body["allow"], nlohmann::json({"10.1.0.0/16:22/tcp"}));
}

// A mode is one of the two: an answer of the asker beyond them is refused before the sign-in.
TEST_F(LoginEnrolment, ModeMustBeSelfOrGateway) {
  LoginOptions o = all_given();
  o.mode.reset();
  asker_.secrets = {std::string("pw")};
  // Index 2 is past the two modes offered.
  asker_.choices = {size_t{2}};
  auto r = enroll(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "mode must be \"self\" or \"gateway\"");
  // The check happens before the sign-in, so no login is posted.
  EXPECT_EQ(portal_->count(kLogin), 0u);
}

TEST_F(LoginEnrolment, AskerErrorEndsTheEnrolment) {
  LoginOptions o = all_given();
  o.email.reset();
  // The e-mail question is the first thing asked, so cancelling it means no request reaches the
  // portal at all.
  asker_.texts = {cancelled()};
  auto r = enroll(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::Cancelled>());
  EXPECT_THAT(portal_->requests(), IsEmpty());
}

TEST_F(LoginEnrolment, LinkLimitOfEight) {
  std::vector<files::TestKey> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(files::make_key());
    // Eight bindings, for databases 10 through 17.
    add_binding(keys.back(), 10 + i);
  }
  auto before = snapshot();

  // A new database: refused before anything is asked or sent.
  LoginOptions o = all_given();
  // Database 99 has no binding here, so a ninth link would be needed.
  o.database_id = 99;
  auto r = enroll(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::TooManyLinks>());
  EXPECT_THAT(asker_.asked, IsEmpty());
  EXPECT_THAT(portal_->requests(), IsEmpty());
  EXPECT_EQ(snapshot(), before);

  // Forced, even a database linked here is refused.
  o.database_id = 12;
  r = enroll(o, /*force=*/true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::TooManyLinks>());

  // Not forced, a database linked here is offered its own key first.
  portal_->script(kLogin, token_reply());
  // The reply names keys[2]'s id, the binding for database 12 = 10 + 2, so the answer matches the
  // key that was offered.
  portal_->script(kEnrollToken, ScriptedReply::json(200, enrolled(keys[2].id, 12)));
  asker_.secrets = {std::string("pw")};
  r = enroll(o);
  ASSERT_TRUE(r) << r.error().to_string();
  // Only the existing key was offered, so the binding count stays at eight.
  EXPECT_EQ(offered_keys(kEnrollToken), std::vector<std::string>{keys[2].id});
}

TEST_F(LoginEnrolment, SevenBindingsLeaveRoomForANewDatabase) {
  // Seven bindings plus one for a new database comes to exactly eight, which is still allowed.
  for (int i = 0; i < 7; ++i) add_binding(files::make_key(), 10 + i);
  portal_->script(kLogin, token_reply());
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 99)));
  asker_.secrets = {std::string("pw")};
  LoginOptions o = all_given();
  o.database_id = 99;
  auto r = enroll(o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(files::load_bindings(state)->size(), 8u);
}

// The database is unknown until the portal's choose_database reply. Once the choice picks 99,
// which has no binding here, the limit applies. A token was held, so the run ends with one logout.
TEST_F(LoginEnrolment, EightBindingsAndADatabaseChosenLaterWithoutABindingHere) {
  for (int i = 0; i < 8; ++i) add_binding(files::make_key(), 10 + i);
  portal_->script(kLogin, token_reply());
  portal_->script(kEnrollToken,
                  ScriptedReply::json(409, {{"error", "choose_database"},
                                            {"databases", {{{"id", 99}, {"label", "New"}}}}}));
  asker_.secrets = {std::string("pw")};
  asker_.databases = {size_t{0}};
  LoginOptions o = all_given();
  o.database_id.reset();
  auto r = enroll(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::TooManyLinks>());
  EXPECT_EQ(portal_->count(kLogout), 1u);
}

TEST_F(LoginEnrolment, FailureAtAnyStepLeavesTheStateDirectoryAsItWas) {
  // A binding of the database the answers name: a run that got as far as replacing it, or as
  // writing the new binding, would show in the snapshot. Forced, so the one key offered is fresh.
  files::TestKey old = files::make_key();
  add_binding(old, 9);
  const auto before = snapshot();
  // A 64-character id of some other agent, which the name_taken reply names.
  const std::string someone(64, 'c');
  auto name_taken =
      ScriptedReply::json(409, {{"error", "name_taken"}, {"agent", {{"agent_id", someone}}}});

  struct Case {
    const char* what;
    std::vector<ScriptedReply> logins;
    std::vector<ScriptedReply> links;
    std::function<void(FakeAsker&)> answers;
    bool confirm;
    std::string error;
    size_t logouts;  // a token was held and the conversation ended before finishing
  };
  auto none = [](FakeAsker&) {};
  // A logout is expected only when a token was held and a link step failed. The last three cases
  // fail after the portal's answer and expect none.
  const std::vector<Case> cases = {
      {"sign-in refused",
       {refused(401, "bad_credentials")},
       {},
       none,
       true,
       "sign-in refused: bad_credentials",
       0},
      {"two-factor question cancelled",
       {refused(401, "two_factor_required")},
       {},
       [](FakeAsker& a) { a.codes = {cancelled()}; },
       true,
       "enrolment cancelled",
       0},
      {"sign-in answer without a token",
       {ScriptedReply::json(200, nlohmann::json::object())},
       {},
       none,
       true,
       "the portal's sign-in answer has no token",
       0},
      {"link refused",
       {token_reply()},
       {refused(403, "forbidden")},
       none,
       true,
       "link refused: forbidden",
       1},
      {"a fresh key in conflict",
       {token_reply()},
       {refused(409, "conflict")},
       none,
       true,
       "link refused: conflict",
       1},
      {"replace question cancelled",
       {token_reply()},
       {name_taken},
       [](FakeAsker& a) { a.replaces = {cancelled()}; },
       true,
       "enrolment cancelled",
       1},
      {"malformed answer",
       {token_reply()},
       {ScriptedReply::enrol_offered_key({{"database_id", 9}, {"name", "n"}})},
       none,
       true,
       "the portal's enrolment answer is incomplete: mode: missing",
       0},
      {"answer for another key",
       {token_reply()},
       {ScriptedReply::json(200, enrolled(files::make_key().id, 9))},
       none,
       true,
       "the portal enrolled a different key than ours; refusing to continue",
       0},
      {"link not confirmed",
       {token_reply()},
       {ScriptedReply::enrol_offered_key(enrolled("", 9))},
       none,
       false,
       "the administrator did not confirm the link; nothing was saved",
       0},
  };
  for (const Case& c : cases) {
    for (const auto& r : c.logins) portal_->script(kLogin, r);
    for (const auto& r : c.links) portal_->script(kEnrollToken, r);
    // The asker is reset for each case, and the password is always prepared because `all_given`
    // leaves it to be asked.
    asker_ = FakeAsker();
    asker_.secrets = {std::string("pw")};
    c.answers(asker_);
    size_t logouts_before = portal_->count(kLogout);
    LoginOptions o = all_given();
    // Database 9 is the one the binding from `old` belongs to.
    o.database_id = 9;
    auto r = enroll_with_login(client(), state, asker_, o, /*force=*/true, facts_,
                               [&](const LinkSummary&) { return c.confirm; });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    EXPECT_EQ(portal_->count(kLogout) - logouts_before, c.logouts) << c.what;
    // Whatever step fails, the state directory matches the snapshot taken before the loop.
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

class ProviderEnrolment : public SignIn {
 protected:
  Result<Enrolment> enroll(const ProviderOptions& options) {
    // `force` is false, and `yes_` confirms the link.
    return enroll_with_provider(client(), state, asker_, options, false, facts_, yes_);
  }
  static ProviderOptions given() {
    // Fields are code, verifier, database 7, allow list, name and mode, so nothing is left to ask.
    return {"code-1", "verifier-1", 7, {"10.1.0.0/16:22/tcp"}, "desk", files::BindingMode::Gateway};
  }
};

TEST_F(ProviderEnrolment, ExchangesTheCodeAndEnrolsWithItsToken) {
  portal_->script(kExchange, token_reply("tok-b"));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  auto r = enroll(given());
  ASSERT_TRUE(r) << r.error().to_string();
  // The exchanged code supplies the token, so no e-mail or password question is asked.
  EXPECT_THAT(asker_.asked, IsEmpty());
  EXPECT_EQ(portal_->requests(kExchange).at(0).json()["code_verifier"], "verifier-1");
  auto body = portal_->requests(kEnrollToken).at(0).json();
  EXPECT_EQ(body["name"], "desk");
  EXPECT_EQ(body["mode"], "gateway");
  EXPECT_EQ(body["database_id"], 7u);
  EXPECT_EQ(body["allow"], nlohmann::json({"10.1.0.0/16:22/tcp"}));
  EXPECT_EQ(portal_->requests(kEnrollToken).at(0).header("Authorization"), "Bearer tok-b");
  EXPECT_EQ(files::load_bindings(state)->size(), 1u);
}

}  // namespace
}  // namespace zodazador::enroll
