#pragma once
// The sockets' send side. What a socket could not take waits in that socket's backlog, in order,
// and goes out before anything sent after it; the connections that wrote behind it, or behind a
// relay connection's full queue, write nothing more until the path has room, and are then
// flushed again. Replies that nothing should hold back (refusals, resets, probes, discovery
// requests) go past the backlog at once or not at all.
//
// Invariants: a socket has one wait for room at most; a connection is in the waiting list at
// most once; once stopped, nothing waiting goes out. Lives on the
// endpoint's strand.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "p2p/src/quic/udp.hpp"

namespace zodazador::p2p::quic {

struct ConnCore;

class SendQueue {
 public:
  // Flushes a connection that waited for room.
  using Flush = std::function<void(const std::shared_ptr<ConnCore>&)>;

  // `sockets` belongs to the owner and is filled before open().
  SendQueue(asio::strand<asio::any_io_executor> strand,
            const std::vector<std::unique_ptr<UdpSocket>>& sockets, Flush flush)
      : strand_(std::move(strand)), sockets_(sockets), flush_(std::move(flush)) {}

  // The sockets are bound; `owner` keeps them and this queue alive while a socket is awaited.
  void open(std::weak_ptr<void> owner);
  // Nothing that waits goes out any more (the sockets are closing).
  void stop() { stopped_ = true; }

  // Sends packets to `to` on socket `index`, behind what waits there; false when they had to
  // wait (they go out once the socket has room).
  bool send(size_t index, const asio::ip::udp::endpoint& to, std::span<const uint8_t> packets,
            size_t segment);
  // Sends one packet at once or not at all, past anything waiting.
  void send_now(size_t index, const asio::ip::udp::endpoint& to, std::span<const uint8_t> packet);
  // Whether packets wait for room on socket `index`.
  bool backlogged(size_t index) const { return !backlog_[index].empty(); }
  // The socket that sends to `to`: the first of its address family.
  std::optional<size_t> socket_for(const asio::ip::udp::endpoint& to) const;

  // `c` writes nothing until a path has room again; then flush_waiting() flushes it.
  void wait_for_room(const std::shared_ptr<ConnCore>& c);
  void flush_waiting();

 private:
  struct Blocked {
    std::vector<uint8_t> data;
    asio::ip::udp::endpoint to;
    size_t segment;
  };
  void wait_writable(size_t index);

  asio::strand<asio::any_io_executor> strand_;
  const std::vector<std::unique_ptr<UdpSocket>>& sockets_;
  Flush flush_;
  std::weak_ptr<void> owner_;
  bool stopped_ = false;
  std::vector<std::vector<Blocked>> backlog_;  // per socket, waiting for room
  std::vector<bool> waiting_;                  // per socket: a wait for room is pending
  // Connections to flush again once a socket's backlog or a relay connection's queue drained, in
  // the order they came, and the same as a set, so that each is in the list once.
  std::vector<std::shared_ptr<ConnCore>> waiting_conns_;
  std::unordered_set<const ConnCore*> waiting_set_;
};

}  // namespace zodazador::p2p::quic
