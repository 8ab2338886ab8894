// The machine's state directory as the agent finds it at its start: one that another account owns,
// or that every account may change, holds what anyone may have put there (keys, a portal, an
// allow-list into this network). Neither the service nor a foreground `run` serves it, and the
// refusal says what root does about it.

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tests/main_fixture.hpp"
#include "testing/support/local_pipe.hpp"

namespace zodazador::main {
namespace {

class ServedStateDir : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env["ZODAZADOR_SERVICE_MANAGER"] = "supervisor";
    ctx.run_agent = [this](const AgentRun&) -> Result<AgentRunOutcome> {
      ran = true;
      return AgentRunOutcome{"Stopped", false};
    };
  }
  bool ran = false;
};

TEST_F(ServedStateDir, NeitherTheServiceNorARunServesAFolderAnyoneMayHaveChanged) {
  const std::string exe = (tmp / "opt" / "zodazador").string();
  // The machine's folder, which `run` finds through ZODAZADOR_STATE_DIR here.
  ctx.default_state = state;
  const std::filesystem::path dir = state.dir;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"open to every account", false, [&] { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
       "the state directory " + dir.string() +
           " can be changed by every account (mode 0777), so it is not served: as root, `" + exe +
           " install --start` sets it right and checks what is in it"},
      {"given to another account", true,
       [&] { ASSERT_EQ(chown(dir.c_str(), files::kNobody, files::kNobody), 0); },
       "the state directory " + dir.string() +
           " belongs to another account (uid 65534), not to root or the service, so it is not "
           "served: as root, `chown -R root:zodazador " +
           dir.string() + "` gives it back if that was a slip, then `" + exe + " start`; or `" +
           exe + " install --start` moves it aside with its links and makes a new one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;  // giving a folder away needs root
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.make();
    for (const char* command : {"service", "run"}) {
      SCOPED_TRACE(command);
      err.str("");
      EXPECT_EQ(run({command}), 1);
      EXPECT_EQ(err.str(), std::string("error: ") +
                               (command == std::string("service") ? "service failed: " : "") +
                               c.why + "\n");
      EXPECT_FALSE(ran);
      EXPECT_FALSE(std::filesystem::exists(dir / "agent.lock")) << "nothing was taken";
    }
  }
}

// The steps to put a state directory right give it back to whom it belongs: the machine's to root
// and the service, a folder of one's own to its owner, served by a `run`, never to root. What is
// said of a copy moved aside comes after the state.
TEST_F(ServedStateDir, TheStepsForAFolderGiveItBackToWhomItBelongs) {
  const std::string dir = state.dir.string();
  const std::string exe = (tmp / "opt" / "zodazador").string();
  const std::string copy = dir + ".untrusted-1700000000";
  // The account this runs as, its user apart from its group: root's 0:0 would hide a swap.
  ctx.account = [] { return FolderOwner{1234, 5678}; };
  struct Case {
    const char* name;
    bool machine;
    std::vector<std::string> said, not_said;  // in what `status` and `enroll` say
  };
  const Case cases[] = {
      {"the machine's",
       true,
       {"`" + exe + " stop`, `rm -r " + dir + "`, `mv " + copy + " " + dir +
            "`, `chown -R root:zodazador " + dir + "`, `" + exe + " install --start`",
        "(mode 0777); it was given back to root and the service, and what is in it was checked."},
       {"yours again"}},
      {"one's own",
       false,
       {"put it back (links made since then go): end the `run` that serves it, `rm -r " + dir +
            "`, `mv " + copy + " " + dir + "`, as root `chown -R 1234:5678 " + dir +
            "` (yours again), then "
            "`ZODAZADOR_STATE_DIR=" +
            dir + " " + exe + " run`",
        "(mode 0777); other accounts can no longer change it, and what is in it was checked."},
       {"install --start", "chown -R root", "root and the service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.default_state = c.machine ? state : files::BindingPaths{tmp / "machine", tmp / "machine"};
    std::filesystem::remove_all(state.dir);
    std::filesystem::remove_all(copy);
    std::filesystem::create_directories(std::filesystem::path(copy) / "links" /
                                        std::string(64, 'a'));
    std::filesystem::create_directories(state.dir);
    out.str("");
    err.str("");
    EXPECT_EQ(run({"status"}), 0) << err.str();
    const std::string status = out.str();
    EXPECT_THAT(status, ::testing::StartsWith("State:          "));
    EXPECT_THAT(status, ::testing::HasSubstr("\nMoved aside: " + copy + " holds 1 link"));
    ASSERT_EQ(chmod(state.dir.c_str(), 0777), 0);
    EXPECT_EQ(run({"enroll"}), 1);  // no code: it ends after the take-back
    const std::string said = status + err.str();
    for (const std::string& text : c.said) EXPECT_THAT(said, ::testing::HasSubstr(text));
    for (const std::string& text : c.not_said)
      EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr(text)));
  }
  std::filesystem::remove_all(copy);
}

