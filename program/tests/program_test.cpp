// The program as people run it: roles, exit codes, and the console at a terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/src/built_in_addresses.hpp"
#include "testing/portal/test_portal.hpp"
#include "testing/support/program_process.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zodazador::test::ScriptedReply;
using zodazador::test::TempDir;
using zodazador::test::TestPortal;

constexpr uid_t kNobody = 65534;
const std::string kProgram = ZZ_PROGRAM;

std::vector<std::string> base_env() {
  return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/nonexistent"};
}

ProcessResult run(std::vector<std::string> args, ProcessOptions o = {}) {
  if (o.env.empty()) o.env = base_env();
  args.insert(args.begin(), kProgram);
  return run_process(args, o);
}

TEST(Program, RolesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, "zodazador 1.2.3\n", ""},
      {{"--help"}, 0, "Subcommands:", ""},
      {{"--tray", "x"}, 2, "", "Run with --help"},
      {{"autostart", "ON"}, 2, "", "ON"},
      {{"status", "\xff"}, 2, "", "error: argument 2 is not valid UTF-8 text\n"},
      {{"unlink", "zz"}, 1, "", "error: not an agent id: zz (64 hexadecimal characters"},
      {{"swap-app", "/x"}, 1, "", "error: swap-app does nothing on this computer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessResult r = run(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.exit != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Program, TheTrayRoleNeedsADisplay) {
  // A runtime folder of its own: the single-instance lock lives there.
  TempDir tmp;
  ProcessOptions o;
  o.env = base_env();
  o.env.push_back("XDG_RUNTIME_DIR=" + tmp.path().string());
  o.env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
  o.env.push_back("ZODAZADOR_STATE_DIR=" + (tmp / "state").string());
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--tray"}, {"--open"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProcessResult r = run(args, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("ZODAZador: cannot open the display"));
  }
}

TEST(Program, AutostartWordsWriteTheUsersEntry) {
  TempDir tmp;
  ProcessOptions o;
  o.env = base_env();
  o.env.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());
  ProcessResult r = run({"install-autostart"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::string entry = zodazador::test::get_file(tmp / "config/autostart/zodazador-tray.desktop");
  EXPECT_THAT(entry, HasSubstr("\nExec=\"" + kProgram + "\"\n"));
  r = run({"uninstall-autostart"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "config/autostart/zodazador-tray.desktop"));

  // A file where the folder belongs.
  zodazador::test::put_file(tmp / "blocked", "");
  o.env = base_env();
  o.env.push_back("XDG_CONFIG_HOME=" + (tmp / "blocked").string());
  r = run({"install-autostart"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("ZODAZador: "));
}

// A state directory and a test portal that an unprivileged process can use: the program ignores
// the environment's overrides when it runs as root.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(tmp.path().c_str(), 0755);
    auto p = TestPortal::start();
    ASSERT_TRUE(p) << p.error().to_string();
    portal = std::move(*p);
    zodazador::test::put_file(tmp / "ca.pem", portal->ca_pem());
    chmod((tmp / "ca.pem").c_str(), 0644);
    std::filesystem::create_directory(tmp / "home");
    if (geteuid() == 0) {
      user = kNobody;
      chown((tmp / "home").c_str(), kNobody, kNobody);
      // The build may lie below a folder closed to that account (a clone in /root).
      std::string why;
      program = runnable_copy(kProgram, tmp.path(), kNobody, why).string();
      ASSERT_FALSE(program.empty()) << why;
    }
    options.user = user;
    options.env = base_env();
    options.env.push_back("ZODAZADOR_STATE_DIR=" + (tmp / "home" / "state").string());
    options.env.push_back("ZODAZADOR_PORTAL=" + portal->url());
    options.env.push_back("ZODAZADOR_PORTAL_CA=" + (tmp / "ca.pem").string());
    options.env.push_back("TERM=dumb");
    portal->set_default("/api/logout", ScriptedReply::json(200, nlohmann::json::object()));
  }
  void TearDown() override {
    if (portal) {
      portal->stop();
      EXPECT_THAT(portal->problems(), ::testing::IsEmpty());
    }
  }
  static ScriptedReply enrolled(uint64_t database) {
    return ScriptedReply::enrol_offered_key({{"agent_id", ""},
                                             {"database_id", database},
                                             {"name", "desk"},
                                             {"mode", "self"},
                                             {"signing_keys", usable_signing_keys()}});
  }

  // The program with `args`, as `user` when it is set.
  ProcessResult run(std::vector<std::string> args, const ProcessOptions& o) {
    args.insert(args.begin(), program);
    ProcessResult r = run_process(args, o);
    EXPECT_EQ(r.not_started, "");
    return r;
  }

  TempDir tmp;
  std::unique_ptr<TestPortal> portal;
  std::optional<uid_t> user;
  std::string program = kProgram;
  ProcessOptions options;
};

