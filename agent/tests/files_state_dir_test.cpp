/*
 * Checks how the state directory is chosen, how take_back_state_dir creates, reprotects, refuses
 * or moves it aside, how the state lock keeps processes out, how ensure_dir protects folders, and
 * which names count as binding files. StateDirEnv sets the state-directory variable and the
 * elevation override per case and clears both after each test. The TakeBack and StateDirTest tests
 * use the StateDirTest fixture: `state` (the paths checked), `tmp`, `logs`, and helpers such as
 * mode_of, owner_of, root() and add_binding. Tests and cases that change ownership or mount file
 * systems are skipped when the process is not root.
 */
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "agent/tests/files_fixture.hpp"
#include "base/src/time.hpp"
#include "platform/src/elevation.hpp"
#include "platform/src/file_lock.hpp"
#include "testing/support/child.hpp"

namespace zodazador::files {
namespace {

namespace stdfs = std::filesystem;
using test::get_file;
using test::put_file;

// The take-back's context for the state directory `dir`.
std::string taken_back(const stdfs::path& dir) {
  // Every take-back error that is compared as a whole string starts with this context, and the
  // offending path follows it.
  return "secure the state directory " + dir.string() + ": ";
}
// Added after the path in the errors for an entry that was planted in the tree.
constexpr const char* kMoveOut = ": look at it, move it out of the state directory, and try again";

class StateDirEnv : public ::testing::Test {
 protected:
  // Leaves no variable and no elevation override behind, so that later tests get the default
  // directory.
  void TearDown() override {
    unsetenv("ZODAZADOR_STATE_DIR");
    platform::set_elevated_for_testing(std::nullopt);
  }
};

TEST_F(StateDirEnv, OverrideOnlyForAnUnelevatedProcessAndANonEmptyValue) {
  struct Case {
    const char* value;
    bool elevated;
    std::string want;
  };
  // The value is used as it is, trailing space included, only when it is set, not empty, and the
  // process is unelevated. In every other case the result is /var/lib/zodazador. dir and root are
  // always the same, and unprotected is false even for the override.
  const Case cases[] = {
      {"/tmp/zz state ", false, "/tmp/zz state "},
      {"", false, "/var/lib/zodazador"},
      {"/tmp/zz", true, "/var/lib/zodazador"},
      {nullptr, false, "/var/lib/zodazador"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.value) {
      setenv("ZODAZADOR_STATE_DIR", c.value, 1);
    } else {
      unsetenv("ZODAZADOR_STATE_DIR");
    }
    platform::set_elevated_for_testing(c.elevated);
    BindingPaths p = state_dir();
    EXPECT_EQ(p.dir, c.want);
    EXPECT_EQ(p.root, c.want);
    EXPECT_FALSE(p.unprotected);
  }
  // default_state_dir ignores the variable even where state_dir would take it.
  setenv("ZODAZADOR_STATE_DIR", "/tmp/zz", 1);
  platform::set_elevated_for_testing(false);
  EXPECT_EQ(default_state_dir().dir, "/var/lib/zodazador");
}

class TakeBack : public StateDirTest {};

TEST_F(TakeBack, CreatesAMissingDirectoryProtected) {
  ASSERT_TRUE(take_back_state_dir(state));
  // 02775 is setgid plus read, write and search for the owner and the group. The directory is
  // created with nothing in it.
  EXPECT_EQ(mode_of(state.dir), 02775u);
  EXPECT_TRUE(stdfs::is_empty(state.dir));
}

TEST_F(TakeBack, ReprotectsATrustedTree) {
  TestKey key = make_key();
  BindingPaths b = add_binding(key);
  put_file(state.dir / "logging-on", "");
  put_file(state.dir / "agent.lock", "");
  put_file(state.dir / "links.lock", "");
  put_file(state.dir / "agent.pid", "1 1 service\n");
  stdfs::create_directory(state.dir / "Logs");
  put_file(state.dir / "Logs" / "zodazador-agent.log", "line\n");
  // Strips every entry and then the directory to 0700 owner-only, so the take-back has to set each
  // mode again.
  for (const auto& e : stdfs::recursive_directory_iterator(state.dir)) {
    stdfs::permissions(e.path(), stdfs::perms::owner_all);
  }
  stdfs::permissions(state.dir, stdfs::perms::owner_all);

  ASSERT_TRUE(take_back_state_dir(state));
  // Folders get 02775, the key and both lock files get 0640, and the other plain files get 0664.
  EXPECT_EQ(mode_of(state.dir), 02775u);
  EXPECT_EQ(mode_of(b.dir), 02775u);
  EXPECT_EQ(mode_of(state.dir / "Logs"), 02775u);
  EXPECT_EQ(mode_of(agent_key_path(b.dir)), 0640u);
  EXPECT_EQ(mode_of(state_path(b.dir)), 0664u);
  EXPECT_EQ(mode_of(state.dir / "logging-on"), 0664u);
  // Whoever can open the agent's lock file can lock it and keep the agent from starting.
  EXPECT_EQ(mode_of(state.dir / "agent.lock"), 0640u);
  // The enrolments' lock likewise: whoever locks it keeps every enrolment waiting.
  EXPECT_EQ(mode_of(state.dir / "links.lock"), 0640u);
  EXPECT_EQ(mode_of(state.dir / "agent.pid"), 0664u);
  EXPECT_EQ(mode_of(state.dir / "Logs" / "zodazador-agent.log"), 0664u);
  // The key still reads after its mode has changed, so the take-back keeps what the files hold.
  EXPECT_TRUE(read_agent_key(b.dir).value().has_value());
}

// A state directory on a file system mounted read-only: root's rights do not help there, so the
// refusal says what is wrong, and what the folder held stays as it was. The mount is made in a
// child in a mount namespace of its own, which sends back its refusal.
TEST_F(TakeBack, OnAReadOnlyFileSystemSaysSo) {
  if (!root()) GTEST_SKIP() << "a read-only mount needs root";
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "the folder is there" : "the folder is missing");
    // Each pass starts without the folder. The first pass makes it 0700 with a marker inside, so
    // an untouched folder can be recognized afterwards.
    stdfs::remove_all(state.dir);
    if (exists) {
      stdfs::create_directory(state.dir);
      stdfs::permissions(state.dir, stdfs::perms::owner_all);
      put_file(state.dir / "logging-on", "");
    }
    // The lambda runs in a child, and its returned string comes back as `said`. The mounts it
    // makes stay in the child's own namespace.
    const std::string said = test::told_by_child([&] {
      const std::string at = tmp.path().string();
      // Marking every mount private keeps the remount from spreading beyond the child. tmp is then
      // bind-mounted onto itself and that bind is remounted read-only. Any failure reports "no
      // mount namespace", and the test is then skipped, not failed.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount("none", at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return std::string("no mount namespace");
      }
      auto r = take_back_state_dir(state);
      return r ? std::string("taken back") : r.error().to_string();
    });
    if (said == "no mount namespace") GTEST_SKIP() << said;
    EXPECT_EQ(said, "the state directory " + state.dir.string() +
                        " is read-only: read-only file system (os error 30)");
    // The refusal creates nothing when the folder is missing and removes nothing when it is there.
    EXPECT_EQ(stdfs::exists(state.dir), exists);
    if (exists) {
      // The mode is still 0700, so the take-back changed no mode before it failed.
      EXPECT_EQ(mode_of(state.dir), 0700u);
      EXPECT_TRUE(stdfs::exists(state.dir / "logging-on"));
    }
  }
}