// A folder of one's own is its owner's to set right: `run` sets it right as `enroll` does, with
// its words (one of another account moved aside, with how to put it back; one open to every
// account closed), and one its owner may not change (root's) is refused, by both, with root's
// step that makes it theirs again. As a person: this thread takes their account.
TEST_F(ServedStateDir, AFolderOfOnesOwnIsSetRightOrGivesItsOwnersSteps) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as a person and giving folders away need root";
  constexpr uid_t kPerson = 4243, kOther = 4244;
  constexpr gid_t kPersonGroup = 4343;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::filesystem::path home = tmp / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kPerson, kPersonGroup), 0);
  const std::filesystem::path dir = home / "zodazador";
  setenv("ZODAZADOR_STATE_DIR", dir.c_str(), 1);
  // A process without root keeps and trusts its own entries beside root's.
  platform::fs::set_accounts_for_testing(platform::fs::Accounts{kPerson, 0, {0, kPerson}});
  ctx.account = [] { return FolderOwner{kPerson, kPersonGroup}; };
  const std::string exe = (tmp / "opt" / "zodazador").string();
  const std::string own_steps =
      "as root, `chown -R 4243:4343 " + dir.string() +
      "` makes it yours again, then `ZODAZADOR_STATE_DIR=" + dir.string() + " " + exe + " ";
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* command;
    int exit;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"open to every account",
       kPerson,
       02777,
       "run",
       0,
       {"The state directory " + dir.string() +
        " could be changed by every account (mode 2777); other accounts can no longer change it, "
        "and what is in it was checked.\n"}},
      {"another account's",
       kOther,
       0755,
       "run",
       0,
       {"The state directory " + dir.string() +
            " belonged to another account (uid 4244), not to you, so it was moved aside to " +
            dir.string() + ".untrusted-",
        "end the `run` that serves it, `rm -r " + dir.string() + "`, `mv " + dir.string() +
            ".untrusted-",
        "as root `chown -R 4243:4343 " + dir.string() +
            "` (yours again), then `ZODAZADOR_STATE_DIR=" + dir.string() + " " + exe + " run`"}},
      {"root's",
       0,
       0755,
       "run",
       1,
       {"error: `run` may not use the state directory of your own " + dir.string() + ": " +
        own_steps + "run` (secure the state directory " + dir.string() +
        ": operation not permitted (os error 1))\n"}},
      {"root's, to enrol",
       0,
       0755,
       "enroll",
       1,
       {"error: `enroll` may not use the state directory of your own " + dir.string() + ": " +
        own_steps + "enroll` (secure the state directory " + dir.string() +
        ": operation not permitted (os error 1))\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& e : std::filesystem::directory_iterator(home)) std::filesystem::remove_all(e);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), row.owner, kPersonGroup), 0);
    ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
    ran = false;
    err.str("");
    int code = -1;
    ASSERT_TRUE(test::as_user(kPerson, [&] { code = run({row.command}); }));
    EXPECT_EQ(code, row.exit) << err.str();
    for (const std::string& text : row.said) EXPECT_THAT(err.str(), ::testing::HasSubstr(text));
    EXPECT_EQ(ran, row.exit == 0);
    if (row.exit == 0) {
      EXPECT_EQ(files::owner_of(dir), kPerson) << "not served as the person's";
    }
  }
  setenv("ZODAZADOR_STATE_DIR", state.dir.c_str(), 1);
}

// Given back to root with its group left to another account (`chown -R root` after `chown -R
// ana:ana`), the folder shuts the service's account out of its lock: the service's failure says
// what root does about it, and what it says works.
TEST_F(ServedStateDir, AServiceShutOutOfItsFolderSaysWhatRootDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "shutting an account out of a folder needs root";
  constexpr uid_t kServiceUid = 4243;
  // The service's account may reach the folder, as it may reach /var/lib.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ctx.default_state = state;
  const std::filesystem::path dir = state.dir;
  std::filesystem::create_directories(dir);
  test::put_file(dir / "agent.lock", "");
  for (const auto& path : {dir, dir / "agent.lock"}) {
    ASSERT_EQ(chown(path.c_str(), 0, files::kNobody), 0);
  }
  ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
  ASSERT_EQ(chmod((dir / "agent.lock").c_str(), 0660), 0);
  const std::string exe = (tmp / "opt" / "zodazador").string();
  int code = -1;
  ASSERT_TRUE(test::as_user(kServiceUid, [&] { code = run({"service"}); }));
  EXPECT_EQ(code, 1);
  EXPECT_THAT(
      err.str(),
      ::testing::AllOf(::testing::StartsWith("error: service failed: serve " + dir.string() + ": "),
                       ::testing::HasSubstr(
                           "permission denied (os error 13); the service may not use its state "
                           "directory " +
                           dir.string() + ": as root, `chown -R root:zodazador " + dir.string() +
                           "` gives it back, then `" + exe + " start`; or `" + exe +
                           " install --start` sets it right and checks what is in "
                           "it\n")));
  EXPECT_FALSE(ran);

  // Followed, with the service's group (here this process's own, which the service's thread
  // keeps): the service takes its folder.
  for (const auto& path : {dir, dir / "agent.lock"}) {
    ASSERT_EQ(chown(path.c_str(), 0, getegid()), 0);
  }
  err.str("");
  ASSERT_TRUE(test::as_user(kServiceUid, [&] { code = run({"service"}); }));
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zodazador::main
