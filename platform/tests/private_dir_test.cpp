/*
 * Checks that ensure_private_dir makes any missing parents and a final directory with mode 0700,
 * and accepts that directory again on a later call. When something is already at the path, it must
 * fail with a message naming why and leave the entry's mode unchanged. That covers a link to a
 * folder, a dangling link, a plain file, a folder open to group or others, and a folder owned by
 * another uid. The case that needs chown runs only as root.
 */
#include "platform/src/fs/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/support/temp_dir.hpp"

namespace zodazador::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Uses lstat, so a link's own mode is read rather than its target's. Only the permission and
// special bits (07777) are kept, and a path that cannot be looked at, such as a missing one, gives
// 0.
uint32_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateDir, MadeForThisAccountAlone) {
  test::TempDir tmp;
  const stdfs::path dir = tmp / "a" / "b" / "run";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_TRUE(stdfs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Found again as it was left.
  EXPECT_TRUE(ensure_private_dir(dir));
}

// What someone else could have made in its place is refused and left as it is.
TEST(PrivateDir, AnythingElseInItsPlaceIsRefused) {
  // `plant` builds the entry at the path before the call, `why` is a substring the error text must
  // contain, and `needs_root` marks a case whose setup calls chown.
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    std::string why;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"link to a folder",
       [](const stdfs::path& p) {
         stdfs::create_directory(p.string() + ".real");
         ::chmod((p.string() + ".real").c_str(), 0700);
         // The target is made 0700, so the link itself is the only thing to refuse.
         stdfs::create_directory_symlink(p.string() + ".real", p);
       },
       "is a link"},
      {"dangling link",
       [](const stdfs::path& p) { stdfs::create_symlink(p.string() + ".nowhere", p); },
       "is a link"},
      {"file", [](const stdfs::path& p) { std::ofstream(p) << "x"; },
       "not a directory (os error 20)"},
      {"open to others",
       [](const stdfs::path& p) {
         stdfs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       "open to other accounts (mode 0777)"},
      {"readable by the group",
       [](const stdfs::path& p) {
         stdfs::create_directory(p);
         ::chmod(p.c_str(), 0750);
       },
       "open to other accounts (mode 0750)"},
      {"another account's",
       [](const stdfs::path& p) {
         stdfs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       "owned by uid 4242", true},
  };
  for (const Case& c : cases) {
    // Without root the chown to uid 4242 would fail, so that case is skipped rather than failed.
    if (c.needs_root && ::geteuid() != 0) continue;
    test::TempDir tmp;
    const stdfs::path dir = tmp / "run";
    c.plant(dir);
    // Taken with lstat, so for the link cases this is the link's own mode, which must also survive
    // the refusal.
    const uint32_t before = mode_of(dir);
    auto made = ensure_private_dir(dir);
    ASSERT_FALSE(made) << c.name;
    EXPECT_NE(made.error().to_string().find(c.why), std::string::npos)
        << c.name << ": " << made.error().to_string();
    EXPECT_EQ(mode_of(dir), before) << c.name << " was changed";
  }
}

}  // namespace
}  // namespace zodazador::platform::fs