TEST_F(TakeBack, RefusesALinkAndLeavesItAlone) {
  stdfs::create_directory(tmp / "elsewhere");
  stdfs::permissions(tmp / "elsewhere", stdfs::perms::owner_all);
  // state.dir is a link to a real directory, so only a check made without following links can
  // refuse it.
  stdfs::create_directory_symlink(tmp / "elsewhere", state.dir);
  auto r = take_back_state_dir(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            taken_back(state.dir) + state.dir.string() +
                " is a link or junction: the state directory must be a folder of its own; remove "
                "the link and try again");
  // Refused before anything changes: the link stays, and its target keeps 0700.
  EXPECT_TRUE(stdfs::is_symlink(state.dir));
  EXPECT_EQ(mode_of(tmp / "elsewhere"), 0700u);
}

TEST_F(TakeBack, RefusesAFileInItsPlace) {
  // A regular file sits where the directory should be.
  put_file(state.dir, "x");
  auto r = take_back_state_dir(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            taken_back(state.dir) + state.dir.string() +
                " is not a directory: look at what is in its place, move it away, and try again");
}

TEST_F(TakeBack, MovesAForeignDirectoryAsideAndStartsAfresh) {
  if (!root()) GTEST_SKIP() << "giving the directory to another account needs root";
  stdfs::create_directory(state.dir);
  put_file(state.dir / "state.json", "{}");
  // Owned by kNobody, the folder counts as made by neither an administrator nor the service.
  ASSERT_EQ(chown(state.dir.c_str(), kNobody, kNobody), 0);

  // A binding folder is made inside the foreign folder first, so the folder moved aside holds more
  // than state.json.
  ASSERT_TRUE(ensure_binding_dir(state, (*binding_paths(state, std::string(64, 'a'))).dir));
  // Read before the take-back, so the seconds in the copy's name must be at least this value.
  uint64_t before = time::unix_now();
  auto taken = take_back_state_dir(state);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_TRUE(stdfs::is_empty(state.dir));
  EXPECT_EQ(owner_of(state.dir), 0u);
  EXPECT_EQ(mode_of(state.dir), 02775u);
  int asides = 0;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) {
    std::string n = e.path().filename().string();
    if (!n.starts_with("zodazador.untrusted-")) continue;
    ++asides;
    // substr(20) skips the 20 characters of "zodazador.untrusted-" and leaves the seconds.
    EXPECT_GE(std::stoull(n.substr(20)), before);
    EXPECT_EQ(get_file(e.path() / "state.json"), "{}");
  }
  EXPECT_EQ(asides, 1);
  EXPECT_TRUE(logs->contains("state directory was not created by an administrator; moved aside"));
  // Said to whoever took it back, and found again while the copy is there.
  ASSERT_TRUE(taken->moved_aside);
  EXPECT_EQ(taken->moved_aside->owner, kNobody);
  EXPECT_EQ(taken->moved_aside->links, 1u);
  EXPECT_TRUE(taken->moved_aside->path.filename().string().starts_with("zodazador.untrusted-"));
  // moved_aside finds the same copy again by scanning the folder beside the state directory.
  EXPECT_EQ(moved_aside(state), std::vector<MovedAside>{*taken->moved_aside});
  EXPECT_FALSE(taken->open_mode);
}

