#include "tray/src/ipc/set_logging.hpp"

#include "agent/src/link_pipe/protocol.hpp"

namespace zodazador::ipc {

void set_logging(bool on, const system::PipeClientSettings& pipe,
                 const std::function<void()>& refresh) {
  if (auto connection = system::connect_link_pipe(pipe)) {
    if (connection->write_request(link_pipe::logging_request(on))) {
      // The answer is read so that the service's last line is taken, and then dropped.
      (void)connection->read_line();
    }
  }
  refresh();
}

}  // namespace zodazador::ipc
