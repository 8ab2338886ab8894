// The demonstration (scripts/demo) on the tests' build: whether it ends by itself or is ended
// with SIGTERM once its relay runs, nothing it started is left running. It starts its programs in
// the background, in its own session here, so whatever of that session outlives it was left
// behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/child.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// The processes of session `sid` that still run (zombies are on their way out), each as its id and
// command name.
std::vector<std::string> still_running(pid_t sid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp session ...": the name may hold anything, up to the last ')'.
    const size_t close = stat.rfind(')');
    const size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid && state != 'Z') {
      out.push_back(name + " " + stat.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

struct Demo {
  pid_t pid = -1;
  int out = -1;
  std::string said;

  // Starts scripts/demo on the tests' build, in a session of its own, its output read here.
  explicit Demo(const std::string& source) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      end_with_parent(parent);
      setsid();
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      setenv("ZZ_DEMO_BUILD", ZZ_BUILD_DIR, 1);
      const std::string script = source + "/scripts/demo";
      execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~Demo() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // Reads its output until `text` shows or the output ends; false when it did not show.
  bool read_until(const std::string& text, Clock::time_point deadline) {
    char buf[4096];
    while (said.find(text) == std::string::npos && Clock::now() < deadline) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return said.find(text) != std::string::npos;
      said.append(buf, static_cast<size_t>(n));
    }
    return said.find(text) != std::string::npos;
  }
  // Waits for it to end: its wait status.
  int wait() {
    int status = -1;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

TEST(Demo, EndsEverythingItStarted) {
  const char* source = std::getenv("ZZ_TEST_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "ZZ_TEST_SOURCE_DIR is not set (CTest sets it)";
  struct Case {
    const char* name;
    bool interrupted;  // SIGTERM once the relay runs, else to its end
  };
  for (const Case& c : {Case{"to its end", false}, Case{"ended once its relay runs", true}}) {
    SCOPED_TRACE(c.name);
    Demo demo(source);
    ASSERT_GT(demo.pid, 0);
    const pid_t session = demo.pid;
    const auto deadline = Clock::now() + scaled(std::chrono::minutes(4));
    if (c.interrupted) {
      ASSERT_TRUE(demo.read_until("relay at ", deadline)) << demo.said;
      kill(demo.pid, SIGTERM);
    }
    demo.read_until("\ndemo passed\n", deadline);
    const int status = demo.wait();
    if (c.interrupted) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << demo.said;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << demo.said;
      EXPECT_THAT(demo.said, HasSubstr("through the tunnel the web server answered"));
    }
    const std::vector<std::string> left = still_running(session);
    EXPECT_THAT(left, IsEmpty()) << demo.said;
    for (const std::string& p : left) kill(std::stoi(p), SIGKILL);
  }
}

}  // namespace
}  // namespace zodazador::test
