#pragma once
// The system account the agent service runs as.

#include <string>

#include "base/src/error.hpp"

namespace zodazador::platform::service {

// Creates the system user `name` with a group of the same name when it does not exist (no login
// shell, `home` as its home, not created).
Result<void> ensure_service_account(const std::string& name, const std::string& home);

}  // namespace zodazador::platform::service
