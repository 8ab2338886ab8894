#pragma once
// The addresses built into the program, chosen when it is built: the CMake cache variables
// ZODAZADOR_PORTAL_URL and ZODAZADOR_SITE_URL (cmake/addresses.cmake, README "Addresses"). A build
// that sets neither has addresses under the reserved top-level domain .invalid, so it reaches
// nobody. The environment's overrides (ZODAZADOR_PORTAL, ZODAZADOR_UPDATE_FEED) still take
// precedence where the program honours them.
//
// Only built_in_addresses.cpp sees the build's values, so a changed address rebuilds one file.

#include <string_view>

namespace zodazador::built_in {

// The portal: enrolments, heartbeats, removals, and the update feed below it.
extern const std::string_view kPortalUrl;
// The portal's host name, as the texts name it.
extern const std::string_view kPortalHost;
// The web site; the download page is <site>/zodazador, per language <site>/<language>/zodazador.
extern const std::string_view kSiteUrl;
// Whether the build chose its addresses (false: the .invalid defaults).
extern const bool kAddressesChosen;

}  // namespace zodazador::built_in
