/*
 * Works out the tray's per-user folders from the environment on every call, with no caching, and
 * writes the window log. The logging flag is a process-wide atomic: logging_on sets it and
 * log_line reads it, so threads see one value without a lock. log_line opens the file in append
 * mode for each line, so deleting an oversized log takes effect at the very next line.
 */
#include "tray/src/core/app/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "agent/src/files/markers.hpp"
#include "base/src/text.hpp"
#include "platform/src/fs/private_dir.hpp"

namespace zodazador::app {
namespace {

namespace fs = std::filesystem;

// The limit is 262144 bytes, which is 256 KiB. Once the file is past it, the next line deletes it
// first, so the old lines are dropped rather than kept anywhere.
constexpr uintmax_t kLogLimit = 262144;

// Written by the watcher and the start, read by every thread that logs: a plain bool would be a
// data race.
std::atomic<bool> g_logging{false};

using text::env_text;

// Falls back to /tmp when the standard library cannot name a temporary directory.
fs::path temp_dir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

}  // namespace

fs::path data_dir() {
  // XDG_DATA_HOME counts only when it is absolute. With XDG_DATA_HOME=/d the result is
  // /d/ZODAZador. With XDG_DATA_HOME=rel and HOME=/h the result is /h/.local/share/ZODAZador.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "ZODAZador";
  }
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".local" / "share" / "ZODAZador";
  }
  return temp_dir() / "ZODAZador";
}

fs::path runtime_dir() {
  if (auto xdg = env_text("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
    fs::path dir = *xdg;
    std::error_code ec;
    // A failure to create the folder is swallowed through ec, and the path is returned all the
    // same.
    if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);
    return dir;
  }
  fs::path dir = data_dir() / "run";
  // When the private folder is refused, the reason is logged and an empty path is returned;
  // runtime_file passes that emptiness on.
  if (auto made = platform::fs::ensure_private_dir(dir); !made) {
    log_line("no runtime folder: " + made.error().to_string());
    return {};
  }
  return dir;
}

fs::path runtime_file(std::string_view suffix) {
  fs::path dir = runtime_dir();
  if (dir.empty()) return {};
  // With USER=ann and suffix ".open", the file is named zodazador-tray-ann.open. With no user name
  // it becomes zodazador-tray-.open.
  return dir / ("zodazador-tray-" + user_name() + std::string(suffix));
}

std::string user_name() {
  if (auto v = env_text("USERNAME")) return *v;
  if (auto v = env_text("USER")) return *v;
  return {};
}

fs::path window_log_path() { return data_dir() / "Logs" / "window.log"; }

bool logging_on(const fs::path& state_dir) {
  bool on = files::marker_present(state_dir, files::kLoggingOnMarker);
  g_logging.store(on, std::memory_order_relaxed);
  return on;
}

std::string quoted(std::string_view text) {
  // With ensure_ascii false, valid UTF-8 is kept as it is, and the replace handler substitutes
  // invalid bytes instead of throwing.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool logging_flag() { return g_logging.load(std::memory_order_relaxed); }
void set_logging_flag_for_testing(bool on) { g_logging.store(on, std::memory_order_relaxed); }

void log_line(std::string_view text) {
  if (!logging_flag()) return;
  fs::path path = window_log_path();
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size > kLogLimit) fs::remove(path, ec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The value is clamped at zero, so a clock set before the epoch cannot print a negative stamp.
  auto ms =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  fs::create_directories(path.parent_path(), ec);
  // "e": close-on-exec, as workers start programs (the opener) while lines are written.
  std::FILE* out = std::fopen(path.c_str(), "abe");
  if (out == nullptr) return;
  std::string line = std::to_string(ms);
  line += ' ';
  line += text;
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), out);
  (void)std::fclose(out);
}

}  // namespace zodazador::app
