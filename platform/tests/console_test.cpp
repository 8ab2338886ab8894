// The password line: what it yields, and that the bytes read are wiped whichever way it ends.

#include "platform/src/console.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/eventually.hpp"
#include "testing/support/release_probe.hpp"

namespace zodazador::platform {
namespace {

using test::record_release;
using test::Release;
std::vector<Release>& releases = test::released();

class PasswordLine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    releases.clear();
    detail::set_release_probe_for_testing(&record_release);
  }
  void TearDown() override {
    detail::set_release_probe_for_testing(nullptr);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void put(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void end_input() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Whether memory that held at least `bytes` bytes went back to the allocator, all of it wiped.
  static bool wiped_release_of(size_t bytes) {
    return !releases.empty() && std::all_of(releases.begin(), releases.end(), [](const Release& r) {
      return r.zeroed;
    }) && std::any_of(releases.begin(), releases.end(), [&](const Release& r) {
      return r.size >= bytes;
    });
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PasswordLine, EndsOfALine) {
  struct Case {
    std::string input;
    bool close_after;
    std::optional<std::string> want;  // none: an error
    std::string error;
  };
  const Case cases[] = {
      {"hunter2\n", false, "hunter2", ""},
      {"hunter2\r\nnext", false, "hunter2", ""},
      {"\n", false, "", ""},
      {std::string(4096, 'p') + "\n", false, std::string(4096, 'p'), ""},
      {std::string(4097, 'p') + "\n", false, std::nullopt, "the password line is too long"},
      {"hunter", true, std::nullopt, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    TearDown();
    SetUp();
    put(c.input);
    if (c.close_after) end_input();
    auto line = read_password_line(fds_[0]);
    if (c.want) {
      ASSERT_TRUE(line) << line.error().to_string();
      EXPECT_EQ(line->view(), *c.want);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().to_string(), c.error);
    }
  }
}

extern "C" void ignore_signal(int) {}

// A signal that interrupts the read (Ctrl+Z and the shell's job control do) leaves nothing of the
// part typed so far in freed memory.
TEST_F(PasswordLine, AnInterruptedReadWipesWhatWasRead) {
  struct sigaction quiet {
  }, previous{};
  quiet.sa_handler = ignore_signal;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no restart: the read ends with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);

  put("hunter2");
  std::atomic<bool> done{false};
  Result<WipedText> line = fail("not read");
  std::thread reader([&] {
    line = read_password_line(fds_[0]);
    done = true;
  });
  // Until the reader waits for the rest of the line, a signal only runs the empty handler.
  bool ended = test::eventually(
      [&] {
        if (!done) pthread_kill(reader.native_handle(), SIGUSR1);
        return done.load();
      },
      std::chrono::seconds(10));
  if (!ended) end_input();
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(ended);

  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().to_string(), "interrupted");
  EXPECT_TRUE(wiped_release_of(std::string("hunter2").size()));
}

}  // namespace
}  // namespace zodazador::platform
