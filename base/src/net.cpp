/*
 * Writes an address and port as one text, with brackets around IPv6 so its colons stay apart from
 * the port.
 */
#include "base/src/net.hpp"

#include <fmt/format.h>

namespace zodazador::net {

std::string endpoint_text(const asio::ip::address& address, uint16_t port) {
  const auto ip = address.to_string();
  return address.is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

}  // namespace zodazador::net
