// The client's connect to the link pipe: the service started when needed, retries while the
// socket is missing, and the check that the socket is served by the service's own process.

#include "agent/src/system/pipe_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/src/ipc/set_logging.hpp"
#include "agent/src/link_pipe/server.hpp"
#include "agent/src/log.hpp"
#include "agent/src/session/session.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::system {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.socket_path = dir_ / "service.sock";
    settings_.connect_limit = 300ms;
    settings_.retry_pause = 20ms;
    settings_.service_pid = [this]() -> Result<pid_t> {
      calls_.push_back("pid");
      if (missing_) return fail(service_error(ServiceError::Kind::Missing, "no service"));
      if (!running_)
        return fail(service_error(ServiceError::Kind::Failed, "the service is Stopped"));
      return service_pid_;
    };
    settings_.start_service = [this]() -> Result<void> {
      calls_.push_back("start");
      if (missing_) return fail(service_error(ServiceError::Kind::Missing, "no service"));
      running_ = true;
      return {};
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
};

TEST_F(PipeClient, AServiceThatIsNotInstalledIsMissingWithoutRetries) {
  missing_ = true;
  auto began = Clock::now();
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_EQ(kind_of(c.error()), ServiceError::Kind::Missing);
  EXPECT_THAT(calls_, ElementsAre("pid", "start"));
  EXPECT_LT(Clock::now() - began, settings_.retry_pause);
}

TEST_F(PipeClient, AStoppedServiceIsStartedFirst) {
  running_ = false;
  listen();
  auto c = connect_link_pipe(settings_);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_THAT(calls_, ElementsAre("pid", "start", "pid"));
}

TEST_F(PipeClient, WaitsForTheSocketToAppear) {
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    listen();
  });
  auto c = connect_link_pipe(settings_);
  late.join();
  EXPECT_TRUE(c);
}

TEST_F(PipeClient, GivesUpWhenTheSocketNeverAppears) {
  auto began = Clock::now();
  auto c = connect_link_pipe(settings_);
  ASSERT_FALSE(c);
  EXPECT_GE(Clock::now() - began, settings_.connect_limit);
  EXPECT_EQ(kind_of(c.error()), ServiceError::Kind::Failed);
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

TEST_F(PipeClient, LoggingSwitchAsksTheServiceAndAlwaysRefreshes) {
  files::BindingPaths state{dir_ / "state", dir_ / "state", true};
  std::filesystem::create_directory(state.root);
  link_pipe::ServerSettings server_settings;
  server_settings.socket_path = settings_.socket_path;
  auto portal = portal::make_client("https://127.0.0.1:9", 1);
  enroll::MachineFacts facts{"host", "linux", "1.2.3"};
  session::ServiceHooks hooks;
  link_pipe::Server server(server_settings,
                           [&](link_pipe::LinkRequest r, link_pipe::Conversation& c, bool) {
                             return session::run(std::move(r), c, portal, state, facts, hooks);
                           });
  std::thread serving([&] { server.serve(); });
  int refreshed = 0;
  ipc::set_logging(true, settings_, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(std::filesystem::exists(state.root / "logging-on"));
  EXPECT_TRUE(log::logging_on());
  ipc::set_logging(false, settings_, [&] { ++refreshed; });
  EXPECT_FALSE(std::filesystem::exists(state.root / "logging-on"));
  server.stop_for_testing();
  serving.join();

  missing_ = true;
  ipc::set_logging(true, settings_, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 3);
}

}  // namespace
}  // namespace zodazador::system
