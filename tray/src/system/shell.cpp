/*
 * Hands a web address or a local path to xdg-open through a Runner: open_url and shell_open first
 * vet or rewrite the argument, then the runner starts the opener, which by default is run_opener
 * waiting at most kOpenerPatience for it to end.
 */
#include "tray/src/system/shell.hpp"

#include <fmt/format.h>

#include "base/src/text.hpp"
#include "platform/src/process.hpp"

namespace zodazador::system {
namespace {

constexpr std::string_view kOpener = "xdg-open";
constexpr std::chrono::milliseconds kOpenerPatience{2000};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<void> run_opener(const std::vector<std::string>& argv) {
  auto started = platform::start_tool(argv, kOpenerPatience);
  if (!started) return fail(std::move(started.error()));
  // The inner value is empty when the opener had not ended within kOpenerPatience; that counts as
  // done, and only an exit code other than 0 fails.
  if (*started && **started != 0) {
    std::string name = argv.empty() ? std::string() : argv[0];
    return fail(fmt::format("{} ended with exit code {}", name, **started));
  }
  return {};
}

Result<void> open_url(std::string_view url, const Runner& run) {
  if (!starts_with_nocase(url, "https://") && !starts_with_nocase(url, "http://"))
    return fail(fmt::format("not a web address: {}", url));
  return run({std::string(kOpener), std::string(url)});
}

Result<void> shell_open(const std::filesystem::path& path, const Runner& run) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()));
  return run({std::string(kOpener), full.string()});
}

}  // namespace zodazador::system
