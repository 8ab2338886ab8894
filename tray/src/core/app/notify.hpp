#pragma once
// Whether the tray shows desktop notifications at all: the watcher's toasts and the update
// check's announcement both ask.

namespace zodazador::app {

// False only when ZODAZADOR_NOTIFY is exactly "0".
bool notify_flag();

}  // namespace zodazador::app
