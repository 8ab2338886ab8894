#pragma once
// The request files through which a later start of the program asks the running tray of the
// same user to show its window or to quit. The later start writes them; the tray's watcher
// deletes them and acts only when its deletion succeeded, so each request is acted on once.

#include <filesystem>

namespace zodazador::app {

// <runtime dir>/zodazador-tray-<user>.open
std::filesystem::path open_request_path();
// <runtime dir>/zodazador-tray-<user>.quit
std::filesystem::path quit_request_path();

}  // namespace zodazador::app
