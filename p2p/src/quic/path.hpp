#pragma once
// The real paths beneath a connection. ngtcp2 sees one virtual path per connection, a stable
// peer address that never reaches a socket, so it never takes a change of real path for a
// migration. The connection's shim carries each packet ngtcp2 writes over the real path it has
// selected, and tells whether an arriving packet came by a path it takes packets from.
//
// Direct UDP is the one real path today. A relay path (packets carried over a relay connection)
// comes in as another PathShim that selects between the direct path and the relay and measures
// each one's RTT; the send path (send.cpp, close.cpp) and the receive path (receive.cpp) reach
// real paths only through this interface.

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/src/connection.hpp"

namespace zodazador::p2p::quic {

struct ConnCore;
struct EndpointCore;

// The path ngtcp2 is given for a new connection: this side and a peer address of its own, unique
// local IPv6 addresses that never reach a socket. ngtcp2 copies it.
struct VirtualPath {
  explicit VirtualPath(uint32_t peer);
  VirtualPath(const VirtualPath&) = delete;
  VirtualPath& operator=(const VirtualPath&) = delete;

  sockaddr_in6 local;
  sockaddr_in6 remote;
  ngtcp2_path path;
};

// Called on the endpoint's strand only.
class PathShim {
 public:
  virtual ~PathShim() = default;

  // The selected real path, as the application sees it.
  virtual PathKind kind() const = 0;
  virtual const asio::ip::udp::endpoint& remote() const = 0;

  // Whether a packet that arrived on the endpoint's socket `socket` from `from` came by a path
  // of this connection.
  virtual bool carries(size_t socket, const asio::ip::udp::endpoint& from) const = 0;

  // Whether packets still wait for room on the path; if so, `c` is flushed again once they are
  // out, and writes nothing until then.
  virtual bool wait_for_room(const std::shared_ptr<ConnCore>& c) = 0;
  // Sends consecutive packets of `segment` bytes each (the last may be shorter). False when the
  // path had no room: they wait and go out first once it has.
  virtual bool send(std::span<const uint8_t> packets, size_t segment) = 0;
  // Sends one packet at once or not at all, past anything waiting: replies in the closing
  // period, which nothing should hold back.
  virtual void send_now(std::span<const uint8_t> packet) = 0;
};

// The peer's own UDP address, reached through one of the endpoint's sockets. No migration: the
// address learnt at the handshake is the only one taken.
class DirectPath final : public PathShim {
 public:
  DirectPath(EndpointCore& ep, size_t socket, const asio::ip::udp::endpoint& remote)
      : ep_(ep), socket_(socket), remote_(remote) {}

  PathKind kind() const override { return PathKind::Direct; }
  const asio::ip::udp::endpoint& remote() const override { return remote_; }
  bool carries(size_t socket, const asio::ip::udp::endpoint& from) const override {
    return socket == socket_ && from == remote_;
  }
  bool wait_for_room(const std::shared_ptr<ConnCore>& c) override;
  bool send(std::span<const uint8_t> packets, size_t segment) override;
  void send_now(std::span<const uint8_t> packet) override;

 private:
  EndpointCore& ep_;  // outlives the path: every connection holds its endpoint
  const size_t socket_;
  const asio::ip::udp::endpoint remote_;
};

}  // namespace zodazador::p2p::quic
