#pragma once
// Protected file-system operations for the state directory.
//
// Every check and every change is made on an open handle, never on a path looked up twice, so a
// link swapped in between a check and the change it guards cannot redirect the change. Children
// are opened relative to their directory without following a link in the last component.
//
// Protection of the state directory's entries (see accounts.hpp for who the accounts are):
//   Dir    - owner root, the service group, setgid, group may modify, others read and enter
//   File   - owner root, the service group, group may write, others read
//   Secret - owner root, the service group may read, nobody else has any access

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

struct statvfs;  // <sys/statvfs.h>

namespace zodazador::platform::fs {

// What a failure was, for callers that branch on it ("missing means none").
// ReadOnly: the file system takes no changes (mounted read-only).
enum class Errc { NotFound, Exists, IsLink, NotDirectory, AccessDenied, ReadOnly, Other };
struct FsError {
  Errc code = Errc::Other;
  int number = 0;  // the errno
};
// The typed code of an error from this module, Errc::Other for any other error.
Errc code_of(const Error& e);
// The errno of an error made by os_error, 0 for any other error.
int os_number_of(const Error& e);
// The system's error `err` as an Error with its typed code.
Error os_error(int err);
// os_error(err) as a failed result.
inline std::unexpected<Error> os_fail(int err) { return std::unexpected(os_error(err)); }
// The system's error for a wait that ran out, for a caller whose own watchdog ended it.
Error timed_out_error();

// Whether the file system that holds `path` can take a new file: mounted read-only, or without a
// free block left for an account that is not root. Neither when it cannot be asked.
struct Volume {
  bool read_only = false;
  bool full = false;
};
Volume volume_of(const std::filesystem::path& path);
// What volume_of asks the file system, in statvfs's shape: tests give the answers of a volume
// mounted read-only or full without making one. Empty asks the system again.
using VolumeQuery = std::function<int(const char* path, struct ::statvfs* out)>;
void set_volume_query_for_testing(VolumeQuery query);

enum class Protection { Dir, File, Secret };

enum class Kind { Directory, File, Link, Other };
struct Info {
  Kind kind = Kind::Other;
  bool trusted_owner = false;  // owned by root or the service account
  uint64_t links = 0;          // hard-link count
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits (with setgid), for tests and diagnostics
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Which file it is: a replacement by rename has another inode.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970
};

// An open file or directory.
class Handle {
 public:
  Handle() = default;
  Handle(Handle&& o) noexcept;
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  const std::filesystem::path& path() const { return path_; }
  Result<Info> info() const;
  // Gives the entry to root and the service group ("take ownership"); without root, only an
  // entry of the process's own account can be "given" to it.
  Result<void> reown() const;
  // Applies the permissions of `p`. The group is set to the service group where the process may
  // do so; a secret whose group cannot be set is kept from every group (owner-only).
  Result<void> restrict(Protection p) const;

 protected:
  Handle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

class File : public Handle {
  friend class Dir;
  using Handle::Handle;
};

class Dir : public Handle {
 public:
  // Opens an existing directory; a link in the last component is refused (Errc::IsLink).
  static Result<Dir> open(const std::filesystem::path& path);
  // Opens an existing directory, following a link in the last component (for the parents of the
  // state directory, which are the system's).
  static Result<Dir> open_following(const std::filesystem::path& path);

  // Metadata of a child without following a link.
  Result<Info> child_info(std::string_view name) const;
  // The names of the entries, without "." and "..", in listing order.
  Result<std::vector<std::string>> list() const;
  Result<Dir> open_dir(std::string_view name) const;
  // Opens a plain file for inspection and protection; anything else is refused.
  Result<File> open_file(std::string_view name) const;
  // Creates one directory, owner-only until the caller protects it; Errc::Exists when the name
  // is taken.
  Result<Dir> make_dir(std::string_view name) const;
  // Deletes a non-directory entry (a link itself, never what it points to).
  Result<void> remove(std::string_view name) const;
  Result<void> remove_dir(std::string_view name) const;
  // Renames within or across directories of one file system; without `replace` an existing
  // target fails with Errc::Exists.
  Result<void> rename(std::string_view from, const Dir& to_dir, std::string_view to,
                      bool replace) const;
  // Flushes the directory's entries to disk.
  Result<void> sync() const;

  // Writes `content` as `name`: a new `tmp_name` (a stale one deleted first) is created with the
  // protection of `p` before its first byte, written, flushed to disk, closed and renamed over
  // `name`; then the directory is flushed. A reader sees the old or the new content, never a mix,
  // and a write that fails before the rename takes its `tmp_name` away again.
  Result<void> write_atomic(std::string_view tmp_name, std::string_view name,
                            std::span<const uint8_t> content, Protection p) const;

 private:
  using Handle::Handle;
};

// Each flush to disk of a file's data (Flush::File) or a folder's entries (Flush::Dir) asks the
// hook first, if one is set; an error it returns fails the flush as the operating system's would.
// Tests observe the order of the flushes with it, or make one fail.
enum class Flush { File, Dir };
using FlushHook = std::function<Result<void>(Flush what, const std::filesystem::path& path)>;
// Sets the hook (an empty one: none) for the whole process.
void set_flush_hook_for_testing(FlushHook hook);

// Reads a whole plain file; a link in the last component is refused.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most out.size() bytes of a plain file into `out` (a caller's wiped buffer) and returns
// how many were read; a link in the last component is refused.
Result<size_t> read_file_into(const std::filesystem::path& path, std::span<uint8_t> out);

// What `path` itself is, a link not followed; none only for a path that does not exist, any other
// failure to look (a folder that may not be entered) is an error.
Result<std::optional<Kind>> entry_kind(const std::filesystem::path& path);
// Whether `path` itself (not what it points to) is a symbolic link; a path that does not exist
// is none.
Result<bool> is_link(const std::filesystem::path& path);
// Whether `path` itself is a plain file, or is there at all, a link not followed. For callers to
// whom an entry that cannot be looked at counts as absent: an error reads as no.
bool is_plain_file(const std::filesystem::path& path);
bool exists_no_follow(const std::filesystem::path& path);

// Removes a file, never a folder; true only when this call removed it.
bool remove_file(const std::filesystem::path& path);

}  // namespace zodazador::platform::fs
