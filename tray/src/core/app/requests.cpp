/*
 * Names the open and quit request files by suffix; both paths are empty without a runtime folder.
 */
#include "tray/src/core/app/requests.hpp"

#include "tray/src/core/app/log.hpp"

namespace zodazador::app {

std::filesystem::path open_request_path() { return runtime_file(".open"); }

std::filesystem::path quit_request_path() { return runtime_file(".quit"); }

}  // namespace zodazador::app
