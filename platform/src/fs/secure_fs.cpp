// The Linux implementation: file descriptors, *at() calls and O_NOFOLLOW throughout.
#include "platform/src/fs/secure_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/src/mutex.hpp"
#include "platform/src/fs/accounts.hpp"

namespace zodazador::platform::fs {
namespace {

// These are the modes Handle::restrict applies. With 02775, setgid makes new entries inherit the
// folder's group. 0600 is the fallback for a secret whose group could not be set.
constexpr mode_t kDirMode = 02775;
constexpr mode_t kFileMode = 0664;
constexpr mode_t kSecretMode = 0640;
constexpr mode_t kSecretAloneMode = 0600;

// Maps errno values to the few codes callers branch on. EACCES and EPERM both become AccessDenied,
// and any unlisted number becomes Other.
Errc errc_of(int err) {
  switch (err) {
    case ENOENT:
      return Errc::NotFound;
    case EEXIST:
      return Errc::Exists;
    case ELOOP:
      return Errc::IsLink;
    case ENOTDIR:
      return Errc::NotDirectory;
    case EACCES:
    case EPERM:
      return Errc::AccessDenied;
    case EROFS:
      return Errc::ReadOnly;
    default:
      return Errc::Other;
  }
}

Mutex flush_hook_mutex;
FlushHook flush_hook ZZ_GUARDED_BY(flush_hook_mutex);

// The hook is copied under the lock and called outside it. A hook error returns before fsync runs,
// exactly as a failed fsync would.
Result<void> flush(int fd, Flush what, const std::filesystem::path& path) {
  FlushHook hook;
  {
    MutexLock lock(flush_hook_mutex);
    hook = flush_hook;
  }
  if (hook) ZZ_CHECK(hook(what, path));
  if (fsync(fd) != 0) return os_fail(errno);
  return {};
}

// A child name must name an entry of this very directory.
Result<std::string> child_name(std::string_view name) {
  // Rejecting an empty name, ".", "..", any '/' and NUL keeps each *at() call on one entry of this
  // directory. "a/b" or ".." would reach beyond it, and a NUL would cut the C string short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail("not a name inside a directory: " + std::string(name));
  }
  return std::string(name);
}

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

Info info_of(const struct stat& st) {
  Info i;
  i.kind = kind_of(st.st_mode);
  // The trusted list is fetched from accounts() on every call, so accounts replaced by a test
  // apply at once.
  auto trusted = accounts().trusted;
  i.trusted_owner = std::find(trusted.begin(), trusted.end(), st.st_uid) != trusted.end();
  i.links = st.st_nlink;
  i.size = static_cast<uint64_t>(st.st_size);
  i.mode = st.st_mode & 07777;
  i.uid = st.st_uid;
  i.gid = st.st_gid;
  i.device = static_cast<uint64_t>(st.st_dev);
  i.inode = static_cast<uint64_t>(st.st_ino);
  // For example, 2 s and 5 ns give 2000000005.
  i.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return i;
}

// O_DIRECTORY reports a link as "not a directory"; tell the two apart.
int dir_open_errno(int at, const char* name) {
  // errno is saved first because fstatat may overwrite it.
  int err = errno;
  struct stat st {};
  // ENOTDIR becomes ELOOP only when the name itself is a link; a plain file in the way keeps
  // ENOTDIR.
  if (err == ENOTDIR && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// Lets a caller close a descriptor after a failure and still read the earlier errno.
int close_keep_errno(int fd) {
  int saved = errno;
  int r = ::close(fd);
  errno = saved;
  return r;
}

Result<int> open_plain(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open, and the type check that follows refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_fail(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a plain file");
  }
  return fd;
}

Result<void> read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // A zero-byte read marks the end of the file. Until then the whole file is gathered in 64 KiB
    // pieces.
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// The system's text for `err`, as a lower-case sentence with the number for searching.
Error os_error(int err) {
  std::string text = std::strerror(err);
  // Only an ASCII capital first letter is lowered. For example, ENOENT's "No such file or
  // directory" becomes "no such file or directory (os error 2)".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  text += " (os error " + std::to_string(err) + ")";
  return Error::typed(FsError{errc_of(err), err}, std::move(text));
}

Error timed_out_error() { return os_error(ETIMEDOUT); }

int os_number_of(const Error& e) {
  const FsError* f = e.find<FsError>();
  return f ? f->number : 0;
}

Errc code_of(const Error& e) {
  const FsError* f = e.find<FsError>();
  return f ? f->code : Errc::Other;
}

// The source is set to -1 so only one destructor closes the descriptor.
Handle::Handle(Handle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Info> Handle::info() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return os_fail(errno);
  return info_of(st);
}

Result<void> Handle::reown() const {
  Accounts a = accounts();
  // Without root the group may be one this process is not in; restrict() sets it where it can.
  gid_t group = geteuid() == 0 ? static_cast<gid_t>(a.group) : static_cast<gid_t>(-1);
  if (fchown(fd_, a.owner, group) != 0) return os_fail(errno);
  return {};
}

Result<void> Handle::restrict(Protection p) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return os_fail(errno);
  // Picks the mode from p: Dir gets 02775, File gets 0664, and Secret gets 0640.
  mode_t mode = p == Protection::Dir ? kDirMode : p == Protection::File ? kFileMode : kSecretMode;
  gid_t group = accounts().group;
  // fchown is tried only when the group differs. A failure is not returned: the mode is still
  // applied, narrowed to 0600 for a secret.
  if (st.st_gid != group && fchown(fd_, static_cast<uid_t>(-1), group) != 0) {
    // Only root may give an entry to a group it is not in. A secret that keeps the creator's
    // group would be readable by that group, so it stays with its owner alone.
    if (p == Protection::Secret) mode = kSecretAloneMode;
  }
  if (fchmod(fd_, mode) != 0) return os_fail(errno);
  return {};
}

Result<Dir> Dir::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_fail(dir_open_errno(AT_FDCWD, path.c_str()));
  return Dir(fd, path);
}

Result<Dir> Dir::open_following(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  return Dir(fd, path);
}

Result<Info> Dir::child_info(std::string_view name) const {
  ZZ_TRY(std::string n, child_name(name));
  struct stat st {};
  if (fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
  return info_of(st);
}

Result<std::vector<std::string>> Dir::list() const {
  // A fresh descriptor for "." goes to fdopendir, which owns it until closedir. This leaves fd_
  // and its read position untouched.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared so that a null from readdir can be read correctly: end of listing leaves
    // errno at 0, while a failure sets it.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      int err = errno;
      closedir(d);
      if (err != 0) return os_fail(err);
      return names;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

Result<Dir> Dir::open_dir(std::string_view name) const {
  ZZ_TRY(std::string n, child_name(name));
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_fail(dir_open_errno(fd_, n.c_str()));
  // The joined path is kept for messages and the flush hook; every access goes through the
  // descriptor.
  return Dir(fd, path_ / n);
}

Result<File> Dir::open_file(std::string_view name) const {
  ZZ_TRY(std::string n, child_name(name));
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_fail(errno);
  // Wrapping the descriptor first lets the refusal below close it through File's destructor.
  File f(fd, path_ / n);
  ZZ_TRY(Info i, f.info());
  if (i.kind != Kind::File) return fail("not a plain file");
  return f;
}

Result<Dir> Dir::make_dir(std::string_view name) const {
  ZZ_TRY(std::string n, child_name(name));
  if (mkdirat(fd_, n.c_str(), 0700) != 0) return os_fail(errno);
  ZZ_TRY(Dir d, open_dir(n));
  // The directory must still be the one made here, not a replacement slipped in by someone who
  // can write the parent.
  ZZ_TRY(Info i, d.info());
  // A folder owned by another account, swapped in between mkdirat and openat, fails this uid
  // check.
  if (i.uid != geteuid()) return fail(d.path().string() + " was replaced while it was created");
  return d;
}

Result<void> Dir::remove(std::string_view name) const {
  ZZ_TRY(std::string n, child_name(name));
  if (unlinkat(fd_, n.c_str(), 0) != 0) return os_fail(errno);
  return {};
}

Result<void> Dir::remove_dir(std::string_view name) const {
  ZZ_TRY(std::string n, child_name(name));
  if (unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0) return os_fail(errno);
  return {};
}

Result<void> Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to,
                         bool replace) const {
  ZZ_TRY(std::string f, child_name(from));
  ZZ_TRY(std::string t, child_name(to));
  if (replace) {
    if (renameat(fd_, f.c_str(), to_dir.fd_, t.c_str()) != 0) return os_fail(errno);
    return {};
  }
  // RENAME_NOREPLACE makes the existence check and the rename one step. EINVAL means the flag is
  // not available, which sends the call to the two-step path.
  if (renameat2(fd_, f.c_str(), to_dir.fd_, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return os_fail(errno);
  // A file system without the no-replace flag: the check and the rename are two steps there.
  struct stat st {};
  // Any existing entry counts as taken, a link included, since fstatat does not follow it.
  if (fstatat(to_dir.fd_, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_fail(EEXIST);
  if (renameat(fd_, f.c_str(), to_dir.fd_, t.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<void> Dir::sync() const { return flush(fd_, Flush::Dir, path_); }

Result<void> Dir::write_atomic(std::string_view tmp_name, std::string_view name,
                               std::span<const uint8_t> content, Protection p) const {
  ZZ_TRY(std::string tmp, child_name(tmp_name));
  ZZ_TRY(std::string target, child_name(name));
  // A temporary file of an earlier failed write; if it is not there, so much the better.
  unlinkat(fd_, tmp.c_str(), 0);
  // Created new and owner-only, so nothing can be read through it before it is protected.
  int fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kSecretAloneMode);
  if (fd < 0) return os_fail(errno);
  File f(fd, path_ / tmp);
  // Every step that can fail sits in this lambda, so one cleanup path below removes the temporary
  // file.
  auto written = [&]() -> Result<void> {
    // The file gets the permissions of p before any content is written into it.
    ZZ_CHECK(f.restrict(p));
    const uint8_t* at = content.data();
    size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd, at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      at += n;
      left -= static_cast<size_t>(n);
    }
    ZZ_CHECK(flush(fd, Flush::File, path_ / tmp));
    // Assigning an empty File closes the descriptor before the rename.
    f = File();
    if (renameat(fd_, tmp.c_str(), fd_, target.c_str()) != 0) return os_fail(errno);
    return {};
  }();
  if (!written) {
    // A part of the content (of a secret, it may be) is no file to leave behind.
    f = File();
    unlinkat(fd_, tmp.c_str(), 0);
    return written;
  }
  // Flushing the folder makes the rename durable, and its result is the call's result.
  return sync();
}

void set_flush_hook_for_testing(FlushHook hook) {
  MutexLock lock(flush_hook_mutex);
  flush_hook = std::move(hook);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  ZZ_TRY(int fd, open_plain(path));
  std::string out;
  auto r = read_all(fd, out);
  // The read's result decides the return; the close does not.
  close_keep_errno(fd);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<size_t> read_file_into(const std::filesystem::path& path, std::span<uint8_t> out) {
  ZZ_TRY(int fd, open_plain(path));
  size_t got = 0;
  // Stops when the span is full or the file ends. For example, a 10-byte file into a 32-byte span
  // returns 10, and a 40-byte file returns 32 with the rest unread.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

Result<std::optional<Kind>> entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means "none"; EACCES or ENOTDIR on the way stays an error.
    if (errno == ENOENT) return std::optional<Kind>();
    return os_fail(errno);
  }
  return std::optional<Kind>(kind_of(st.st_mode));
}

Result<bool> is_link(const std::filesystem::path& path) {
  ZZ_TRY(std::optional<Kind> kind, entry_kind(path));
  // An empty optional compares unequal to Kind::Link, so a missing path gives false.
  return kind == Kind::Link;
}

bool is_plain_file(const std::filesystem::path& path) {
  auto kind = entry_kind(path);
  // An error and a missing path both give false, since an empty optional never equals Kind::File.
  return kind && *kind == Kind::File;
}

bool exists_no_follow(const std::filesystem::path& path) {
  auto kind = entry_kind(path);
  return kind && kind->has_value();
}

// unlink never removes a directory, and any failure, ENOENT included, gives false.
bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

namespace {

Mutex volume_query_mutex;
VolumeQuery volume_query ZZ_GUARDED_BY(volume_query_mutex);

}  // namespace

void set_volume_query_for_testing(VolumeQuery query) {
  MutexLock lock(volume_query_mutex);
  volume_query = std::move(query);
}

Volume volume_of(const std::filesystem::path& path) {
  VolumeQuery query;
  {
    MutexLock lock(volume_query_mutex);
    // The test query is copied under the lock and called outside it, just like the flush hook.
    query = volume_query;
  }
  struct statvfs v {};
  // A failed query returns the default Volume, which is neither read-only nor full.
  if ((query ? query(path.c_str(), &v) : ::statvfs(path.c_str(), &v)) != 0) return {};
  // The service runs under an account of its own: the blocks kept for root are not its to take.
  return Volume{(v.f_flag & ST_RDONLY) != 0, v.f_blocks > 0 && v.f_bavail == 0};
}

}  // namespace zodazador::platform::fs
