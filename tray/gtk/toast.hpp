#pragma once
// Toasts: a desktop notification (the tray titles its own "ZODAZador"). Safe from any thread; a
// desktop without a notification service shows nothing and nobody is told.

#include <string_view>

namespace zodazador::app {

void toast(std::string_view title, std::string_view text);

}  // namespace zodazador::app
