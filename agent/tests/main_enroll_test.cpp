// `enroll` against the test portal: the code from each of its sources, the sign-in with its
// questions answered on the console, and the refusals, each leaving the state as it was.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/status.hpp"
#include "agent/tests/main_fixture.hpp"
#include "agent/tests/portal_fixture.hpp"
#include "base/src/built_in_addresses.hpp"

namespace zodazador::main {
namespace {

using test::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These are the portal paths the scripted test portal answers and records: one-time-code
// enrolment, login, enrolment with a login session, and logout.
constexpr const char* kEnroll = "/api/link/enroll";
constexpr const char* kLogin = "/api/login";
constexpr const char* kEnrollToken = "/api/link/enroll-token";
constexpr const char* kLogout = "/api/logout";

// Builds a successful enrolment answer: database 7 unless given, name "office", self mode and
// usable signing keys. update() replaces each top-level key that `extra` names, so enrolled(8,
// {{"mode", "gateway"}}) is a gateway answer for database 8.
nlohmann::json enrolled(uint64_t database = 7, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json j = {{"agent_id", ""},
                      {"database_id", database},
                      {"name", "office"},
                      {"mode", "self"},
                      {"signing_keys", test::usable_signing_keys()}};
  j.update(extra);
  return j;
}

class Enroll : public CommandTest {
 protected:
  // Each test gets its own trusted portal, and ZODAZADOR_PORTAL is overwritten to point at it.
  // Logout gets a default 200 answer, so login flows can end their session.
  void SetUp() override {
    CommandTest::SetUp();
    portal_ = test::start_trusted_portal();
    // ASSERT inside SetUp stops the test when the portal could not be started, before any step
    // uses a null portal_.
    ASSERT_TRUE(portal_);
    setenv("ZODAZADOR_PORTAL", portal_->url().c_str(), 1);
    portal_->set_default(kLogout, ScriptedReply::json(200, nlohmann::json::object()));
  }
  void TearDown() override {
    // The portal is finished before the base fixture tears down.
    test::finish_trusted_portal(portal_);
    CommandTest::TearDown();
  }

  // Returns the "code" field of each enrolment request in the order they were sent, so back() is
  // the code of the latest run.
  std::vector<std::string> codes_sent() const {
    std::vector<std::string> out;
    for (const auto& r : portal_->requests(kEnroll)) out.push_back(r.json()["code"]);
    return out;
  }
  size_t bindings() const {
    auto l = files::list_binding_dirs(state);
    // A failed listing counts as zero bindings, the same as having none.
    return l ? l->size() : 0;
  }
  // The last line of an enrolment in this test's own folder, which no service serves.
  std::string next_line() const {
    return "No service serves " + state.dir.string() + ": `ZODAZADOR_STATE_DIR=" +
           state.dir.string() + " " + (tmp / "opt" / "zodazador").string() +
           " run` in a terminal serves the link.\n";
  }
  // Adds a running service named "zodazador" (process 99) to the fake service list. This changes
  // the last line enroll prints when the linked folder is the machine's.
  void service_runs() {
    platform::service::ServiceConfig config;
    config.name = "zodazador";
    services->services.push_back({config, platform::service::ServiceState::Running, 99});
  }

