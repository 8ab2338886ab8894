// What the tray learns of the agent service from the service manager.

#include "tray/src/system/service_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/src/service/own_manager.hpp"
#include "testing/support/fake_service_manager.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::system {
namespace {

namespace ps = platform::service;
using model::ServiceFacts;

// Why a service its manager means to run does not serve, as the Service row shows it: the agent
// that keeps it out, or the cause of its failure, for as long as the manager keeps trying; nothing
// while it serves, is stopped, or is on its way up.
TEST(ServiceFacts, WhyTheServiceCannotStart) {
  const std::string cause = "error: service failed: write agent.pid: no space left on device";
  struct Row {
    const char* name;
    ps::ServiceState state;
    bool process;
    std::optional<files::AgentRole> holder;  // who holds the state directory, as this process
    std::string last_error;
    std::string error_log;
    std::string want;
    bool restarted = false;  // its manager started it again after a failure
  };
  const std::string kept_out =
      "another agent serves this state directory: a foreground run, process " +
      std::to_string(getpid());
  const Row rows[] = {
      {"serving", ps::ServiceState::Running, true, files::AgentRole::Service, cause, "", ""},
      {"on its way up", ps::ServiceState::Running, true, std::nullopt, "", "", ""},
      {"starting with a process", ps::ServiceState::Starting, true, std::nullopt, "",
       "journalctl -u zodazador", ""},
      {"stopped after a failure", ps::ServiceState::Stopped, false, std::nullopt, cause, "", ""},
      {"failed, its last line kept", ps::ServiceState::Starting, false, std::nullopt, cause, "",
       "write agent.pid: no space left on device"},
      {"failed, under systemd", ps::ServiceState::Starting, false, std::nullopt, "",
       "journalctl -u zodazador", "as root, `journalctl -u zodazador` shows why"},
      // Started again by systemd after a failure, running and not serving: still failing, and
      // only root reads why.
      {"tried again, under systemd", ps::ServiceState::Running, true, std::nullopt, "",
       "journalctl -u zodazador", "as root, `journalctl -u zodazador` shows why", true},
      {"failed, nothing kept", ps::ServiceState::Starting, false, std::nullopt, "", "",
       "it failed as it started"},
      // Started again and not serving yet: the row does not blink to "running" at each try.
      {"tried again", ps::ServiceState::Running, true, std::nullopt, cause, "",
       "write agent.pid: no space left on device"},
      {"kept out", ps::ServiceState::Starting, false, files::AgentRole::Foreground, "", "",
       kept_out},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir state;
    std::optional<files::AgentLock> held;
    if (row.holder) {
      auto lock = files::hold_agent_lock(state.path(), *row.holder);
      ASSERT_TRUE(lock) << lock.error().to_string();
      held = std::move(*lock);
    }
    auto services = std::make_shared<test::FakeServices>();
    ps::ServiceConfig config;
    config.name = "zodazador";
    config.account = "zodazador";
    services->services.push_back({config, row.state, row.process ? getpid() : 0});
    services->last_error = row.last_error;
    services->error_log = row.error_log;
    services->restarted = row.restarted;
    ServiceControl control{std::make_shared<test::FakeServiceManager>(services)};
    control.state_dir = state.path();
    const ServiceFacts facts = read_service_facts(control);
    const auto* installed = facts.get<ServiceFacts::Installed>();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->cannot_start, row.want);
    EXPECT_EQ(installed->run, row.state);
  }
}

TEST(ServiceFacts, MissingRemovedAndFailedQueries) {
  test::TempDir tmp;
  auto services = std::make_shared<test::FakeServices>();
  ServiceControl control{std::make_shared<test::FakeServiceManager>(services)};
  control.program = tmp / "zodazador";
  // The program is gone too: nothing here can install the service again.
  EXPECT_EQ(read_service_facts(control), ServiceFacts{ServiceFacts::Missing{true}});
  EXPECT_EQ(services->calls, std::vector<std::string>{"query zodazador"});
  test::put_file(control.program, "program");
  EXPECT_EQ(read_service_facts(control), ServiceFacts{ServiceFacts::Missing{false}});

  services->query_error = ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied");
  EXPECT_EQ(read_service_facts(control),
            ServiceFacts{ServiceFacts::QueryFailed{"access is denied"}});

  // A registration without an account runs the service as root.
  ps::ServiceConfig no_account;
  no_account.name = "zodazador";
  services->services.push_back({no_account, ps::ServiceState::Stopped});
  const auto facts = read_service_facts(control);
  ASSERT_TRUE(facts.get<ServiceFacts::Installed>());
  EXPECT_EQ(facts.get<ServiceFacts::Installed>()->account, "root");
}

// The program's own service manager (machines without systemd) starts the service only when asked:
// the facts say so whatever the registration wished. While its keeper waits to start a failed
// service again, the last line the service wrote is the cause; both read without root.
TEST(ServiceFacts, TheOwnServiceManagerGivesNoStartWithTheSystemAndKeepsTheCause) {
  test::TempDir tmp;
  ps::OwnManagerPaths paths{tmp / "reg", tmp / "run", tmp / "rt"};
  std::filesystem::create_directories(paths.registrations);
  std::filesystem::create_directories(paths.pids);
  ps::ServiceConfig config;
  config.name = "zodazador";
  config.program = "/opt/zodazador/zodazador";
  config.account = "zodazador";
  config.start_type = ps::StartType::Automatic;
  test::put_file(paths.registrations / "zodazador.json", ps::format_registration(config));
  ServiceControl control{std::make_shared<ps::OwnManager>(paths)};
  control.state_dir = tmp / "state";
  const ServiceFacts want{ServiceFacts::Installed{"zodazador", ps::ServiceState::Stopped,
                                                  ps::StartType::OnDemand, false}};
  EXPECT_EQ(read_service_facts(control), want);

  // A keeper (this process) and no service: the service failed; it wrote two lines.
  test::put_file(paths.pids / "zodazador.pid",
                 "0 0 " + std::to_string(getpid()) + " " +
                     std::to_string(platform::process_start_time(getpid()).value()) + "\n");
  test::put_file(paths.pids / "zodazador.errors",
                 "warning: something first\nerror: service failed: write agent.pid: no space left "
                 "on device\n\n");
  const ServiceFacts failing{ServiceFacts::Installed{"zodazador", ps::ServiceState::Starting,
                                                     ps::StartType::OnDemand, false,
                                                     "write agent.pid: no space left on device"}};
  EXPECT_EQ(read_service_facts(control), failing);
}

}  // namespace
}  // namespace zodazador::system
