#pragma once
// The workers and system operations of the running tray, composed from the floors below: the
// watcher, the update check, the conversations and sign-in, the elevated removal and repair, the
// switches. The desktop layer hands in what only it can do (the toast) and passes the result to
// make_tray_app.

#include <functional>
#include <string>

#include "tray/src/app/loop.hpp"

namespace zodazador::app {

// A desktop notification with its title and text.
using Toast = std::function<void(const std::string& title, const std::string& text)>;

// Each worker's thread is its own and ends with the process at the latest.
Workers desktop_workers(Toast toast);

}  // namespace zodazador::app
