// The install rule (cmake/install.cmake), run on a small program of the same name: what
// `cmake --install` with DESTDIR leaves where a packager picks it up. The real program is the same
// rule on a larger file; a small one keeps the test to seconds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include "testing/support/child.hpp"
#include "testing/support/program_process.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

ProcessResult run_tool(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  ProcessOptions o;
  o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/nonexistent"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.deadline = std::chrono::seconds(180);
  ProcessResult r = run_process(argv, o);
  EXPECT_FALSE(r.timed_out) << argv.at(0);
  return r;
}

// The names of the file's sections, as readelf lists them.
std::set<std::string> section_names(const std::filesystem::path& file) {
  ProcessResult r = run_tool({"/usr/bin/readelf", "-S", "-W", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    size_t open = line.find("] ");
    if (line.find('[') == std::string::npos || open == std::string::npos) continue;
    std::istringstream fields(line.substr(open + 2));
    std::string name;
    if (fields >> name) names.insert(name);
  }
  return names;
}

mode_t mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_number(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(InstallRule, PutsTheProgramStrippedAndItsDebugInformationApart) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "src");
  put_file(tmp / "src" / "CMakeLists.txt",
           "cmake_minimum_required(VERSION 3.25)\n"
           "project(install_rule LANGUAGES CXX)\n"
           "include(\"" + std::string(ZZ_SOURCE_DIR) + "/cmake/install.cmake" + "\")\n"
           "add_executable(zodazador main.cpp)\n"
           "zz_install_program(zodazador)\n");
  // Says it runs, then waits for the test's SIGTERM.
  put_file(tmp / "src" / "main.cpp",
           "#include <unistd.h>\n#include <cstdio>\n"
           "int main() { std::puts(\"running\"); std::fflush(stdout); pause(); }\n");
  ProcessResult r = run_tool({ZZ_CMAKE, "-S", (tmp / "src").string(), "-B", (tmp / "build").string(),
                         "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" ZZ_NINJA,
                         "-DCMAKE_CXX_COMPILER=" ZZ_CXX, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = run_tool({ZZ_CMAKE, "--build", (tmp / "build").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_THAT(section_names(tmp / "build" / "zodazador"), Contains(".debug_info"));

  // A root whose umask lets nobody else in must still leave a program the service's account runs.
  const std::filesystem::path dest = tmp / "dest";
  const std::vector<std::string> install = {ZZ_CMAKE, "--install", (tmp / "build").string()};
  mode_t was = umask(077);
  r = run_tool(install, {"DESTDIR=" + dest.string()});
  umask(was);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::filesystem::path program = dest / "opt" / "zodazador" / "zodazador";
  const std::filesystem::path debug =
      dest / "usr" / "lib" / "debug" / "opt" / "zodazador" / "zodazador.debug";
  EXPECT_EQ(mode_bits(dest / "opt" / "zodazador"), 0755u);
  EXPECT_EQ(mode_bits(program), 0755u);
  EXPECT_EQ(mode_bits(debug), 0644u);
  std::set<std::string> stripped = section_names(program);
  EXPECT_THAT(stripped, Not(Contains(".debug_info")));
  EXPECT_THAT(stripped, Not(Contains(".symtab")));
  EXPECT_THAT(stripped, Contains(".gnu_debuglink"));
  std::set<std::string> kept = section_names(debug);
  EXPECT_THAT(kept, Contains(".debug_info"));
  EXPECT_THAT(kept, Contains(".symtab"));

  // The link names the debug file and carries its checksum, which a debugger checks.
  r = run_tool({"/usr/bin/objcopy", "--dump-section", ".gnu_debuglink=" + (tmp / "link").string(),
           program.string(), (tmp / "scratch").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string link = get_file(tmp / "link");
  ASSERT_EQ(link.size(), 20u);
  EXPECT_EQ(std::string(link.c_str()), "zodazador.debug");
  uint32_t recorded = 0;
  std::memcpy(&recorded, link.data() + 16, 4);
  std::string kept_bytes = get_file(debug);
  EXPECT_EQ(recorded, crc32(0, reinterpret_cast<const Bytef*>(kept_bytes.data()),
                            static_cast<uInt>(kept_bytes.size())));

  std::string manifest = get_file(tmp / "build" / "install_manifest.txt");
  EXPECT_EQ(manifest, program.string() + "\n" + debug.string());

  // Installed again while the installed program runs (an update under a running service): the
  // file is replaced, not written into.
  Child running({program.string()});
  ASSERT_EQ(running.line(std::chrono::seconds(20)), "running");
  ino_t before = inode_number(program);
  r = run_tool(install, {"DESTDIR=" + dest.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(inode_number(program), before);
  std::set<std::string> left;
  for (const auto& dir : {program.parent_path(), debug.parent_path()}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      left.insert(e.path().filename().string());
    }
  }
  EXPECT_EQ(left, (std::set<std::string>{"zodazador", "zodazador.debug"}));
  running.stop();
}

}  // namespace
}  // namespace zodazador::test
