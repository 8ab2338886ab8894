// A program a test could not start says so, with the path, the account and the reason, where the
// test shows what the program said, not as an exit code of the program. Run as root, the tests run the build as another
// account: from a clone below a folder closed to it they run a copy it can reach.
#include "testing/support/program_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

// A program in `open` (mode 755) below `closed` (mode 700, as mktemp -d makes it and as root's
// home folder is): what a build in a clone in /root is to another account.
struct ClosedBuild {
  ClosedBuild() {
    chmod(closed.path().c_str(), 0700);
    std::filesystem::create_directory(open);
    chmod(open.c_str(), 0755);
    std::filesystem::copy_file("/bin/true", program);
    chmod(program.c_str(), 0755);
  }
  TempDir closed;
  std::filesystem::path open = closed / "build";
  std::filesystem::path program = open / "true";
};

TEST(ProgramProcess, AChildThatCannotStartSaysWhy) {
  ClosedBuild build;
  struct Case {
    std::string program;
    std::optional<uid_t> user;
    std::string why;
  };
  const std::string me = "uid " + std::to_string(geteuid());
  std::vector<Case> cases = {
      {"/nonexistent/zz-program", std::nullopt,
       "cannot run /nonexistent/zz-program as " + me + ": No such file or directory"},
  };
  if (geteuid() == 0) {
    cases.push_back({build.program.string(), kNobody,
                     "cannot run " + build.program.string() +
                         " as uid 65534: Permission denied (the folder " +
                         build.closed.path().string() + " is closed to uid 65534)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessOptions o;
    o.user = c.user;
    ProcessResult r = run_process({c.program}, o);
    EXPECT_EQ(r.not_started, c.why);
    EXPECT_EQ(r.err, c.why);
    PtyProcess p({c.program}, o);
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.not_started(), c.why);
    EXPECT_EQ(p.screen(), c.why);
  }
}

// A program that runs says nothing of the kind, whatever it ends with.
TEST(ProgramProcess, AProgramThatRanIsNoStartFailure) {
  ProcessResult r = run_process({"/bin/sh", "-c", "exit 127"}, ProcessOptions{});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.not_started, "");
  PtyProcess p({"/bin/true"}, ProcessOptions{});
  EXPECT_TRUE(p.started());
  EXPECT_EQ(p.not_started(), "");
}

TEST(ProgramProcess, ACopyTheOtherAccountCanReach) {
  if (geteuid() != 0) GTEST_SKIP() << "runs a program as another account: root only";
  ClosedBuild build;
  ProcessOptions o;
  o.user = kNobody;
  EXPECT_EQ(closed_folder(build.program, kNobody), build.closed.path());
  EXPECT_EQ(closed_folder(build.program, 0), std::nullopt);

  TempDir reachable;
  chmod(reachable.path().c_str(), 0755);
  std::string why;
  std::filesystem::path copy = runnable_copy(build.program, reachable.path(), kNobody, why);
  ASSERT_FALSE(copy.empty()) << why;
  EXPECT_EQ(closed_folder(copy, kNobody), std::nullopt);
  ProcessResult r = run_process({copy.string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.not_started;

  // A folder below the closed one: named at once, and nothing copied.
  copy = runnable_copy(build.program, build.open / "copy", kNobody, why);
  EXPECT_EQ(copy, std::filesystem::path());
  EXPECT_THAT(why, HasSubstr("the folder " + build.closed.path().string() +
                             " is closed to uid 65534"));
}

}  // namespace
}  // namespace zodazador::test
