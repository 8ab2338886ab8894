// The direct UDP path, over the sockets' send side (send_queue.hpp). The relay path: its
// connection queues what it cannot write at once, and the connections wait in the same way while
// that queue is over its high-water mark. The endpoint's side: which path a packet's sender gets,
// replies, and the relay peers' packets in.

#include "p2p/src/quic/path.hpp"

#include <cstring>

#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/selecting_path.hpp"
#include "p2p/src/relay/client.hpp"

namespace zodazador::p2p::quic {

namespace {

sockaddr_in6 virtual_addr(uint32_t n) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr.s6_addr[0] = 0xfd;
  a.sin6_addr.s6_addr[1] = 0x7a;
  std::memcpy(&a.sin6_addr.s6_addr[12], &n, sizeof n);
  a.sin6_port = htons(1);
  return a;
}

}  // namespace

VirtualPath::VirtualPath(uint32_t peer)
    : local(virtual_addr(1)),
      remote(virtual_addr(peer)),
      path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
           {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
           nullptr} {}

bool DirectPath::wait_for_room(const std::shared_ptr<ConnCore>& c) {
  if (!sockets_.backlogged(socket_)) return false;
  sockets_.wait_for_room(c);
  return true;
}

bool DirectPath::send(std::span<const uint8_t> packets, size_t segment) {
  return sockets_.send(socket_, remote_, packets, segment);
}

void DirectPath::send_now(std::span<const uint8_t> packet) {
  sockets_.send_now(socket_, remote_, packet);
}

bool RelayPath::wait_for_room(const std::shared_ptr<ConnCore>& c) {
  if (!relays_ || !relays_->full(url_)) return false;
  waiting_.wait_for_room(c);
  return true;
}

bool RelayPath::send(std::span<const uint8_t> packets, size_t segment) {
  // Queued all the same (or dropped past the relay connection's limit, as a datagram is): when
  // the connection has no room left, the writer stops here and waits for it.
  return !relays_ || relays_->send(url_, peer_, packets, segment);
}

void RelayPath::send_now(std::span<const uint8_t> packet) {
  if (relays_) (void)relays_->send(url_, peer_, packet);
}

std::unique_ptr<PathShim> EndpointCore::make_path(size_t index,
                                                  const asio::ip::udp::endpoint& from) {
  on_strand.assert_on();
  if (index == kRelaySocket) {
    const auto& [url, id] = *relay_peers.peer(from);
    return std::make_unique<SelectingPath>(
        send_queue, direct, std::make_unique<RelayPath>(relays.get(), send_queue, url, id, from));
  }
  return std::make_unique<DirectPath>(send_queue, index, from);
}

void EndpointCore::reply(size_t index, const asio::ip::udp::endpoint& to,
                         std::span<const uint8_t> packet) {
  on_strand.assert_on();
  if (index != kRelaySocket) {
    send_queue.send_now(index, to, packet);
    return;
  }
  if (const auto* peer = relay_peers.peer(to); peer && relays)
    (void)relays->send(peer->first, peer->second, packet);
}

void EndpointCore::forget_relay_peer(const asio::ip::udp::endpoint& via) {
  on_strand.assert_on();
  for (const auto& c : conns) {
    c->on_strand.assert_on();
    if (c->shim && c->shim->carries(kRelaySocket, via)) return;
  }
  relay_peers.forget(via);
}

void EndpointCore::on_relay_packets(const std::string& url,
                                    const std::vector<relay::RelayedPacket>& packets) {
  on_strand.assert_on();
  if (stopped) return;
  RxBatch batch;
  std::vector<asio::ip::udp::endpoint> strangers;
  auto key = RelayPeers::Key{url, EndpointId{}};  // one copy of the URL for the batch
  for (const auto& p : packets) {
    key.second = p.from;
    const auto* known = relay_peers.find(key);
    Datagram d{p.packet(), known ? *known : relay_peers.address(url, p.from)};
    on_datagram(kRelaySocket, d, batch);
    if (!known) strangers.push_back(d.from);
  }
  batch.finish();
  flush_touched();
  // A packet that made no connection (not an Initial, or refused) leaves nothing behind.
  for (const auto& via : strangers) forget_relay_peer(via);
}

}  // namespace zodazador::p2p::quic
