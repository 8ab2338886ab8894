#pragma once
// What a tunnel may reach: the mode rule, the allow-list test and the FTP data channel rule.
//
// In mode self the agent reaches only its own machine; in mode gateway only what the allow-list
// admits for the target's port and connection type, and never a loopback, link-local, multicast,
// unspecified or broadcast address whatever the rules say. Every address a name resolves to must
// pass, not only the one that will be dialled, so a name cannot smuggle a refused address in
// beside an admitted one.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/settings.hpp"

namespace zodazador::agent {

// One budget covers the wait for a resolve permit and the lookup itself.
inline constexpr std::chrono::seconds kResolveBudget{5};

// The target's socket addresses in the resolver's order (an IP literal as it is, without a
// lookup or a permit), or the error text: "resolve target: ..." naming the time-out, a stopping
// agent, a lookup that did not complete, or the resolver's own error. The blocking lookup runs on
// the blocking pool holding one of the endpoint's resolve permits, taken for `device` (the
// device's id), until it returns, even when the budget ran out first, so a hanging resolver ties
// up at most kLookupPermits threads per endpoint, one device's names at most kDeviceLookups of
// them, and only a device that holds none takes one of the last kLookupReserve.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_target(
    std::shared_ptr<const AgentSettings> settings, std::string device, std::string host,
    uint16_t port);

// resolve_target, then the mode's rule (admit_addresses) with the endpoint's settings: the first
// address, or the refusal text.
asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_and_check_target(
    std::shared_ptr<const AgentSettings> settings, std::string device, std::string host,
    uint16_t port, std::string kind);

// Addresses no rule can admit: 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 0.0.0.0,
// 255.255.255.255, ff00::/8, ::, ::1 and fe80::/10. IPv4-mapped addresses count as IPv6 here.
bool never_allowed_address(const asio::ip::address& address);

// True when some rule, in order, contains the address and admits the port and the connection type
// ("*" admits every type). An empty list admits nothing.
bool allow_list_permits(std::span<const AllowRule> rules, const asio::ip::address& address,
                        uint16_t port, std::string_view kind);

// True when the list is not empty and every address passes allow_list_permits with `port` (the
// addresses' own ports are not looked at).
bool all_addresses_allowed(std::span<const asio::ip::tcp::endpoint> addresses,
                           std::span<const AllowRule> rules, uint16_t port, std::string_view kind);

// The address to dial among a target's resolved addresses: the first, once every one passed the
// mode's rule; else the refusal text as the error.
Result<asio::ip::tcp::endpoint> admit_addresses(BindingMode mode, std::span<const AllowRule> rules,
                                                std::span<const asio::ip::tcp::endpoint> addresses,
                                                uint16_t port, std::string_view kind);

// An FTP data channel goes to a port of 1024 or above of the FTP tunnel's own server, and only
// while an FTP tunnel is open on the same device connection.
Result<void> check_ftp_data_channel(uint16_t port, bool ftp_tunnel_open);

}  // namespace zodazador::agent
