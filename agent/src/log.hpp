#pragma once
// The agent's log: the file writer behind the logging facade, its switch and its level.
//
// Lines go to `Logs/zodazador-agent.log` in the state directory only while the logging switch
// is on (the marker `logging-on` at start, switched at run time by the window). The file rotates
// when a line would take it past 1 MiB, keeping three old files (".1" newest to ".3" oldest).
// The console's foreground `run` also echoes every line to standard error, switch or not.
// Nothing that goes wrong with the file ever reaches the code that logs: the line is dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/src/mutex.hpp"
#include "platform/src/fs/append_file.hpp"

namespace zodazador::log {

inline constexpr std::string_view kLogFileName = "zodazador-agent.log";
inline constexpr std::string_view kLogLevelEnv = "ZODAZADOR_LOG";
inline constexpr uint64_t kLogSizeLimit = 1'048'576;
inline constexpr int kOldLogsKept = 3;

// The process-wide logging switch, read on every write.
bool logging_on();
void set_logging_on(bool on);

// One per process, shared by every thread that logs.
class LogWriter {
 public:
  explicit LogWriter(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends one finished line (rotating first when it would take the file past the limit);
  // a line that cannot be written is dropped.
  void write(std::string_view line);
  // (Re)opens the file, creating its folder (the last level only) when missing.
  Result<void> open();

  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void> open_locked() ZZ_REQUIRES(mutex_);
  void rotate_locked() ZZ_REQUIRES(mutex_);

  Mutex mutex_;
  std::optional<platform::fs::AppendFile> file_ ZZ_GUARDED_BY(mutex_);
  std::filesystem::path path_;
  uint64_t limit_ = kLogSizeLimit;
  int keep_ = kOldLogsKept;
  uint64_t size_ ZZ_GUARDED_BY(mutex_) = 0;
};

// The writer operation for one formatted line: cleaned (invalid UTF-8 and unsafe characters
// become U+FFFD, one line feed at the end), echoed to standard error when `echo` is set, and
// written to the file while the switch is on.
void write_lines(LogWriter& writer, bool echo, std::string_view text);

// The sink that start_logging installs.
class FileSink final : public Sink {
 public:
  FileSink(std::shared_ptr<LogWriter> writer, bool echo)
      : writer_(std::move(writer)), echo_(echo) {}
  void write(const Record& record) override;

 private:
  std::shared_ptr<LogWriter> writer_;
  bool echo_;
};

std::filesystem::path logs_dir(const std::filesystem::path& state_dir);
std::filesystem::path log_file_path(const std::filesystem::path& state_dir);
// "{path}.{n}".
std::filesystem::path numbered_path(const std::filesystem::path& path, int n);

// The level `ZODAZADOR_LOG` asks for: exactly "debug", "warn" or "error", anything else info.
Level level_from_env(const char* value);

// Reads the switch from the marker and the level from the environment, and installs the file
// writer for `log_file` as the process's log sink (returned, so that it can be removed). Creates
// neither the folder nor the file: the first written line does.
std::shared_ptr<Sink> start_logging(const std::filesystem::path& state_dir,
                                    const std::filesystem::path& log_file, bool echo);
// Switches file logging and its marker together: on writes the marker, then logs "log file
// turned on" as the file's first line; off logs "log file turned off" as its last, then removes
// the marker (a missing one is no error).
Result<void> set_logging(const std::filesystem::path& state_dir, bool on);
// Creates `Logs` when the state directory exists; the outcome is ignored.
void ensure_log_dir(const std::filesystem::path& state_dir);
// Moves log files that older versions left in the state directory into `Logs`; a file already
// there keeps the older one where it is.
void move_old_logs(const std::filesystem::path& state_dir);

}  // namespace zodazador::log
