/*
 * Walks the system's interface list from getifaddrs and keeps each IPv4 entry of an up adapter,
 * with its name and, when the entry has one, its netmask, both in host order.
 */
#include "platform/src/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/src/text.hpp"

namespace zodazador::platform {

std::vector<Ipv4Address> ipv4_addresses() {
  std::vector<Ipv4Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An adapter with several IPv4 addresses gives one entry for each.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    Ipv4Address e;
    e.adapter = utf8::repair(a->ifa_name != nullptr ? a->ifa_name : "");
    e.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
      e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zodazador::platform
