// The service control of the tray, `start` and `unlink`: the process id only of a running
// service, the one start-and-wait (until the service serves its state directory) and the stop,
// with their 200 ms polls and 20 s / 30 s limits, run in virtual time.

#include "agent/src/system/service_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "testing/support/fake_service_manager.hpp"
#include "testing/support/temp_dir.hpp"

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
    control_.state_dir = state_.path();
    control_.waits.clock.now = [this] {
      return std::chrono::steady_clock::time_point{} + elapsed_;
    };
    control_.waits.clock.sleep = [this](std::chrono::milliseconds d) {
      slept_.push_back(d);
      elapsed_ += d;
      if (change_at_ && elapsed_ >= *change_at_) {
        services_->services.front().state = change_to_;
        if (change_to_ == ServiceState::Running) serve();
        change_at_.reset();
      }
    };
    // A started service takes its state directory, as this process.
    services_->start_pid = getpid();
    services_->on_start = [this](test::FakeServices::Service&) { serve(); };
  }

  // Registers the service in `state`.
  void install(ServiceState state, pid_t pid = 0) {
    ps::ServiceConfig config;
    config.name = std::string(kServiceName);
    services_->services.push_back({config, state, pid});
  }
  // The service moves to `state` once `at` has passed (and serves, when that is Running).
  void changes(std::chrono::milliseconds at, ServiceState state) {
    change_at_ = at;
    change_to_ = state;
  }
  void serve() {
    services_->services.front().pid = getpid();
    auto lock = files::hold_agent_lock(state_.path(), files::AgentRole::Service);
    ASSERT_TRUE(lock) << lock.error().to_string();
    serving_ = std::move(*lock);
  }

  test::TempDir state_;
  std::optional<files::AgentLock> serving_;
  std::shared_ptr<test::FakeServices> services_ = std::make_shared<test::FakeServices>();
  ServiceControl control_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> slept_;
  std::optional<std::chrono::milliseconds> change_at_;
  ServiceState change_to_ = ServiceState::Stopped;
};

// Every message names a state alike: Stopped, Running and Paused, and the pending states in the
// platform's words.
TEST_F(ServiceControlTest, TheProcessIdOnlyOfARunningService) {
  struct Case {
    std::optional<ServiceState> state;  // none: not registered
    pid_t pid;
    std::string error;  // empty: the pid
  };
  const Case cases[] = {
      {std::nullopt, 0, "the service zodazador is not installed"},
      {ServiceState::Stopped, 0, "the service is Stopped"},
      {ServiceState::Starting, 0, "the service is starting"},
      {ServiceState::Stopping, 77, "the service is stopping"},
      {ServiceState::Running, 0, "the service is Running"},
      {ServiceState::Paused, 0, "the service is Paused"},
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
    EXPECT_EQ(missing(pid.error()), !c.state);
  }
  EXPECT_TRUE(slept_.empty());
}

TEST_F(ServiceControlTest, StartWaitsUntilTheServiceServes) {
  // Stopped: started, and the first look finds it serving.
  install(ServiceState::Stopped);
  auto started = start_service(control_);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(*started, getpid());
  EXPECT_THAT(services_->calls, ElementsAre("start zodazador", "query zodazador"));
  EXPECT_TRUE(slept_.empty());

  // Already serving: counts as started, and is only looked at (it has a process: no wait after
  // a failure to end).
  services_->calls.clear();
  ASSERT_TRUE(start_service(control_));
  EXPECT_THAT(services_->calls,
              ElementsAre("start zodazador", "query zodazador", "query zodazador"));

  // Starting with its process, serving after one second: five polls of 200 ms. A manager that
  // says "running" too early (its process may still fail) is not taken at its word either.
  serving_.reset();
  services_->services.front().state = ServiceState::Starting;
  changes(1s, ServiceState::Running);
  ASSERT_TRUE(start_service(control_));
  EXPECT_THAT(slept_, ElementsAre(200ms, 200ms, 200ms, 200ms, 200ms));
}

