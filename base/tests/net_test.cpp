#include "base/src/net.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace zodazador::net {
namespace {

TEST(NetTest, EndpointTextBracketsIpv6Only) {
  struct Case {
    const char* address;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"192.0.2.1", 443, "192.0.2.1:443"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::", 65535, "[::]:65535"},
      // A mapped IPv4 address is still an IPv6 one: without brackets its colons run into the port.
      {"::ffff:192.0.2.1", 80, "[::ffff:192.0.2.1]:80"},
  };
  for (const auto& c : cases) {
    auto address = asio::ip::make_address(c.address);
    EXPECT_EQ(endpoint_text(address, c.port), c.text) << c.address;
    EXPECT_EQ(endpoint_text(asio::ip::udp::endpoint(address, c.port)), c.text) << c.address;
    EXPECT_EQ(endpoint_text(asio::ip::tcp::endpoint(address, c.port)), c.text) << c.address;
  }
}

}  // namespace
}  // namespace zodazador::net
