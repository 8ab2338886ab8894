// The service control of the tray and `unlink`: the process id only of a running service, and
// start and stop with their 200 ms polls and 20 s / 30 s limits, run in virtual time.

#include "agent/src/system/service_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "testing/support/fake_service_manager.hpp"

namespace zodazador::system {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
namespace ps = platform::service;
using ps::ServiceState;

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.manager = std::make_shared<test::FakeServiceManager>(services_);
    control_.waits.now = [this] { return std::chrono::steady_clock::time_point{} + elapsed_; };
    control_.waits.sleep = [this](std::chrono::milliseconds d) {
      slept_.push_back(d);
      elapsed_ += d;
      if (change_at_ && elapsed_ >= *change_at_) {
        services_->services.front().state = change_to_;
        change_at_.reset();
      }
    };
  }

  // Registers the service in `state`.
  void install(ServiceState state, pid_t pid = 0) {
    ps::ServiceConfig config;
    config.name = std::string(kServiceName);
    services_->services.push_back({config, state, pid});
  }
  // The service moves to `state` once `at` has passed.
  void changes(std::chrono::milliseconds at, ServiceState state) {
    change_at_ = at;
    change_to_ = state;
  }

  std::shared_ptr<test::FakeServices> services_ = std::make_shared<test::FakeServices>();
  ServiceControl control_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> slept_;
  std::optional<std::chrono::milliseconds> change_at_;
  ServiceState change_to_ = ServiceState::Stopped;
};

TEST_F(ServiceControlTest, TheProcessIdOnlyOfARunningService) {
  struct Case {
    std::optional<ServiceState> state;  // none: not registered
    pid_t pid;
    std::string error;  // empty: the pid
  };
  const Case cases[] = {
      {std::nullopt, 0, "the service zodazador is not installed"},
      {ServiceState::Stopped, 0, "the service is Stopped"},
      {ServiceState::Starting, 0, "the service is StartPending"},
      {ServiceState::Stopping, 77, "the service is StopPending"},
      {ServiceState::Running, 0, "the service is Running"},
      {ServiceState::Running, 77, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    services_->services.clear();
    if (c.state) install(*c.state, c.pid);
    auto pid = service_pid(control_);
    if (c.error.empty()) {
      ASSERT_TRUE(pid) << pid.error().to_string();
      EXPECT_EQ(*pid, c.pid);
      continue;
    }
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().to_string(), c.error);
    EXPECT_EQ(kind_of(pid.error()),
              c.state ? ServiceError::Kind::Failed : ServiceError::Kind::Missing);
  }
  EXPECT_TRUE(slept_.empty());
}

TEST_F(ServiceControlTest, StartWaitsForRunning) {
  // Stopped: started, and the first query of the wait sees it running.
  install(ServiceState::Stopped);
  ASSERT_TRUE(start_service(control_));
  EXPECT_THAT(services_->calls, ElementsAre("start zodazador", "query zodazador"));
  EXPECT_TRUE(slept_.empty());

  // Already running: counts as started.
  services_->calls.clear();
  ASSERT_TRUE(start_service(control_));
  EXPECT_THAT(services_->calls, ElementsAre("start zodazador", "query zodazador"));

  // Starting, running after one second: five polls of 200 ms.
  services_->services.front().state = ServiceState::Starting;
  changes(1s, ServiceState::Running);
  ASSERT_TRUE(start_service(control_));
  EXPECT_THAT(slept_, ElementsAre(200ms, 200ms, 200ms, 200ms, 200ms));
}

TEST_F(ServiceControlTest, AStartThatStaysPendingFailsAfterTwentySeconds) {
  install(ServiceState::Starting);
  auto started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "the service is still StartPending");
  EXPECT_EQ(kind_of(started.error()), ServiceError::Kind::Failed);
  EXPECT_EQ(elapsed_, 20s);
  EXPECT_THAT(slept_, Each(200ms));
}

TEST_F(ServiceControlTest, StartRefusals) {
  // Not registered: Missing, without a wait.
  auto started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(kind_of(started.error()), ServiceError::Kind::Missing);

  // Refused access: Failed with the manager's text, and the refusal typed.
  install(ServiceState::Stopped);
  services_->start_error =
      ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied (os error 13)");
  started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "access is denied (os error 13)");
  EXPECT_EQ(kind_of(started.error()), ServiceError::Kind::Failed);
  EXPECT_TRUE(access_denied(started.error()));
  EXPECT_TRUE(slept_.empty());
}

TEST_F(ServiceControlTest, StopWaitsForStopped) {
  // Not running: done at once, without a wait.
  install(ServiceState::Stopped);
  ASSERT_TRUE(stop_service(control_));
  EXPECT_THAT(services_->calls, ElementsAre("stop zodazador"));

  // Running, stopped after 600 ms.
  services_->calls.clear();
  services_->services.front().state = ServiceState::Running;
  services_->ignores_stop = true;
  changes(600ms, ServiceState::Stopped);
  ASSERT_TRUE(stop_service(control_));
  EXPECT_THAT(slept_, ElementsAre(200ms, 200ms, 200ms));
  EXPECT_EQ(services_->calls.front(), "stop zodazador");

  // Not registered: Missing.
  services_->services.clear();
  auto stopped = stop_service(control_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(kind_of(stopped.error()), ServiceError::Kind::Missing);
}

TEST_F(ServiceControlTest, AStopThatStaysPendingFailsAfterThirtySeconds) {
  install(ServiceState::Stopping, 77);
  services_->ignores_stop = true;
  auto stopped = stop_service(control_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "the service is still StopPending");
  EXPECT_EQ(elapsed_, 30s);
  EXPECT_EQ(slept_.size(), 150u);
}

TEST_F(ServiceControlTest, ThePipeConnectUsesThisControl) {
  install(ServiceState::Stopped);
  PipeClientSettings s = pipe_settings(control_);
  EXPECT_EQ(s.socket_path, "/run/zodazador/service.sock");
  auto pid = s.service_pid();
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().to_string(), "the service is Stopped");
  ASSERT_TRUE(s.start_service());
  pid = s.service_pid();
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_EQ(*pid, 4242);
}

}  // namespace
}  // namespace zodazador::system
