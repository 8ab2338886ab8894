/*
 * Parses http and https URL text into an HttpUrl and writes it back as text. parse_http_url works
 * left to right: it trims the text and drops tabs and newlines, reads the scheme, splits the
 * authority into credentials, host and port, resolves dot segments in the path, then copies query
 * and fragment. Each component is percent-encoded byte by byte with a set function naming the
 * bytes to escape; the sets nest, path adding to query and userinfo adding to path. parse_host
 * brings the host into one of three canonical forms, so the HttpUrl accessors can compare host
 * text directly.
 */
#include "base/src/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/src/text.hpp"

namespace zodazador::url {
namespace {

// Only the two schemes the program speaks are parsed, so the WHATWG rules for the other special
// schemes, non-special and file URLs are not needed here.
//
// Limitation: a host with characters outside ASCII (after percent-decoding) would need IDNA
// processing; such a URL is refused rather than mapped.

using Set = bool (*)(unsigned char);

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// OR-ing 0x20 folds ASCII uppercase onto lowercase, so one range test covers both cases.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
unsigned hex_value(unsigned char c) {
  // Meaningful only for a byte that passed is_hex.
  return is_digit(c) ? c - '0' : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Every byte above 0x7E is in the base set, so each byte of a UTF-8 sequence is escaped on its
// own.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

void encode(std::string& out, char ch, Set set) {
  auto c = static_cast<unsigned char>(ch);
  if (set(c)) {
    // With path_set a space becomes %20 and the bytes C3 A9 become %C3%A9; letters, digits and '%'
    // pass unchanged.
    out += fmt::format("%{:02X}", c);
  } else {
    out += ch;
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    // A '%' without two hex digits after it is copied as it stands.
    if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  // '%' is forbidden because this check runs after percent-decoding, so any '%' still present
  // refuses the host.
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' ||
         c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // Always returns at least one part: "a.b." gives a, b and an empty part, and an empty text gives
  // one empty part, so callers use back() unchecked.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of a WHATWG IPv4 host: decimal, "0x" hex or "0" octal. Values saturate far above
// anything an address can take, so a long part cannot overflow.
std::optional<uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // 0x1F reads 31, 017 reads 15, 09 fails because 9 is not an octal digit, and a lone 0 stays
  // decimal; "0x" alone leaves nothing to read and gives 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // The cap at 2^40 lies above every limit parse_ipv4 checks, so a capped part still fails
    // there.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single trailing dot is ignored, as in example.com.; a text that is only empty is not a
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  // Only "0x" followed by hex digits (or nothing) reads as a number without being all digits.
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // One trailing dot is allowed: 1.2.3.4. reads like 1.2.3.4.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t last = numbers.back();
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = last;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  size_t piece = 0;
  // compress holds the piece index where "::" stood; the pieces read after it are moved to the end
  // once parsing is done.
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    // A '.' after hex digits means the rest is dotted IPv4: parsing restarts at those digits, and
    // the four parts must fit in the last two pieces.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int d = at(p) - '0';
          // A part that starts with 0 and has more digits fails, so 01 is refused.
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        // Every two IPv4 parts fill one 16-bit piece.
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // best starts at 1, so a lone zero piece is never compressed, and an equal later run does not
  // replace the first. [1,0,0,0,0,0,0,2] gives [1::2] and all zeros give [::].
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    // ignore0 skips the zeros of the compressed run and clears at the first nonzero piece.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct Host {
  HttpUrl::HostKind kind;
  std::string text;
};

std::optional<Host> parse_host(std::string_view in) {
  // Bracketed text is IPv6 and is stored in its serialized, bracketed form.
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::nullopt;
    return Host{HttpUrl::HostKind::Ipv6, serialize_ipv6(*a)};
  }
  std::string decoded = percent_decode(in);
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  // Lowercasing after decoding makes %41 and A both read as a.
  std::string domain = text::ascii_lower(decoded);
  if (domain.empty()) return std::nullopt;
  for (char c : domain) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A domain whose last label is numeric must be a valid IPv4 address or the host fails; 0x7f.1 is
  // stored as 127.0.0.1.
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::nullopt;
    return Host{HttpUrl::HostKind::Ipv4, fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF,
                                                     (*v4 >> 8) & 0xFF, *v4 & 0xFF)};
  }
  return Host{HttpUrl::HostKind::Domain, domain};
}

// Segments reach these tests after path encoding, which leaves '%' and '.' alone, so the %2e
// spellings still match.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : text.substr(b, e - b)) {
    // Tabs and newlines are dropped anywhere in the text, so h, tab, ttp reads as http.
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  const size_t n = in.size();

