#pragma once
// Removing a live link from the window: the program's `unlink` runs elevated, and its exit code
// becomes the page's outcome. Every outcome carries "removed", which frees the event loop for the
// next request.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/system/elevated.hpp"

namespace zodazador::app {

// The removal thread's body. `unlink` exits 0 (removed, portal told), 3 (removed, portal not
// told) or anything else (not removed).
void remove_link_elevated(const EventProxy& proxy, const std::string& agent_id, Lang lang,
                          const system::Elevation& elevation);

}  // namespace zodazador::app
