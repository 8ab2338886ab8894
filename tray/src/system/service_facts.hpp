#pragma once
// What the service manager knows about the agent service, as the tray shows it.

#include "agent/src/system/service_control.hpp"
#include "tray/src/core/model/snapshot.hpp"

namespace zodazador::system {

// Never fails: an unregistered service is Missing (removed when the control's program is gone
// too), any other failure QueryFailed with its text. An installed service that does not serve
// its state directory while its manager keeps trying says why.
model::ServiceFacts read_service_facts(const ServiceControl& control);
// The same through this machine's service manager.
model::ServiceFacts read_service_facts();

}  // namespace zodazador::system
