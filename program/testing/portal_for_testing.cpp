/*
 * Reads a JSON file beside the running program and, when it is there, points the context's pipe
 * portal at its url and portal clients at its CA file; errors are printed, not returned.
 */
#include "program/testing/portal_for_testing.hpp"

#include <iostream>

#include "agent/src/portal/client.hpp"
#include "base/src/json.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::program {

void point_at_test_portal_for_testing(main::Context& ctx) {
  if (!ctx.program) return;
  auto text = platform::fs::read_file(ctx.program->parent_path() / kPortalFile);
  if (!text) return;
  auto setting = [&]() -> Result<void> {
    ZZ_TRY(json::Object o, json::parse_object(*text));
    // The url is set before ca_file is read, so a missing ca_file still leaves the pipe portal
    // changed.
    ZZ_TRY(ctx.pipe_portal, o.text("url"));
    ZZ_TRY(std::string ca_file, o.text("ca_file"));
    portal::set_default_ca_file_for_testing(std::filesystem::path(ca_file));
    return {};
  }();
  if (!setting) {
    std::cerr << "error: " << kPortalFile << ": " << setting.error().to_string() << "\n";
  }
}

}  // namespace zodazador::program
