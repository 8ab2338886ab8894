#pragma once
// The relay protocol's wire forms (p2p/RELAY.md): the HTTPS upgrade, the identity proof's signed
// message, and the frames both sides exchange afterwards. Shared by the endpoint's relay client
// and the test relay, so both read the network's bytes through the same checks.

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::p2p::relay {

inline constexpr std::string_view kUpgradeToken = "zodazador-relay/1";
inline constexpr std::string_view kUpgradePath = "/zodazador-relay";
inline constexpr size_t kMaxHead = 8192;  // request or answer head, blank line included
inline constexpr size_t kFrameHeader = 4;
inline constexpr size_t kMaxFramePayload = 65'600;
inline constexpr size_t kMaxPacket = 65'535;
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kPingSize = 8;
inline constexpr size_t kMaxCloseReason = 256;
inline constexpr size_t kMaxCandidates = 16;  // addresses in one candidates frame
inline constexpr size_t kMaxAddressSize = 1 + 2 + 16;

enum class FrameType : uint8_t {
  Challenge = 0x01,
  Proof = 0x02,
  Welcome = 0x03,
  Send = 0x04,
  Recv = 0x05,
  Gone = 0x06,
  Ping = 0x07,
  Pong = 0x08,
  Close = 0x09,
  Candidates = 0x0a,  // both ways: a peer id and the direct addresses it may be reached at
};

// Which side reads: each side takes only the frames the other may send.
enum class Side { Client, Relay };

struct Frame {
  FrameType type{};
  std::vector<uint8_t> payload;
};

// Appends one frame carrying `a` followed by `b`. The caller keeps within kMaxFramePayload.
void append_frame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> a,
                  std::span<const uint8_t> b = {});

// Cuts frames out of a byte stream and checks each one's type and size for the reading side.
// After an error the stream cannot be read further: the connection must end.
class FrameReader {
 public:
  explicit FrameReader(Side reader) : reader_(reader) {}

  void feed(std::span<const uint8_t> bytes);
  // The next whole frame; nullopt while more bytes are needed.
  Result<std::optional<Frame>> next();
  // Whether next() has a frame (or an error) without more bytes.
  bool ready() const;
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  Side reader_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Payloads of the frames that carry more than raw bytes. Send, Recv and Candidates are routed:
// a peer id, then what goes to or comes from that peer.
struct Routed {
  EndpointId id{};
  std::span<const uint8_t> packet;
};
struct ProofPayload {
  EndpointId id{};
  std::array<uint8_t, 64> signature{};
};

// Valid for frames that FrameReader gave out (their sizes are checked there).
Routed routed_of(const Frame& f);
ProofPayload proof_of(const Frame& f);
EndpointId id_of(const Frame& f);  // Gone
// Welcome, and the tail of a discovery answer: family, port, address.
Result<asio::ip::udp::endpoint> read_address(std::span<const uint8_t> bytes);
void append_address(std::vector<uint8_t>& out, const asio::ip::udp::endpoint& addr);
// A candidates frame's address list (after its id): it comes from another client, not from the
// relay, which forwards it unread.
Result<std::vector<asio::ip::udp::endpoint>> read_candidates(std::span<const uint8_t> list);
// Appends at most kMaxCandidates addresses.
void append_candidates(std::vector<uint8_t>& out,
                       std::span<const asio::ip::udp::endpoint> addresses);
// Close: the reason as printable text (anything unsafe replaced).
std::string reason_of(const Frame& f);

// What the client signs: the context, the relay's challenge and the Host header it sent.
std::vector<uint8_t> proof_message(std::span<const uint8_t> challenge, std::string_view host);

// The client's upgrade request for `host` (the relay URL's authority).
std::string upgrade_request(std::string_view host);
// The relay's answer head (up to the blank line) must switch to our protocol.
Result<void> check_upgrade_answer(std::string_view head);

// The relay's reading of a request head: the Host header, once the head asked for our upgrade.
struct UpgradeRequest {
  std::string host;
};
// Errors carry the status the relay answers with (400, 404, 426).
struct HttpRefusal {
  int status = 400;
};
Result<UpgradeRequest> parse_upgrade_request(std::string_view head);
std::string upgrade_answer();
std::string refusal_answer(int status, std::string_view reason);

}  // namespace zodazador::p2p::relay
