#pragma once
// What an endpoint does with a device's connection before any tunnel exists: the accept loop
// takes connections, and one connection task per connection admits it against the device's
// limit of passless connections and hands each of its streams to a stream task.

#include <asio/awaitable.hpp>
#include <memory>

#include "p2p/src/connection.hpp"
#include "p2p/src/endpoint.hpp"
#include "tunnel/src/agent/connection.hpp"
#include "tunnel/src/agent/settings.hpp"
#include "tunnel/src/pass.hpp"

namespace zodazador::agent {

// Runs until the endpoint yields no more connections (it was closed) or the task is cancelled.
// Spawn it on the runtime's executor itself, not on a strand: every connection and stream task
// gets a strand of its own from it. A connection that opens no stream has no time limit here:
// the endpoint's idle time-out, and its places when room is needed, are what end it.
asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> endpoint,
                                  std::shared_ptr<const pass::PassVerifier> verifier,
                                  std::shared_ptr<const AgentSettings> settings,
                                  std::shared_ptr<RemoteTable> remotes);

// One connection: admission, then one stream task per bidirectional stream until the connection
// ends. Ends without a report of its own.
asio::awaitable<void> serve_connection(std::shared_ptr<p2p::Connection> connection,
                                       std::shared_ptr<const pass::PassVerifier> verifier,
                                       std::shared_ptr<const AgentSettings> settings,
                                       std::shared_ptr<RemoteTable> remotes);

}  // namespace zodazador::agent
