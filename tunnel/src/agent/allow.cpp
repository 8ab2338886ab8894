#include "tunnel/src/agent/allow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/src/text.hpp"

namespace zodazador::agent {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

// The address as 16 bytes, an IPv4 address in the first four.
Bytes16 bytes_of(const asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  Bytes16 out{};
  auto b = a.to_v4().to_bytes();
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// True when the first `prefix` bits of x and y agree.
bool same_prefix(const Bytes16& x, const Bytes16& y, unsigned prefix) {
  unsigned full = prefix / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (x[i] != y[i]) return false;
  }
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (x[full] & mask) == (y[full] & mask);
}

// An IP literal without zone or surrounding text. The character check runs first so that the
// system parser never sees a zone ("%eth0", which it would look up) or an embedded NUL.
std::optional<asio::ip::address> read_address(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.';
    if (!ok) return std::nullopt;
  }
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// "addr/len" or a bare address (full prefix).
std::optional<IpNetwork> read_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = read_address(text);
    if (!a) return std::nullopt;
    return IpNetwork{*a, static_cast<uint8_t>(a->is_v4() ? 32 : 128)};
  }
  auto a = read_address(text.substr(0, slash));
  if (!a) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > (a->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpNetwork{*a, static_cast<uint8_t>(value)};
}

// An unsigned 16-bit decimal number: an optional "+", then digits (leading zeros allowed).
std::optional<uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

const std::vector<IpNetwork>& reserved_networks() {
  static const std::vector<IpNetwork> nets = [] {
    std::vector<IpNetwork> out;
    for (const char* text :
         {"0.0.0.0/32", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
          "::/128", "::1/128", "fe80::/10", "ff00::/8", "::ffff:0.0.0.0/128",
          "::ffff:127.0.0.0/104", "::ffff:169.254.0.0/112", "::ffff:224.0.0.0/100"}) {
      out.push_back(*read_network(text));
    }
    return out;
  }();
  return nets;
}

Error allow_error(AllowError::Kind kind, std::string_view entry, std::string_view reason = {}) {
  AllowError e{kind, std::string(entry), std::string(reason)};
  std::string text = e.text();
  return Error::typed(std::move(e), std::move(text));
}

}  // namespace

bool IpNetwork::contains(const asio::ip::address& a) const {
  if (a.is_v4() != address.is_v4()) return false;
  return same_prefix(bytes_of(address), bytes_of(a), prefix);
}

bool IpNetwork::contains(const IpNetwork& other) const {
  if (other.address.is_v4() != address.is_v4()) return false;
  return prefix <= other.prefix && contains(other.address);
}

std::string IpNetwork::to_string() const {
  return fmt::format("{}/{}", address.to_string(), prefix);
}

std::string AllowError::text() const {
  if (kind == Bad) return fmt::format("bad allow-list entry: {}", entry);
  return fmt::format("forbidden allow-list entry: {}: {}", entry, reason);
}

Result<AllowRule> parse_allow_rule(std::string_view entry) {
  auto bad = [&] { return std::unexpected(allow_error(AllowError::Bad, entry)); };

  auto slash = entry.rfind('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view head = entry.substr(0, slash);
  std::string_view protocol = entry.substr(slash + 1);

  auto colon = head.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto network = read_network(head.substr(0, colon));
  if (!network) return bad();

  std::string_view ports = head.substr(colon + 1);
  auto dash = ports.find('-');
  auto lo = read_port(ports.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : read_port(ports.substr(dash + 1));
  if (!lo || !hi) return bad();
  if (*lo == 0 || *lo > *hi || protocol.empty()) return bad();

  if (network->prefix == 0) {
    return std::unexpected(allow_error(AllowError::Forbidden, entry, kWholeAddressSpace));
  }
  for (const IpNetwork& reserved : reserved_networks()) {
    if (reserved.contains(*network) || network->contains(reserved)) {
      return std::unexpected(allow_error(AllowError::Forbidden, entry, kReservedRange));
    }
  }
  return AllowRule{*network, *lo, *hi, std::string(protocol)};
}

Result<std::vector<AllowRule>> parse_allow_rules(std::span<const std::string> entries) {
  std::vector<AllowRule> rules;
  rules.reserve(entries.size());
  for (const std::string& entry : entries) {
    ZZ_TRY(AllowRule rule, parse_allow_rule(entry));
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<std::string> trimmed_allow_entries(std::span<const std::string> entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string_view trimmed = text::trim(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Result<std::vector<std::string>> check_gateway_allow_list(std::span<const std::string> entries) {
  std::vector<std::string> cleaned = trimmed_allow_entries(entries);
  if (cleaned.empty() || cleaned.size() > kMaxAllowEntries) {
    return fail(fmt::format("a gateway's allow list holds 1 to {} entries, not {}",
                            kMaxAllowEntries, cleaned.size()));
  }
  for (const std::string& entry : cleaned) {
    if (entry.size() > kMaxAllowEntryBytes) {
      return fail(fmt::format("allow-list entry longer than {} bytes", kMaxAllowEntryBytes));
    }
  }
  ZZ_CHECK(parse_allow_rules(cleaned));
  return cleaned;
}

std::string whole_network_entry(std::string_view network) {
  return std::string(network) + ":1-65535/*";
}

}  // namespace zodazador::agent
