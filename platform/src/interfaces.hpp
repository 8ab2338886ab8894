#pragma once
// The computer's own IPv4 addresses as its network adapters hold them.

#include <cstdint>
#include <string>
#include <vector>

namespace zodazador::platform {

struct Ipv4Address {
  std::string adapter;   // the adapter's name, repaired to valid UTF-8
  uint32_t address = 0;  // host byte order
  uint32_t netmask = 0;  // host byte order
};

// The IPv4 addresses of the adapters that are up, in the system's order; empty when the system
// cannot list them.
std::vector<Ipv4Address> ipv4_addresses();

}  // namespace zodazador::platform
