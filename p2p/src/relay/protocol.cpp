/*
 * Encodes and checks the relay protocol's bytes: the HTTP/1.1 upgrade handshake from both sides,
 * the length-prefixed frames exchanged after it, the address and candidate encodings, and the
 * message signed as identity proof. A frame is a type byte followed by a 24-bit big-endian payload
 * length. FrameReader buffers the stream and, through check_frame, rejects a frame as soon as its
 * header is read: too long, of an unknown type, of a type the reader's peer may not send, or of
 * the wrong size for its type. Accessors such as routed_of and proof_of copy from fixed offsets
 * without checking, so they rely on that earlier size check.
 */
#include "p2p/src/relay/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/src/log_text.hpp"
#include "base/src/net.hpp"
#include "base/src/text.hpp"

namespace zodazador::p2p::relay {

namespace {

// Opens every proof message and is followed there by a zero byte.
constexpr std::string_view kProofContext = "zodazador-relay/1 proof";

std::string_view type_name(FrameType t) {
  switch (t) {
    case FrameType::Challenge:
      return "challenge";
    case FrameType::Proof:
      return "proof";
    case FrameType::Welcome:
      return "welcome";
    case FrameType::Send:
      return "send";
    case FrameType::Recv:
      return "recv";
    case FrameType::Gone:
      return "gone";
    case FrameType::Ping:
      return "ping";
    case FrameType::Pong:
      return "pong";
    case FrameType::Close:
      return "close";
    case FrameType::Candidates:
      return "candidates";
  }
  return "unknown";
}

// A routed payload is a 32-byte peer id plus 1 to kMaxPacket packet bytes, so a payload of exactly
// 32 bytes (an empty packet) is refused.
bool routed_size_ok(size_t n) { return n > 32 && n <= 32 + kMaxPacket; }

// Whether `reader` takes a frame of `type` with a payload of `n` bytes; empty when it does.
std::optional<std::string> check_frame(Side reader, uint8_t type, size_t n) {
  auto t = static_cast<FrameType>(type);
  // Checked before the switch below, so the cast value is always one of the enumerators.
  bool known = type >= 0x01 && type <= 0x0a;
  if (!known) return fmt::format("unknown frame type 0x{:02x}", type);
  // When the relay reads, frames that only the relay sends are refused; when a client reads,
  // frames that only clients send are refused. Ping, Pong and Candidates pass in both directions.
  bool from_relay = t == FrameType::Challenge || t == FrameType::Welcome || t == FrameType::Recv ||
                    t == FrameType::Gone || t == FrameType::Close;
  bool from_client = t == FrameType::Proof || t == FrameType::Send;
  if ((reader == Side::Relay && from_relay) || (reader == Side::Client && from_client))
    return fmt::format("a {} frame may not come from this side", type_name(t));
  bool ok = false;
  switch (t) {
    case FrameType::Challenge:
      ok = n == kChallengeSize;
      break;
    case FrameType::Proof:
      ok = n == 32 + 64;
      break;
    case FrameType::Welcome:
      // An address: family byte, two port bytes, then 4 or 16 address bytes, which gives 7 or 19.
      ok = n == 1 + 2 + 4 || n == 1 + 2 + 16;
      break;
    case FrameType::Send:
    case FrameType::Recv:
      ok = routed_size_ok(n);
      break;
    case FrameType::Gone:
      ok = n == 32;
      break;
    case FrameType::Ping:
    case FrameType::Pong:
      ok = n == kPingSize;
      break;
    case FrameType::Close:
      // An empty reason is allowed.
      ok = n <= kMaxCloseReason;
      break;
    case FrameType::Candidates:
      // A 32-byte peer id, then at most 16 × 19 = 304 address bytes, so at most 336 in total. The
      // list itself is parsed later by read_candidates.
      ok = n >= 32 && n <= 32 + kMaxCandidates * kMaxAddressSize;
      break;
  }
  if (!ok) return fmt::format("a {} frame of {} bytes", type_name(t), n);
  return std::nullopt;
}

// The head's lines after the first, as (name, value) with the value trimmed.
std::vector<std::pair<std::string_view, std::string_view>> header_lines(std::string_view rest) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!rest.empty()) {
    // A final line without CRLF takes the rest. The first empty line, the blank line that ends the
    // head, stops the loop. A line without a colon gives its whole text as the name and an empty
    // value, and names are not trimmed.
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.emplace_back(line, std::string_view{});
      continue;
    }
    out.emplace_back(line.substr(0, colon), text::trim(line.substr(colon + 1)));
  }
  return out;
}

