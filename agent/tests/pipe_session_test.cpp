// The pipe session against the test portal and a state directory: each request's final line,
// the window's questions on the way, and what reaches the portal and the run loop.

#include <fmt/format.h>
#include <sys/socket.h>

#include "agent/src/session/session.hpp"
#include "agent/tests/enroll_fixture.hpp"
#include "base/src/codec.hpp"
#include "testing/support/local_pipe.hpp"

namespace zodazador::session {
namespace {

using enroll::kEnroll;
using enroll::kEnrollToken;
using enroll::kExchange;
using enroll::kLogin;
using enroll::kLogout;
using enroll::kUnlink;
using enroll::ScriptedReply;
using enroll::token_reply;
using files::TestKey;
using link_pipe::LinkRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture that runs one pipe request through `session::run` against the enrolment fixture's test
// portal and state directory. The run-loop hooks are fakes that record the ids they get, so tests
// can check what reached the run loop beside what reached the portal.
class PipeSession : public enroll::EnrollTest {
 protected:
  // The base set-up runs first; the hooks below only capture `this`, so they read `state`,
  // `announce_` and `remove_` at the moment the session calls them, not when they are installed.
  void SetUp() override {
    enroll::EnrollTest::SetUp();
    hooks_.announce = [this](std::string_view id) -> Result<bool> {
      announced_.emplace_back(id);
      return announce_;
    };
    hooks_.remove = [this](std::string_view id) -> Result<bool> {
      asked_to_remove_.emplace_back(id);
      if (remove_) return *remove_;
      // What the run loop does: the binding's folder goes.
      return files::remove_binding(state, id);
    };
  }

  // Runs the request line with the window's answers already sent; the lines the window got.
  std::vector<std::string> run(const std::string& request_line, std::string answers = "") {
    // A request that does not parse fails the test and yields no lines, so the caller's size
    // checks fail instead of the session running on nothing.
    auto request = link_pipe::parse_request(request_line);
    EXPECT_TRUE(request) << request.error().to_string();
    if (!request) return {};
    auto pipe = test::socket_pair();
    // All of the window's answers are written before the session starts, and the shutdown right
    // after lets the session's reads reach the end of input once those answers are used up. A
    // question that finds no answer left therefore meets the end of the stream rather than
    // blocking.
    EXPECT_TRUE(answers.empty() || test::send_text(pipe.client.get(), answers));
    ::shutdown(pipe.client.get(), SHUT_WR);
    // The session speaks only through the service end; the test reads and writes through
    // `pipe.client`.
    link_pipe::Conversation conversation(pipe.service.get());
    // The session gets a copy of the fixture's paths with `unprotected` set, so the fixture's own
    // `state` stays unchanged for the checks that follow.
    files::BindingPaths service_state = state;
    service_state.unprotected = true;
    // `final_` keeps the session's final answer as JSON, so tests that ignore the returned lines
    // can still check its members.
    final_ =
        session::run(std::move(*request), conversation, client(), service_state, facts_, hooks_);
    // Closing the service end after the run lets the reads below reach the end of the stream once
    // every written line has been taken.
    pipe.service = platform::Fd();
    std::vector<std::string> lines;
    // The loop stops at the end of the stream or at an empty line. Each kept line still ends in
    // "\n", as the expected texts show.
    while (auto line = test::read_line(pipe.client.get())) {
      if (line->empty()) break;
      lines.push_back(*line);
    }
    return lines;
  }

  std::string remove_line(const std::string& id, const std::string& auth = "") {
    return R"({"v":1,"method":"remove","agent_id":")" + id + "\"" + auth + "}";
  }

