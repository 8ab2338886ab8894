/*
 * Tests tray start-up: reading version text, the per-user lock, the quit and open request files,
 * and handing the icon between versions. LockHolder runs a separate process that holds the lock
 * with given content and, if asked, quits once the quit request appears. TrayStartTest points the
 * environment at temporary folders and turns logging on. It gives the take-over a ManualClock and
 * a sleep hook that counts pauses and advances the clock, so waits pass in virtual time. log() and
 * logged() read the window log back.
 */
#include "tray/src/app/start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/src/built_in_addresses.hpp"
#include "base/src/text.hpp"
#include "testing/support/child.hpp"
#include "testing/support/time_scale.hpp"
#include "tray/tests/loop_fixture.hpp"

namespace zodazador::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// parts is nullopt when the text must be refused.
struct VersionCase {
  std::string_view text;
  std::optional<std::vector<uint64_t>> parts;
};

class VersionPartsTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionPartsTable, Reads) { EXPECT_EQ(version_parts(GetParam().text), GetParam().parts); }

using V = std::vector<uint64_t>;
// A part of UINT64_MAX is accepted, but one more overflows and is refused. Whitespace around the
// text is trimmed. A space inside, an empty part, a trailing dot or a sign is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionPartsTable,
    ::testing::Values(VersionCase{"1.2.3", V{1, 2, 3}}, VersionCase{" 1.2.2\n", V{1, 2, 2}},
                      VersionCase{"1.2.3.0", V{1, 2, 3, 0}}, VersionCase{"2", V{2}},
                      VersionCase{"18446744073709551615.0", V{UINT64_MAX, 0}},
                      VersionCase{"18446744073709551616", std::nullopt},
                      VersionCase{"", std::nullopt}, VersionCase{"abc", std::nullopt},
                      VersionCase{"1..2", std::nullopt}, VersionCase{"1.2.", std::nullopt},
                      VersionCase{"1.-2", std::nullopt}, VersionCase{"1.2 .3", std::nullopt}));

// A tray of another process holding the lock with `content` in the file; it quits when it finds
// the quit request, unless told to stay.
class LockHolder {
 public:
  // The other process writes "r" to the pipe only after it holds the lock and has written the
  // content, so held_ is true only for a real holder. It exits with 2 if any step fails.
  LockHolder(const fs::path& lock, const fs::path& quit, std::string content, bool quits) {
    int ready[2];
    // If the pipe cannot be made, held_ stays false.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const std::string lock_text = lock.string();
    const std::string quit_text = quit.string();
    holder_.emplace([&] {
      int fd = open(lock_text.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || ftruncate(fd, 0) != 0 ||
          write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        return 2;
      }
      (void)!write(ready[1], "r", 1);
      while (!quits || access(quit_text.c_str(), F_OK) != 0) usleep(2000);
      return 0;
    });
    // Closing the write end here means a holder that dies makes poll report a hangup. read then
    // returns 0 rather than 1, and held_ stays false.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    held_ = holder_->started() && poll(&p, 1, static_cast<int>(test::scaled(10s).count())) == 1 &&
            read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  bool held() const { return held_; }

 private:
  std::optional<test::Forked> holder_;
  bool held_ = false;
};

class TrayStartTest : public ::testing::Test {
 protected:
  test::TempDir runtime;
  test::TempDir home;
  test::TempDir state;
  test::ScopedEnv env;
  ManualClock clock;
  int sleeps = 0;
  bool real_pause = false;  // gives a real holder time to see the quit request
  TakeOverTiming timing;

  void SetUp() override {
    env.set("XDG_RUNTIME_DIR", runtime.path().string())
        .set("USERNAME", "tester")
        .set("XDG_DATA_HOME", home.path().string())
        .set("ZODAZADOR_STATE_DIR", state.path().string())
        .set("ZODAZADOR_LANG", std::nullopt);
    // The logging-on file and the flag together make start-up write the lines that logged() looks
    // for.
    test::put(state / "logging-on", "");
    set_logging_flag_for_testing(true);
    timing.clock = &clock;
    // Each sleep is counted and advances the manual clock by the span asked for. It pauses 5 ms
    // for real only when real_pause is set.
    timing.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      clock.advance(d);
      if (real_pause) std::this_thread::sleep_for(5ms);
    };
  }

  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(window_log_path());
    // Drops everything up to the first space, so only the message part of each line is compared.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  bool logged(std::string_view line) const {
    for (const auto& l : log()) {
      if (l == line) return true;
    }
    return false;
  }
};

