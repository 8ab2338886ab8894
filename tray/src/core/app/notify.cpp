/*
 * Reads ZODAZADOR_NOTIFY afresh on each call; an unset or empty variable leaves notifications on.
 */
#include "tray/src/core/app/notify.hpp"

#include <cstdlib>
#include <string_view>

namespace zodazador::app {

bool notify_flag() {
  const char* v = std::getenv("ZODAZADOR_NOTIFY");
  return v == nullptr || std::string_view(v) != "0";
}

}  // namespace zodazador::app