  ServiceHooks hooks_;
  Result<bool> announce_ = true;
  // Left empty, removal goes through `files::remove_binding` on the real folder.
  std::optional<Result<bool>> remove_;
  std::vector<std::string> announced_, asked_to_remove_;
  nlohmann::json final_;
};

// Enrolment by code while the announce hook fails. The binding is still written, the final line is
// `ok:true` with the failure's text, and the code is sent to the portal with its surrounding
// spaces trimmed.
TEST_F(PipeSession, CodeEnrolmentWhileTheRunLoopHasEnded) {
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  announce_ = fail("the service is stopping");
  auto lines = run(R"({"v":1,"method":"code","code":" ABC-1 "})");
  ASSERT_EQ(lines.size(), 1u);
  auto loaded = files::load_bindings(state);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);  // the binding stays written
  const std::string id = (*loaded)[0].state.agent_id;
  EXPECT_EQ(
      lines[0],
      R"({"agent_id":")" + id +
          R"(","database_id":7,"mode":"self","name":"office","ok":true,"service":"restart_failed","service_error":"the service is stopping","type":"done"})"
          "\n");
  EXPECT_THAT(announced_, ElementsAre(id));
  EXPECT_EQ(portal_->requests(kEnroll).at(0).json()["code"], "ABC-1");
}

// The portal first asks for a second factor and then for a database. Both answers are sent up
// front and consumed in that order; the code is trimmed, but the password reaches the portal with
// its spaces intact.
TEST_F(PipeSession, LoginAsksTheWindowAndDefaultsToTheHostNameAndSelf) {
  portal_->script(kLogin, refused(401, "two_factor_required"));
  portal_->script(kLogin, token_reply());
  portal_->script(kEnrollToken,
                  ScriptedReply::json(
                      409, {{"error", "choose_database"},
                            {"databases",
                             {{{"id", 3}, {"label", "three"}}, {{"id", 7}, {"label", "seven"}}}}}));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  auto lines = run(R"({"v":1,"method":"login","email":"a@b.c","password":" pw "})",
                   "{\"code\":\" 123456 \"}\n{\"database_id\":7}\n");
  // Two questions and the final line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"type\":\"ask\",\"what\":\"two_factor\"}\n");
  EXPECT_EQ(
      lines[1],
      R"({"databases":[{"id":3,"label":"three"},{"id":7,"label":"seven"}],"type":"ask","what":"database"})"
      "\n");
  EXPECT_EQ(final_["service"], "restarted");
  auto logins = portal_->requests(kLogin);
  EXPECT_EQ(logins.at(0).json()["password"], " pw ");
  EXPECT_EQ(logins.at(1).json()["code"], "123456");
  auto enrol = portal_->requests(kEnrollToken).at(0).json();
  // Without a name or mode in the request, the enrolment uses the host's name and `self`.
  EXPECT_EQ(enrol["name"], "host-1");
  EXPECT_EQ(enrol["mode"], "self");
}

// The window answers the second-factor question with a cancel. The session ends with the
// `cancelled` line, writes no binding and announces nothing.
TEST_F(PipeSession, ACancelledQuestionSavesNothing) {
  portal_->script(kLogin, refused(401, "two_factor_required"));
  auto lines =
      run(R"({"v":1,"method":"login","email":"a@b.c","password":"pw"})", "{\"cancel\":true}\n");
  // The question first, then the final line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"error":"cancelled","message":"enrolment cancelled","ok":false,"type":"done"})"
            "\n");
  EXPECT_THAT(files::load_bindings(state).value(), IsEmpty());
  EXPECT_THAT(announced_, IsEmpty());
}

// The code and verifier from the request are sent to the exchange, and the request's name and mode
// reach the enrolment unchanged.
TEST_F(PipeSession, ProviderEnrolmentExchangesTheCode) {
  portal_->script(kExchange, token_reply());
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  const std::string verifier(43, 'v');
  auto lines = run(R"({"v":1,"method":"provider","code":"c1","verifier":")" + verifier +
                   R"(","name":"desk","mode":"gateway","allow":["10.0.0.0/24:22/tcp"]})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(final_["ok"], true);
  auto exchange = portal_->requests(kExchange).at(0).json();
  EXPECT_EQ(exchange["code"], "c1");
  EXPECT_EQ(exchange["code_verifier"], verifier);
  auto enrol = portal_->requests(kEnrollToken).at(0).json();
  EXPECT_EQ(enrol["name"], "desk");
  EXPECT_EQ(enrol["mode"], "gateway");
}