// Anyone may name a folder beside the state directory: only "<name>.untrusted-<digits>" folders
// are copies, found oldest first by their seconds however many digits they have, and no name
// ends the reading of them.
TEST_F(TakeBack, OnlyFoldersNamedAsCopiesAreFoundOldestFirst) {
  stdfs::create_directory(state.dir);
  const std::string copy = state.dir.filename().string() + ".untrusted-";
  // Only the all-digit names are copies: "9", "0010" and a 26-digit number larger than any uint64.
  // They come back ordered by value, 9 < 10 < the large one, and not as text, where "0010" would
  // sort before "9". "x", "12x", "-5" and the empty suffix are skipped.
  for (const char* name : {"x", "12x", "-5", "", "9", "0010", "99999999999999999999999999"}) {
    stdfs::create_directory(tmp.path() / (copy + name));
  }
  // A regular file with a copy's name is not a copy.
  put_file(tmp.path() / (copy + "7"), "a file, not a copy");
  std::vector<std::string> found;
  for (const MovedAside& aside : moved_aside(state)) {
    found.push_back(aside.path.filename().string().substr(copy.size()));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"9", "0010", "99999999999999999999999999"}));
}

// A state directory that every account could change (an administrator's `chmod 0777`) is given
// back to root and the service, and the take-back says it was open.
TEST_F(TakeBack, ADirectoryOpenToEveryAccountIsSetRightAndSaidSo) {
  stdfs::create_directory(state.dir);
  // chmod gives 0777 exactly, which create_directory would not, since the umask applies to it.
  ASSERT_EQ(chmod(state.dir.c_str(), 0777), 0);
  auto taken = take_back_state_dir(state);
  ASSERT_TRUE(taken) << taken.error().to_string();
  // open_mode reports the mode that was found, before it was set right.
  EXPECT_EQ(taken->open_mode, 0777u);
  EXPECT_FALSE(taken->moved_aside);
  EXPECT_EQ(mode_of(state.dir), 02775u);
  // Taken back again, there is nothing to say.
  auto again = take_back_state_dir(state);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->open_mode);

  // What anyone may have left meanwhile stops the take-back, said with how it could come there.
  ASSERT_EQ(chmod(state.dir.c_str(), 0777), 0);
  stdfs::create_directory(state.dir / "links.old");
  auto planted = take_back_state_dir(state);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().to_string(),
            taken_back(state.dir) +
                "it could be changed by every account until now (mode 0777; set back), and this "
                "was found in it: " +
                (state.dir / "links.old").string() +
                " is not a plain file: no folder of that name belongs there" + kMoveOut);
  // The mode is set right even though this take-back failed.
  EXPECT_EQ(mode_of(state.dir), 02775u);
}