  std::unique_ptr<test::TestPortal> portal_;
};

// Where the code comes from: --code wins over the environment and the pipe and adds a warning. Off
// a terminal, ZODAZADOR_CODE is trimmed and used, and --code-stdin reads one trimmed line with its
// CR dropped. On a terminal the environment is used unless --code-stdin is given or it is blank;
// then the prompt asks for the code.
TEST_F(Enroll, CodeFromEachSource) {
  const std::string warning =
      "warning: a code given with --code is visible to other users of this computer while it "
      "runs; use --code-stdin or ZODAZADOR_CODE next time\n";
  const std::string prompt = "One-time code (your database on " +
                             std::string(built_in::kPortalHost) +
                             " -> ZODAZador tab -> Add agent): ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> env_code;
    bool terminal;
    std::string input;
    std::string sent;
    std::string err;
    // Worked numbers: "PIPE-1\n" is 7 bytes and, left unread, leaves 7. " PIPE-1 \r\nmore" is 14
    // bytes; reading one line leaves "more", which is 4. "TTY-1\n" leaves 6 unread, or 0 once it
    // is asked for.
    size_t input_left;  // bytes of standard input not read
  };
  const Case cases[] = {
      {"argument", {"enroll", "--code", "ARG-1"}, "ENV-1", false, "PIPE-1\n", "ARG-1", warning, 7},
      {"environment", {"enroll"}, "  ENV-1 ", false, "PIPE-1\n", "ENV-1", "", 7},
      {"piped",
       {"enroll", "--code-stdin"},
       std::nullopt,
       false,
       " PIPE-1 \r\nmore",
       "PIPE-1",
       "",
       4},
      {"terminal prefers the environment", {"enroll"}, "ENV-1", true, "TTY-1\n", "ENV-1", "", 6},
      {"terminal asked with --code-stdin",
       {"enroll", "--code-stdin"},
       "ENV-1",
       true,
       "TTY-1\n",
       "TTY-1",
       prompt,
       0},
      {"terminal asked without a code", {"enroll"}, " ", true, "TTY-1\n", "TTY-1", prompt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An enrolment answer is scripted before each run, because every case enrols once.
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled()));
    // env is emptied first, so a code from an earlier case never reaches a case without one.
    env.clear();
    if (c.env_code) env["ZODAZADOR_CODE"] = *c.env_code;
    ctx.console.in_is_terminal = c.terminal;
    in.clear();
    in.str(c.input);
    out.str("");
    err.str("");
    ASSERT_EQ(run(c.args), 0) << err.str();
    EXPECT_EQ(codes_sent().back(), c.sent);
    EXPECT_EQ(err.str(), c.err);
    // tellg() gives -1 once the stream has hit its end or failed. In that case the whole input
    // counts as read.
    std::streamoff read = in.tellg() < 0 ? static_cast<std::streamoff>(c.input.size())
                                         : static_cast<std::streamoff>(in.tellg());
    EXPECT_EQ(c.input.size() - static_cast<size_t>(read), c.input_left);
    std::string id = portal_->requests(kEnroll).back().json()["public_key_hex"];
    EXPECT_EQ(out.str(), "Linked to database 7 as \"office\" (self mode). Agent id: " + id + "\n" +
                             next_line());
    // The database linked already keeps its binding.
    EXPECT_EQ(bindings(), 1u);
  }
}

// Every refusal here happens before the portal is asked. The checks after the loop prove that no
// enrolment request was sent and that no links folder was made.
TEST_F(Enroll, BadCodeInputFailsAndWritesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> env_code;
    std::string input;
    std::string error;
  };
  // A blank ZODAZADOR_CODE with a pipe and no --code-stdin finds no code. --replace together with
  // a code is refused, because the code decides the replacement itself.
  const Case cases[] = {
      {"blank environment, piped input",
       {"enroll"},
       "   ",
       "PIPE-1\n",
       "error: no one-time code: pass it on standard input with --code-stdin, in ZODAZADOR_CODE, "
       "or with --code (visible to other users), or use --login\n"},
      {"line too long",
       {"enroll", "--code-stdin"},
       std::nullopt,
       std::string(1024, 'x') + "\n",
       "error: the line on standard input is too long to be a one-time code\n"},
      {"only spaces",
       {"enroll", "--code-stdin"},
       std::nullopt,
       "   \n",
       "error: no code on "
       "standard input\n"},
      {"empty input",
       {"enroll", "--code-stdin"},
       std::nullopt,
       "",
       "error: no code on standard "
       "input\n"},
      {"not text",
       {"enroll", "--code-stdin"},
       std::nullopt,
       "AB\xff\n",
       "error: the code on standard input is not text\n"},
      {"replace with a code",
       {"enroll", "--replace"},
       "ENV-1",
       "",
       "error: --replace goes with --login: a one-time code already says whether it replaces an "
       "agent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.clear();
    if (c.env_code) env["ZODAZADOR_CODE"] = *c.env_code;
    in.clear();
    in.str(c.input);
    out.str("");
    err.str("");
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(err.str(), c.error);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(portal_->count(kEnroll), 0u);
  EXPECT_FALSE(std::filesystem::exists(state.dir / "links"));
}

// A line of exactly 1023 characters plus its newline is the longest that is accepted, and it is
// sent unchanged.
TEST_F(Enroll, LineOfExactlyTheLimitIsTaken) {
  std::string code(1023, 'k');
  in.str(code + "\n");
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled()));
  ASSERT_EQ(run({"enroll", "--code-stdin"}), 0) << err.str();
  EXPECT_THAT(codes_sent(), ElementsAre(code));
}

