// The client's connect to the link pipe: the service started when needed, retries while the
// socket is missing, and the check that the socket is served by the service's own process.

#include "agent/src/system/pipe_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "agent/src/link_pipe/lines.hpp"
#include "agent/src/link_pipe/protocol.hpp"
#include "agent/src/link_pipe/server.hpp"
#include "agent/src/session/session.hpp"
#include "base/src/json_secret.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::system {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
namespace ps = platform::service;

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.socket_path = dir_ / "service.sock";
    settings_.connect_limit = 300ms;
    settings_.retry_pause = 20ms;
    settings_.service_pid = [this]() -> Result<pid_t> {
      calls_.push_back("pid");
      if (missing_) return fail(ps::service_error(ps::ServiceErrc::DoesNotExist, "no service"));
      if (!running_) return fail("the service is stopped");
      return service_pid_;
    };
    settings_.start_service = [this]() -> Result<void> {
      calls_.push_back("start");
      if (missing_) return fail(ps::service_error(ps::ServiceErrc::DoesNotExist, "no service"));
      running_ = true;
      return {};
    };
  }
  // The connect's retries in virtual time: each pause moves the clock, and `at_pause` acts at it.
  void virtual_time(std::function<void(size_t pause)> at_pause = nullptr) {
    settings_.clock.now = [this] { return Clock::time_point{} + elapsed_; };
    settings_.clock.sleep = [this, at_pause](std::chrono::milliseconds d) {
      elapsed_ += d;
      ++pauses_;
      if (at_pause) at_pause(pauses_);
    };
  }

  void listen() {
    auto l = platform::listen_local(settings_.socket_path, 4);
    ASSERT_TRUE(l) << l.error().to_string();
    listener_ = std::move(*l);
  }

  test::TempDir dir_;
  PipeClientSettings settings_;
  std::vector<std::string> calls_;
  bool missing_ = false;
  bool running_ = true;
  pid_t service_pid_ = ::getpid();
  platform::Fd listener_;
  std::chrono::milliseconds elapsed_{0};
  size_t pauses_ = 0;
};

TEST_F(PipeClient, AServiceThatIsNotInstalledIsMissingWithoutRetries) {
  missing_ = true;
  // A retry would wait an hour here, and the test's time-out would end it as a failure.
  settings_.connect_limit = settings_.retry_pause = std::chrono::hours(1);
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(missing(c.error()));
  EXPECT_THAT(calls_, ElementsAre("pid"));
}

// The own service manager refuses a start by a caller who is not root before it would find that
// there is nothing to start: the manager's "missing" is the answer, not that refusal.
TEST_F(PipeClient, AMissingServiceIsNotStartedSoNoRefusalOfTheStartHidesIt) {
  missing_ = true;
  settings_.start_service = [this]() -> Result<void> {
    calls_.push_back("start");
    return fail(ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied (os error 13)"));
  };
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(missing(c.error()));
  EXPECT_FALSE(access_denied(c.error()));
  EXPECT_THAT(calls_, ElementsAre("pid"));
}

TEST_F(PipeClient, AStoppedServiceIsStartedFirst) {
  running_ = false;
  listen();
  auto c = connect_link_pipe(settings_);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_THAT(calls_, ElementsAre("pid", "start", "pid"));
}

TEST_F(PipeClient, WaitsForTheSocketToAppear) {
  settings_.connect_limit = 15s;
  settings_.retry_pause = 200ms;
  virtual_time([this](size_t pause) {
    if (pause == 3) listen();
  });
  auto c = connect_link_pipe(settings_);
  EXPECT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(pauses_, 3u);
}

TEST_F(PipeClient, GivesUpWhenTheSocketNeverAppears) {
  settings_.connect_limit = 15s;
  settings_.retry_pause = 200ms;
  virtual_time();
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_EQ(elapsed_, 15s);
  EXPECT_EQ(pauses_, 75u);
  EXPECT_FALSE(missing(c.error()));
  EXPECT_EQ(c.error().to_string(), "no such file or directory (os error 2)");
}

TEST_F(PipeClient, RefusesASocketServedByAnotherProcess) {
  listen();
  service_pid_ = ::getpid() + 1;
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            fmt::format("the link pipe is served by process {}, not by the ZODAZador service ({})",
                        ::getpid(), ::getpid() + 1));
}

// The start went through but the service stopped again: with no pid to compare, whoever serves
// the socket is not trusted.
TEST_F(PipeClient, RefusesTheSocketWhenTheServicesPidCannotBeRead) {
  running_ = false;
  settings_.start_service = [this]() -> Result<void> {
    calls_.push_back("start");
    return {};
  };
  listen();
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "the service is stopped");
  EXPECT_THAT(calls_, ElementsAre("pid", "start", "pid"));
}

// The path of the socket that `fd` is connected to.
std::string served_by(int fd) {
  sockaddr_un addr{};
  socklen_t size = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return "";
  return addr.sun_path;
}

