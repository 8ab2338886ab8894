#pragma once
// What the operating system knows about this computer's network: its interface addresses and its
// own name resolver.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"

struct sockaddr;

namespace zodazador::platform {

// The address a socket address holds (IPv6 with its scope); none for other families.
std::optional<asio::ip::address> address_of(const sockaddr* sa);

// The addresses of the interfaces that are up, loopback left out, in the system's order; empty
// when the system cannot list them.
std::vector<asio::ip::address> interface_addresses();

// One IPv4 address of an interface that is up, with its mask and the interface's name.
struct Ipv4Address {
  std::string adapter;   // repaired to valid UTF-8
  uint32_t address = 0;  // host byte order
  uint32_t netmask = 0;  // host byte order
};

// The IPv4 addresses of the interfaces that are up, loopback included, in the system's order;
// empty when the system cannot list them.
std::vector<Ipv4Address> ipv4_addresses();

// The system resolver's answer for a host name: every address of every family, in its order (one
// entry per address, not one per socket type); else its error text.
Result<std::vector<asio::ip::address>> system_lookup(const std::string& name);

}  // namespace zodazador::platform
