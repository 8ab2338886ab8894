#pragma once
// Gateway allow-list entries: "network:ports/protocol" texts parsed into rules.
//
// An entry is read from the right (protocol after the last "/", ports after the last ":"), so
// IPv6 networks need no brackets: "fd00::/8:443/tcp". A list is accepted whole or not at all,
// and no entry may reach the whole address space or touch a loopback, link-local, multicast or
// unspecified range.
//
// This is the one rule for a gateway's networks: the window checks the networks it offers and
// asks for by it, and the service checks what it is sent by it, so the two never disagree. It is
// a library of its own (zz_allow_rules) that the window links without the tunnel.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::agent {

// An address with a prefix length. The address stays as written ("10.0.0.1/8" keeps 10.0.0.1);
// only its first `prefix` bits decide what the network contains.
struct IpNetwork {
  asio::ip::address address;
  uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // True when `a` lies in this network; an address of the other family never does.
  bool contains(const asio::ip::address& a) const;
  // True when every address of `other` lies in this network (same family, prefix no shorter).
  bool contains(const IpNetwork& other) const;
  // "address/prefix"
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

struct AllowRule {
  IpNetwork network;
  uint16_t port_lo = 1;  // at least 1
  uint16_t port_hi = 1;  // at least port_lo
  std::string protocol;  // "*" admits every connection type, else the one type it names

  friend bool operator==(const AllowRule&, const AllowRule&) = default;
};

// The refusal of an allow-list, carried as the typed payload of the returned Error.
struct AllowError {
  enum Kind { Bad, Forbidden };
  Kind kind = Bad;
  std::string entry;   // the entry text as given
  std::string reason;  // Forbidden only: what the entry would reach

  // "bad allow-list entry: {entry}" or "forbidden allow-list entry: {entry}: {reason}"
  std::string text() const;
};

inline constexpr std::string_view kWholeAddressSpace = "the whole address space";
inline constexpr std::string_view kReservedRange = "loopback, link-local, multicast or unspecified";

// One entry; the error carries an AllowError.
Result<AllowRule> parse_allow_rule(std::string_view entry);

// Every entry in order, or the error of the first that fails (an AllowError payload whose text
// is the error's message). An empty list gives no rules.
Result<std::vector<AllowRule>> parse_allow_rules(std::span<const std::string> entries);

// Limits on a gateway's allow-list in a link request.
inline constexpr size_t kMaxAllowEntries = 64;
inline constexpr size_t kMaxAllowEntryBytes = 100;

// The entries with white space trimmed at both ends, the blank ones dropped.
std::vector<std::string> trimmed_allow_entries(std::span<const std::string> entries);

// A gateway's allow-list as a link request carries it: the trimmed entries, 1 to 64 of them, each
// of at most 100 bytes, all accepted by parse_allow_rules.
Result<std::vector<std::string>> check_gateway_allow_list(std::span<const std::string> entries);

// The entry that opens a whole network to every port and connection type, as the window asks for
// a network it offers: "<network>:1-65535/*".
std::string whole_network_entry(std::string_view network);

}  // namespace zodazador::agent