TEST_F(Console, CodeAskedOnTheTerminal) {
  portal->script("/api/link/enroll", enrolled(7));
  PtyProcess p({program, "enroll"}, options);
  ASSERT_TRUE(p.started()) << p.not_started();
  ASSERT_TRUE(p.wait_for("One-time code (your database on " + std::string(built_in::kPortalHost) +
                             " -> ZODAZador tab -> Add agent): ",
                         std::chrono::seconds(20)))
      << p.screen();
  p.type("TTY-42\n");
  auto r = p.wait(std::chrono::seconds(20));
  ASSERT_TRUE(r) << p.screen();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_THAT(r->out, HasSubstr("Linked to database 7 as \"desk\" (self mode). Agent id: "));
  EXPECT_EQ(portal->requests("/api/link/enroll").at(0).json()["code"], "TTY-42");

  // What was enrolled shows in `status`, with its output in a file: linked, and nothing has
  // served it yet; no service will, in this folder of one's own.
  ProcessOptions o = options;
  ProcessResult s = run({"status"}, o);
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_THAT(s.out, ::testing::StartsWith(
                         "State:          linked; not served (no status written yet): no service "
                         "serves this folder of your own, `ZODAZADOR_STATE_DIR="));
}

// One agent serves a state directory: a second one is refused and told which runs. When the
// one that runs is killed, `status` says that what it shows is the state last written, and the
// next agent is let in.
TEST_F(Console, OneAgentPerStateDirectoryAndTheTruthAfterItIsKilled) {
  portal->script("/api/link/enroll", enrolled(7));
  portal->set_default("/api/link/heartbeat", ScriptedReply::json(200, {{"ok", true}}));
  ProcessOptions enrol = options;
  enrol.input = "CODE-7\n";
  ASSERT_EQ(run({"enroll", "--code-stdin"}, enrol).exit_code, 0);
  const std::filesystem::path state = tmp / "home" / "state";

  PtyProcess first({program, "run"}, options);
  ASSERT_TRUE(first.started()) << first.not_started();
  ASSERT_TRUE(first.wait_for("running, Ctrl+C to stop", std::chrono::seconds(20)))
      << first.screen();
  ProcessResult second = run({"run"}, options);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err,
              HasSubstr("error: another agent already serves " + state.string() +
                        ": a foreground `run` (process " + std::to_string(first.pid()) + ")\n"));
  EXPECT_THAT(second.err, Not(HasSubstr("running, Ctrl+C to stop")));

  ProcessResult s;
  for (int i = 0; i < 400; ++i) {
    s = run({"status"}, options);
    if (s.out.starts_with("State:          connect")) break;
    usleep(50'000);
  }
  ASSERT_THAT(s.out, ::testing::StartsWith("State:          connect")) << s.out << s.err;

  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  ASSERT_TRUE(first.wait(std::chrono::seconds(20)));
  s = run({"status"}, options);
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_THAT(s.out.substr(0, s.out.find('\n')),
              ::testing::MatchesRegex("State:          not running; last state written at "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}: "
                                      "connect(ed|ing)"));
  EXPECT_THAT(s.out, HasSubstr("Active tunnels: 0\n"));
  s = run({"status", "--json"}, options);
  auto doc = nlohmann::json::parse(s.out, nullptr, false);
  EXPECT_EQ(doc.value("state", ""), "not-running") << s.out;
  EXPECT_THAT(doc.value("last_state", ""), ::testing::StartsWith("connect")) << s.out;

  PtyProcess third({program, "run"}, options);
  ASSERT_TRUE(third.started()) << third.not_started();
  EXPECT_TRUE(third.wait_for("running, Ctrl+C to stop", std::chrono::seconds(20)))
      << third.screen();
  ASSERT_EQ(kill(third.pid(), SIGTERM), 0);
  EXPECT_TRUE(third.wait(std::chrono::seconds(30))) << third.screen();
}