// Matches comma-separated items case-insensitively after trimming each one. For example,
// "keep-alive, Upgrade" contains "upgrade".
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (text::iequals_ascii(text::trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void append_frame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> a,
                  std::span<const uint8_t> b) {
  // The length is written as three big-endian bytes after the type byte. For example, a 300-byte
  // payload gives the header bytes type, 00, 01, 2c.
  size_t n = a.size() + b.size();
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
  // When every buffered byte has been consumed, the buffer is emptied outright. Otherwise consumed
  // bytes are erased only once more than 64 KiB of them have built up, which keeps erase's copying
  // infrequent.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (64u << 10)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Frame>> FrameReader::next() {
  size_t have = buf_.size() - pos_;
  if (have < kFrameHeader) return std::optional<Frame>{};
  const uint8_t* h = buf_.data() + pos_;
  // Reassembles the 24-bit big-endian length from header bytes 1 to 3.
  size_t n = (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  // Both checks use only the header, so a bad frame fails before any of its payload has arrived.
  if (n > kMaxFramePayload) return fail(fmt::format("a frame of {} bytes is too large", n));
  if (auto why = check_frame(reader_, h[0], n)) return fail(std::move(*why));
  // Incomplete: pos_ does not move, so the next call reads the same header again.
  if (have < kFrameHeader + n) return std::optional<Frame>{};
  Frame f;
  f.type = static_cast<FrameType>(h[0]);
  f.payload.assign(h + kFrameHeader, h + kFrameHeader + n);
  pos_ += kFrameHeader + n;
  return std::optional<Frame>(std::move(f));
}

bool FrameReader::ready() const {
  size_t have = buf_.size() - pos_;
  if (have < kFrameHeader) return false;
  const uint8_t* h = buf_.data() + pos_;
  size_t n = (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  // Mirrors next(): true when next() would return an error or a whole frame.
  return n > kMaxFramePayload || check_frame(reader_, h[0], n) || have >= kFrameHeader + n;
}

Routed routed_of(const Frame& f) {
  Routed r;
  std::memcpy(r.id.data(), f.payload.data(), 32);
  // The packet span points into f.payload, so it is valid only while the frame lives.
  r.packet = std::span<const uint8_t>(f.payload).subspan(32);
  return r;
}

ProofPayload proof_of(const Frame& f) {
  ProofPayload p;
  std::memcpy(p.id.data(), f.payload.data(), 32);
  std::memcpy(p.signature.data(), f.payload.data() + 32, 64);
  return p;
}

EndpointId id_of(const Frame& f) {
  EndpointId id{};
  std::memcpy(id.data(), f.payload.data(), 32);
  return id;
}

Result<asio::ip::udp::endpoint> read_address(std::span<const uint8_t> b) {
  if (b.size() < 3) return fail("address too short");
  // The port is big-endian in bytes 1 and 2. The rest must be exactly 4 or 16 bytes for its
  // family; extra or missing bytes fail.
  uint16_t port = static_cast<uint16_t>((b[1] << 8) | b[2]);
  auto ip = b.subspan(3);
  if (b[0] == 4 && ip.size() == 4) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(ip.begin(), ip.end(), v4.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v4(v4), port);
  }
  if (b[0] == 6 && ip.size() == 16) {
    asio::ip::address_v6::bytes_type v6;
    std::copy(ip.begin(), ip.end(), v6.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v6(v6), port);
  }
  return fail(fmt::format("address of family {} with {} bytes", b[0], ip.size()));
}

void append_address(std::vector<uint8_t>& out, const asio::ip::udp::endpoint& addr) {
  // The family byte and the address bytes follow the address that net::unmapped returns.
  auto ip = net::unmapped(addr.address());
  out.push_back(ip.is_v4() ? 4 : 6);
  out.push_back(static_cast<uint8_t>(addr.port() >> 8));
  out.push_back(static_cast<uint8_t>(addr.port()));
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

Result<std::vector<asio::ip::udp::endpoint>> read_candidates(std::span<const uint8_t> list) {
  std::vector<asio::ip::udp::endpoint> out;
  while (!list.empty()) {
    // The family byte sets the entry length: 7 for IPv4, 19 for IPv6, anything else is malformed.
    // For example, a 26-byte list of one IPv4 and one IPv6 entry gives two endpoints.
    size_t n = list[0] == 4 ? 1 + 2 + 4 : list[0] == 6 ? kMaxAddressSize : 0;
    if (n == 0 || n > list.size()) return fail("a malformed candidate address");
    auto a = read_address(list.first(n));
    if (!a) return fail(std::move(a.error()));
    // This count check matters because check_frame's 304-byte bound allows up to 43 seven-byte
    // IPv4 entries; here the 17th entry fails.
    if (out.size() == kMaxCandidates) return fail("too many candidate addresses");
    out.push_back(*a);
    list = list.subspan(n);
  }
  return out;
}

void append_candidates(std::vector<uint8_t>& out,
                       std::span<const asio::ip::udp::endpoint> addresses) {
  // Addresses beyond kMaxCandidates are dropped without an error.
  for (size_t i = 0; i < addresses.size() && i < kMaxCandidates; ++i)
    append_address(out, addresses[i]);
}

std::string reason_of(const Frame& f) {
  // The payload bytes are viewed as characters and passed through sanitize_log_text before being
  // copied out.
  std::string_view raw(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  return log::sanitize_log_text(raw).to_string();
}

// Layout: context, a zero byte, the challenge, then the host bytes unterminated at the end.
std::vector<uint8_t> proof_message(std::span<const uint8_t> challenge, std::string_view host) {
  std::vector<uint8_t> m(kProofContext.begin(), kProofContext.end());
  m.push_back(0);
  m.insert(m.end(), challenge.begin(), challenge.end());
  m.insert(m.end(), host.begin(), host.end());
  return m;
}

std::string upgrade_request(std::string_view host) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n"
      "User-Agent: zodazador\r\n\r\n",
      kUpgradePath, host, kUpgradeToken);
}

Result<void> check_upgrade_answer(std::string_view head) {
  // Without a CRLF the whole head is taken as the status line, and no headers are read, so a 101
  // answer then fails the Upgrade check.
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (!status.starts_with("HTTP/1.1 ") && !status.starts_with("HTTP/1.0 "))
    return fail("the relay did not answer in HTTP");
  // "HTTP/1.1 " is 9 characters, so the three bytes after it are the status code.
  std::string_view code = status.substr(9, 3);
  if (code != "101") {
    return fail(fmt::format("the relay answered {}",
                            log::sanitize_log_text(text::trim(status.substr(9))).view()));
  }
  bool upgraded = false;
  // The Upgrade value is compared whole and case-insensitively, not as a token list as
  // parse_upgrade_request does.
  for (auto [name, value] : header_lines(eol == std::string_view::npos ? "" : head.substr(eol + 2)))
    if (text::iequals_ascii(name, "upgrade") && text::iequals_ascii(value, kUpgradeToken))
      upgraded = true;
  if (!upgraded) return fail("the relay switched to another protocol");
  return {};
}

Result<UpgradeRequest> parse_upgrade_request(std::string_view head) {
  // Attaches an HttpRefusal with the status, for the relay to answer with.
  auto refuse = [](int status, std::string why) {
    return fail(Error::typed(HttpRefusal{status}, std::move(why)));
  };
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return refuse(400, "no request line");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // The target is whatever lies between the first and last spaces. If they coincide, the line has
  // a single space and is refused.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return refuse(400, "bad request line");
  if (line.substr(0, sp1) != "GET") return refuse(400, "not a GET request");
  // Only HTTP/1.1 requests are accepted, although check_upgrade_answer also takes HTTP/1.0
  // answers.
  if (line.substr(sp2 + 1) != "HTTP/1.1") return refuse(400, "not HTTP/1.1");
  if (line.substr(sp1 + 1, sp2 - sp1 - 1) != kUpgradePath) return refuse(404, "unknown path");
  UpgradeRequest r;
  bool host_seen = false, connection = false, upgrade = false;
  for (auto [name, value] : header_lines(head.substr(eol + 2))) {
    if (text::iequals_ascii(name, "host")) {
      if (host_seen) return refuse(400, "two Host headers");
      host_seen = true;
      r.host = std::string(value);
    } else if (text::iequals_ascii(name, "connection")) {
      // Connection and Upgrade may each appear more than once; one occurrence carrying the token
      // is enough.
      connection = connection || has_token(value, "upgrade");
    } else if (text::iequals_ascii(name, "upgrade")) {
      upgrade = upgrade || has_token(value, kUpgradeToken);
    }
  }
  // A Host header with an empty value counts the same as no Host header.
  if (!host_seen || r.host.empty()) return refuse(400, "no Host header");
  // Either header missing gives 426, and refusal_answer then adds an Upgrade header.
  if (!connection || !upgrade) return refuse(426, "no upgrade to the relay protocol");
  return r;
}

std::string upgrade_answer() {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
      kUpgradeToken);
}

std::string refusal_answer(int status, std::string_view reason) {
  // Any status other than 404, 426 or 503 gets "Bad Request" as its phrase, whatever its number.
  std::string_view phrase = status == 404   ? "Not Found"
                            : status == 426 ? "Upgrade Required"
                            : status == 503 ? "Service Unavailable"
                                            : "Bad Request";
  std::string extra = status == 426 ? fmt::format("Upgrade: {}\r\n", kUpgradeToken) : "";
  // Content-Length is the reason's byte count, and the body is the reason itself.
  return fmt::format(
      "HTTP/1.1 {} {}\r\n{}Connection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, phrase, extra, reason.size(), reason);
}

}  // namespace zodazador::p2p::relay
