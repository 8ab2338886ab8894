/*
 * Checks the secure filesystem layer: Dir handles opened on a folder, with their atomic writes,
 * folder creation, renames and child lookups, and the free probes that never follow a final link.
 * It also checks account lookup and the elevation override. The SecureFs fixture makes this
 * process's own uid and gid the accounts before opening tmp as a Dir. Protection modes and group
 * settings therefore land without root, and files the tests create count as trusted. Accounts,
 * flush hook and elevation are process-wide overrides, which the tests reset after use.
 */
#include "platform/src/fs/secure_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/src/text.hpp"
#include "platform/src/elevation.hpp"
#include "platform/src/fs/accounts.hpp"
#include "testing/support/child.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using test::get_file;
using test::put_file;
using test::TempDir;

// The uid and gid of the account "nobody" that these tests expect.
constexpr uint32_t kNobody = 65534;

using text::bytes;

// The lstat result is not checked, so a missing path gives the zeroed struct and its mode and ids
// read as 0.
struct stat stat_of(const stdfs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

// Entries go to this process's own user and group, so the tests run without root too.
class SecureFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process's euid is both owner and the only trusted uid, and its egid is the group, so
    // chown to them needs no root.
    set_accounts_for_testing(Accounts{geteuid(), getegid(), {geteuid()}});
    auto d = Dir::open(tmp.path());
    ASSERT_TRUE(d) << d.error().to_string();
    dir = std::move(*d);
  }
  void TearDown() override { set_accounts_for_testing(std::nullopt); }

  TempDir tmp;
  Dir dir;
};

TEST(Elevation, FollowsTheTestOverride) {
  set_elevated_for_testing(false);
  EXPECT_FALSE(is_elevated());
  set_elevated_for_testing(true);
  EXPECT_TRUE(is_elevated());
  set_elevated_for_testing(std::nullopt);
  // With the override cleared, elevation falls back to whether the effective uid is root.
  EXPECT_EQ(is_elevated(), geteuid() == 0);
}

TEST(Accounts, MissingServiceGroupFallsBackToRoot) {
  // Neither name exists, so owner and group fall back to 0 and only root is trusted.
  Accounts a = lookup_accounts("zz-no-such-user-x", "zz-no-such-group-x");
  EXPECT_EQ(a.owner, 0u);
  EXPECT_EQ(a.group, 0u);
  EXPECT_EQ(a.trusted, std::vector<uint32_t>{0});
}

TEST(Accounts, ExistingServiceAccountIsTrusted) {
  Accounts a = lookup_accounts("nobody", "root");
  // Root comes first among the trusted uids, then the service account's.
  ASSERT_EQ(a.trusted.size(), 2u);
  EXPECT_EQ(a.trusted[0], 0u);
  EXPECT_EQ(a.trusted[1], kNobody);
}

