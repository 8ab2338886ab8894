# The addresses built into the program (base/src/built_in_addresses.hpp). A packager sets them:
#   cmake --preset release -DZODAZADOR_PORTAL_URL=https://portal.example.org \
#         -DZODAZADOR_SITE_URL=https://example.org
# Unset, they stay under the reserved top-level domain .invalid, so such a build reaches nobody.
set(ZZ_DEFAULT_PORTAL_URL "https://portal.zodazador.invalid")
set(ZZ_DEFAULT_SITE_URL "https://zodazador.invalid")
set(ZODAZADOR_PORTAL_URL "${ZZ_DEFAULT_PORTAL_URL}" CACHE STRING
    "The built-in portal (enrolments, heartbeats, removals, the update feed): https://HOST[:PORT]")
set(ZODAZADOR_SITE_URL "${ZZ_DEFAULT_SITE_URL}" CACHE STRING
    "The web site the tray links to (its download page is below it): https://HOST[:PORT]")

foreach(var ZODAZADOR_PORTAL_URL ZODAZADOR_SITE_URL)
  # Scheme and authority only: the program appends its paths, and the value lands in C++ source.
  if(NOT "${${var}}" MATCHES "^https://([A-Za-z0-9-]+\\.)*[A-Za-z0-9-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${var} is \"${${var}}\": give https:// and a host name (a port may "
                        "follow), without a path or a trailing /")
  endif()
endforeach()
string(REGEX REPLACE "^https://([^:/]+).*$" "\\1" ZZ_PORTAL_HOST "${ZODAZADOR_PORTAL_URL}")
if(ZODAZADOR_PORTAL_URL STREQUAL ZZ_DEFAULT_PORTAL_URL AND ZODAZADOR_SITE_URL STREQUAL ZZ_DEFAULT_SITE_URL)
  set(ZZ_ADDRESSES_CHOSEN false)
else()
  set(ZZ_ADDRESSES_CHOSEN true)
endif()
