#pragma once
// The tray's start, up to the running event loop: the state directory, the logging switch, the
// single instance, the language, the two workers that run for the tray's whole life and the
// loop's state. The desktop layer creates the loop itself between start_tray and make_tray_app.
//
// One icon runs per user. The owner holds an exclusive flock on the lock file in the runtime
// directory, which names the version that holds it. A newer start asks an older icon to quit
// through a request file and takes the lock when it has gone; a start that finds an icon of its
// own version or newer leaves it an open request (when it was asked to open the window) and ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/time.hpp"
#include "platform/src/local_socket.hpp"
#include "tray/src/app/loop.hpp"
#include "tray/src/core/app/desktop.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/notify.hpp"
#include "tray/src/core/app/requests.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/update/records.hpp"

namespace zodazador::app {

// The lock of the single-instance protocol, in the runtime directory, named for the user:
// "zodazador-tray-<user>.lock". The request files are in requests.hpp.
std::filesystem::path lock_path();

using update::version_parts;

// How long a newer start waits for an older icon to quit, and how often it tries the lock.
inline constexpr std::chrono::seconds kTakeOverDeadline{10};
inline constexpr std::chrono::milliseconds kTakeOverRetry{200};

struct TakeOver {
  bool owner = false;
  // The locked lock file when owner; keep it open until the process exits. Opened close-on-exec,
  // so no program the tray starts inherits the lock.
  platform::Fd lock;
};
struct TakeOverTiming {
  Clock* clock = nullptr;                                // the system clock when empty
  std::function<void(std::chrono::milliseconds)> sleep;  // a real sleep when empty
};
TakeOver take_over_icon(const TakeOverTiming& timing = {});

// ZODAZADOR_STATE_DIR when set to valid, non-empty text, else the agent's default location.
std::filesystem::path tray_state_dir();

struct TrayStart {
  StartFlags flags;
  std::filesystem::path state_dir;
  Lang lang = Lang::En;
  bool notify = true;
  platform::Fd lock;
};
struct StartHooks {
  // Rewrites the icon's own autostart entry when it names another program path.
  std::function<void()> repair_autostart;
  TakeOverTiming timing;
};
// The start before the event loop exists. None when another icon runs (it was handed the open
// request when the flags ask to open the window): the process then ends.
std::optional<TrayStart> start_tray(StartFlags flags, const StartHooks& hooks = {});

// Starts the watcher and the update timer (each with its own proxy copy) and builds the loop's
// state. The desktop and the clock must outlive it.
TrayApp make_tray_app(TrayStart start, Desktop& desktop, EventProxy proxy, Workers workers,
                      Clock& clock);

}  // namespace zodazador::app
