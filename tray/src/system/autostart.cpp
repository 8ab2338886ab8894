/*
 * Carries out the tray's autostart settings on top of platform::autostart: this user's visible
 * entry, a hidden entry that opts this user out of the machine-wide one, and the machine-wide
 * switch, done through an elevated run. Each writer first resolves the user folder through
 * user_dir and fails when it is unknown. At startup, repair_run_value rewrites a user entry that
 * names another program path.
 */
#include "tray/src/system/autostart.hpp"

#include "agent/src/files/markers.hpp"
#include "base/src/text.hpp"
#include "platform/src/autostart.hpp"
#include "platform/src/host.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::system {

namespace pa = platform::autostart;

namespace {

// An empty folder would make the entry's path relative to wherever the process runs.
Result<std::filesystem::path> user_dir(const AutostartPlaces& places) {
  if (places.user_dir.empty()) return fail("the home folder of this user is not known");
  return places.user_dir;
}

}  // namespace

AutostartPlaces AutostartPlaces::current() {
  // Places that cannot be found become empty paths, not errors; the functions below check for
  // empty before using them.
  return AutostartPlaces{pa::user_dir().value_or(std::filesystem::path()),
                         std::filesystem::path(pa::kSystemDir),
                         platform::program_path().value_or(std::filesystem::path())};
}

Result<void> set_run_value(const AutostartPlaces& places) {
  ZZ_TRY(std::filesystem::path dir, user_dir(places));
  if (places.program.empty()) return fail("the path of this program is not known");
  return pa::write_entry(dir, places.program);
}

Result<void> remove_run_value(const AutostartPlaces& places) {
  ZZ_TRY(std::filesystem::path dir, user_dir(places));
  return pa::remove_visible_entry(dir);
}

std::optional<std::string> read_run_value(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  std::optional<pa::EntryInfo> entry = pa::read_entry(dir);
  // A hidden entry is an opt-out, not a run value, so it reads as none.
  if (!entry || entry->hidden) return std::nullopt;
  return entry->exec;
}

bool run_value_present(const std::filesystem::path& dir) {
  std::optional<std::string> value = read_run_value(dir);
  // An entry whose Exec holds only blanks counts as absent.
  return value && !text::trim(*value).empty();
}

Result<void> set_startup_disabled(const AutostartPlaces& places, bool disabled) {
  ZZ_TRY(std::filesystem::path dir, user_dir(places));
  if (disabled) return pa::write_hidden_entry(dir);
  std::optional<pa::EntryInfo> entry = pa::read_entry(dir);
  // Only a hidden entry is removed, so enabling leaves a visible entry of this user in place.
  if (!entry || !entry->hidden) return {};
  return pa::remove_entry(dir);
}

bool autostart_off(const std::filesystem::path& state_dir) {
  return files::marker_present(state_dir, files::kAutostartOffMarker);
}

void repair_run_value(const AutostartPlaces& places) {
  std::optional<std::string> value = read_run_value(places.user_dir);
  if (!value || places.program.empty()) return;
  // Linux paths differ by letter case, so they are compared exactly.
  std::string program = pa::exec_program(*value);
  // Only a readable, visible entry that names a different program is rewritten; the result is
  // ignored.
  if (!program.empty() && program != places.program.string()) (void)set_run_value(places);
}

void set_system_autostart(bool on, app::Lang lang, const app::EventProxy& proxy,
                          const ElevatedRun& run_elevated, const AutostartPlaces& places) {
  (void)app::send_to_page(proxy,
                          ipc::out::fix(true, false, app::translate(lang, "enrol.elevating")));
  // The elevated run gets the arguments "autostart" and "on" or "off".
  Result<void> done = run_elevated({"autostart", on ? "on" : "off"}, lang);
  // Off for the whole computer means off for this user too.
  if (done && !on) (void)remove_run_value(places);
  // The log line holds Ok(()) or Err with the quoted error text.
  app::log_line(std::string("autostart ") + (on ? "on" : "off") + ": " +
                (done ? "Ok(())" : "Err(" + app::quoted(done.error().to_string()) + ")"));
  (void)app::send_to_page(
      proxy,
      done ? ipc::out::fix(false, true, app::translate(lang, "svc.fixed"))
           : ipc::out::fix(false, false,
                           app::translate_fill(lang, "svc.fix.failed", done.error().to_string())));
  (void)proxy(app::event::Refresh{});
}

}  // namespace zodazador::system
