/*
 * Takes the endpoint's connections and serves each one in its own detached task. That task first
 * admits the remote through admit_remote, then accepts bidirectional streams until the connection
 * ends. Until the remote's slot has got a pass, a stream needs both a connection permit and a
 * device permit. After that, either a connection permit or a place in the bounded queue is enough.
 * Refused streams are reset in both directions. Placed streams run in run_stream on a fresh
 * strand, sharing the connection's slot and permit pools.
 */
#include "tunnel/src/agent/accept.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/src/codec.hpp"
#include "base/src/log.hpp"
#include "tunnel/src/agent/stream.hpp"

namespace zodazador::agent {

namespace {

// A single code, 0, is used both to close a refused connection and to reset or stop a refused
// stream.
constexpr uint64_t kRefuseCode = 0;

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> endpoint,
                                  std::shared_ptr<const pass::PassVerifier> verifier,
                                  std::shared_ptr<const AgentSettings> settings,
                                  std::shared_ptr<RemoteTable> remotes) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto connection = co_await endpoint->accept();
    // An empty accept means the endpoint was closed, which ends the loop.
    if (!connection) co_return;
    // The connection task is detached, so the loop goes straight back to accepting the next
    // connection.
    asio::co_spawn(ex, serve_connection(std::move(connection), verifier, settings, remotes),
                   asio::detached);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<p2p::Connection> connection,
                                       std::shared_ptr<const pass::PassVerifier> verifier,
                                       std::shared_ptr<const AgentSettings> settings,
                                       std::shared_ptr<RemoteTable> remotes) {
  // The endpoint layer hands connections over with their handshake done and the device's key
  // checked, so its id is known here.
  auto remote = connection->remote_id();
  std::string remote_text = hex::encode(remote);
  // An empty slot means the remote already has too many passless connections, so this one is
  // closed before it opens any stream.
  auto slot = admit_remote(remotes, remote);
  if (!slot) {
    log::debug(kLogTarget, "too many connections without a pass from one remote; closed",
               {log::field("peer", remote_text)});
    connection->close(kRefuseCode, "too many connections without a pass");
    co_return;
  }
  auto shared = make_connection_shared(connection, std::move(slot));
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    WaitPermits permits;
    permits.connection = shared->stream_permits->try_acquire();
    bool placed = false;
    // The pass flag is read anew for each stream, so streams accepted after the pass arrives get
    // the queued rule.
    if (!shared->slot->got_pass.load()) {
      // A device permit is only tried once a connection permit was taken.
      if (permits.connection) permits.device = shared->slot->permits->try_acquire();
      placed = permits.connection && permits.device;
    } else {
      // Paid: a stream may wait for a permit, in a bounded queue.
      if (!permits.connection) permits.queued = shared->queue_places->try_acquire();
      placed = permits.connection || permits.queued;
    }
    if (!placed) {
      log::debug(kLogTarget, "too many streams waiting for a pass; stream refused",
                 {log::field("peer", remote_text)});
      stream->send->reset(kRefuseCode);
      stream->recv->stop(kRefuseCode);
      continue;
    }
    // Each stream task gets a strand: its relay directions and watches share its objects.
    asio::co_spawn(asio::make_strand(ex),
                   run_stream(std::move(*stream), shared, verifier, settings, std::move(permits)),
                   asio::detached);
  }
}

}  // namespace zodazador::agent