TEST_F(ServiceControlTest, AStartThatNeverServesFailsAfterTwentySeconds) {
  install(ServiceState::Starting, 77);
  services_->on_start = nullptr;
  auto started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            "the service is still starting; `/opt/zodazador/zodazador status` shows how it goes "
            "on");
  EXPECT_EQ(elapsed_, 20s);
  EXPECT_THAT(slept_, Each(200ms));
}

TEST_F(ServiceControlTest, StartRefusals) {
  // Not registered: DoesNotExist, without a wait.
  auto started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(missing(started.error()));

  // Refused access: the manager's text, and the refusal typed.
  install(ServiceState::Stopped);
  services_->start_error =
      ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied (os error 13)");
  started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "access is denied (os error 13)");
  EXPECT_TRUE(access_denied(started.error()));
  EXPECT_FALSE(missing(started.error()));

  // Started and failed at once: its manager starts it again, and says so.
  services_->on_start = [](test::FakeServices::Service& s) {
    s.state = ServiceState::Starting;
    s.pid = 0;
  };
  started = start_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(ps::code_of(started.error()), ps::ServiceErrc::StartFailed);
  EXPECT_TRUE(slept_.empty());
}

// A service that waits to be started again after a failure runs nothing, and its manager refuses
// a start as for one that runs: the start ends that wait and starts it now, and judges this
// start, not the failure before it, whose cause may have been mended meanwhile.
TEST_F(ServiceControlTest, AStartOfAServiceThatWaitsAfterAFailureStartsItNow) {
  const std::string old_cause = "error: service failed: the state directory belongs to uid 4242";
  struct Row {
    const char* name;
    std::function<void(test::FakeServices::Service&)> started;
    std::string err;  // empty: it serves
  };
  const Row rows[] = {
      {"its cause mended", [this](test::FakeServices::Service&) { serve(); }, ""},
      {"failing again, for another cause",
       [this](test::FakeServices::Service& s) {
         s.state = ServiceState::Starting;
         s.pid = 0;
         services_->last_error = "error: service failed: write agent.pid: no space left on device";
       },
       "the service failed as it started: write agent.pid: no space left on device (it is tried "
       "again until it starts, or until `stop`)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    services_->services.clear();
    services_->calls.clear();
    install(ServiceState::Starting, 0);
    services_->last_error = old_cause;
    services_->on_start = row.started;
    auto started = start_service(control_);
    if (row.err.empty()) {
      ASSERT_TRUE(started) << started.error().to_string();
      EXPECT_EQ(*started, getpid());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().to_string(), row.err);
    }
    EXPECT_THAT(services_->calls,
                ElementsAre("start zodazador", "query zodazador", "stop zodazador",
                            "query zodazador", "start zodazador", "query zodazador"));
    serving_.reset();
  }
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

  // Not registered: DoesNotExist.
  services_->services.clear();
  auto stopped = stop_service(control_);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(missing(stopped.error()));
}

TEST_F(ServiceControlTest, AStopThatStaysPendingFailsAfterThirtySeconds) {
  install(ServiceState::Stopping, 77);
  services_->ignores_stop = true;
  auto stopped = stop_service(control_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "the service is still stopping");
  EXPECT_EQ(elapsed_, 30s);
  EXPECT_EQ(slept_.size(), 150u);
}

// The pipe's automatic start is the one start-and-wait: it is done once the service serves, not
// once its manager says "running", and it waits on the control's clock.
TEST_F(ServiceControlTest, ThePipeConnectStartsAsEveryStartDoes) {
  install(ServiceState::Stopped);
  services_->on_start = [](test::FakeServices::Service&) {};  // running, not serving yet
  changes(400ms, ServiceState::Running);
  PipeClientSettings s = pipe_settings(control_);
  EXPECT_EQ(s.socket_path, "/run/zodazador/service.sock");
  auto pid = s.service_pid();
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().to_string(), "the service is Stopped");
  ASSERT_TRUE(s.start_service());
  EXPECT_THAT(slept_, ElementsAre(200ms, 200ms));
  pid = s.service_pid();
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_EQ(*pid, getpid());
  s.clock.sleep(1ms);
  EXPECT_EQ(slept_.back(), 1ms) << "the connect's retries pause on another clock";
}

}  // namespace
}  // namespace zodazador::system