// The window links a database again whose link here the portal revoked: the new link replaces
// the old one, and the final line says which link went and that the portal was told, or why not.
TEST_F(PipeSession, AnEnrolmentThatReplacesALinkHereSaysWhichAndWhatThePortalWasTold) {
  struct Case {
    ScriptedReply unlink;
    nlohmann::json portal;  // the members "portal" and "portal_error" of the dropped link
  };
  const Case cases[] = {
      {ScriptedReply::json(200, nlohmann::json::object()), {{"portal", "told"}}},
      {ScriptedReply::json(403, {{"error", "unknown_agent"}}),
       {{"portal", "not_told"}, {"portal_error", "the portal refused: unknown_agent"}}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty state root, so the binding written by the previous case does
    // not count here.
    std::filesystem::remove_all(state.root);
    ASSERT_TRUE(files::ensure_dir(state.root));
    TestKey old = files::make_key();
    files::BindingPaths folder = add_binding(old, 7);
    files::State old_state = files::make_state(old.id, 7);
    old_state.portal_url = portal_->url();
    ASSERT_TRUE(files::write_state(folder.dir, old_state));
    // The first enrolment is refused as `agent_revoked` and the second is offered a key. The
    // unlink of the old link answers with this case's reply however often it is asked.
    portal_->set_default(kUnlink, c.unlink);
    portal_->script(kEnroll, refused(403, "agent_revoked"));
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 7)));
    auto lines = run(R"({"v":1,"method":"code","code":"ABC-1"})");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(final_["ok"], true) << lines[0];
    nlohmann::json dropped = {{"agent_id", old.id}, {"name", "office-pc"}};
    dropped.update(c.portal);
    EXPECT_EQ(final_["dropped"], nlohmann::json::array({dropped}));
    // Exactly one folder is left, so the new link replaced the old one instead of adding to it.
    EXPECT_EQ(files::list_binding_dirs(state).value().size(), 1u);
    // `back()` is the latest unlink, so the second case checks its own call and not the first
    // case's.
    EXPECT_EQ(portal_->requests(kUnlink).back().json()["agent_id"], old.id);
  }
}

// Two links are listed in one final line. The expected text puts the smaller agent id first,
// whichever was added first, and each link keeps its own database id.
TEST_F(PipeSession, ListsLinksInLoadOrder) {
  TestKey a = files::make_key(), b = files::make_key();
  add_binding(a, 3);
  add_binding(b, 4);
  auto lines = run(R"({"v":1,"method":"list"})");
  ASSERT_EQ(lines.size(), 1u);
  // The order of `a` and `b` depends on their random ids, so the expectation is built from the
  // smaller and larger id.
  auto first = std::min(a.id, b.id), second = std::max(a.id, b.id);
  auto db = [&](const std::string& id) { return id == a.id ? 3 : 4; };
  EXPECT_EQ(
      lines[0],
      fmt::format(
          R"({{"links":[{{"agent_id":"{}","database_id":{},"database_label":null,"mode":"self","name":"office-pc"}},{{"agent_id":"{}","database_id":{},"database_label":null,"mode":"self","name":"office-pc"}}],"ok":true,"type":"done"}})",
          first, db(first), second, db(second)) +
          "\n");
}