  // The scheme must start with a letter and end at the first ':'; anything else, or a scheme other
  // than http or https, gives nullopt.
  if (n == 0 || !is_alpha(in[0])) return std::nullopt;
  size_t i = 0;
  while (i < n &&
         (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
    ++i;
  }
  if (i == n || in[i] != ':') return std::nullopt;
  HttpUrl url;
  url.scheme = text::ascii_lower(std::string_view(in).substr(0, i));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  ++i;
  while (i < n && (in[i] == '/' || in[i] == '\\')) ++i;

  // Authority: up to the first "/", "\", "?" or "#"; credentials end at its last "@".
  size_t end = i;
  while (end < n && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority = std::string_view(in).substr(i, end - i);
  // The last '@' ends the credentials, so a@b@h has username a%40b and host h; within them the
  // first ':' starts the password and later colons are escaped as %3A.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    bool password = false;
    for (char c : authority.substr(0, at)) {
      if (c == ':' && !password) {
        password = true;
        continue;
      }
      encode(password ? url.password : url.username, c, userinfo_set);
    }
    authority.remove_prefix(at + 1);
  }
  size_t colon = std::string_view::npos;
  bool brackets = false;
  // Colons inside brackets belong to an IPv6 host, so the port starts at the first colon outside
  // them.
  for (size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') brackets = true;
    if (authority[k] == ']') brackets = false;
    if (authority[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 0xFFFF) return std::nullopt;
    }
    uint16_t dflt = url.scheme == "https" ? 443 : 80;
    if (!port.empty() && value != dflt) url.port = static_cast<uint16_t>(value);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host_kind = host->kind;
  url.host = std::move(host->text);

  // Path, with "." and ".." segments resolved; "\" counts as "/".
  i = end;
  if (i < n && (in[i] == '/' || in[i] == '\\')) ++i;
  std::vector<std::string> segments;
  std::string buffer;
  for (;; ++i) {
    // -1 marks the end so the last segment is flushed by the same branch as a separator.
    int c = i < n ? static_cast<unsigned char>(in[i]) : -1;
    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
      bool slash = c == '/' || c == '\\';
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A final . or .. adds an empty segment so the path keeps its trailing slash: /a/b/..
        // gives /a/ and /a/.. gives /.
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
    } else {
      encode(buffer, in[i], path_set);
    }
  }
  for (const auto& s : segments) url.path += "/" + s;
  if (i < n && in[i] == '?') {
    // A bare '?' still yields an empty query, which text() writes back as '?'.
    url.query.emplace();
    for (++i; i < n && in[i] != '#'; ++i) encode(*url.query, in[i], special_query_set);
  }
  if (i < n && in[i] == '#') {
    url.fragment.emplace();
    for (++i; i < n; ++i) encode(*url.fragment, in[i], fragment_set);
  }
  return url;
}

std::string HttpUrl::text() const {
  std::string out = scheme + "://";
  // Credentials appear when either part is nonempty; a password alone gives :pw@.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host_and_port();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

uint16_t HttpUrl::port_or_default() const {
  if (port) return *port;
  // These are the same defaults that parse_http_url drops when an explicit port equals them.
  return scheme == "https" ? 443 : 80;
}

std::string HttpUrl::host_and_port() const {
  return port ? fmt::format("{}:{}", host, *port) : host;
}

std::string HttpUrl::host_name() const {
  // Drops the brackets that IPv6 host text carries from parse_host.
  if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

bool HttpUrl::loopback() const {
  switch (host_kind) {
    case HostKind::Domain:
      return host == "localhost";
    case HostKind::Ipv4:
      return host.starts_with("127.");
    case HostKind::Ipv6:
      // Only the compressed form can occur, since parse_host serializes every IPv6 host.
      return host == "[::1]";
  }
  return false;
}

}  // namespace zodazador::url
