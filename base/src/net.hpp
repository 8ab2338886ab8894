#pragma once
// Socket addresses as text, the way logs, records and messages show them.

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>
#include <cstdint>
#include <string>

namespace zodazador::net {

// "192.0.2.1:443", "[2001:db8::1]:443": brackets keep an IPv6 address apart from its port.
std::string endpoint_text(const asio::ip::address& address, uint16_t port);

template <class Protocol>
std::string endpoint_text(const asio::ip::basic_endpoint<Protocol>& e) {
  return endpoint_text(e.address(), e.port());
}

}  // namespace zodazador::net
