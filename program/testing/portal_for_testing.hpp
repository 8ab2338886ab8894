#pragma once
// Only in the test build of the program (zodazador-for-testing): the service's link pipe and
// its portal clients are pointed at a test portal, so that the service can be run end to end
// without reaching the built-in portal.

#include "agent/src/main/commands.hpp"

namespace zodazador::program {

// The name of the file next to the program: {"url": ..., "ca_file": ...}.
inline constexpr const char* kPortalFile = "portal-for-testing.json";

// When the file is next to the running program: the link pipe's portal becomes its "url" and
// every portal client trusts its "ca_file". Without the file nothing changes.
void point_at_test_portal_for_testing(main::Context& ctx);

}  // namespace zodazador::program
