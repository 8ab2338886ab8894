/*
 * Writes agent log lines to a file that rotates into numbered copies, behind a process-wide switch
 * set from the logging marker at start and by set_logging later. LogWriter's mutex serializes
 * opening, rotating and appending. Its size_ starts from the file's size at open, grows with each
 * appended line and decides when to rotate. start_logging installs a FileSink that turns each
 * record into a line for write_lines; the remaining functions place the Logs folder and move
 * earlier log files into it.
 */
#include "agent/src/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "agent/src/files/atomic.hpp"
#include "agent/src/files/state_dir.hpp"
#include "p2p/src/log_targets.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::log {
namespace {

constexpr std::string_view kTarget = "zodazador_agent::log";

// A function-local static is created on first use, so a caller running during another file's
// static initialization still finds the flag.
std::atomic<bool>& switch_flag() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

bool logging_on() { return switch_flag().load(std::memory_order_relaxed); }
void set_logging_on(bool on) { switch_flag().store(on, std::memory_order_relaxed); }

Result<void> LogWriter::open() {
  MutexLock lock(mutex_);
  return open_locked();
}

Result<void> LogWriter::open_locked() {
  // Dropping the old file first means a failed reopen leaves file_ empty, and write() tries to
  // open again on its next line.
  file_.reset();
  std::filesystem::path folder = path_.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    auto made = files::create_dir_secured(folder);
    // Exists is accepted: the folder may have been created by someone else between the check above
    // and this call.
    if (!made && platform::fs::code_of(made.error()) != platform::fs::Errc::Exists) {
      return std::unexpected(std::move(made.error()));
    }
  }
  ZZ_TRY(platform::fs::AppendFile f, platform::fs::AppendFile::open(path_));
  size_ = f.size_at_open();
  file_ = std::move(f);
  return {};
}

void LogWriter::rotate_locked() {
  file_.reset();
  std::error_code ec;
  std::filesystem::remove(numbered_path(path_, keep_), ec);
  // With keep_ 3 the loop moves .2 to .3 and then .1 to .2, counting down so each copy lands on a
  // name already freed. Each call resets ec, so only the final rename of the log decides the check
  // below.
  for (int n = keep_ - 1; n >= 1; --n) {
    std::filesystem::rename(numbered_path(path_, n), numbered_path(path_, n + 1), ec);
  }
  // When the log itself cannot be moved, the line is dropped; the next one finds the reopened
  // file still too large and tries again.
  std::filesystem::rename(path_, numbered_path(path_, 1), ec);
  if (ec) return;
  (void)open_locked();
}

void LogWriter::write(std::string_view line) {
  MutexLock lock(mutex_);
  if (!file_ && !open_locked()) return;
  // A file that holds nothing is never rotated away, however long the line.
  if (size_ != 0 && size_ + line.size() > limit_) {
    rotate_locked();
    if (!file_) return;
  }
  // size_ grows only when the append succeeds, so a failed write does not bring the next rotation
  // closer.
  if (file_->append(line)) size_ += line.size();
}

void write_lines(LogWriter& writer, bool echo, std::string_view text) {
  std::string line = clean_line(text);
  if (echo) {
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
  }
  // The switch is read for every line, so set_logging takes effect from the next line without
  // reopening anything.
  if (logging_on()) writer.write(line);
}

void FileSink::write(const Record& record) { write_lines(*writer_, echo_, format_line(record)); }

std::filesystem::path logs_dir(const std::filesystem::path& state_dir) {
  return state_dir / files::kLogsFolder;
}

std::filesystem::path log_file_path(const std::filesystem::path& state_dir) {
  return logs_dir(state_dir) / kLogFileName;
}

std::filesystem::path numbered_path(const std::filesystem::path& path, int n) {
  return std::filesystem::path(path.string() + "." + std::to_string(n));
}

Level level_from_env(const char* value) {
  std::string_view v = value ? value : "";
  if (v == "debug") return Level::Debug;
  if (v == "warn") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

std::shared_ptr<Sink> start_logging(const std::filesystem::path& state_dir,
                                    const std::filesystem::path& log_file, bool echo) {
  set_logging_on(files::marker_present(state_dir, files::kLoggingOnMarker));
  set_level(level_from_env(std::getenv(std::string(kLogLevelEnv).c_str())));
  // The endpoint layer's network reports are limited to errors at every level: an unreachable
  // relay would otherwise write a line at every back-off.
  for (std::string_view target : p2p::kNetReportTargets) {
    set_target_level(std::string(target), Level::Error);
  }
  auto sink = std::make_shared<FileSink>(std::make_shared<LogWriter>(log_file), echo);
  add_sink(sink);
  return sink;
}

Result<void> set_logging(const std::filesystem::path& state_dir, bool on) {
  if (on) {
    // The marker is written before the switch turns on, so a failure to write it leaves logging
    // off and returns the error.
    ZZ_CHECK(files::write_atomic(state_dir / files::kLoggingOnMarker, "", files::FileKind::Plain));
    set_logging_on(true);
    info(kTarget, "log file turned on");
    return {};
  }
  info(kTarget, "log file turned off");
  set_logging_on(false);
  return files::set_marker(state_dir, files::kLoggingOnMarker, false);
}

void ensure_log_dir(const std::filesystem::path& state_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(state_dir, ec)) (void)files::ensure_dir(logs_dir(state_dir));
}

void move_old_logs(const std::filesystem::path& state_dir) {
  const std::filesystem::path logs = logs_dir(state_dir);
  std::vector<std::string> names = {std::string(kLogFileName)};
  for (int n = 1; n <= kOldLogsKept; ++n) {
    names.push_back(numbered_path(std::string(kLogFileName), n).string());
  }
  names.push_back("launchd.log");
  bool folder_ready = false;
  for (const std::string& name : names) {
    if (!platform::fs::is_plain_file(state_dir / name)) continue;
    // The Logs folder is created only once a file to move has been found, and a failure to create
    // it ends the whole move.
    if (!folder_ready) {
      if (!files::ensure_dir(logs)) return;
      folder_ready = true;
    }
    if (platform::fs::exists_no_follow(logs / name)) continue;
    std::error_code ec;
    std::filesystem::rename(state_dir / name, logs / name, ec);
  }
}

}  // namespace zodazador::log
