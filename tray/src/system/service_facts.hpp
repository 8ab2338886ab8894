#pragma once
// What the service manager knows about the agent service, as the tray shows it.

#include "platform/src/service/manager.hpp"
#include "tray/src/model/snapshot.hpp"

namespace zodazador::system {

// Never fails: an unregistered service is Missing, any other failure QueryFailed with its text.
model::ServiceFacts read_service_facts(platform::service::ServiceManager& manager);
// The same through this machine's service manager.
model::ServiceFacts read_service_facts();

}  // namespace zodazador::system