TEST_F(TrayStartTest, FilesAreNamedForTheUser) {
  // Each name carries USERNAME ("tester") and lies in XDG_RUNTIME_DIR.
  EXPECT_EQ(lock_path(), runtime / "zodazador-tray-tester.lock");
  EXPECT_EQ(quit_request_path(), runtime / "zodazador-tray-tester.quit");
  EXPECT_EQ(open_request_path(), runtime / "zodazador-tray-tester.open");
}

struct HolderCase {
  std::string content;
  bool newer;
};

class TakeOverTable : public TrayStartTest, public ::testing::WithParamInterface<HolderCase> {};

// The holder quits on request. Older or unreadable content ("", "abc", "\xff\xfe") is treated as
// older and taken over. Equal or newer content is left alone. "1.10.0" counts as newer because
// parts compare as numbers, 10 > 2.
TEST_P(TakeOverTable, ANewerStartTakesOverAnOlderIcon) {
  const HolderCase& c = GetParam();
  LockHolder holder(lock_path(), quit_request_path(), c.content, true);
  ASSERT_TRUE(holder.held());
  // The real holder polls every 2 ms, so each virtual sleep also waits a little for real.
  real_pause = true;
  TakeOver took = take_over_icon(timing);
  EXPECT_EQ(took.owner, c.newer) << "holder with " << c.content;
  // In both cases no quit request is left behind.
  EXPECT_FALSE(fs::exists(quit_request_path()));
  if (c.newer) {
    EXPECT_TRUE(took.lock.valid());
    // The new owner writes its own version, 1.2.3, into the lock.
    EXPECT_EQ(test::get_file(lock_path()), "1.2.3");
    EXPECT_TRUE(logged("an icon of version " + quoted(text::trim(c.content)) +
                       " runs; this is 1.2.3: asking it to quit"));
    EXPECT_TRUE(logged("took the icon over from the older version"));
  } else {
    // A same or newer holder means no waiting at all, and its lock content is kept.
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(test::get_file(lock_path()), c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TakeOverTable,
                         ::testing::Values(HolderCase{"1.2.2", true}, HolderCase{"1.2", true},
                                           HolderCase{"1", true}, HolderCase{"0.9.9", true},
                                           HolderCase{" 1.2.2\n", true}, HolderCase{"", true},
                                           HolderCase{"abc", true}, HolderCase{"\xff\xfe", true},
                                           HolderCase{"1.2.3", false}, HolderCase{"1.2.3.0", false},
                                           HolderCase{"1.10.0", false}, HolderCase{"2.0", false}));

// The holder never quits. Ten seconds pass in virtual time only; then the quit request is
// withdrawn and an open request is left for the running icon.
TEST_F(TrayStartTest, AnIconThatNeverQuitsGetsTheOpenRequestAfterTenSeconds) {
  LockHolder holder(lock_path(), quit_request_path(), "1.2.2", false);
  ASSERT_TRUE(holder.held());
  const auto began = clock.monotonic_now();
  EXPECT_FALSE(start_tray(StartFlags{true, true}, StartHooks{{}, timing}));
  EXPECT_EQ(clock.monotonic_now() - began, 10s);
  EXPECT_EQ(sleeps, 50);  // a try every 200 ms, the last one at the deadline
  EXPECT_FALSE(fs::exists(quit_request_path()));
  EXPECT_TRUE(fs::exists(open_request_path()));
  EXPECT_TRUE(logged("the older icon did not quit; handing the open request over"));
}

TEST_F(TrayStartTest, AnIconOfTheSameVersionIsLeftAlone) {
  LockHolder holder(lock_path(), quit_request_path(), "1.2.3", true);
  ASSERT_TRUE(holder.held());
  // With default flags nothing is asked of the running icon. With the first flag set, an empty
  // open request file is left for it.
  EXPECT_FALSE(start_tray(StartFlags{}, StartHooks{{}, timing}));
  EXPECT_FALSE(fs::exists(open_request_path()));
  EXPECT_FALSE(start_tray(StartFlags{true, false}, StartHooks{{}, timing}));
  EXPECT_TRUE(fs::exists(open_request_path()));
  EXPECT_EQ(test::get_file(open_request_path()), "");
  EXPECT_FALSE(fs::exists(quit_request_path()));
}

// Leftover requests and older text in the lock: the start becomes the owner, runs the repair hook,
// removes both request files and writes 1.2.3 into the lock.
TEST_F(TrayStartTest, TheOwnerClearsLeftoverRequestsAndHoldsALockNoChildInherits) {
  test::put(open_request_path(), "");
  test::put(quit_request_path(), "");
  test::put(lock_path(), "0.1.0 and more text");
  env.set("ZODAZADOR_LANG", "de");
  bool repaired = false;
  auto start = start_tray(StartFlags{true, true}, StartHooks{[&] { repaired = true; }, timing});
  ASSERT_TRUE(start);
  EXPECT_TRUE(repaired);
  EXPECT_FALSE(fs::exists(open_request_path()));
  EXPECT_FALSE(fs::exists(quit_request_path()));
  EXPECT_EQ(test::get_file(lock_path()), "1.2.3");
  ASSERT_TRUE(start->lock.valid());
  // FD_CLOEXEC keeps started programs from inheriting and holding the lock.
  EXPECT_TRUE(fcntl(start->lock.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(start->state_dir, state.path());
  EXPECT_EQ(start->lang, Lang::De);
  EXPECT_EQ(current_lang(), Lang::De);
  EXPECT_TRUE(start->flags.open_at_start && start->flags.opened_by_hand);
  // The current language is global, so it is reset for later tests.
  set_current_lang(Lang::En);

  // While it holds the lock a second start of the same version ends.
  EXPECT_FALSE(take_over_icon(timing).owner);
}

TEST_F(TrayStartTest, ALockFileThatCannotBeOpenedMeansNotOwner) {
  // XDG_RUNTIME_DIR names a regular file, so no lock can be opened under it.
  test::put(runtime / "not-a-folder", "");
  env.set("XDG_RUNTIME_DIR", (runtime / "not-a-folder").string());
  EXPECT_FALSE(take_over_icon(timing).owner);
  EXPECT_FALSE(start_tray(StartFlags{true, false}, StartHooks{{}, timing}));
}

// Without the session's runtime folder the lock is not looked for in the shared temporary
// folder: a lock that another account planted there, held by a "newer" icon that never quits,
// neither stops this icon nor takes its open request.
TEST_F(TrayStartTest, AnotherAccountsLockInTheSharedTemporaryFolderIsNotOurs) {
  test::TempDir shared;
  // Without XDG_RUNTIME_DIR the lock goes under XDG_DATA_HOME/ZODAZador/run. The lock planted
  // under TMPDIR is ignored, and nothing is written beside it.
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", shared.path().string());
  LockHolder planted(shared / "zodazador-tray-tester.lock", shared / "zodazador-tray-tester.quit",
                     "99.0.0", false);
  ASSERT_TRUE(planted.held());
  auto start = start_tray(StartFlags{true, true}, StartHooks{{}, timing});
  ASSERT_TRUE(start) << "the icon must start";
  EXPECT_EQ(lock_path(), home / "ZODAZador" / "run" / "zodazador-tray-tester.lock");
  EXPECT_EQ(test::get_file(lock_path()), "1.2.3");
  EXPECT_FALSE(fs::exists(shared / "zodazador-tray-tester.open"));
  EXPECT_EQ(sleeps, 0) << "nothing to wait for";
}

// A runtime folder that is not this user's alone is not used at all: the start behaves as when
// the lock cannot be opened.
TEST_F(TrayStartTest, ARefusedPrivateFolderOpensNothing) {
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path run = home / "ZODAZador" / "run";
  fs::create_directories(run);
  // perms::all gives mode 0777, so the run folder is refused and lock_path() comes back empty.
  fs::permissions(run, fs::perms::all);
  EXPECT_TRUE(lock_path().empty());
  EXPECT_FALSE(start_tray(StartFlags{true, false}, StartHooks{{}, timing}));
  EXPECT_TRUE(fs::is_empty(run)) << "no lock and no open request in it";
  EXPECT_TRUE(logged("no runtime folder: private folder " + run.string() +
                     ": open to other accounts (mode 0777)"));
}

TEST_F(TrayStartTest, APlantedLinkInPlaceOfTheLockIsNotFollowed) {
  test::put(home / "precious", "keep me");
  // The lock path is a symbolic link to another file. Take-over refuses it, and the target's
  // content is kept.
  fs::create_symlink(home / "precious", lock_path());
  EXPECT_FALSE(take_over_icon(timing).owner);
  EXPECT_EQ(test::get_file(home / "precious"), "keep me");
}

TEST_F(TrayStartTest, AnOldLogMovesIntoTheLogsFolderOnce) {
  const fs::path old = data_dir() / "window.log";
  test::put(old, "old lines\n");
  ASSERT_TRUE(start_tray(StartFlags{}, StartHooks{{}, timing}));
  EXPECT_FALSE(fs::exists(old));
  // rfind(..., 0) == 0 checks that the new log starts with the moved old lines.
  EXPECT_EQ(test::get_file(window_log_path()).rfind("old lines\n", 0), 0u);
}

TEST_F(TrayStartTest, AnExistingLogIsNeverOverwritten) {
  const fs::path old = data_dir() / "window.log";
  test::put(old, "old lines\n");
  test::put(window_log_path(), "new lines\n");
  ASSERT_TRUE(start_tray(StartFlags{}, StartHooks{{}, timing}));
  // When both logs exist, the old one stays where it is and the new one keeps its own start.
  EXPECT_EQ(test::get_file(old), "old lines\n");
  EXPECT_EQ(test::get_file(window_log_path()).rfind("new lines\n", 0), 0u);
}

TEST(TrayStartEnv, NotifyFlag) {
  // Only exactly "0" turns notifications off; "00", "false", an empty value and unset all leave
  // them on.
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"0", false}, {"00", true}, {"false", true}, {"", true}, {std::nullopt, true}}) {
    test::ScopedEnv env;
    env.set("ZODAZADOR_NOTIFY", value);
    EXPECT_EQ(notify_flag(), on) << value.value_or("(unset)");
  }
}

TEST(TrayStartEnv, StateDirectory) {
  test::ScopedEnv env;
  // An empty value falls back to the default, as unset does.
  env.set("ZODAZADOR_STATE_DIR", "");
  EXPECT_EQ(tray_state_dir(), fs::path("/var/lib/zodazador"));
  env.set("ZODAZADOR_STATE_DIR", "/srv/zz-state");
  EXPECT_EQ(tray_state_dir(), fs::path("/srv/zz-state"));
  env.set("ZODAZADOR_STATE_DIR", std::nullopt);
  EXPECT_EQ(tray_state_dir(), fs::path("/var/lib/zodazador"));
}

TEST_F(TrayStartTest, MakeTrayAppStartsTheTwoWorkersAndPresetsTheLoop) {
  // Notify is forced off, so the watcher must start "quiet". Both workers push a Refresh through
  // the proxy, so proxied counts 2. No window is open and nothing is busy yet.
  auto start = start_tray(StartFlags{false, false}, StartHooks{{}, timing});
  ASSERT_TRUE(start);
  start->notify = false;
  test::FakeDesktop desktop;
  std::vector<std::string> started;
  Workers w;
  w.watch = [&](EventProxy proxy, fs::path dir, bool notify) {
    started.push_back("watch " + dir.string() + (notify ? " notify" : " quiet"));
    EXPECT_TRUE(proxy(event::Refresh{}));
  };
  w.update_timer = [&](EventProxy proxy) {
    started.push_back("timer");
    EXPECT_TRUE(proxy(event::Refresh{}));
  };
  int proxied = 0;
  TrayApp tray = make_tray_app(
      std::move(*start), desktop,
      [&](TrayEvent) {
        ++proxied;
        return true;
      },
      std::move(w), clock);
  EXPECT_EQ(started,
            (std::vector<std::string>{"watch " + state.path().string() + " quiet", "timer"}));
  EXPECT_EQ(proxied, 2);
  EXPECT_EQ(tray.portal_url, built_in::kPortalUrl);
  EXPECT_TRUE(tray.facts.is<model::ServiceFacts::Unsupported>());
  EXPECT_TRUE(tray.lock.valid());
  EXPECT_EQ(tray.desktop, &desktop);
  EXPECT_EQ(tray.data_dir, data_dir());
  EXPECT_FALSE(tray.busy());
  EXPECT_FALSE(tray.window);
}

}  // namespace
}  // namespace zodazador::app
