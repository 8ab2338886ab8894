#include "p2p/src/quic/relay_peers.hpp"

namespace zodazador::p2p::quic {

asio::ip::udp::endpoint RelayPeers::address(const std::string& url, const EndpointId& id) {
  auto key = Key{url, id};
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  // fd7b::/16 with a counter: never a real address, and apart from the virtual paths' fd7a::.
  // The counter sits in the upper 64 bits, so that each relayed peer counts as a host of its own
  // where handshakes are capped per host (a /64 for IPv6).
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd;
  b[1] = 0x7b;
  uint64_t n = next_++;
  for (int i = 0; i < 6; ++i) b[7 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[15] = 1;
  asio::ip::udp::endpoint addr(asio::ip::address_v6(b), 1);
  by_key_.emplace(key, addr);
  by_addr_.emplace(addr, std::move(key));
  return addr;
}

const asio::ip::udp::endpoint* RelayPeers::find(const Key& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &it->second;
}

const RelayPeers::Key* RelayPeers::peer(const asio::ip::udp::endpoint& via) const {
  auto it = by_addr_.find(via);
  return it == by_addr_.end() ? nullptr : &it->second;
}

void RelayPeers::forget(const asio::ip::udp::endpoint& via) {
  auto it = by_addr_.find(via);
  if (it == by_addr_.end()) return;
  by_key_.erase(it->second);
  by_addr_.erase(it);
}

}  // namespace zodazador::p2p::quic
