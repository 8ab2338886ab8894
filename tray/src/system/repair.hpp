#pragma once
// The service bar's repair (install through an elevated run, start or stop through the service
// manager) and the menu's "Stop service and quit", each the body of a worker thread.

#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/src/system/service_control.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/ipc/incoming.hpp"
#include "tray/src/system/elevated.hpp"

namespace zodazador::system {

// The fix thread's body: busy, the action, done, then Refresh.
void fix(ipc::FixAction action, app::Lang lang, const app::EventProxy& proxy,
         const ServiceControl& control, const Elevation& elevation);

// Stops the service (waiting for it) and ends the tray; a stop that fails leaves the tray
// running with a notice in the window. A service that is not registered counts as stopped.
void stop_service_and_quit(const app::EventProxy& proxy, app::Lang lang,
                           const ServiceControl& control);

}  // namespace zodazador::system
