#pragma once
// Whether this process runs with more rights than the user who started it.
//
// Elevated means an effective uid of 0, or a set-id process (the kernel's secure-execution flag):
// such a process must not take paths or addresses from its environment.

#include <optional>

namespace zodazador::platform {

bool is_elevated();

// Tests run as root on CI; they set the answer so that environment overrides can be exercised.
// nullopt goes back to asking the system.
void set_elevated_for_testing(std::optional<bool> elevated);

}  // namespace zodazador::platform
