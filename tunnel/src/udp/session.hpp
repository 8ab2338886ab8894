#pragma once
// The pumps of a UDP session: the datagrams of two local UDP sockets (the target's ports P and
// P+1) carried over the device's QUIC connection as unreliable datagrams.
//
// Per connection one datagram loop hands the device's datagrams to the sessions' queues; per
// session two outgoing pumps (one per local socket) and one incoming pump move the payloads.
// The session around them (its answers, watches and end) is the agent's: agent/udp_session.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/src/error.hpp"
#include "base/src/time.hpp"
#include "p2p/src/connection.hpp"
#include "tunnel/src/tunnels.hpp"
#include "tunnel/src/udp/datagram.hpp"
#include "tunnel/src/udp/flow_table.hpp"

namespace zodazador::udp {

// The two local sockets of a session, connected to the target's ports P (lane 0) and P+1.
using LaneSockets = std::array<asio::ip::udp::socket, 2>;

// Reads the connection's datagrams for as long as it lives and queues each for its session,
// never waiting: malformed ones, unknown flows and what a full queue cannot take are dropped.
asio::awaitable<void> dispatch_datagrams(std::shared_ptr<p2p::Connection> connection,
                                         std::shared_ptr<FlowTable> flows);

// Carries the datagrams of one local socket to the device: whole, as two halves, or (too large
// for two halves) not at all; the lane's sequence moves on either way.
asio::awaitable<void> pump_local_to_datagrams(std::shared_ptr<p2p::Connection> connection,
                                              uint64_t flow_id, uint8_t lane,
                                              asio::ip::udp::socket& socket,
                                              std::chrono::steady_clock::time_point start,
                                              Activity& last_activity, tunnels::ByteCounter& tx,
                                              Clock& clock);

// Delivers the session's queued datagrams on their lanes' sockets, joining halves.
asio::awaitable<void> pump_datagrams_to_local(std::chrono::steady_clock::time_point start,
                                              DatagramReceiver queue, Activity& last_activity,
                                              tunnels::ByteCounter& rx, LaneSockets& sockets,
                                              Clock& clock);

}  // namespace zodazador::udp
