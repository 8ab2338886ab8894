#pragma once
// A UDP session as the agent runs it: the answer with the flow id, the pumps of udp/session, the
// watches that may end it (the device's end of the control stream, idleness, a relayed path,
// withdrawn access) and the last answer, while the stream that opened the session stays open as
// its control channel.

#include <asio/awaitable.hpp>
#include <memory>

#include "base/src/error.hpp"
#include "p2p/src/connection.hpp"
#include "tunnel/src/tunnels.hpp"
#include "tunnel/src/udp/session.hpp"

namespace zodazador::agent {

struct AgentSettings;
struct ConnectionShared;

// What the stream handler knows of an admitted session.
struct UdpSessionStart {
  p2p::BiStream& stream;
  std::shared_ptr<ConnectionShared> connection;
  std::shared_ptr<const AgentSettings> settings;
  tunnels::SessionStart record;  // the tunnel entry to open
  udp::LaneSockets sockets;
};

// Runs the session from its flow id to its end: the answer with the flow id, the pumps, the
// watches (the device's end of the stream, idleness, a relayed path, withdrawal) and, when the
// agent ends it, the last answer with the reason. An error only when the first answer could not
// be written.
// `start` must stay in place until the session has ended (the caller awaits it).
asio::awaitable<Result<void>> run_udp_session(UdpSessionStart& start);

}  // namespace zodazador::agent
