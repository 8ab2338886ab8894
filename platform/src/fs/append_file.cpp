/*
 * Keeps one descriptor open in append mode, so every write lands at the file's end even while
 * others append too. A move hands the descriptor over and leaves -1 in the source, so only one
 * destructor closes it.
 */
#include "platform/src/fs/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform::fs {
namespace {


}  // namespace

AppendFile::AppendFile(AppendFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0664);
  if (fd < 0) return os_fail(errno);
  AppendFile f;
  f.fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    // Returning here destroys f, which closes the descriptor. A failed fstat is not an error and
    // leaves the size at 0.
    if (!S_ISREG(st.st_mode)) return fail("not a plain file");
    f.size_ = static_cast<uint64_t>(st.st_size);
  }
  return f;
}

Result<void> AppendFile::append(std::string_view bytes) {
  if (fd_ < 0) return fail("the file is not open");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zodazador::platform::fs