TEST_F(Enroll, RefusalIsOneErrorLineAndNothingOnStandardOutput) {
  // The refusal's message and its error word are joined as "message (error)" on one err line.
  portal_->script(kEnroll, ScriptedReply::json(403, {{"error", "invalid_code"},
                                                     {"message", "That code has expired."}}));
  env["ZODAZADOR_CODE"] = "OLD-1";
  EXPECT_EQ(run({"enroll"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "error: enrolment refused: That code has expired. (invalid_code)\n");
  EXPECT_EQ(bindings(), 0u);
}

// `enroll --force` links a database again with a new key and takes its earlier link off this
// computer: the lines say so, and whether the portal removes that agent or where to remove it.
TEST_F(Enroll, AForcedEnrolmentSaysWhatBecameOfTheLinkItReplaced) {
  // unlink is the portal's answer to withdrawing the earlier agent. On success the forced
  // enrolment adds out_tail to standard output; on refusal it writes err instead.
  struct Case {
    ScriptedReply unlink;
    std::string out_tail, err;
  };
  const Case cases[] = {
      {ScriptedReply::json(200, nlohmann::json::object()),
       "Removed \"office-pc\" from this computer; the portal was told and removes the "
                  "agent.\n",
       ""},
      {ScriptedReply::json(403, {{"error", "invalid_signature"}}), "",
       "Removed \"office-pc\" from this computer, but the portal could not be told (the "
           "portal refused: invalid_signature). Remove the agent \"office-pc\" on the ZODAZador "
           "tab of the database \"database 7\" in the portal.\n"},
  };
  env["ZODAZADOR_CODE"] = "C-1";
  for (const Case& c : cases) {
    // state.root is removed, so each case starts with only the earlier binding it sets up itself.
    std::filesystem::remove_all(state.root);
    files::TestKey old = files::make_key();
    const std::string replaces =
        "This link replaces this computer's earlier link to database 7 (agent " + old.id + "). ";
    // The earlier link: a binding for database 7 with an old key, whose state names this portal,
    // so the forced enrolment can tell that portal to unlink it.
    files::BindingPaths folder = add_binding(old, 7);
    files::State st = files::make_state(old.id, 7);
    st.portal_url = portal_->url();
    ASSERT_TRUE(files::write_state(folder.dir, st));
    portal_->set_default("/api/link/unlink", c.unlink);
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled(7)));
    out.str("");
    err.str("");
    ASSERT_EQ(run({"enroll", "--force"}), 0) << err.str();
    const std::string id = portal_->requests(kEnroll).back().json()["public_key_hex"];
    EXPECT_EQ(out.str(), "Linked to database 7 as \"office\" (self mode). Agent id: " + id + "\n" +
                             (c.out_tail.empty() ? "" : replaces + c.out_tail) + next_line());
    EXPECT_EQ(err.str(), c.err.empty() ? "" : replaces + c.err);
    EXPECT_EQ(bindings(), 1u);
    // The unlink request names the old key's id, not the new one.
    EXPECT_EQ(portal_->requests("/api/link/unlink").back().json()["agent_id"], old.id);
  }
}

