#include "base/src/built_in_addresses.hpp"

// The build gives these four (cmake/addresses.cmake) to this file alone.
#if !defined(ZZ_PORTAL_URL) || !defined(ZZ_PORTAL_HOST) || !defined(ZZ_SITE_URL) || \
    !defined(ZZ_ADDRESSES_CHOSEN)
#error "the built-in addresses come from the build (cmake/addresses.cmake)"
#endif

namespace zodazador::built_in {

// Constant-initialised: ready before any other file's static initialisation reads them.
const std::string_view kPortalUrl = ZZ_PORTAL_URL;
const std::string_view kPortalHost = ZZ_PORTAL_HOST;
const std::string_view kSiteUrl = ZZ_SITE_URL;
const bool kAddressesChosen = ZZ_ADDRESSES_CHOSEN;

}  // namespace zodazador::built_in
