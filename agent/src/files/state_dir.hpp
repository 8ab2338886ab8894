#pragma once
// The machine-wide state directory: where it is, and how an elevated caller makes it safe.
//
// Everything the agent keeps lives under one directory owned by root and the service group. A
// directory that someone else created is moved aside (never read again) and made afresh; a
// trusted one is re-owned, re-granted and swept for files that an ordinary account planted.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/mutex.hpp"
#include "base/src/secret.hpp"  // files::is_agent_id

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

// Makes the state directory safe or fails (context "secure the state directory (run as
// administrator / root)", or "the state directory {} is read-only" on a read-only file system).
Result<void> take_back_state_dir(const BindingPaths& state);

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

}  // namespace zodazador::files
