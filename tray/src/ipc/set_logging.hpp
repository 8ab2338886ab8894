#pragma once
// The window's logging switch: one request to the service, whose answer changes nothing here;
// the view shows the switch from the state directory's marker when it is next gathered.

#include <functional>

#include "agent/src/system/pipe_client.hpp"

namespace zodazador::ipc {

// The body of the switch's own thread: asks the service to turn its log file on or off, then
// calls `refresh` (the tray's Refresh event) whether or not the service could be reached.
void set_logging(bool on, const system::PipeClientSettings& pipe,
                 const std::function<void()>& refresh);

}  // namespace zodazador::ipc
