#pragma once
// The window's "Icon in the tray" switch.

#include <filesystem>
#include <functional>

#include "tray/src/system/autostart.hpp"

namespace zodazador::app {

struct IconSwitch {
  std::filesystem::path data_dir;  // the tray's per-user folder, where "tray-hidden" lives
  system::AutostartPlaces places;
  // Shows or hides the icon when it exists.
  std::function<void(bool visible)> set_icon_visible;
  // Rebuilds the page's view without forcing it.
  std::function<void()> refresh_view;

  // This user's folders and places, with the caller's icon and view.
  static IconSwitch current(std::function<void(bool visible)> set_icon_visible,
                            std::function<void()> refresh_view);
};

// On: the icon shows and starts with this user's logon. Off: it hides now, stays hidden at the
// next start and does not start at logon. The whole switch, its log line included, is this one
// operation. Failures of the login entries are silent: the page learns the switch's state from
// the next view.
void set_icon_autostart(bool on, const IconSwitch& with);

}  // namespace zodazador::app
