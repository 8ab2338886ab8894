// zodazador: the agent service, the tray application and the command line in one program.
//
// This file is the only one that sees every layer: the roles above the agent (the tray) are
// linked in here and handed to the entry.

#include <string>
#include <vector>

#include "agent/src/main/entry.hpp"
#include "tray/gtk/run_tray.hpp"
#ifdef ZZ_PORTAL_FOR_TESTING
#include "program/testing/portal_for_testing.hpp"
#endif

namespace {

// The display is opened inside, and only for this role: the service and the console need none.
int run_tray(zodazador::main::TrayFlags flags) {
  return zodazador::app::run_tray(flags.open_at_start, flags.opened_by_hand);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zodazador::main::Context ctx = zodazador::main::system_context();
#ifdef ZZ_PORTAL_FOR_TESTING
  zodazador::program::point_at_test_portal_for_testing(ctx);
#endif
  return zodazador::main::main(args, zodazador::main::Roles{run_tray}, ctx);
}
