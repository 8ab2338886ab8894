#pragma once
// Which relay URLs the portal hands us may be stored or used: HTTPS relays anywhere, plain HTTP
// relays only on this machine's loopback interface (so a relay in the clear never leaves the
// host).
//
// URLs are read by the WHATWG URL rules, as far as the two schemes that can pass need them, so
// "http://LOCALHOST", "http://127.1" and "http://[0::1]" are judged by the host they name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zodazador::agent {

// An absolute http or https URL in its parsed, serialised parts.
struct RelayUrl {
  enum class HostKind { Domain, Ipv4, Ipv6 };

  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::Domain;
  std::string host;              // lower-case domain, dotted IPv4, or IPv6 in brackets
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::string path;              // begins with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialised URL ("https://relay.example/").
  std::string text() const;
  // The port to connect to: the given one or the scheme's default (80, 443).
  uint16_t port_or_default() const;
  // The host without IPv6 brackets, as a name lookup or socket wants it.
  std::string host_name() const;

  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};

// The parsed URL when `text` is a usable relay address, else none.
std::optional<RelayUrl> parse_relay_url(std::string_view text);

// The texts that parse_relay_url accepts, unchanged and in their order.
std::vector<std::string> usable_relay_urls(std::span<const std::string> texts);

// The next usable URL at or after `position`, which is moved past it (or to the end when none
// is left). Unusable texts are stepped over; callers count them as texts.size() minus the URLs
// they received.
std::optional<RelayUrl> next_usable_relay_url(std::span<const std::string> texts, size_t& position);

}  // namespace zodazador::agent
