/*
 * Opens and locks the files that mark a single running instance. Both open functions go through
 * one helper that creates the file if needed, refuses a link and keeps the descriptor out of
 * started programs. The caller then takes an flock on that descriptor, with or without waiting,
 * and may replace the file's text while it holds the lock. Calls interrupted by a signal are
 * retried, and other failures carry the system's error with a short context.
 */
#include "platform/src/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform {

namespace {

Result<Fd> open_for_lock(const std::filesystem::path& path, int access, unsigned mode) {
  int fd = -1;
  do {
    // O_NOFOLLOW makes a link in the last component fail the open, so the lock never lands on a
    // file the link points to.
    fd = ::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fs::os_error(errno).context("open " + path.string()));
  return Fd(fd);
}

}  // namespace

Result<Fd> open_lock_file(const std::filesystem::path& path) {
  return open_for_lock(path, O_RDWR, 0600);
}

Result<Fd> open_lock_file_read_only(const std::filesystem::path& path, unsigned mode) {
  return open_for_lock(path, O_RDONLY, mode);
}

Result<bool> try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another open file holds the lock, which is reported as false rather than
    // as an error.
    if (errno == EWOULDBLOCK) return false;
    return fail(fs::os_error(errno).context("lock"));
  }
  return true;
}

Result<void> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return fail(fs::os_error(errno).context("lock"));
  }
  return {};
}

Result<void> rewrite_lock_file(int fd, std::string_view text) {
  // Truncating first keeps the tail of a longer old text from outliving the new one. pwrite at
  // explicit offsets writes from 0 whatever the descriptor's current position.
  if (::ftruncate(fd, 0) != 0) return fail(fs::os_error(errno).context("truncate"));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error(errno).context("write"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace zodazador::platform
