#include "tray/src/system/service_facts.hpp"

namespace zodazador::system {
namespace {

namespace ps = platform::service;
using model::ServiceFacts;

model::ServiceRun run_of(ps::ServiceState state) {
  switch (state) {
    case ps::ServiceState::Running:
      return model::ServiceRun::Running;
    case ps::ServiceState::Stopped:
      return model::ServiceRun::Stopped;
    case ps::ServiceState::Starting:
    case ps::ServiceState::Stopping:
      return model::ServiceRun::Pending;
  }
  return model::ServiceRun::Stopped;
}

model::ServiceStart start_of(ps::StartType type) {
  switch (type) {
    case ps::StartType::Automatic:
      return model::ServiceStart::Auto;
    case ps::StartType::OnDemand:
      return model::ServiceStart::Manual;
    case ps::StartType::Disabled:
      return model::ServiceStart::Disabled;
  }
  return model::ServiceStart::Manual;
}

}  // namespace

ServiceFacts read_service_facts(const ServiceControl& control) {
  auto status = control.manager->query(control.name);
  if (!status) {
    if (ps::code_of(status.error()) == ps::ServiceErrc::DoesNotExist) {
      return ServiceFacts{ServiceFacts::Missing{}};
    }
    return ServiceFacts{ServiceFacts::QueryFailed{status.error().to_string()}};
  }
  // A registration that names no account runs the service as root.
  std::string account = status->account.empty() ? "root" : status->account;
  return ServiceFacts{ServiceFacts::Installed{std::move(account), run_of(status->state),
                                              start_of(status->start_type),
                                              status->can_start_by_itself}};
}

ServiceFacts read_service_facts() { return read_service_facts(service_control()); }

}  // namespace zodazador::system
