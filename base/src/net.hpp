#pragma once
// Socket addresses as text, the way logs, records and messages show them.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/basic_endpoint.hpp>
#include <cstdint>
#include <string>

namespace zodazador::net {

// "192.0.2.1:443", "[2001:db8::1]:443": brackets keep an IPv6 address apart from its port.
std::string endpoint_text(const asio::ip::address& address, uint16_t port);

// An IPv4 address that came as IPv4-mapped IPv6 (from a dual-stack socket), as IPv4; any other
// address as it is.
inline asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

template <class Protocol>
std::string endpoint_text(const asio::ip::basic_endpoint<Protocol>& e) {
  return endpoint_text(e.address(), e.port());
}

}  // namespace zodazador::net
