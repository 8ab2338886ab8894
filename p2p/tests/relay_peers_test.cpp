// The table of peers reached through relays, on its own: the virtual addresses that stand for
// them in the receive path and the handshake caps.

#include "p2p/src/quic/relay_peers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zodazador::p2p::quic {
namespace {

const std::string kRelayA = "https://relay-a.test";
const std::string kRelayB = "https://relay-b.test";

EndpointId id_of(uint8_t n) {
  EndpointId id{};
  id[0] = n;
  return id;
}

// The /64 an address falls in: where handshakes are capped per host.
std::string prefix64(const asio::ip::udp::endpoint& e) {
  auto b = e.address().to_v6().to_bytes();
  return std::string(b.begin(), b.begin() + 8);
}

TEST(RelayPeersTest, EachPairHasOneAddressOfItsOwnBothWays) {
  RelayPeers peers;
  const std::vector<RelayPeers::Key> keys = {
      {kRelayA, id_of(1)}, {kRelayA, id_of(2)}, {kRelayB, id_of(1)}};
  std::set<std::string> hosts;
  for (const auto& k : keys) {
    auto addr = peers.address(k.first, k.second);
    EXPECT_EQ(peers.address(k.first, k.second), addr) << "asked twice";
    EXPECT_TRUE(addr.address().is_v6());
    EXPECT_EQ(addr.address().to_v6().to_bytes()[0], 0xfd) << "a unique local address";
    hosts.insert(prefix64(addr));
    ASSERT_NE(peers.find(k), nullptr);
    EXPECT_EQ(*peers.find(k), addr);
    ASSERT_NE(peers.peer(addr), nullptr);
    EXPECT_EQ(*peers.peer(addr), k);
  }
  EXPECT_EQ(hosts.size(), keys.size()) << "each pair counts as a host of its own";
  EXPECT_EQ(peers.size(), keys.size());
}

TEST(RelayPeersTest, AForgottenPairGoesBothWaysAndItsAddressIsNotGivenAgain) {
  RelayPeers peers;
  auto first = peers.address(kRelayA, id_of(1));
  auto other = peers.address(kRelayA, id_of(2));
  peers.forget(first);
  EXPECT_EQ(peers.find({kRelayA, id_of(1)}), nullptr);
  EXPECT_EQ(peers.peer(first), nullptr);
  EXPECT_EQ(peers.size(), 1u);
  ASSERT_NE(peers.peer(other), nullptr) << "the others stay";

  peers.forget(first);  // unknown by now: nothing happens
  EXPECT_EQ(peers.size(), 1u);

  auto again = peers.address(kRelayA, id_of(1));
  EXPECT_NE(again, first) << "a late packet to the old address must not reach the new peer";
  EXPECT_NE(again, other);
}

}  // namespace
}  // namespace zodazador::p2p::quic