TEST_F(SecureFs, AtomicWriteProtectsAndLeavesNoTemporaryFile) {
  struct Case {
    Protection p;
    mode_t mode;
  };
  // File ends as 0664 and Secret as 0640, both in this process's group. The second write replaces
  // the first, and the temporary name is gone afterward.
  for (Case c : {Case{Protection::File, 0664}, Case{Protection::Secret, 0640}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(dir.write_atomic("x.tmp", "x.json", bytes("old"), c.p));
    ASSERT_TRUE(dir.write_atomic("x.tmp", "x.json", bytes("new"), c.p));
    EXPECT_EQ(get_file(tmp / "x.json"), "new");
    EXPECT_EQ(stat_of(tmp / "x.json").st_mode & 07777, c.mode);
    EXPECT_EQ(stat_of(tmp / "x.json").st_gid, getegid());
    EXPECT_FALSE(stdfs::exists(tmp / "x.tmp"));
  }
}

// The folder is flushed after the rename, so that the new entry is on disk when the write
// returns; a flush that fails fails the write, and before the rename it leaves the old content.
TEST_F(SecureFs, AtomicWriteFlushesTheFileThenTheFolderAfterTheRename) {
  // One entry per call to the flush hook: the kind flushed, the last name of the flushed path, and
  // what the target held then.
  struct Seen {
    Flush what;
    std::string name;
    std::string target;  // the target's content at the moment of the flush
  };
  struct Case {
    const char* name;
    std::optional<Flush> failing;
    std::vector<Flush> flushes;
    bool ok;
    const char* content_after;
  };
  // A failing file flush comes before the rename, so there is no folder flush and "old" stays. A
  // failing folder flush comes after the rename, so "new" is already in place even though the
  // write returns an error.
  const Case cases[] = {
      {"both flushes pass", std::nullopt, {Flush::File, Flush::Dir}, true, "new"},
      {"the file's flush fails", Flush::File, {Flush::File}, false, "old"},
      {"the folder's flush fails", Flush::Dir, {Flush::File, Flush::Dir}, false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dir.write_atomic("x.tmp", "x.json", bytes("old"), Protection::File));
    std::vector<Seen> seen;
    set_flush_hook_for_testing([&](Flush what, const stdfs::path& path) -> Result<void> {
      seen.push_back({what, path.filename().string(), get_file(tmp / "x.json")});
      // Comparing against an empty optional never matches, so the first case fails nothing.
      if (what == c.failing) return fail(os_error(EIO));
      return {};
    });
    auto written = dir.write_atomic("x.tmp", "x.json", bytes("new"), Protection::File);
    // Cleared before the assertions, so an ASSERT that ends the test early cannot leave the hook
    // set for later cases or tests.
    set_flush_hook_for_testing(nullptr);
    EXPECT_EQ(written.has_value(), c.ok);
    ASSERT_EQ(seen.size(), c.flushes.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].what, c.flushes[i]) << i;
    EXPECT_EQ(seen[0].name, "x.tmp");
    EXPECT_EQ(seen[0].target, "old") << "the file is flushed before the rename";
    if (seen.size() > 1) {
      // The folder flush names the folder itself, whose last name is tmp's.
      EXPECT_EQ(seen[1].name, tmp.path().filename().string());
      EXPECT_EQ(seen[1].target, "new") << "the folder is flushed after the rename";
    }
    EXPECT_EQ(get_file(tmp / "x.json"), c.content_after);
    EXPECT_FALSE(stdfs::exists(tmp / "x.tmp")) << "a failed write leaves no part of a file";
  }
}