// Each answer is flawed in one way: a malformed or loopback allow entry, a signing key that is not
// hex, no signing keys, an unknown mode, or relays that are neither https nor local http. The run
// fails with the reason, saves nothing, and withdraws the new agent at the portal.
TEST_F(Enroll, AnswerThisAgentCannotUseIsRefusedAndNothingIsLinked) {
  struct Case {
    nlohmann::json extra;
    std::string reason;
  };
  const Case cases[] = {
      {{{"mode", "gateway"}, {"allow", {"10.0.0.0/33:99999/xyz"}}},
       "bad allow-list entry: 10.0.0.0/33:99999/xyz"},
      {{{"mode", "gateway"}, {"allow", {"127.0.0.1/32:80/tcp"}}},
       "forbidden allow-list entry: 127.0.0.1/32:80/tcp: loopback, link-local, multicast or "
       "unspecified"},
      {{{"signing_keys", {{{"kid", "k1"}, {"public_key_hex", "not-hex"}}}}},
       "no signing key is 32 bytes in hexadecimal (\"k1\")"},
      {{{"signing_keys", nlohmann::json::array()}},
       "it names no signing key, so no device's pass could be verified"},
      {{{"mode", "gatewy"}}, "the mode \"gatewy\" is neither \"self\" nor \"gateway\""},
      {{{"relay_urls", {"http://relay.example.org:7842", "not a url"}}},
       "none of its relays can be used (\"http://relay.example.org:7842\", \"not a url\"): a "
       "relay is https, or http on this computer"},
  };
  env["ZODAZADOR_CODE"] = "C-1";
  // The withdrawal gets a 200 default, so the withdrawal itself succeeds.
  portal_->set_default("/api/link/unlink", ScriptedReply::json(200, nlohmann::json::object()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled(8, c.extra)));
    out.str("");
    err.str("");
    EXPECT_EQ(run({"enroll"}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "error: this agent cannot use the portal's enrolment answer (nothing was saved): " +
                  c.reason + "\n");
    EXPECT_EQ(bindings(), 0u);
    // The portal keeps no agent that would never report.
    auto withdrawals = portal_->requests("/api/link/unlink");
    ASSERT_FALSE(withdrawals.empty());
    // The agent withdrawn is the one just enrolled: its id is the public key sent in the latest
    // enrolment request.
    EXPECT_EQ(withdrawals.back().json()["agent_id"],
              portal_->requests(kEnroll).back().json()["public_key_hex"]);
    out.str("");
    // status still reports no link after every refused answer.
    EXPECT_EQ(run({"status"}), 0);
    EXPECT_THAT(out.str(), HasSubstr("Not linked yet."));
  }
}

