#include "tray/src/system/service_facts.hpp"

#include <system_error>

namespace zodazador::system {

namespace ps = platform::service;
using model::ServiceFacts;

ServiceFacts read_service_facts(const ServiceControl& control) {
  auto status = control.manager->query(control.name);
  if (!status) {
    if (ps::code_of(status.error()) == ps::ServiceErrc::DoesNotExist) {
      // Gone only when the system says so: a program it cannot look at may still be there.
      std::error_code ec;
      const bool gone = !std::filesystem::exists(control.program, ec) && !ec;
      return ServiceFacts{ServiceFacts::Missing{gone}};
    }
    return ServiceFacts{ServiceFacts::QueryFailed{status.error().to_string()}};
  }
  const auto t = trouble(control.state_dir, *status);
  // A registration that names no account runs the service as root.
  std::string account = status->account.empty() ? "root" : status->account;
  return ServiceFacts{ServiceFacts::Installed{std::move(account), status->state, status->start_type,
                                              status->can_start_by_itself,
                                              t ? why(*t) : std::string()}};
}

ServiceFacts read_service_facts() { return read_service_facts(service_control()); }

}  // namespace zodazador::system