TEST_F(SecureFs, AtomicWriteSurvivesStaleTemporaryAndPlantedLinks) {
  put_file(tmp / "outside", "keep");
  // A leftover temporary with old content must neither block the write nor end up in the target.
  put_file(tmp / "s.tmp", "stale half-written");
  ASSERT_TRUE(dir.write_atomic("s.tmp", "s.json", bytes("one"), Protection::File));
  EXPECT_EQ(get_file(tmp / "s.json"), "one");

  // A link at the temporary name or at the target is replaced, never written through.
  stdfs::create_symlink(tmp / "outside", tmp / "s.tmp");
  // create_symlink fails if something is already at the name, so the target written just before is
  // removed first.
  stdfs::remove(tmp / "s.json");
  stdfs::create_symlink(tmp / "outside", tmp / "s.json");
  ASSERT_TRUE(dir.write_atomic("s.tmp", "s.json", bytes("two"), Protection::Secret));
  // "keep" untouched shows that neither link was written through.
  EXPECT_EQ(get_file(tmp / "outside"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(tmp / "s.json"));
  EXPECT_EQ(get_file(tmp / "s.json"), "two");
}

TEST_F(SecureFs, RefusesLinksAndOddEntries) {
  stdfs::create_directory(tmp / "real");
  put_file(tmp / "file", "x");
  stdfs::create_directory_symlink(tmp / "real", tmp / "dirlink");
  stdfs::create_symlink(tmp / "file", tmp / "filelink");
  // A FIFO is an entry that is neither a plain file, a folder nor a link.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);

  // Dir::open refuses a link as the last component, and open_following accepts it.
  auto l = Dir::open(tmp / "dirlink");
  ASSERT_FALSE(l);
  EXPECT_EQ(code_of(l.error()), Errc::IsLink);
  EXPECT_TRUE(Dir::open_following(tmp / "dirlink"));
  EXPECT_EQ(code_of(dir.open_dir("dirlink").error()), Errc::IsLink);
  EXPECT_EQ(code_of(dir.open_file("filelink").error()), Errc::IsLink);
  EXPECT_EQ(code_of(read_file(tmp / "filelink").error()), Errc::IsLink);
  EXPECT_EQ(code_of(read_file(tmp / "none").error()), Errc::NotFound);
  EXPECT_EQ(dir.open_file("fifo").error().to_string(), "not a plain file");
  EXPECT_EQ(read_file(tmp / "fifo").error().to_string(), "not a plain file");
  EXPECT_EQ(code_of(dir.open_dir("file").error()), Errc::NotDirectory);
  EXPECT_FALSE(dir.open_dir("../x"));

  // child_info reports each entry as it is, so the link to a folder is a Link, not a Directory.
  EXPECT_EQ(dir.child_info("dirlink")->kind, Kind::Link);
  EXPECT_EQ(dir.child_info("real")->kind, Kind::Directory);
  EXPECT_EQ(dir.child_info("file")->kind, Kind::File);
  EXPECT_EQ(dir.child_info("fifo")->kind, Kind::Other);
  EXPECT_EQ(code_of(dir.child_info("none").error()), Errc::NotFound);
}

// The probes look at the entry itself: a link is a link whether or not its target is there, and
// only a path that is not there is "none"; a path that cannot be looked at is an error, which the
// yes-or-no probes read as no.
TEST_F(SecureFs, EntryKindLooksAtTheEntryItself) {
  stdfs::create_directory(tmp / "folder");
  put_file(tmp / "file", "x");
  stdfs::create_symlink(tmp / "file", tmp / "filelink");
  stdfs::create_symlink(tmp / "gone", tmp / "dangling");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(tmp / "shut");
  put_file(tmp / "shut" / "inside", "x");
  // Mode 0 means a non-root process cannot look below this folder, which gives the permission
  // error case.
  ASSERT_EQ(chmod((tmp / "shut").c_str(), 0), 0);

  struct Case {
    stdfs::path path;
    bool error;
    std::optional<Kind> kind;
    bool plain;
    bool exists;
  };
  std::vector<Case> cases = {
      {tmp / "none", false, std::nullopt, false, false},
      {tmp / "file", false, Kind::File, true, true},
      {tmp / "folder", false, Kind::Directory, false, true},
      {tmp / "filelink", false, Kind::Link, false, true},
      {tmp / "dangling", false, Kind::Link, false, true},
      {tmp / "fifo", false, Kind::Other, false, true},
      {tmp / "file" / "below", true, std::nullopt, false, false},
  };
  // Root looks into a folder whatever its permissions.
  if (geteuid() != 0) cases.push_back({tmp / "shut" / "inside", true, std::nullopt, false, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto kind = entry_kind(c.path);
    auto link = is_link(c.path);
    // Both probes fail on exactly the error cases: a path through a plain file, or into the shut
    // folder.
    ASSERT_EQ(!kind, c.error);
    ASSERT_EQ(!link, c.error);
    if (!c.error) {
      EXPECT_EQ(*kind, c.kind);
      EXPECT_EQ(*link, c.kind == Kind::Link);
    }
    // These yes-or-no probes give false on errors as well as on a missing path.
    EXPECT_EQ(is_plain_file(c.path), c.plain);
    EXPECT_EQ(exists_no_follow(c.path), c.exists);
  }
  // Restored so that the temporary folder and its contents can be deleted.
  ASSERT_EQ(chmod((tmp / "shut").c_str(), 0700), 0);
}

TEST_F(SecureFs, RemoveFileTakesFilesAndLinksButNoFolder) {
  stdfs::create_directory(tmp / "empty");
  put_file(tmp / "file", "x");
  stdfs::create_directory_symlink(tmp / "empty", tmp / "dirlink");
  struct Case {
    const char* name;
    bool removed;
  };
  for (const Case& c :
       {Case{"file", true}, Case{"dirlink", true}, Case{"empty", false}, Case{"none", false}}) {
    // The link to a folder is removed as an entry, but an empty folder is not, and a missing name
    // gives false.
    EXPECT_EQ(remove_file(tmp / c.name), c.removed) << c.name;
  }
  EXPECT_FALSE(stdfs::exists(tmp / "file"));
  EXPECT_FALSE(stdfs::is_symlink(tmp / "dirlink"));
  // The folder survives both the removal of its link and the direct attempt on it.
  EXPECT_TRUE(stdfs::is_directory(tmp / "empty"));
}

TEST_F(SecureFs, MakeDirIsOwnerOnlyUntilProtected) {
  auto d = dir.make_dir("links");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(stat_of(tmp / "links").st_mode & 07777, 0700u);
  // Protection::Dir gives 02775: group-writable, with the setgid bit so that new entries take the
  // folder's group.
  ASSERT_TRUE(d->restrict(Protection::Dir));
  EXPECT_EQ(stat_of(tmp / "links").st_mode & 07777, 02775u);
  // An existing name fails with Exists instead of being opened.
  EXPECT_EQ(code_of(dir.make_dir("links").error()), Errc::Exists);
}

TEST_F(SecureFs, RenameWithoutReplaceKeepsTheTarget) {
  put_file(tmp / "a", "a");
  put_file(tmp / "b", "b");
  // Without replace, an existing target is refused with Exists and keeps its content. With
  // replace, "a" takes its place.
  EXPECT_EQ(code_of(dir.rename("a", dir, "b", false).error()), Errc::Exists);
  EXPECT_EQ(get_file(tmp / "b"), "b");
  ASSERT_TRUE(dir.rename("a", dir, "b", true));
  EXPECT_EQ(get_file(tmp / "b"), "a");
}

TEST_F(SecureFs, ReadFileIntoStopsAtTheBuffer) {
  put_file(tmp / "k", std::string(40, 'k'));
  std::array<uint8_t, 33> buf{};
  // 40 bytes into a 33-byte buffer: reading stops at 33 and is not an error.
  auto n = read_file_into(tmp / "k", buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 33u);
}

TEST_F(SecureFs, TrustFollowsTheOwner) {
  put_file(tmp / "f", "x");
  // The file belongs to this process's euid, which SetUp made trusted.
  EXPECT_TRUE(dir.child_info("f")->trusted_owner);
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  ASSERT_EQ(chown((tmp / "f").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(dir.child_info("f")->trusted_owner);
  // With only root trusted, reown gives the file to uid 0 and gid 0, after which it is trusted
  // again.
  set_accounts_for_testing(Accounts{0, 0, {0}});
  auto f = dir.open_file("f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->reown());
  EXPECT_EQ(stat_of(tmp / "f").st_uid, 0u);
  EXPECT_EQ(stat_of(tmp / "f").st_gid, 0u);
  EXPECT_TRUE(f->info()->trusted_owner);
}

// A process that may not give the secret to the service group keeps it to itself.
TEST_F(SecureFs, SecretStaysOwnerOnlyWhenTheGroupCannotBeSet) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  // The folder is given to nobody so the child, running as nobody, can write in it. Not being
  // root, the child cannot give the file to group 0, so the secret stays 0600 in nobody's group.
  ASSERT_EQ(chown(tmp.path().c_str(), kNobody, kNobody), 0);
  set_accounts_for_testing(Accounts{0, 0, {0}});
  test::Forked child([&] {
    // setgid comes first, because once setuid has dropped root, setgid would be refused.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
    auto d = Dir::open(tmp.path());
    if (!d || !d->write_atomic("agent.tmp", "agent.key", bytes("seed"), Protection::Secret)) {
      // Exit codes 2 and 3 tell the parent which step failed.
      return 3;
    }
    return 0;
  });
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stat_of(tmp / "agent.key").st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(tmp / "agent.key").st_gid, kNobody);
}

}  // namespace
}  // namespace zodazador::platform::fs
