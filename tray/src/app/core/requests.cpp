/*
 * Paths of the open and quit request files, both placed by runtime_file.
 */
#include "tray/src/app/core/requests.hpp"

#include "tray/src/app/core/log.hpp"

namespace zodazador::app {

std::filesystem::path open_request_path() { return runtime_file(".open"); }

std::filesystem::path quit_request_path() { return runtime_file(".quit"); }

}  // namespace zodazador::app