// Switching logging on twice answers the same and keeps the marker file, and switching it off
// twice answers the same after the file is gone. Online and offline are refused as unsupported,
// and none of these requests reaches the remove hook.
TEST_F(PipeSession, LoggingSwitchAndOnlineOffline) {
  const auto marker = state.root / "logging-on";
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(run(R"({"v":1,"method":"logging","on":true})"),
                ElementsAre("{\"logging\":true,\"ok\":true,\"type\":\"done\"}\n"));
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  EXPECT_THAT(run(R"({"v":1,"method":"logging","on":false})"),
              ElementsAre("{\"logging\":false,\"ok\":true,\"type\":\"done\"}\n"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(run(R"({"v":1,"method":"logging","on":false})"),
              ElementsAre("{\"logging\":false,\"ok\":true,\"type\":\"done\"}\n"));
  for (const char* m : {"online", "offline"}) {
    EXPECT_THAT(
        run(fmt::format(R"({{"v":1,"method":"{}"}})", m)),
        ElementsAre(
            R"({"error":"unsupported","message":"this service has no online/offline switch","ok":false,"type":"done"})"
            "\n"));
  }
  EXPECT_THAT(asked_to_remove_, IsEmpty());
}

TEST_F(PipeSession, RemovalWithoutSignIn) {
  const std::string not_found =
      R"({"error":"not_found","message":"this computer has no such link","ok":false,"type":"done"})"
      "\n";
  // No folder: the run loop finds nothing, whoever asks; no portal call.
  hooks_.elevated = false;
  // An id of 64 `a`s has no folder, so the answer is `not_found` from a caller that is not
  // elevated.
  EXPECT_THAT(run(remove_line(std::string(64, 'a'))), ElementsAre(not_found));

  // A folder without state.json goes on any client's request, without a word on the portal.
  TestKey bare = files::make_key();
  // A folder with no state file in it.
  ASSERT_TRUE(files::ensure_binding_dir(state, (state.root / "links" / bare.id)));
  EXPECT_THAT(run(remove_line(bare.id)),
              ElementsAre("{\"ok\":true,\"removed\":\"" + bare.id + "\",\"type\":\"done\"}\n"));

  // A linked binding needs a sign-in from a client that is not an elevated administrator.
  TestKey a = files::make_key();
  add_binding(a);
  EXPECT_THAT(
      run(remove_line(a.id)),
      ElementsAre(
          R"({"error":"sign_in_required","message":"removing a link needs a sign-in of an owner or administrator of its database","ok":false,"type":"done"})"
          "\n"));
  // The refused removal leaves the folder in place and sends nothing at all to the portal.
  EXPECT_TRUE(std::filesystem::exists(state.root / "links" / a.id));
  EXPECT_THAT(portal_->requests(), IsEmpty());
}

// An elevated caller removes without a sign-in. A binding with its key is unlinked at the portal
// and reported `told`. A binding without a key is removed with no `portal` member and no unlink. A
// portal refusal still removes the binding but reports `not_told`.
TEST_F(PipeSession, RemovalByAnElevatedAdministrator) {
  hooks_.elevated = true;
  TestKey told = files::make_key(), keyless = files::make_key(), refused_key = files::make_key();
  add_binding(told);
  portal_->script(kUnlink, ScriptedReply::json(200, nlohmann::json::object()));
  EXPECT_THAT(run(remove_line(told.id)),
              ElementsAre("{\"ok\":true,\"portal\":\"told\",\"removed\":\"" + told.id +
                          "\",\"type\":\"done\"}\n"));
  EXPECT_EQ(portal_->requests(kUnlink).at(0).json()["agent_id"], told.id);

  add_binding(keyless);
  std::filesystem::remove(files::agent_key_path(state.root / "links" / keyless.id));
  EXPECT_THAT(run(remove_line(keyless.id)),
              ElementsAre("{\"ok\":true,\"removed\":\"" + keyless.id + "\",\"type\":\"done\"}\n"));

  add_binding(refused_key);
  portal_->script(kUnlink, ScriptedReply::json(403, {{"error", "nope"}, {"message", "gone"}}));
  run(remove_line(refused_key.id));
  EXPECT_EQ(final_["ok"], true);
  EXPECT_EQ(final_["portal"], "not_told");
  // The refusal's message comes first and its code follows in parentheses.
  EXPECT_EQ(final_["portal_error"], "the portal refused: gone (nope)");

  // The run loop answers "no such binding" after the portal was told.
  TestKey vanished = files::make_key();
  add_binding(vanished);
  portal_->script(kUnlink, ScriptedReply::json(200, nlohmann::json::object()));
  remove_ = Result<bool>(false);
  run(remove_line(vanished.id));
  EXPECT_EQ(final_["error"], "not_found");
  // Three unlinks: the told, the refused and the vanished binding, none for the keyless one.
  EXPECT_EQ(portal_->count(kUnlink), 3u);
}

// Three sign-ins in a row against database 7's agent list: the agent is not listed, the agent is
// listed and deleted, and the listing is refused.
TEST_F(PipeSession, RemovalBySignIn) {
  TestKey a = files::make_key(), b = files::make_key();
  add_binding(a, 7);
  add_binding(b, 7);
  const std::string agents = "/api/databases/7/agents";
  const std::string auth = R"(,"email":"o@b.c","password":"pw")";

  // The database's list lacks this agent: refused, the binding stays, the logout is sent.
  portal_->script(kLogin, token_reply());
  portal_->script(agents, ScriptedReply::json(200, {{"agents", {{{"id", b.id}}}}}));
  portal_->set_default(kLogout, ScriptedReply::json(200, nlohmann::json::object()));
  run(remove_line(a.id, auth));
  EXPECT_EQ(final_,
            link_pipe::done_refusal("remove_forbidden",
                                    "this computer's agent is not among that database's agents"));
  EXPECT_TRUE(std::filesystem::exists(state.root / "links" / a.id));
  EXPECT_EQ(portal_->count(kLogout), 1u);

  // Listed: deleted at the portal with the bearer, then removed here.
  portal_->script(kLogin, token_reply());
  portal_->script(agents, ScriptedReply::json(200, {{"agents", {{{"id", a.id}}}}}));
  const std::string del = agents + "/" + a.id + "/delete";
  portal_->script(del, ScriptedReply::json(200, nlohmann::json::object()));
  run(remove_line(a.id, auth));
  EXPECT_EQ(final_["portal"], "told");
  EXPECT_EQ(final_["removed"], a.id);
  // Index 1 because the first phase's listing is `requests(agents).at(0)`.
  EXPECT_EQ(portal_->requests(agents).at(1).method, "GET");
  EXPECT_EQ(portal_->requests(del).at(0).header("authorization"), "Bearer tok-1");
  EXPECT_EQ(portal_->count(kLogout), 2u);
  // Only the agent that the portal listed and deleted reaches the run loop's removal.
  EXPECT_THAT(asked_to_remove_, ElementsAre(a.id));

  // The portal forbids it: its refusal, and the binding stays.
  portal_->script(kLogin, token_reply());
  portal_->script(agents,
                  ScriptedReply::json(403, {{"error", "forbidden"}, {"message", "not yours"}}));
  run(remove_line(b.id, auth));
  EXPECT_EQ(final_["error"], "remove_forbidden");
  EXPECT_TRUE(std::filesystem::exists(state.root / "links" / b.id));
}

// The portal lists the agent yet refuses to delete it: the removal is refused and the binding
// stays, so the link is not lost here while the portal still holds it.
TEST_F(PipeSession, RemovalBySignInWhoseDeleteIsForbiddenIsRefused) {
  // The portal lists the agent but refuses its delete. The final line is `ok:false` with the
  // portal's code, the folder stays, the remove hook is never called, and the logout is still sent
  // once.
  TestKey a = files::make_key();
  add_binding(a, 7);
  const std::string agents = "/api/databases/7/agents";
  portal_->script(kLogin, token_reply());
  portal_->script(agents, ScriptedReply::json(200, {{"agents", {{{"id", a.id}}}}}));
  portal_->script(agents + "/" + a.id + "/delete",
                  ScriptedReply::json(403, {{"error", "forbidden"}, {"message", "not yours"}}));
  portal_->set_default(kLogout, ScriptedReply::json(200, nlohmann::json::object()));
  run(remove_line(a.id, R"(,"email":"o@b.c","password":"pw")"));
  EXPECT_EQ(final_["ok"], false);
  EXPECT_EQ(final_["error"], "forbidden");
  EXPECT_TRUE(std::filesystem::exists(state.root / "links" / a.id));
  EXPECT_THAT(asked_to_remove_, IsEmpty());
  EXPECT_EQ(portal_->count(kLogout), 1u);
}

}  // namespace
}  // namespace zodazador::session