// While one process holds the state lock, no other takes it: two enrolments, the window's in the
// service and a console's, write binding folders one after the other.
TEST_F(StateDirTest, TheStateLockKeepsOtherProcessesOut) {
  ASSERT_TRUE(ensure_dir(state.dir));
  // `held` carries the child's answer once it has tried the lock. `done` keeps the child holding
  // the lock until the parent has made its checks.
  int held[2], done[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(done), 0);
  test::Forked child([&] {
    auto lock = hold_state_lock(state);
    char c = lock ? 'y' : 'n';
    (void)!write(held[1], &c, 1);
    (void)!read(done[0], &c, 1);  // until the parent has looked
    return 0;
  });
  ASSERT_TRUE(child.started());
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Only root and the service's group may open the file: anyone who can, can lock it.
  EXPECT_EQ(mode_of(state.dir / "links.lock") & 0007, 0u);
  auto other = platform::open_lock_file_read_only(state.dir / "links.lock", 0640);
  ASSERT_TRUE(other);
  // Refused while the child holds the lock. try_lock_exclusive answers false and not an error.
  EXPECT_FALSE(platform::try_lock_exclusive(other->get()).value());
  (void)!write(done[1], &c, 1);
  ASSERT_NE(child.wait(), -1);
  // Once the child has exited, its lock is released and the same descriptor can take it.
  EXPECT_TRUE(platform::try_lock_exclusive(other->get()).value());
  for (int fd : {held[0], held[1], done[0], done[1]}) close(fd);
}

TEST_F(TakeBack, UnprotectedRecordOnlyCreates) {
  // With unprotected set, take-back only creates: an existing 0700 folder holding an unknown file
  // passes, and its mode is left as it is.
  state.unprotected = true;
  stdfs::create_directory(state.dir);
  stdfs::permissions(state.dir, stdfs::perms::owner_all);
  put_file(state.dir / "notes.txt", "");
  ASSERT_TRUE(take_back_state_dir(state));
  EXPECT_EQ(mode_of(state.dir), 0700u);
}