// The refusal message has escape sequences, 300 KiB of filler, a newline and a fake success line.
// It must reach err with its control bytes made visible, cut to one line under 4096 bytes that
// ends with a " more bytes]" note, and without the fake line.
TEST_F(Enroll, PortalTextsReachTheTerminalVisiblyOnOneLineAndBounded) {
  const std::string F = "\xEF\xBF\xBD";
  const std::string forged =
      "\x1b[2J\x1b]0;title\x07 " + std::string(300 * 1024, 'x') + "\nFAKE: Linked to database 1";
  portal_->script(kEnroll,
                  ScriptedReply::json(403, {{"error", "invalid_code"}, {"message", forged}}));
  env["ZODAZADOR_CODE"] = "C-1";
  EXPECT_EQ(run({"enroll"}), 1);
  const std::string shown = err.str();
  EXPECT_THAT(shown, ::testing::StartsWith("error: enrolment refused: " + F + "[2J" + F +
                                           "]0;title" + F + " xxx"));
  EXPECT_THAT(shown, ::testing::EndsWith(" more bytes]\n"));
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\n'), shown.size() - 1) << "one line";
  EXPECT_LT(shown.size(), 4096u);
  EXPECT_EQ(shown.find("FAKE"), std::string::npos);

  // A name the portal chose, shown by enroll and later by status.
  const std::string evil = "evil\x1b[31m\nState:        connected";
  // Each control byte becomes F, so the forged "State:" stays on the name's line instead of
  // forming a line of its own.
  const std::string evil_shown = "evil" + F + "[31m" + F + "State:        connected";
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled(7, {{"name", evil}})));
  err.str("");
  ASSERT_EQ(run({"enroll"}), 0) << err.str();
  std::string id = portal_->requests(kEnroll).back().json()["public_key_hex"];
  EXPECT_EQ(out.str(), "Linked to database 7 as \"" + evil_shown +
                           "\" (self mode). Agent id: " + id + "\n" + next_line());

  // The status files as the service writes them for this binding.
  files::State st = *files::read_state(state.dir / "links" / id).value();
  files::Status s;
  s.state = files::LinkState::Connecting;
  s.agent_id = st.agent_id;
  s.name = st.name;
  s.mode = st.mode;
  s.portal = st.portal_url;
  s.version = "1.2.3";
  s.database_id = st.database_id;
  // A problem word none of ours (another version's), with a control sequence in it: shown as it
  // was written, made harmless.
  nlohmann::ordered_json written = files::status_json(s);
  written["problem"] = "allow_unreadable\x1b[8m";
  // The same file goes into the binding's folder and the state folder. status shows the top-level
  // "Problem:" line and the indented one for the link, and both must come out without escape
  // bytes.
  for (const std::filesystem::path& folder : {state.dir / "links" / id, state.dir}) {
    test::put_file(folder / "status.json", written.dump(2));
  }
  out.str("");
  ASSERT_EQ(run({"status"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("\nProblem:        allow_unreadable" + F + "[8m\n"));
  EXPECT_THAT(out.str(), HasSubstr("Link:           " + evil_shown + " (database 7)\n"));
  EXPECT_THAT(out.str(), HasSubstr("  Problem:      allow_unreadable" + F + "[8m\n"));
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST_F(Enroll, SecondDatabaseAddsABindingAndTheRunningServiceIsNamed) {
  // The machine's state directory, which the service serves.
  ctx.default_state = state;
  // The first enrolment happens with no service running; the service is added only before the
  // second.
  env["ZODAZADOR_CODE"] = "C-1";
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled(7)));
  ASSERT_EQ(run({"enroll"}), 0) << err.str();
  // The first key is offered to the second database, which refuses it as taken.
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled(8, {{"mode", "gateway"}})));
  service_runs();
  out.str("");
  env["ZODAZADOR_CODE"] = "C-2";
  ASSERT_EQ(run({"enroll"}), 0) << err.str();
  // Database 8 gets a second binding beside database 7's. The empty allow list of the gateway
  // answer brings its own warning line, and the running service gives the last line.
  EXPECT_EQ(bindings(), 2u);
  std::string id = portal_->requests(kEnroll).back().json()["public_key_hex"];
  EXPECT_EQ(out.str(), "Linked to database 8 as \"office\" (gateway mode). Agent id: " + id +
                           "\n"
                           "The allow-list is empty: nothing is reachable until you add entries "
                           "in the portal.\n"
                           "The service picks the link up within seconds.\n");
}

