#include "platform/src/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>

namespace zodazador::platform {
namespace {

TEST(NetTest, AddressOfReadsBothFamiliesAndNothingElse) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr), 1);
  EXPECT_EQ(address_of(reinterpret_cast<sockaddr*>(&v4)), asio::ip::make_address("192.0.2.7"));

  // A link-local address means nothing without its interface: the scope comes along.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = 3;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
  auto got = address_of(reinterpret_cast<sockaddr*>(&v6));
  ASSERT_TRUE(got && got->is_v6());
  EXPECT_EQ(got->to_v6().to_bytes(), asio::ip::make_address_v6("fe80::1").to_bytes());
  EXPECT_EQ(got->to_v6().scope_id(), 3u);

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(address_of(reinterpret_cast<sockaddr*>(&local)));
  EXPECT_FALSE(address_of(nullptr));
}

TEST(NetTest, InterfaceAddressesLeaveLoopbackOut) {
  for (const auto& a : interface_addresses()) EXPECT_FALSE(a.is_loopback()) << a.to_string();
}

TEST(NetTest, Ipv4AddressesCarryTheirMasksAndInterfaces) {
  const std::vector<Ipv4Address> with_masks = ipv4_addresses();
  for (const Ipv4Address& a : with_masks) {
    EXPECT_FALSE(a.adapter.empty());
    EXPECT_NE(a.netmask, 0u) << a.adapter;
  }
  // The same walk as interface_addresses: every IPv4 address it lists is here too.
  for (const auto& a : interface_addresses()) {
    if (!a.is_v4()) continue;
    EXPECT_TRUE(std::any_of(with_masks.begin(), with_masks.end(), [&](const Ipv4Address& m) {
      return m.address == a.to_v4().to_uint();
    })) << a.to_string();
  }
}

TEST(NetTest, SystemLookupTakesLiteralsAndLocalhost) {
  // Answered by the resolver library and the hosts file: no query leaves the machine.
  auto v4 = system_lookup("127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().to_string();
  EXPECT_EQ(*v4, std::vector{asio::ip::make_address("127.0.0.1")});
  auto v6 = system_lookup("::1");
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(*v6, std::vector{asio::ip::make_address("::1")});

  auto local = system_lookup("localhost");
  ASSERT_TRUE(local) << local.error().to_string();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(
      std::all_of(local->begin(), local->end(), [](const auto& a) { return a.is_loopback(); }));
}

TEST(NetTest, SystemLookupErrorReadsOnAfterAContext) {
  // A name with an empty label is refused by the resolver library before any query is sent.
  auto r = system_lookup("bad..name");
  ASSERT_FALSE(r);
  auto text = r.error().to_string();
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << text;
}

}  // namespace
}  // namespace zodazador::platform
