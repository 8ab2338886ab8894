// The direct UDP path and the sockets' send side: what a socket could not take waits in its
// backlog, in order, and the connections that wrote behind it are flushed once it drained. The
// relay path: its connection queues what it cannot write at once, and the connections wait in
// the same way while that queue is over its high-water mark.

#include "p2p/src/quic/path.hpp"

#include <asio/bind_executor.hpp>
#include <cstring>

#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/quic/selecting_path.hpp"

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
  if (ep_.socket_backlog[socket_].empty()) return false;
  ep_.wait_for_room(c);
  return true;
}

bool DirectPath::send(std::span<const uint8_t> packets, size_t segment) {
  return ep_.send_on_socket(socket_, remote_, packets, segment);
}

void DirectPath::send_now(std::span<const uint8_t> packet) {
  ep_.sockets[socket_]->send(remote_, packet, packet.size());
}

bool RelayPath::wait_for_room(const std::shared_ptr<ConnCore>& c) {
  if (!ep_.relays || !ep_.relays->full(url_)) return false;
  ep_.wait_for_room(c);
  return true;
}

bool RelayPath::send(std::span<const uint8_t> packets, size_t segment) {
  // Queued all the same (or dropped past the relay connection's limit, as a datagram is): when
  // the connection has no room left, the writer stops here and waits for it.
  return !ep_.relays || ep_.relays->send(url_, peer_, packets, segment);
}

void RelayPath::send_now(std::span<const uint8_t> packet) {
  if (ep_.relays) (void)ep_.relays->send(url_, peer_, packet);
}

std::unique_ptr<PathShim> EndpointCore::make_path(size_t index,
                                                  const asio::ip::udp::endpoint& from) {
  if (index == kRelaySocket) {
    auto it = relay_peers_by_addr.find(from);
    return std::make_unique<SelectingPath>(
        *this, std::make_unique<RelayPath>(*this, it->second.first, it->second.second, from));
  }
  return std::make_unique<DirectPath>(*this, index, from);
}

void EndpointCore::reply(size_t index, const asio::ip::udp::endpoint& to,
                         std::span<const uint8_t> packet) {
  if (index != kRelaySocket) {
    (void)sockets[index]->send(to, packet, packet.size());
    return;
  }
  if (auto it = relay_peers_by_addr.find(to); it != relay_peers_by_addr.end() && relays)
    (void)relays->send(it->second.first, it->second.second, packet);
}

asio::ip::udp::endpoint EndpointCore::relay_peer(const std::string& url, const EndpointId& id) {
  auto key = std::pair{url, id};
  if (auto it = relay_peers.find(key); it != relay_peers.end()) return it->second;
  // fd7b::/16 with a counter: never a real address, and apart from the virtual paths' fd7a::.
  // The counter sits in the upper 64 bits, so that each relayed peer counts as a host of its own
  // where handshakes are capped per host (a /64 for IPv6).
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd;
  b[1] = 0x7b;
  uint64_t n = next_relay_peer++;
  for (int i = 0; i < 6; ++i) b[7 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[15] = 1;
  asio::ip::udp::endpoint addr(asio::ip::address_v6(b), 1);
  relay_peers.emplace(key, addr);
  relay_peers_by_addr.emplace(addr, key);
  return addr;
}

void EndpointCore::forget_relay_peer(const PathShim& path) {
  const auto* relayed = path.relay();
  if (!relayed) return;
  for (const auto& c : conns)
    if (c->shim && c->shim->carries(kRelaySocket, relayed->via())) return;
  auto it = relay_peers_by_addr.find(relayed->via());
  if (it == relay_peers_by_addr.end()) return;
  relay_peers.erase(it->second);
  relay_peers_by_addr.erase(it);
}

void EndpointCore::on_relay_packets(const std::string& url,
                                    const std::vector<relay::RelayedPacket>& packets) {
  if (stopped) return;
  RxBatch batch;
  std::vector<std::pair<EndpointId, asio::ip::udp::endpoint>> strangers;
  auto key = std::pair{url, EndpointId{}};  // one copy of the URL for the batch
  for (const auto& p : packets) {
    key.second = p.from;
    auto it = relay_peers.find(key);
    bool known = it != relay_peers.end();
    Datagram d{p.packet(), known ? it->second : relay_peer(url, p.from)};
    on_datagram(kRelaySocket, d, batch);
    if (!known) strangers.emplace_back(p.from, d.from);
  }
  batch.finish();
  flush_touched();
  // A packet that made no connection (not an Initial, or refused) leaves nothing behind.
  for (const auto& [id, via] : strangers) forget_relay_peer(RelayPath(*this, url, id, via));
}

bool EndpointCore::send_on_socket(size_t index, const asio::ip::udp::endpoint& to,
                                  std::span<const uint8_t> packets, size_t segment) {
  if (!socket_backlog[index].empty()) {
    socket_backlog[index].push_back({{packets.begin(), packets.end()}, to, segment});
    return false;
  }
  auto r = sockets[index]->send(to, packets, segment);
  if (r != UdpSocket::Sent::WouldBlock) return true;
  socket_backlog[index].push_back({{packets.begin(), packets.end()}, to, segment});
  wait_writable(index);
  return false;
}

void EndpointCore::wait_writable(size_t index) {
  if (socket_waiting[index]) return;
  socket_waiting[index] = true;
  auto self = shared_from_this();
  sockets[index]->socket().async_wait(
      asio::ip::udp::socket::wait_write,
      asio::bind_executor(strand, [self, index](std::error_code ec) {
        self->socket_waiting[index] = false;
        if (ec || self->stopped) return;
        auto& q = self->socket_backlog[index];
        while (!q.empty()) {
          auto& b = q.front();
          auto r = self->sockets[index]->send(b.to, b.data, b.segment);
          if (r == UdpSocket::Sent::WouldBlock) {
            self->wait_writable(index);
            return;
          }
          q.erase(q.begin());
        }
        self->flush_waiting();
      }));
}

void EndpointCore::wait_for_room(const std::shared_ptr<ConnCore>& c) {
  if (c->waiting_room) return;
  c->waiting_room = true;
  waiting_conns.push_back(c);
}

void EndpointCore::flush_waiting() {
  auto waiting = std::move(waiting_conns);
  waiting_conns.clear();
  for (auto& c : waiting) {
    c->waiting_room = false;
    flush(c);
  }
}

}  // namespace zodazador::p2p::quic