// The last line says what serves the folder the link went to: the service serves the machine's
// folder alone, and a folder of one's own (ZODAZADOR_STATE_DIR) only the agent that runs for
// it, whether or not the service runs.
TEST_F(Enroll, TheLastLineSaysWhatServesTheFolder) {
  // The expected last lines: the service picks the link up, install-and-start instructions, or a
  // named foreground agent with this test's process id.
  const std::string exe = (tmp / "opt" / "zodazador").string();
  const std::string picked = "The service picks the link up within seconds.\n";
  const std::string install = "Next: `" + exe + " install` (once) and `" + exe + " start`, or `" +
                              exe + " run` in a terminal.\n";
  const std::string served = "The agent that serves " + state.dir.string() +
                             ", a foreground `run` (process " + std::to_string(getpid()) +
                             "), picks the link up within seconds.\n";
  struct Case {
    const char* name;
    bool machine;
    bool service;
    bool agent;
    std::string last;
  };
  const Case cases[] = {
      {"the machine's folder, the service running", true, true, false, picked},
      {"the machine's folder, no service", true, false, false, install},
      {"a folder of one's own, the service running", false, true, false, next_line()},
      {"a folder of one's own and its agent", false, true, true, served},
  };
  // own_machine keeps the fixture's own machine folder, so the cases that are not the machine
  // restore it after a case changed it.
  const files::BindingPaths own_machine = ctx.default_state;
  env["ZODAZADOR_CODE"] = "C-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.default_state = c.machine ? state : own_machine;
    services->services.clear();
    if (c.service) service_runs();
    // The foreground agent's lock lives only in this iteration. It is released at the end of the
    // loop body, so the next case finds no agent running.
    std::optional<files::AgentLock> agent;
    if (c.agent) {
      auto held = files::hold_agent_lock(state.dir, files::AgentRole::Foreground);
      ASSERT_TRUE(held) << held.error().to_string();
      agent.emplace(std::move(*held));
    }
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled(7)));
    out.str("");
    ASSERT_EQ(run({"enroll"}), 0) << err.str();
    std::string text = out.str();
    // Only the text after the first, "Linked to ..." line is compared.
    EXPECT_EQ(text.substr(text.find('\n') + 1), c.last);
  }
}

// Scripted flow: login first asks for a second factor, rejects "111111" and accepts "222222". The
// enrolment then asks for a database, where "x" is rejected and "2" picks Shop (9). Next comes the
// taken name, which --replace answers without reading. Last is success.
TEST_F(Enroll, LoginWithTwoFactorDatabaseChoiceAndReplace) {
  portal_->script(kLogin, ScriptedReply::json(401, {{"error", "two_factor_required"}}));
  portal_->script(kLogin, ScriptedReply::json(401, {{"error", "invalid_two_factor_code"}}));
  portal_->script(kLogin, ScriptedReply::json(200, {{"session", {{"access_token", "tok-1"}}}}));
  portal_->script(
      kEnrollToken,
      ScriptedReply::json(
          409, {{"error", "choose_database"},
                {"databases", {{{"id", 5}, {"label", "Home"}}, {{"id", 9}, {"label", "Shop"}}}}}));
  std::string old(64, 'c');
  portal_->script(
      kEnrollToken,
      ScriptedReply::json(
          409, {{"error", "name_taken"},
                {"agent", {{"agent_id", old}, {"name", "desk"}, {"hostname", "old-pc"}}}}));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled(
                                    9, {{"name", "desk"},
                                        {"mode", "gateway"},
                                        {"allow", {"10.0.0.0/8:1-65535/*"}},
                                        {"replaced", {{"agent_id", old}, {"name", "desk"}}}})));
  // The password comes from the password reader's list, so standard input carries only the
  // two-factor codes and the database answers.
  passwords = {"s3cret"};
  in.str("111111\n222222\nx\n2\n");
  ASSERT_EQ(run({"enroll", "--login", "--email", "ann@example.org", "--name", "desk", "--mode",
                 "gateway", "--allow", "10.0.0.0/8:1-65535/*", "--replace"}),
            0)
      << err.str();
  EXPECT_EQ(err.str(),
            "Portal password: Two-factor code: That code was not accepted.\n"
            "Two-factor code:   1) Home (5)\n"
            "  2) Shop (9)\n"
            "Database [number]: Enter a number from 1 to 2.\n"
            "Database [number]: Replacing the agent \"desk\" (host old-pc) as --replace asks.\n");
  auto login = portal_->requests(kLogin);
  ASSERT_EQ(login.size(), 3u);
  EXPECT_EQ(login[0].json()["password"], "s3cret");
  // The third login request carries the accepted second code.
  EXPECT_EQ(login[2].json()["code"], "222222");
  auto token = portal_->requests(kEnrollToken);
  ASSERT_EQ(token.size(), 3u);
  // The second enrolment request names the chosen database, and the third names the agent being
  // replaced.
  EXPECT_EQ(token[1].json()["database_id"], 9);
  EXPECT_EQ(token[2].json()["replace_agent_id"], old);
  std::string id = token.back().json()["public_key_hex"];
  EXPECT_EQ(out.str(), "Linked to database 9 as \"desk\" (gateway mode). Agent id: " + id +
                           "\n"
                           "Replaced the agent \"desk\" on the portal; its connections now go "
                           "through this computer.\n" +
                           next_line());
  EXPECT_EQ(bindings(), 1u);
}

