/*
 * Reads host facts from the system (host name, a fixed OS word, and the running program's path
 * through /proc/self/exe), falling back to "unknown" or none.
 */
#include "platform/src/host.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>

#include "base/src/text.hpp"

namespace zodazador::platform {

std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // Passing one byte less than the zeroed buffer keeps its last byte zero, so a truncated name
  // still ends.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
  std::string_view name(buf.data());
  if (name.empty()) return "unknown";
  return utf8::repair(name);
}

std::string_view os_word() { return "linux"; }

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace zodazador::platform
