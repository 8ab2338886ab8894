#pragma once
// The tray's autostart: this user's login entry, this user's opt-out of the machine-wide entry,
// and the system switch that changes the machine-wide entry through an elevated run of the
// program's own `autostart` command.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/translations.hpp"

namespace zodazador::system {

// Where the entries live and which program they start.
struct AutostartPlaces {
  std::filesystem::path user_dir;     // ~/.config/autostart; empty when it cannot be told
  std::filesystem::path machine_dir;  // /etc/xdg/autostart
  std::filesystem::path program;      // the running program; empty when it cannot be told

  // This user's places and the running program.
  static AutostartPlaces current();
};

// This user's entry for the running program.
Result<void> set_run_value(const AutostartPlaces& places);
// Removes this user's entry; none there counts as removed, an opt-out stays.
Result<void> remove_run_value(const AutostartPlaces& places);
// The Exec value of the entry in `dir`; none when there is none, it cannot be read, or it is an
// opt-out.
std::optional<std::string> read_run_value(const std::filesystem::path& dir);
// read_run_value gives a text that is not empty after trimming.
bool run_value_present(const std::filesystem::path& dir);
// Disabled: this user's opt-out of the machine-wide entry is written. Not disabled: the opt-out
// is removed (none there is no error; this user's own entry is left alone).
Result<void> set_startup_disabled(const AutostartPlaces& places, bool disabled);
// Whether the service is left to start on demand (the marker "autostart-off").
bool autostart_off(const std::filesystem::path& state_dir);

// At the tray's start: an entry of this user that starts another program is written anew for
// this one. A missing entry is left alone; failures are ignored.
void repair_run_value(const AutostartPlaces& places = AutostartPlaces::current());

// The awaited elevated run of the program with `arguments`: done, or the text for the window.
using ElevatedRun =
    std::function<Result<void>(const std::vector<std::string>& arguments, app::Lang lang)>;

// The system switch's thread body: the page sees its progress as "fix" messages, then a Refresh.
void set_system_autostart(bool on, app::Lang lang, const app::EventProxy& proxy,
                          const ElevatedRun& run_elevated,
                          const AutostartPlaces& places = AutostartPlaces::current());

}  // namespace zodazador::system
