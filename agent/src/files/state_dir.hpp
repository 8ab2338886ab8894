#pragma once
// The machine-wide state directory: where it is, and how an elevated caller makes it safe.
//
// Everything the agent keeps lives under one directory owned by root and the service group. A
// directory that someone else created is moved aside (never read again) and made afresh; a
// trusted one is re-owned, re-granted and swept for files that an ordinary account planted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/mutex.hpp"
#include "base/src/secret.hpp"  // files::is_agent_id
#include "platform/src/local_socket.hpp"  // Fd

namespace zodazador::files {

// The paths of one binding, or of the state directory itself (then `dir` == `root`).
struct BindingPaths {
  std::filesystem::path dir;
  std::filesystem::path root;
  // Every constructor leaves this false; when set, the take-back only creates a missing
  // directory.
  bool unprotected = false;

  friend bool operator==(const BindingPaths&, const BindingPaths&) = default;
};

inline constexpr std::string_view kDefaultStateDir = "/var/lib/zodazador";
inline constexpr std::string_view kStateDirEnv = "ZODAZADOR_STATE_DIR";
inline constexpr std::string_view kLinksFolder = "links";
inline constexpr std::string_view kLogsFolder = "Logs";
// Held while an enrolment creates or replaces binding folders (see StateLock).
inline constexpr std::string_view kStateLockFile = "links.lock";

// Levels of the sweep: what kind of directory it is looking at.
inline constexpr uint8_t kSweepStateDir = 0;
inline constexpr uint8_t kSweepLinks = 1;
inline constexpr uint8_t kSweepBinding = 2;
inline constexpr uint8_t kSweepLogs = 255;

// ZODAZADOR_STATE_DIR for a process that is not elevated and a value that is not empty (taken
// unchanged), otherwise the default location.
BindingPaths state_dir();
// The default location, never the environment (the service, the pipe server, installation).
BindingPaths default_state_dir();

// Effective uid 0 or a set-id process.
bool is_elevated();

// A state directory that belonged to another account, moved aside whole by a take-back and
// never read again: where it is ("<name>.untrusted-<unix seconds>" beside the state directory),
// whose it was, and how many binding folders it holds (none when they cannot be counted).
struct MovedAside {
  std::filesystem::path path;
  uint32_t owner = 0;
  std::optional<size_t> links;
  friend bool operator==(const MovedAside&, const MovedAside&) = default;
};

// What a take-back found wrong and set right, for the command that ran it to say.
struct TakenBack {
  // The directory belonged to another account: it was moved aside and made afresh.
  std::optional<MovedAside> moved_aside;
  // Every account could change the directory: its permissions (these, with setgid) were set back.
  std::optional<uint32_t> open_mode;
};

// Makes the state directory safe or fails (context "secure the state directory {}", or "the
// state directory {} is read-only" on a read-only file system). A failure to sweep says what is
// wrong with which entry and what to do about it.
Result<TakenBack> take_back_state_dir(const BindingPaths& state);

// The moved-aside copies of the state directory that are still there, oldest first.
std::vector<MovedAside> moved_aside(const BindingPaths& state);

// Why an agent does not serve a state directory: it belongs to another account, or every account
// may change it. Either way it holds what anyone may have put there: keys, a portal, an allow-list
// into this network. The payload of check_servable's error.
struct Unservable {
  enum class Why { Foreign, Open } why = Why::Foreign;
  uint32_t uid = 0;
  uint32_t mode = 0;
};
// Fails with Unservable ("the state directory {} belongs to another account (uid {}), not to root
// or the service", or "... can be changed by every account (mode {})") when the directory is
// such; a missing one is left to be made.
Result<void> check_servable(const BindingPaths& state);

// Creates the directory and its missing parents; a directory that did not exist before gets the
// state directory's grants (only the last one, not the parents).
Result<void> ensure_dir(const std::filesystem::path& path);
// Creates one directory (not its parents) with the state directory's protection.
Result<void> create_dir_secured(const std::filesystem::path& path);
// Whether the entry (not followed when it is a link) belongs to root or the service account.
Result<bool> owner_is_trusted(const std::filesystem::path& path);
// Applies the state directory's grants to a directory.
Result<void> restrict_dir(const std::filesystem::path& path);
// Checks and re-protects the tree under `dir` (see the sweep levels above).
Result<void> sweep_planted_files(const std::filesystem::path& dir, uint8_t level);

// The names a binding folder may hold: the key, state, status and marker files, and temporary
// files (ending ".tmp"). Exact and case-sensitive.
bool is_known_binding_file(std::string_view name);

// The process-wide state lock that enrolment holds while it changes the state directory.
std::unique_lock<Mutex> lock_state_dir();

// The state lock across processes: an enrolment holds it while it creates or replaces binding
// folders. Enrolments run in the console's processes and in the service's (the window's), and
// one that checks which links its database has and then writes its own must not meet another
// doing the same in between. It is the process-wide lock and an flock on `links.lock` in the
// state directory, which only root and the service's group can open: anyone who can open a file
// can lock it, and would keep every enrolment waiting.
class StateLock {
 public:
  StateLock(std::unique_lock<Mutex> local, platform::Fd file)
      : local_(std::move(local)), file_(std::move(file)) {}

 private:
  std::unique_lock<Mutex> local_;
  platform::Fd file_;  // the flock goes with it
};
// Waits for the lock; the state directory must exist.
Result<StateLock> hold_state_lock(const BindingPaths& state);

}  // namespace zodazador::files
