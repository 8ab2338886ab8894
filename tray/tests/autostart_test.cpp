// The tray's two autostart switches and the repair of this user's login entry at start.

#include "platform/src/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/env.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/app/autostart.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/system/autostart.hpp"
#include "tray/tests/fixture.hpp"

namespace zodazador::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Entries that set_run_value writes are expected to quote this path in their Exec line, as the
// checks below show.
constexpr const char* kProgram = "/opt/zodazador/zodazador";
const char* const kEntry = "zodazador-tray.desktop";

// A temporary folder holds separate user and machine autostart folders, and the recorded
// visibility values and refresh count let the tests follow what the icon switch reported.
struct Autostart : ::testing::Test {
  test::TempDir tmp;
  AutostartPlaces places{tmp / "user", tmp / "machine", kProgram};
  std::vector<bool> visibility;
  int refreshes = 0;

  // A fresh switch is built for each call; it keeps its "tray-hidden" marker under tmp/"data" and
  // reports through the two recording lambdas.
  app::IconSwitch icon_switch() {
    return {tmp / "data", places, [this](bool v) { visibility.push_back(v); },
            [this] { ++refreshes; }};
  }
  std::string user_entry() const { return test::get_file(places.user_dir / kEntry); }
  // True only when this user's entry exists and is marked hidden, which is how an opt-out of the
  // machine's entry is stored.
  bool user_opted_out() const {
    auto e = platform::autostart::read_entry(places.user_dir);
    return e && e->hidden;
  }
};

// With a machine entry present, turning the icon off writes only a hidden opt-out for this user,
// and turning it on deletes that file again; each flip records one visibility value and one
// refresh.
TEST_F(Autostart, IconSwitchWithOnlyTheMachineEntry) {
  ASSERT_TRUE(platform::autostart::write_entry(places.machine_dir, kProgram));
  ASSERT_TRUE(run_value_present(places.machine_dir));

  app::set_icon_autostart(false, icon_switch());
  // No entry of this user is needed, only the opt-out of the machine's.
  EXPECT_TRUE(user_opted_out());
  EXPECT_FALSE(read_run_value(places.user_dir));
  EXPECT_TRUE(fs::exists(tmp / "data" / "tray-hidden"));
  EXPECT_EQ(visibility, std::vector<bool>{false});
  EXPECT_EQ(refreshes, 1);

  app::set_icon_autostart(true, icon_switch());
  EXPECT_FALSE(fs::exists(places.user_dir / kEntry));
  EXPECT_FALSE(fs::exists(tmp / "data" / "tray-hidden"));
  EXPECT_EQ(visibility, (std::vector<bool>{false, true}));
  EXPECT_EQ(refreshes, 2);
  // The machine's entry is never touched from here.
  EXPECT_TRUE(run_value_present(places.machine_dir));
}

// Without a machine entry the switch writes or deletes this user's own entry instead of an
// opt-out.
TEST_F(Autostart, IconSwitchWithoutTheMachineEntry) {
  app::set_icon_autostart(true, icon_switch());
  EXPECT_THAT(user_entry(), HasSubstr("\nExec=\"/opt/zodazador/zodazador\"\n"));
  EXPECT_FALSE(user_opted_out());

  app::set_icon_autostart(false, icon_switch());
  EXPECT_FALSE(fs::exists(places.user_dir / kEntry)) << "no opt-out without a machine entry";
  EXPECT_TRUE(fs::exists(tmp / "data" / "tray-hidden"));

  // Failing login entries do not stop the switch: the marker and the icon still change.
  places.user_dir = "/proc/no-such-folder";
  app::set_icon_autostart(true, icon_switch());
  EXPECT_FALSE(fs::exists(tmp / "data" / "tray-hidden"));
  EXPECT_EQ(visibility.back(), true);
}

// The low-level calls on this user's entry, checked on absent entries, opt-outs, a blank Exec and
// missing settings.
TEST_F(Autostart, EntriesOfThisUser) {
  // Removing what is not there succeeds; an opt-out is not an entry to remove.
  EXPECT_TRUE(remove_run_value(places));
  // Disabling with no user entry writes a hidden entry, which the later remove_run_value leaves in
  // place.
  ASSERT_TRUE(set_startup_disabled(places, true));
  EXPECT_THAT(user_entry(), HasSubstr("\nHidden=true\n"));
  EXPECT_TRUE(remove_run_value(places));
  EXPECT_TRUE(user_opted_out());
  EXPECT_FALSE(run_value_present(places.user_dir));
  ASSERT_TRUE(set_startup_disabled(places, false));
  EXPECT_FALSE(fs::exists(places.user_dir / kEntry));
  EXPECT_TRUE(set_startup_disabled(places, false)) << "no opt-out there is no error";

  // Lifting the opt-out leaves this user's own entry alone.
  ASSERT_TRUE(set_run_value(places));
  ASSERT_TRUE(set_startup_disabled(places, false));
  EXPECT_TRUE(run_value_present(places.user_dir));

  // An entry whose Exec is blank starts nothing.
  test::put(places.machine_dir / kEntry, "[Desktop Entry]\nExec=  \n");
  EXPECT_FALSE(run_value_present(places.machine_dir));

  // An empty program path makes set_run_value fail rather than write an entry that names no
  // program.
  AutostartPlaces unknown = places;
  unknown.program.clear();
  EXPECT_FALSE(set_run_value(unknown));
  // Without a home folder nothing is written or removed anywhere else.
  AutostartPlaces homeless = places;
  homeless.user_dir.clear();
  EXPECT_FALSE(set_run_value(homeless));
  EXPECT_FALSE(remove_run_value(homeless));
  EXPECT_FALSE(set_startup_disabled(homeless, true));
  EXPECT_FALSE(read_run_value(homeless.user_dir));
}

