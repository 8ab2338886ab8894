#pragma once
// A fresh directory for one test, removed with everything in it at the end.

#include <filesystem>
#include <string_view>

namespace zodazador::test {

class TempDir {
 public:
  TempDir();
  // Under `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` directly (test fixtures, not the product's writer).
void put_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path`; an empty text when it cannot be read.
std::string get_file(const std::filesystem::path& path);

}  // namespace zodazador::test
