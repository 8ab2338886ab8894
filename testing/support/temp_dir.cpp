/*
 * Creates a uniquely named directory with mkdtemp under a base folder, the system temporary folder
 * by default, and removes it with all its contents on destruction; put_file and get_file write and
 * read whole files in binary mode.
 */
#include "testing/support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zodazador::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string tmpl = (base / "zz-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so afterwards the buffer holds the path it created.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or foreign-owned entries; removal as root or owner still works.
  std::filesystem::remove_all(path_, ec);
}

void put_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string get_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zodazador::test