// A second stop signal while the agent drains (a second `stop`, `uninstall` right after it)
// changes nothing: the heartbeat in flight gets its reply and the agent ends as for one stop.
TEST_F(Console, ASecondStopSignalChangesNothing) {
  portal->script("/api/link/enroll", enrolled(7));
  ProcessOptions enrol = options;
  enrol.input = "CODE-7\n";
  ProcessResult e = run({"enroll", "--code-stdin"}, enrol);
  ASSERT_EQ(e.exit_code, 0) << e.err;

  // The first heartbeat is held back: the stop waits for it.
  ScriptedReply slow = ScriptedReply::json(200, nlohmann::json::object());
  slow.delay = std::chrono::seconds(3);
  portal->script("/api/link/heartbeat", slow);
  PtyProcess p({program, "run"}, options);
  ASSERT_TRUE(p.started()) << p.not_started();
  ASSERT_TRUE(p.wait_for("running, Ctrl+C to stop", std::chrono::seconds(20))) << p.screen();
  for (int i = 0; i < 400 && portal->count("/api/link/heartbeat") == 0; ++i) usleep(50'000);
  ASSERT_EQ(portal->count("/api/link/heartbeat"), 1u) << p.screen();

  auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  usleep(300'000);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto r = p.wait(std::chrono::seconds(30));
  ASSERT_TRUE(r) << p.screen();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  std::cout << "two stop signals 300 ms apart: ended after " << took.count() << " ms, exit "
            << r->exit_code << ", signal " << r->signal << "\n";
  EXPECT_EQ(r->signal, 0) << p.screen();
  EXPECT_EQ(r->exit_code, 0) << p.screen();
  EXPECT_THAT(p.screen(), HasSubstr("zodazador-agent stopped"));
  EXPECT_THAT(p.screen(), HasSubstr("Stopped"));
}

// Codes for nine databases, each enrolled by the program in a folder of one's own: every
// enrolment offers the links' keys first, the portal turns them down as another database's, and
// each database gets a link of its own until the ninth is refused at the limit. Its owner takes
// a link off with no service asked, and the ninth database gets its link.
TEST_F(Console, NineCodesForNineDatabasesInAFolderOfOnesOwn) {
  ScriptedReply for_the_code;
  for_the_code.responder = [](const RecordedRequest& req) {
    nlohmann::json sent = req.json();
    return ScriptedReply::json(200, {{"agent_id", sent["public_key_hex"]},
                                     {"database_id", std::stoull(sent["code"].get<std::string>())},
                                     {"name", "desk"},
                                     {"mode", "self"},
                                     {"signing_keys", usable_signing_keys()}});
  };
  portal->set_default("/api/link/enroll", for_the_code);
  portal->set_default("/api/link/unlink", ScriptedReply::json(200, nlohmann::json::object()));
  const std::filesystem::path state = tmp / "home" / "state";
  auto enrol = [&](uint64_t database) {
    ProcessOptions o = options;
    o.input = std::to_string(database) + "\n";
    return run({"enroll", "--code-stdin"}, o);
  };
  auto databases = [&] {
    std::set<uint64_t> out;
    for (const auto& link : std::filesystem::directory_iterator(state / "links")) {
      auto st = nlohmann::json::parse(get_file(link.path() / "state.json"), nullptr, false);
      out.insert(st.value("database_id", uint64_t{0}));
    }
    return out;
  };

  std::string first;
  for (uint64_t database = 21; database <= 28; ++database) {
    ProcessResult r = enrol(database);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Linked to database " + std::to_string(database)));
    EXPECT_THAT(r.out, HasSubstr("No service serves " + state.string() + ": `ZODAZADOR_STATE_DIR=" +
                                 state.string() + " " + program +
                                 " run` in a terminal serves the link.\n"));
    if (first.empty()) first = r.out.substr(r.out.find("Agent id: ") + 10, 64);
  }
  EXPECT_EQ(databases(), (std::set<uint64_t>{21, 22, 23, 24, 25, 26, 27, 28}));
  ProcessResult ninth = enrol(29);
  EXPECT_EQ(ninth.exit_code, 1);
  EXPECT_EQ(ninth.err,
            "error: this computer is already linked to 8 databases; remove one of them first\n");

  ProcessResult removed = run({"unlink", first}, options);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Removed \"desk\" from this computer; the portal was told and removes the agent.\n");
  EXPECT_EQ(portal->requests("/api/link/unlink").at(0).json()["agent_id"], first);
  ninth = enrol(29);
  EXPECT_EQ(ninth.exit_code, 0) << ninth.err;
  EXPECT_EQ(databases(), (std::set<uint64_t>{22, 23, 24, 25, 26, 27, 28, 29}));
}

TEST_F(Console, PasswordIsNotEchoedAndEchoComesBack) {
  portal->script("/api/login", ScriptedReply::json(200, {{"session", {{"access_token", "t-1"}}}}));
  portal->script("/api/link/enroll-token", enrolled(9));
  PtyProcess p({program, "enroll", "--login", "--email", "ann@example.org", "--name", "desk",
                "--mode", "self"},
               options);
  ASSERT_TRUE(p.started()) << p.not_started();
  ASSERT_TRUE(p.wait_for("Portal password: ", std::chrono::seconds(20))) << p.screen();
  // The prompt is out before echo goes off; wait for it to be off before typing.
  for (int i = 0; i < 200 && p.echo_on(); ++i) usleep(10'000);
  EXPECT_FALSE(p.echo_on());
  p.type("hunter2\n");
  auto r = p.wait(std::chrono::seconds(20));
  ASSERT_TRUE(r) << p.screen();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_THAT(r->out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r->out, HasSubstr("Linked to database 9"));
  EXPECT_EQ(portal->requests("/api/login").at(0).json()["password"], "hunter2");
  EXPECT_TRUE(p.echo_on());
}

TEST_F(Console, CtrlCAtThePasswordPromptRestoresEcho) {
  PtyProcess p({program, "enroll", "--login", "--email", "ann@example.org"}, options);
  ASSERT_TRUE(p.started()) << p.not_started();
  ASSERT_TRUE(p.wait_for("Portal password: ", std::chrono::seconds(20))) << p.screen();
  for (int i = 0; i < 200 && p.echo_on(); ++i) usleep(10'000);
  ASSERT_FALSE(p.echo_on());
  p.type("half");
  p.type("\x03");
  auto r = p.wait(std::chrono::seconds(20));
  ASSERT_TRUE(r) << p.screen();
  EXPECT_EQ(r->signal, SIGINT);
  EXPECT_TRUE(p.echo_on());
  EXPECT_EQ(portal->count("/api/login"), 0u);
}

}  // namespace
}  // namespace zodazador::test
