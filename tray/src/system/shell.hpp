#pragma once
// Handing an address or a folder to the desktop's opener (xdg-open), the way the user's desktop
// opens it: the browser for a web address, the file manager for a folder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::system {

// Starts argv (no shell in between); fails when it cannot be started or soon ends with a failure.
using Runner = std::function<Result<void>(const std::vector<std::string>& argv)>;
// The real runner: a failure within the first two seconds counts; an opener still running then
// (one that stays with the program it opened) counts as done.
Result<void> run_opener(const std::vector<std::string>& argv);

// Only http and https addresses are opened: an address from a status file or the page can then
// be neither an option of the opener nor a local program or file.
Result<void> open_url(std::string_view url, const Runner& run = run_opener);
// The path is made absolute first, so it cannot read as an option.
Result<void> shell_open(const std::filesystem::path& path, const Runner& run = run_opener);

}  // namespace zodazador::system
