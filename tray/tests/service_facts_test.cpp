// What the tray learns of the agent service from the service manager.

#include "tray/src/system/service_facts.hpp"

#include <gtest/gtest.h>

#include "platform/src/service/supervisor.hpp"
#include "testing/support/fake_service_manager.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::system {
namespace {

namespace ps = platform::service;
using model::ServiceFacts;
using model::ServiceRun;
using model::ServiceStart;

TEST(ServiceFacts, FromTheServiceManager) {
  struct Case {
    const char* name;
    ps::ServiceState state;
    ps::StartType start;
    std::string account;
    ServiceFacts want;
  };
  const Case cases[] = {
      {"running",
       ps::ServiceState::Running,
       ps::StartType::Automatic,
       "zodazador",
       {ServiceFacts::Installed{"zodazador", ServiceRun::Running, ServiceStart::Auto}}},
      {"stopped on demand",
       ps::ServiceState::Stopped,
       ps::StartType::OnDemand,
       "zodazador",
       {ServiceFacts::Installed{"zodazador", ServiceRun::Stopped, ServiceStart::Manual}}},
      {"starting",
       ps::ServiceState::Starting,
       ps::StartType::Automatic,
       "zodazador",
       {ServiceFacts::Installed{"zodazador", ServiceRun::Pending, ServiceStart::Auto}}},
      {"stopping",
       ps::ServiceState::Stopping,
       ps::StartType::Automatic,
       "zodazador",
       {ServiceFacts::Installed{"zodazador", ServiceRun::Pending, ServiceStart::Auto}}},
      {"masked",
       ps::ServiceState::Stopped,
       ps::StartType::Disabled,
       "zodazador",
       {ServiceFacts::Installed{"zodazador", ServiceRun::Stopped, ServiceStart::Disabled}}},
      // A registration without an account runs the service as root.
      {"no account",
       ps::ServiceState::Running,
       ps::StartType::Automatic,
       "",
       {ServiceFacts::Installed{"root", ServiceRun::Running, ServiceStart::Auto}}},
  };
  for (const Case& c : cases) {
    auto services = std::make_shared<test::FakeServices>();
    ps::ServiceConfig config;
    config.name = "zodazador";
    config.account = c.account;
    config.start_type = c.start;
    services->services.push_back({config, c.state, c.state == ps::ServiceState::Stopped ? 0 : 42});
    ServiceControl control{std::make_shared<test::FakeServiceManager>(services)};
    EXPECT_EQ(read_service_facts(control), c.want) << c.name;
  }
}

TEST(ServiceFacts, MissingAndFailedQueries) {
  auto services = std::make_shared<test::FakeServices>();
  ServiceControl control{std::make_shared<test::FakeServiceManager>(services)};
  EXPECT_EQ(read_service_facts(control), ServiceFacts{ServiceFacts::Missing{}});
  EXPECT_EQ(services->calls, std::vector<std::string>{"query zodazador"});

  services->query_error = ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied");
  EXPECT_EQ(read_service_facts(control),
            ServiceFacts{ServiceFacts::QueryFailed{"access is denied"}});
}

// The program's own supervisor (machines without systemd) starts the service only when asked: the
// facts say so whatever the registration wished, and read without root.
TEST(ServiceFacts, TheOwnSupervisorGivesNoStartWithTheSystem) {
  test::TempDir tmp;
  ps::SupervisorPaths paths{tmp / "reg", tmp / "run", tmp / "rt"};
  std::filesystem::create_directories(paths.registrations);
  ps::ServiceConfig config;
  config.name = "zodazador";
  config.program = "/opt/zodazador/zodazador";
  config.account = "zodazador";
  config.start_type = ps::StartType::Automatic;
  test::put_file(paths.registrations / "zodazador.json", ps::format_registration(config));
  ServiceControl control{std::make_shared<ps::Supervisor>(paths)};
  const ServiceFacts want{
      ServiceFacts::Installed{"zodazador", ServiceRun::Stopped, ServiceStart::Manual, false}};
  EXPECT_EQ(read_service_facts(control), want);
}

}  // namespace
}  // namespace zodazador::system
