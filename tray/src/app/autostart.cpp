/*
 * Carries out the tray icon's switch in one call. A marker file in the per-user folder records a
 * hidden icon. The user's login entry is added or removed; when a machine-wide entry is present,
 * its startup is re-enabled or disabled as well. The caller's hooks then show or hide the icon and
 * rebuild the view.
 */
#include "tray/src/app/autostart.hpp"

#include <fstream>
#include <system_error>

#include "tray/src/core/app/log.hpp"

namespace zodazador::app {

IconSwitch IconSwitch::current(std::function<void(bool visible)> set_icon_visible,
                               std::function<void()> refresh_view) {
  return IconSwitch{app::data_dir(), system::AutostartPlaces::current(),
                    std::move(set_icon_visible), std::move(refresh_view)};
}

void set_icon_autostart(bool on, const IconSwitch& with) {
  const std::filesystem::path marker = with.data_dir / "tray-hidden";
  std::error_code ec;
  if (on) {
    std::filesystem::remove(marker, ec);
  } else {
    std::filesystem::create_directories(with.data_dir, ec);
    std::ofstream touch(marker, std::ios::binary | std::ios::trunc);
  }
  // Read before the entries change. With a machine-wide entry, turning on re-enables it instead of
  // adding a per-user entry, and turning off disables it only when removing the per-user entry
  // succeeds.
  const bool machine_wide = system::run_value_present(with.places.machine_dir);
  if (on) {
    if (machine_wide) {
      (void)system::set_startup_disabled(with.places, false);
    } else {
      (void)system::set_run_value(with.places);
    }
  } else if (system::remove_run_value(with.places) && machine_wide) {
    (void)system::set_startup_disabled(with.places, true);
  }
  if (with.set_icon_visible) with.set_icon_visible(on);
  log_line(std::string("icon in the tray: ") + (on ? "shown" : "hidden"));
  if (with.refresh_view) with.refresh_view();
}

}  // namespace zodazador::app
