#pragma once
// A log file held open for appending whole lines.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/src/error.hpp"

namespace zodazador::platform::fs {

class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens `path` for appending, creating it (readable by all, writable by the service group)
  // when missing; a link in its place is refused. Others may read, rename or delete the file
  // while it is open.
  static Result<AppendFile> open(const std::filesystem::path& path);

  // The file's size when it was opened (0 when it could not be read).
  uint64_t size_at_open() const { return size_; }
  // Appends all of `bytes` in as few system calls as the system allows; an interrupted call is
  // retried.
  Result<void> append(std::string_view bytes);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace zodazador::platform::fs