// Repair rewrites the user's entry only when its Exec names a different program; a quoted,
// unquoted or space-padded match, an entry without Exec, and a blank Exec are all left exactly as
// they were, and no entry is created when none existed.
TEST_F(Autostart, RepairAtStartRewritesOnlyAnotherProgram) {
  struct Case {
    std::string entry;  // "" for none
    bool rewritten;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=\"/opt/zodazador/zodazador\"\n", false},
      {"[Desktop Entry]\nExec=   \"/opt/zodazador/zodazador\"   \n", false},
      {"[Desktop Entry]\nExec=/opt/zodazador/zodazador\n", false},
      {"[Desktop Entry]\nExec=\"/home/old/zodazador\"\n", true},
      // Paths on Linux differ by letter case: another case names another program.
      {"[Desktop Entry]\nExec=\"/opt/ZODAZador/zodazador\"\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=\"\"\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Removing the whole user folder keeps one case's entry from carrying over into the next.
    fs::remove_all(places.user_dir);
    if (!c.entry.empty()) test::put(places.user_dir / kEntry, c.entry);
    repair_run_value(places);
    if (c.rewritten) {
      EXPECT_THAT(user_entry(), HasSubstr("\nExec=\"/opt/zodazador/zodazador\"\n")) << c.entry;
    } else if (c.entry.empty()) {
      EXPECT_FALSE(fs::exists(places.user_dir / kEntry));
    } else {
      EXPECT_EQ(user_entry(), c.entry);
    }
  }
}

// Runs set_system_autostart with a runner that records each argument list and returns outcome, and
// an event sink that records every event and always accepts it.
struct SystemSwitch : Autostart {
  std::vector<std::vector<std::string>> runs;
  // Default-constructed, so the run succeeds unless a test assigns a failure first.
  Result<void> outcome;
  std::vector<app::TrayEvent> events;

  void flip(bool on, app::Lang lang = app::Lang::En) {
    set_system_autostart(
        on, lang,
        [this](app::TrayEvent e) {
          events.push_back(std::move(e));
          return true;
        },
        [this](const std::vector<std::string>& args, app::Lang) {
          runs.push_back(args);
          return outcome;
        },
        places);
  }
  // std::get throws if event i is not a page event, and at() throws if there is no event i, so a
  // wrong event order fails the test.
  nlohmann::json page(size_t i) const {
    return std::get<app::event::ForPage>(events.at(i)).message;
  }
};

// Switching the system autostart off runs "autostart off" once, deletes this user's entry, shows a
// busy page then a done page, and asks for a refresh; with logging on, the result lands in the
// window log below the XDG data folder set here.
TEST_F(SystemSwitch, OffAlsoRemovesThisUsersEntry) {
  ASSERT_TRUE(set_run_value(places));
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (tmp / "xdg").string());
  app::set_logging_flag_for_testing(true);
  flip(false);
  // Logging is switched off again right after the flip so later tests write no log.
  app::set_logging_flag_for_testing(false);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"autostart", "off"}}));
  EXPECT_FALSE(fs::exists(places.user_dir / kEntry));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(page(0),
            (nlohmann::json{{"type", "fix"},
                            {"phase", "busy"},
                            {"ok", false},
                            {"message", app::translate(app::Lang::En, "enrol.elevating")}}));
  EXPECT_EQ(page(1), (nlohmann::json{
                         {"type", "fix"}, {"phase", "done"}, {"ok", true}, {"message", "Done."}}));
  EXPECT_TRUE(std::holds_alternative<app::event::Refresh>(events[2]));
  EXPECT_THAT(test::get_file(app::window_log_path()), HasSubstr(" autostart off: Ok(())\n"));
}

// Switching on runs "autostart on" and leaves the user folder without an entry.
TEST_F(SystemSwitch, OnWritesNoEntryOfThisUser) {
  flip(true);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"autostart", "on"}}));
  EXPECT_FALSE(fs::exists(places.user_dir / kEntry));
  EXPECT_EQ(page(1)["ok"], true);
}

// When the elevated run fails, this user's entry stays, the done page carries the failure filled
// into the German text, the log quotes the error with its inner quotes escaped, and a refresh
// still follows.
TEST_F(SystemSwitch, FailedRunChangesNothing) {
  ASSERT_TRUE(set_run_value(places));
  outcome = fail("The administrator prompt was \"declined\"");
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (tmp / "xdg").string());
  app::set_logging_flag_for_testing(true);
  flip(false, app::Lang::De);
  app::set_logging_flag_for_testing(false);
  EXPECT_TRUE(run_value_present(places.user_dir));
  EXPECT_EQ(page(1)["ok"], false);
  EXPECT_EQ(page(1)["message"], app::translate_fill(app::Lang::De, "svc.fix.failed",
                                                    "The administrator prompt was \"declined\""));
  EXPECT_THAT(
      test::get_file(app::window_log_path()),
      HasSubstr(" autostart off: Err(\"The administrator prompt was \\\"declined\\\"\")\n"));
  EXPECT_TRUE(std::holds_alternative<app::event::Refresh>(events.back()));
}

// The service's autostart counts as off exactly when an "autostart-off" file exists in the given
// folder, even an empty one.
TEST_F(Autostart, ServiceAutostartMarker) {
  EXPECT_FALSE(autostart_off(tmp.path()));
  test::put_file(tmp / "autostart-off", "");
  EXPECT_TRUE(autostart_off(tmp.path()));
}

}  // namespace
}  // namespace zodazador::system
