#pragma once
// The real paths beneath a connection. ngtcp2 sees one virtual path per connection, a stable
// peer address that never reaches a socket, so it never takes a change of real path for a
// migration. The connection's shim carries each packet ngtcp2 writes over the real path it has
// selected, and tells whether an arriving packet came by a path it takes packets from.
//
// Two real paths exist: direct UDP, and a relay connection that carries the packets to and from
// one peer id (RelayPath). Packets that came through a relay enter the receive path as if from a
// socket of their own (kRelaySocket) with a virtual sender address that stands for the pair of
// relay and peer id (RelayPeers). A peer reached through a relay gets a SelectingPath
// (selecting_path.hpp), which moves it to a direct path once one is proven. The send path
// (send.cpp, close.cpp) and the receive path (receive.cpp) reach real paths only through this
// interface; the paths reach the endpoint only through its sockets' send side (SendQueue) and
// its relay connections, never the endpoint as a whole.

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "p2p/src/connection.hpp"
#include "p2p/src/quic/send_queue.hpp"

namespace zodazador::p2p::relay {
class RelayClients;
}

namespace zodazador::p2p::quic {

struct ConnCore;
class RelayPath;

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

// The "socket" index of packets that came through a relay.
inline constexpr size_t kRelaySocket = std::numeric_limits<size_t>::max();

// Called on the endpoint's strand only.
class PathShim {
 public:
  virtual ~PathShim() = default;

  // The selected real path, as the application sees it.
  virtual PathKind kind() const = 0;
  virtual const asio::ip::udp::endpoint& remote() const = 0;
  // The relay's URL when the selected path goes through one, else empty.
  virtual const std::string& relay_url() const {
    static const std::string none;
    return none;
  }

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

  // A packet that arrived on `socket` from `from` (a path this shim carries) was authenticated:
  // the connection decrypted it and took it. True when that changed the selected path.
  virtual bool authenticated(size_t socket, const asio::ip::udp::endpoint& from) {
    (void)socket;
    (void)from;
    return false;
  }
  // A packet of `bytes` that came by a path this shim carries is handed to the connection.
  virtual void received(size_t bytes) { (void)bytes; }
  // The relay path beneath, if the peer is reached through one.
  virtual const RelayPath* relay() const { return nullptr; }
  // Every real path as the application sees it, written over `out`; `rtt` is the connection's
  // current estimate, which stands for the selected path. Every flush calls it: `out` keeps its
  // storage from one call to the next.
  virtual void describe(std::chrono::nanoseconds rtt, std::vector<PathInfo>& out) const {
    out.resize(1);
    set_path_info(out[0], kind(), remote(), relay_url(), rtt, true);
  }

 protected:
  // Sets every field of `p`, an entry that may have described another path before.
  static void set_path_info(PathInfo& p, PathKind kind, const asio::ip::udp::endpoint& remote,
                            const std::string& relay_url, std::chrono::nanoseconds rtt,
                            bool selected) {
    p.kind = kind;
    p.remote = remote;
    p.relay_url = relay_url;
    p.rtt = rtt;
    p.selected = selected;
  }
};

// The peer's own UDP address, reached through one of the endpoint's sockets. No migration: the
// address learnt at the handshake is the only one taken.
class DirectPath final : public PathShim {
 public:
  DirectPath(SendQueue& sockets, size_t socket, const asio::ip::udp::endpoint& remote)
      : sockets_(sockets), socket_(socket), remote_(remote) {}

  PathKind kind() const override { return PathKind::Direct; }
  const asio::ip::udp::endpoint& remote() const override { return remote_; }
  bool carries(size_t socket, const asio::ip::udp::endpoint& from) const override {
    return socket == socket_ && from == remote_;
  }
  bool wait_for_room(const std::shared_ptr<ConnCore>& c) override;
  bool send(std::span<const uint8_t> packets, size_t segment) override;
  void send_now(std::span<const uint8_t> packet) override;

 private:
  SendQueue& sockets_;  // the endpoint's: every connection holds its endpoint
  const size_t socket_;
  const asio::ip::udp::endpoint remote_;
};

// The peer reached through a relay connection of the endpoint: packets go to its id there.
// `via` is the virtual sender address its packets arrive with (RelayPeers). `relays` is null when
// the endpoint has none; the writers wait for room in `waiting`'s list.
class RelayPath final : public PathShim {
 public:
  RelayPath(relay::RelayClients* relays, SendQueue& waiting, std::string url,
            const EndpointId& peer, const asio::ip::udp::endpoint& via)
      : relays_(relays), waiting_(waiting), url_(std::move(url)), peer_(peer), via_(via) {}

  PathKind kind() const override { return PathKind::Relay; }
  const asio::ip::udp::endpoint& remote() const override { return none_; }
  const std::string& relay_url() const override { return url_; }
  const asio::ip::udp::endpoint& via() const { return via_; }
  const EndpointId& peer() const { return peer_; }
  const RelayPath* relay() const override { return this; }
  bool carries(size_t socket, const asio::ip::udp::endpoint& from) const override {
    return socket == kRelaySocket && from == via_;
  }
  // The relay connection queues what it cannot write at once and drops what passes its limit,
  // as a UDP socket would. Writers wait while the queue is over its high-water mark.
  bool wait_for_room(const std::shared_ptr<ConnCore>& c) override;
  bool send(std::span<const uint8_t> packets, size_t segment) override;
  void send_now(std::span<const uint8_t> packet) override;

 private:
  // The endpoint's: every connection holds its endpoint.
  relay::RelayClients* const relays_;
  SendQueue& waiting_;
  const std::string url_;
  const EndpointId peer_;
  const asio::ip::udp::endpoint via_;
  const asio::ip::udp::endpoint none_;
};

}  // namespace zodazador::p2p::quic
