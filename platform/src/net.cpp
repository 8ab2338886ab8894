#include "platform/src/net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/src/text.hpp"

namespace zodazador::platform {

std::optional<asio::ip::address> address_of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);  // the caller's storage need not be aligned for sockaddr_in
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a.sin_addr, b.size());
    return asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a.sin6_addr, b.size());
    return asio::ip::address_v6(b, a.sin6_scope_id);
  }
  return std::nullopt;
}

namespace {

// Calls `f` with every entry of an interface that is up, in the system's order.
template <class F>
void each_interface_up(F f) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (auto* i = list; i; i = i->ifa_next) {
    if (i->ifa_flags & IFF_UP) f(*i);
  }
  freeifaddrs(list);
}

}  // namespace

std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  each_interface_up([&](const ifaddrs& i) {
    if (i.ifa_flags & IFF_LOOPBACK) return;
    if (auto a = address_of(i.ifa_addr)) out.push_back(*a);
  });
  return out;
}

std::vector<Ipv4Address> ipv4_addresses() {
  std::vector<Ipv4Address> out;
  each_interface_up([&](const ifaddrs& i) {
    auto a = address_of(i.ifa_addr);
    if (!a || !a->is_v4()) return;
    auto m = address_of(i.ifa_netmask);
    out.push_back(Ipv4Address{utf8::repair(i.ifa_name ? i.ifa_name : ""), a->to_v4().to_uint(),
                              m && m->is_v4() ? m->to_v4().to_uint() : 0});
  });
  return out;
}

Result<std::vector<asio::ip::address>> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    // The text follows a context ("resolve target: ..."): it reads on in lower case.
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
    return fail(std::move(why));
  }
  std::vector<asio::ip::address> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (auto a = address_of(p->ai_addr)) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace zodazador::platform
