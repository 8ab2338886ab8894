#pragma once
// Absolute http and https URLs, read by the WHATWG URL rules as far as those two schemes need
// them, so "http://LOCALHOST", "http://127.1" and "http://[0::1]" are judged by the host they
// name and not by how it was spelt. Every other scheme is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zodazador::url {

// An absolute http or https URL in its parsed, serialised parts.
struct HttpUrl {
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
  // The host, and ":port" when a port other than the scheme's default is given: the form of an
  // HTTP Host header.
  std::string host_and_port() const;
  // The host without IPv6 brackets, as a name lookup or socket wants it.
  std::string host_name() const;
  // Whether the host is this machine's loopback: localhost, 127.0.0.0/8 or ::1.
  bool loopback() const;
  // https anywhere, plain http only to the loopback: nothing this URL carries leaves the machine
  // in the clear.
  bool secure_or_loopback() const { return scheme == "https" || loopback(); }

  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// The parsed URL, or none when `text` is not an absolute http or https URL.
std::optional<HttpUrl> parse_http_url(std::string_view text);

}  // namespace zodazador::url
