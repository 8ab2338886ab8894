// A test's children end with the test, however it ends: a failed assertion that returns early, a
// throw, or the test process dying without running a destructor. A child left behind holds the
// test's output open, and the run waits for it.
#include "testing/support/child.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "testing/support/env.hpp"
#include "testing/support/netns.hpp"
#include "testing/support/program_process.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;

int wait_forever() {
  pause();
  return 0;
}

// Whether `pid` is still a child of this process, running or not yet reaped.
bool still_our_child(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != -1 || errno != ECHILD; }

pid_t g_started = 0;  // EXPECT_FATAL_FAILURE's statement sees no locals

void fails_early_after_starting_a_child() {
  Forked child(wait_forever);
  g_started = child.pid();
  ASSERT_EQ(1, 2) << "a test body that fails early";
}

TEST(Forked, AChildOfABodyThatFailsEarlyIsGone) {
  EXPECT_FATAL_FAILURE(fails_early_after_starting_a_child(), "a test body that fails early");
  ASSERT_GT(g_started, 0);
  EXPECT_FALSE(still_our_child(g_started));
}

TEST(Forked, AChildOfABodyThatThrowsIsGone) {
  pid_t started = 0;
  try {
    Forked child(wait_forever);
    started = child.pid();
    throw std::runtime_error("the body threw");
  } catch (const std::runtime_error&) {
  }
  ASSERT_GT(started, 0);
  EXPECT_FALSE(still_our_child(started));
}

TEST(Forked, WaitGivesTheBodysValueAndAThrowEndsWith125) {
  Forked value([] { return 7; });
  int status = value.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(value.wait(), -1) << "waited for once";

  Forked throws([]() -> int { throw std::runtime_error("x"); });
  status = throws.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 125);
}

// Where a child's output and errors go; the file, which held "old", is used only where asked.
struct SinkCase {
  Sink out, err;
  std::vector<std::string> read;
  std::string file;
};

class ChildSinks : public ::testing::TestWithParam<SinkCase> {};

TEST_P(ChildSinks, TakeTheOutputAndTheErrors) {
  const SinkCase& c = GetParam();
  TempDir dir;
  put_file(dir / "out", "old\n");
  Child child({"/bin/sh", "-c", "echo out; echo err >&2"},
              {.out = c.out, .err = c.err, .file = dir / "out"});
  ASSERT_TRUE(child.started());
  std::vector<std::string> read;
  while (auto line = child.line()) read.push_back(*line);
  std::optional<int> status = child.wait(kWaitLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read, c.read);
  EXPECT_EQ(get_file(dir / "out"), c.file);
}

using Lines = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Sinks, ChildSinks,
    ::testing::Values(SinkCase{Sink::Read, Sink::Discard, Lines{"out"}, "old\n"},
                      SinkCase{Sink::Read, Sink::Read, Lines{"out", "err"}, "old\n"},
                      SinkCase{Sink::File, Sink::File, Lines{}, "out\nerr\n"},
                      SinkCase{Sink::Discard, Sink::File, Lines{}, "err\n"},
                      SinkCase{Sink::File, Sink::Read, Lines{"err"}, "out\n"}));

TEST(Child, GetsTheGivenEnvironmentElseOurs) {
  ScopedEnv env;
  env.set("ZZ_CHILD_TEST", "this process's");
  const std::vector<std::string> show = {"/bin/sh", "-c", "echo \"${ZZ_CHILD_TEST-unset}\""};
  EXPECT_EQ(Child(show).line(), "this process's");
  EXPECT_EQ(Child(show, {.env = std::vector<std::string>{"ZZ_CHILD_TEST=given"}}).line(), "given");
  EXPECT_EQ(Child(show, {.env = std::vector<std::string>{}}).line(), "unset");
}

TEST(Child, WaitGivesTheStatusOnceItHasEndedAndLeavesARunningOneOwned) {
  Child exits({"/bin/sh", "-c", "exit 3"});
  std::optional<int> status = exits.wait(kWaitLimit);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(exits.wait(0ms)) << "waited for once";

  Child runs({"/bin/sleep", "1000"});
  EXPECT_FALSE(runs.wait(0ms));
  ASSERT_TRUE(runs.started()) << "still this one's to end";
  status = runs.end(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

// stop() asks with SIGTERM; what does not take it is killed once the grace is over.
TEST(Child, StopKillsAChildThatIgnoresSigtermAfterTheGrace) {
  Child takes({"/bin/sleep", "1000"});
  int status = takes.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // An ignored signal stays ignored across exec.
  Child ignores({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 1000"}, {.grace = 0ms});
  ASSERT_EQ(ignores.line(), "ready");
  const pid_t pid = ignores.pid();
  status = ignores.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(still_our_child(pid)) << "reaped";
}

TEST(Child, WhatCannotStartIsNotStarted) {
  TempDir dir;
  EXPECT_FALSE(Child({(dir / "no-such-program").string()}).started());
  EXPECT_FALSE(
      Child({"/bin/true"}, {.out = Sink::File, .file = dir / "no-folder" / "out"}).started());
  EXPECT_FALSE(Child({"/bin/true"}, {.net_namespace = dir / "no-namespace"}).started());
  // A file that is no namespace: the child cannot enter it.
  put_file(dir / "plain", "");
  EXPECT_FALSE(Child({"/bin/true"}, {.net_namespace = dir / "plain"}).started());
}

// The namespace is entered by the child itself: a thread that entered it for the fork would end
// and take the child with it (see end_with_parent).
TEST(Child, RunsInTheNetworkNamespaceItIsGiven) {
  NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  struct stat st {};
  ASSERT_EQ(stat(ns.file().c_str(), &st), 0);
  Child child({"/bin/readlink", "/proc/self/ns/net"}, {.net_namespace = ns.file()});
  EXPECT_EQ(child.line(), "net:[" + std::to_string(st.st_ino) + "]");
}

// A test process that dies where it stands, with children of every kind the test kit starts
// still running: they hold the dead process's output (here a pipe) only until the kernel has
// killed them too.
TEST(Forked, TheChildrenOfATestProcessThatDiesEndWithIt) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);  // not close-on-exec: a started program holds it as it would stdout
  Forked test_process([&]() -> int {
    close(out[0]);
    dup2(out[1], 1);
    dup2(out[1], 2);
    Forked forked(wait_forever);
    Child spawned({"/bin/sleep", "1000"});
    PtyProcess on_terminal({"/bin/sleep", "1000"}, ProcessOptions{});
    std::string pids = std::to_string(forked.pid()) + " " + std::to_string(spawned.pid()) + " " +
                       std::to_string(on_terminal.pid()) + "\n";
    (void)!write(1, pids.data(), pids.size());
    _exit(0);  // no destructor runs, as in a crash
  });
  ASSERT_TRUE(test_process.started());
  close(out[1]);

  std::string said;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + scaled(kWaitLimit);
  while (!ended && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<size_t>(n));
    } else {
      ended = true;
    }
  }
  close(out[0]);
  std::istringstream in(said);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  EXPECT_EQ(pids.size(), 3u) << said;
  EXPECT_TRUE(ended) << "a child of the dead process still holds its output: " << said;
  // Whatever outlived it is this test's to end.
  if (!ended) {
    for (pid_t pid : pids)
      if (pid > 0) kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace zodazador::test