// Without options, login asks for the e-mail, which is trimmed. A blank name line takes the
// default shown in brackets, and "1" picks self mode.
TEST_F(Enroll, LoginAsksWhatTheOptionsLeaveOpen) {
  portal_->script(kLogin, ScriptedReply::json(200, {{"session", {{"access_token", "tok-1"}}}}));
  portal_->script(kEnrollToken, ScriptedReply::enrol_offered_key(enrolled(7)));
  passwords = {"pw"};
  in.str(" ann@example.org \n\n1\n");
  ASSERT_EQ(run({"enroll", "--login"}), 0) << err.str();
  EXPECT_THAT(err.str(), HasSubstr("Portal e-mail: Portal password: Name of this agent ["));
  EXPECT_THAT(err.str(), HasSubstr("  1) self: this machine only\n"
                                   "  2) gateway: a gateway into my network\n"
                                   "Mode [1-2]: "));
  EXPECT_EQ(portal_->requests(kLogin).at(0).json()["email"], "ann@example.org");
  EXPECT_EQ(portal_->requests(kEnrollToken).at(0).json()["mode"], "self");
}

// Each case fails with exit code 1, ends err with its own error and prints nothing on standard
// output. The last refuses a second factor asked for twice.
TEST_F(Enroll, LoginFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<ScriptedReply> login;
    std::string input;
    std::vector<std::string> passwords;
    std::string error;
  };
  const Case cases[] = {
      {"password not given",
       {"enroll", "--login", "--email", "a@b"},
       {},
       "",
       {},
       "error: read password: unexpected end of file\n"},
      {"e-mail not text",
       {"enroll", "--login"},
       {},
       "a\xfe@b\n",
       {},
       "error: read input: stream did not contain valid UTF-8\n"},
      {"second factor refused twice",
       {"enroll", "--login", "--email", "a@b", "--name", "n", "--mode", "self"},
       {ScriptedReply::json(401, {{"error", "two_factor_required"}}),
        ScriptedReply::json(401, {{"error", "two_factor_required"}})},
       "1\n",
       {"pw"},
       "error: the two-factor code was not accepted\n"},
      {"bad mode",
       {"enroll", "--login", "--email", "a@b", "--name", "n", "--mode", "router"},
       {},
       "",
       {"pw"},
       "error: mode must be \"self\" or \"gateway\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Login answers are scripted per case; cases that have none script nothing.
    for (const ScriptedReply& r : c.login) portal_->script(kLogin, r);
    in.clear();
    in.str(c.input);
    passwords = c.passwords;
    out.str("");
    err.str("");
    EXPECT_EQ(run(c.args), 1);
    EXPECT_THAT(err.str(), ::testing::EndsWith(c.error));
    EXPECT_EQ(out.str(), "");
  }
  // After all the failures, no binding exists.
  EXPECT_EQ(bindings(), 0u);
}

}  // namespace
}  // namespace zodazador::main
