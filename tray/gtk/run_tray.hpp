#pragma once
// The tray application as the program's entry starts it.

namespace zodazador::app {

// Runs the tray on the calling thread, which must be the process's main thread, and gives the
// process's exit code: 0 at once when another icon of this user runs (it was handed the open
// request when asked to open), 1 when there is no display to show the icon on. Otherwise the
// process ends from inside the loop and this does not return.
int run_tray(bool open_at_start, bool opened_by_hand);

}  // namespace zodazador::app
