#pragma once
// The peers reached through relays. A packet that came through a relay has no address of its
// own: the table gives each pair of relay URL and peer id a virtual one, which stands for the
// pair wherever an address is expected (the receive path, the handshake caps, replies).
//
// Invariants: the two directions always hold the same pairs; an address stands for one pair and
// is never given to another, even after the pair is forgotten. Lives on the endpoint's strand.

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "p2p/src/connection.hpp"

namespace zodazador::p2p::quic {

class RelayPeers {
 public:
  // A relay's URL and the peer's id there.
  using Key = std::pair<std::string, EndpointId>;

  // The address that stands for `id` at `url`, made on first use.
  asio::ip::udp::endpoint address(const std::string& url, const EndpointId& id);
  // The address of a pair already known, else null.
  const asio::ip::udp::endpoint* find(const Key& key) const;
  // The pair `via` stands for, else null.
  const Key* peer(const asio::ip::udp::endpoint& via) const;
  // Lets go of the pair `via` stands for (a no-op for an unknown one).
  void forget(const asio::ip::udp::endpoint& via);
  size_t size() const { return by_key_.size(); }

 private:
  std::map<Key, asio::ip::udp::endpoint> by_key_;
  std::map<asio::ip::udp::endpoint, Key> by_addr_;
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
