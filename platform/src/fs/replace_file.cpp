/*
 * Replaces a file by writing a fresh temporary neighbour and renaming it over the target. After
 * the first error, every later step is skipped, the temporary file is deleted and that first error
 * is returned.
 */
#include "platform/src/fs/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform::fs {

Result<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  int err = 0;
  while (err == 0 && !text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    // EINTR leaves err at 0, so the loop retries the write with the same remaining text.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) text.remove_prefix(static_cast<size_t>(n));
  }
  // fchmod sets the mode again because the umask may have cleared bits of open's mode.
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  // The folder flush makes the rename durable. Its failure is ignored because the new file is
  // already in place.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace zodazador::platform::fs
