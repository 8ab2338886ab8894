/*
 * Creates a folder if it is missing, then judges whatever is there rather than trusting mkdir. An
 * existing entry of any kind gets past mkdir with EEXIST. It is then checked only through a
 * descriptor opened without following a link, whose fstat gives the owner and mode.
 */
#include "platform/src/fs/private_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform::fs {

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  const std::string ctx = "private folder " + dir.string();
  std::error_code ec;
  // Errors here are ignored: a parent that could not be made shows up as mkdir's failure just
  // below.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(errno).context(ctx));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A link is refused either way (ELOOP, or ENOTDIR as O_DIRECTORY is judged first); the
    // message says which it was.
    struct stat link {};
    if (err == ELOOP || (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      return fail(Error("is a link").context(ctx));
    }
    return fail(os_error(err).context(ctx));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // errno is saved before close can change it, so the fstat failure reports its own error.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error(err).context(ctx));
  if (st.st_uid != ::geteuid()) {
    return fail(
        Error(fmt::format("owned by uid {}, not by this account (uid {})", st.st_uid, ::geteuid()))
            .context(ctx));
  }
  // 077 covers every group and other bit. For example, mode 0750 fails with "mode 0750", and only
  // 0700 or a subset of the owner bits passes.
  if ((st.st_mode & 077) != 0) {
    return fail(Error(fmt::format("open to other accounts (mode {:04o})", st.st_mode & 07777))
                    .context(ctx));
  }
  return {};
}

}  // namespace zodazador::platform::fs