// Root gets in by its own socket; the system turns any other account away from it, and the
// client takes the socket every account may use.
TEST_F(PipeClient, RootComesInByTheTrustedSocketAndOthersByTheCommonOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::chmod(dir_.path().c_str(), 0755);
  listen();
  const std::filesystem::path trusted = link_pipe::trusted_socket_path(settings_.socket_path);
  auto t = platform::listen_local(trusted, 4, platform::SocketAccess::owner);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(trusted, dir_ / "service-trusted.sock");

  struct Row {
    uid_t uid;
    std::filesystem::path served_by;
  };
  for (const Row& row : {Row{0, trusted}, Row{1001, settings_.socket_path}}) {
    Result<PipeConnection> c = fail("not run");
    ASSERT_TRUE(test::as_user(row.uid, [&] { c = connect_link_pipe(settings_); }));
    ASSERT_TRUE(c) << row.uid << ": " << c.error().to_string();
    EXPECT_EQ(served_by(c->fd()), row.served_by.string()) << row.uid;
  }
  int refused = 0;
  ASSERT_TRUE(test::as_user(1001, [&] {
    auto direct = platform::connect_local(trusted);
    refused = direct ? 0 : platform::fs::os_number_of(direct.error());
  }));
  EXPECT_EQ(refused, EACCES);
}

// A socket the system does not let this account connect to is a refusal of the caller, which the
// tray tells apart from a service that is not there.
TEST_F(PipeClient, ASocketTheSystemRefusesIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::chmod(dir_.path().c_str(), 0755);
  auto l = platform::listen_local(settings_.socket_path, 4, platform::SocketAccess::owner);
  ASSERT_TRUE(l) << l.error().to_string();
  Result<PipeConnection> c = fail("not run");
  ASSERT_TRUE(test::as_user(1001, [&] { c = connect_link_pipe(settings_); }));
  ASSERT_FALSE(c);
  EXPECT_TRUE(access_denied(c.error())) << c.error().to_string();
}

TEST_F(PipeClient, ReadsLinesWithoutALimitOfItsOwn) {
  auto pair = test::socket_pair();
  PipeConnection connection(std::move(pair.client));
  std::string long_line(100'000, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(test::send_text(pair.service.get(), long_line + "\n{\"ok\":true}"));
    pair.service = platform::Fd();
  });
  auto first = connection.read_line(5s);
  auto second = connection.read_line(5s);
  auto end = connection.read_line(5s);
  writer.join();
  EXPECT_EQ(first.value(), long_line + "\n");
  EXPECT_EQ(second.value(), "{\"ok\":true}");
  EXPECT_EQ(end.value(), std::nullopt);

  auto silent = test::socket_pair();
  PipeConnection waiting(std::move(silent.client));
  auto nothing = waiting.read_line(50ms);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "no answer in time");
}

// A service that refuses its caller writes its line and closes without reading: a request
// written after that fails, and the refusal waiting in the socket is the reason the caller gets.
TEST_F(PipeClient, AWriteAfterTheServiceRefusedReportsTheRefusal) {
  struct Row {
    std::string said;
    bool denied;
  };
  for (const Row& row : {Row{link_pipe::line_text(link_pipe::access_denied_line()), true},
                         Row{"", false}}) {
    auto pair = test::socket_pair();
    if (!row.said.empty()) {
      ASSERT_TRUE(test::send_text(pair.service.get(), row.said));
    }
    pair.service = platform::Fd();
    PipeConnection connection(std::move(pair.client));
    auto written = connection.write_request(json::secret_line({{"v", 1}, {"method", "list"}}));
    ASSERT_FALSE(written) << row.said;
    EXPECT_EQ(access_denied(written.error()), row.denied) << written.error().to_string();
  }
}

// "busy" comes the same way, one line and the close before the request is read: a request
// written late has its answer all the same, and the caller reads it, not a broken pipe.
TEST_F(PipeClient, AWriteAfterTheServiceSaidBusyLeavesItsLineToRead) {
  for (const std::string& said : {link_pipe::line_text(link_pipe::busy_line()),
                                  link_pipe::busy_line().dump()}) {
    auto pair = test::socket_pair();
    ASSERT_TRUE(test::send_text(pair.service.get(), said));
    pair.service = platform::Fd();
    PipeConnection connection(std::move(pair.client));
    auto written = connection.write_request(json::secret_line({{"v", 1}, {"method", "list"}}));
    ASSERT_TRUE(written) << written.error().to_string();
    auto line = connection.read_line(5s);
    ASSERT_TRUE(line) << line.error().to_string();
    EXPECT_EQ(line->value_or(""), said);
    EXPECT_EQ(connection.read_line(5s).value(), std::nullopt);
  }
}

}  // namespace
}  // namespace zodazador::system