// Each case plants something in an otherwise sound tree and says what the take-back does.
TEST_F(TakeBack, SweepsPlantedEntries) {
  struct Case {
    std::string name;
    bool needs_root;
    // Plants into the state directory; returns the path the error names, if any.
    std::function<stdfs::path(const stdfs::path& root, const stdfs::path& binding)> plant;
    std::string error;    // suffix after the path; empty: the take-back succeeds
    stdfs::path removed;  // relative to the binding folder: must be gone afterwards
  };
  // Gives p to kNobody. Only the cases marked needs_root use it.
  auto foreign = [](const stdfs::path& p) { EXPECT_EQ(chown(p.c_str(), kNobody, kNobody), 0); };
  const std::string kId(64, 'a');
  const Case cases[] = {
      {"foreign state.json is deleted", true,
       [&](auto&, auto& b) {
         put_file(b / "state.json", "{}");
         foreign(b / "state.json");
         return stdfs::path();
       },
       "", "state.json"},
      {"foreign other file stops", true,
       [&](auto&, auto& b) {
         put_file(b / "notes.txt", "");
         foreign(b / "notes.txt");
         return b / "notes.txt";
       },
       " was not written by an administrator or the service: it belongs to another account (uid "
       "65534), not to root or the service" +
           std::string(kMoveOut),
       ""},
      {"foreign logging-on stops", true,
       [&](auto& r, auto&) {
         put_file(r / "logging-on", "");
         foreign(r / "logging-on");
         return r / "logging-on";
       },
       " was not written by an administrator or the service: it belongs to another account (uid "
       "65534), not to root or the service" +
           std::string(kMoveOut),
       ""},
      {"foreign binding folder stops", true,
       [&](auto&, auto& b) {
         foreign(b);
         return b;
       },
       " was not created by an administrator or the service: it belongs to another account (uid "
       "65534), not to root or the service" +
           std::string(kMoveOut),
       ""},
      {"file in links", false,
       [&](auto& r, auto&) {
         // An entry directly in links must be a binding folder, so a plain file there stops the
         // take-back.
         put_file(r / "links" / "readme", "");
         return r / "links" / "readme";
       },
       " is not a plain file: nothing of the agent's is kept there as one" + std::string(kMoveOut),
       ""},
      {"upper-case folder in links", false,
       [&](auto& r, auto&) {
         // The name differs from a binding folder's name (kId) only in case, and it is still
         // refused.
         stdfs::path p = r / "links" / std::string(64, 'A');
         stdfs::create_directory(p);
         return p;
       },
       " is not a plain file: no folder of that name belongs there" + std::string(kMoveOut), ""},
      // As anyone may leave one while the directory is open to every account (mode 0777).
      {"folder beside links", false,
       [&](auto& r, auto&) {
         stdfs::create_directory(r / "links.old");
         return r / "links.old";
       },
       " is not a plain file: no folder of that name belongs there" + std::string(kMoveOut), ""},
      {"folder in a binding folder", false,
       [&](auto&, auto& b) {
         stdfs::create_directory(b / "sub");
         return b / "sub";
       },
       " is not a plain file: no folder of that name belongs there" + std::string(kMoveOut), ""},
      {"folder in Logs", false,
       [&](auto& r, auto&) {
         stdfs::create_directories(r / "Logs" / "old");
         return r / "Logs" / "old";
       },
       " is not a plain file: no folder of that name belongs there" + std::string(kMoveOut), ""},
      {"link in a binding folder", false,
       [&](auto&, auto& b) {
         // A known name does not help a link: it is refused, not removed, and its target is never
         // touched.
         stdfs::create_symlink("/etc/passwd", b / "status.json");
         return b / "status.json";
       },
       " is a link or junction, which the state directory never holds" + std::string(kMoveOut), ""},
      {"pipe in the state directory", false,
       [&](auto& r, auto&) {
         // A FIFO that carries a marker's name is still not a plain file.
         EXPECT_EQ(mkfifo((r / "offline").c_str(), 0600), 0);
         return r / "offline";
       },
       " is not a plain file: nothing of the agent's is kept there as one" + std::string(kMoveOut),
       ""},
      {"hard-linked known file is deleted", false,
       [&](auto& r, auto& b) {
         // The outside file is read-only (0400) and has a second name in the binding folder. Under
         // a known name, only that name is removed (the check below).
         put_file(r.parent_path() / "precious", "x");
         stdfs::permissions(r.parent_path() / "precious", stdfs::perms::owner_read);
         stdfs::create_hard_link(r.parent_path() / "precious", b / "status.json");
         return stdfs::path();
       },
       "", "status.json"},
      {"hard-linked other file stops", false,
       [&](auto& r, auto& b) {
         put_file(r.parent_path() / "precious", "x");
         stdfs::permissions(r.parent_path() / "precious", stdfs::perms::owner_read);
         // The same hard link under a name no binding file has stops the take-back.
         stdfs::create_hard_link(r.parent_path() / "precious", b / "notes.txt");
         return b / "notes.txt";
       },
       " is a hard link (the same file has another name, maybe outside the state directory)" +
           std::string(kMoveOut),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root()) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    test::TempDir t;
    // Each case gets a fresh tree of its own, protected, so that nothing one case plants carries
    // over to the next.
    BindingPaths s{t / "zodazador", t / "zodazador", false};
    BindingPaths b = *binding_paths(s, kId);
    ASSERT_TRUE(ensure_binding_dir(s, b.dir));
    stdfs::path named = c.plant(s.root, b.dir);
    // Cleared so that the "planted agent file" check sees only this take-back's log.
    logs->clear();
    auto r = take_back_state_dir(s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), taken_back(s.dir) + named.string() + c.error);
    }
    if (!c.removed.empty()) {
      // symlink_status keeps a leftover dangling link from passing as gone.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(b.dir / c.removed)));
      EXPECT_TRUE(logs->contains("planted agent file"));
    }
    // A file outside that was linked in keeps its permissions.
    if (stdfs::exists(t / "precious")) {
      EXPECT_EQ(mode_of(t / "precious"), 0400u);
    }
  }
}

TEST_F(StateDirTest, EnsureDirProtectsOnlyWhatItCreates) {
  stdfs::create_directory(state.dir);
  stdfs::permissions(state.dir, stdfs::perms::owner_all);
  // ensure_dir on an existing folder leaves its 0700 mode as it is.
  ASSERT_TRUE(ensure_dir(state.dir));
  EXPECT_EQ(mode_of(state.dir), 0700u);

  stdfs::path deep = state.dir / "a" / "b";
  // Only the last folder it creates gets 02775. "a", created on the way there, does not.
  ASSERT_TRUE(ensure_dir(deep));
  EXPECT_EQ(mode_of(deep), 02775u);
  EXPECT_NE(mode_of(state.dir / "a"), 02775u);

  put_file(state.dir / "file", "");
  // A regular file on the path makes the creation fail, and the outermost context names the full
  // path that was asked for.
  auto r = ensure_dir(state.dir / "file" / "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "create " + (state.dir / "file" / "x").string());
}

TEST(KnownBindingFiles, ExactNamesAndTemporaryFiles) {
  // Exact names and names ending in .tmp count. logging-on, a name in another case, a suffixed
  // name, an unknown name and the empty name do not.
  for (std::string_view n : {"agent.key", "state.json", "status.json", "offline", "autostart-off",
                             "keep-offline", "agent.tmp", "x.tmp"}) {
    EXPECT_TRUE(is_known_binding_file(n)) << n;
  }
  for (std::string_view n : {"logging-on", "State.json", "agent.key.bak", "notes.txt", ""}) {
    EXPECT_FALSE(is_known_binding_file(n)) << n;
  }
}

}  // namespace
}  // namespace zodazador::files
