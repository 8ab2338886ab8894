#pragma once
// The tunnel stream protocol: the device's open frame, the agent's answer frame, and the
// length-prefixed framing both share.
//
// A frame is a 4-byte big-endian length followed by that many bytes of UTF-8 JSON. The length is
// checked before anything of the body is read, so a device cannot make the agent buffer more
// than one frame's worth.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::proto {

// The largest body a frame may carry, in both directions.
inline constexpr uint32_t kMaxFrame = 16384;
inline constexpr size_t kLengthBytes = 4;

// A target the device names itself.
struct Dest {
  std::string host;
  uint16_t port = 0;

  friend bool operator==(const Dest&, const Dest&) = default;
};

// The first and only frame a device sends on a stream.
struct Open {
  std::optional<std::string> kind;
  std::string pass;
  std::optional<Dest> to;

  friend bool operator==(const Open&, const Open&) = default;
};

// The agent's answer: {"ok":true}, {"ok":true,"sid":7} or {"ok":false,"error":"..."}.
struct OpenAnswer {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<uint64_t> sid;

  static OpenAnswer opened() { return {true, std::nullopt, std::nullopt}; }
  static OpenAnswer session(uint64_t sid) { return {true, std::nullopt, sid}; }
  static OpenAnswer refused(std::string text) { return {false, std::move(text), std::nullopt}; }

  friend bool operator==(const OpenAnswer&, const OpenAnswer&) = default;
};

// Reads a `Dest` from its object form {host, port} or its array form [host, port]. `path` names
// the value in error texts.
Result<Dest> deserialize_dest(const nlohmann::json& value, std::string path = "");

// Reads an `Open` from its object form {kind, pass, to} or its array form [kind, pass, to].
Result<Open> deserialize_open(const nlohmann::json& value);

// Decodes a frame body (strict JSON: one document, no duplicate keys, valid UTF-8) as `Open`.
Result<Open> decode_open(std::string_view body);

// The body length a 4-byte prefix announces; "frame too large" above kMaxFrame.
Result<uint32_t> frame_length(std::span<const uint8_t, kLengthBytes> prefix);

// The 4-byte big-endian prefix of a body of `length` bytes.
std::array<uint8_t, kLengthBytes> length_prefix(uint32_t length);

// Reads one open frame from bytes that end where the stream ends: "early eof" inside the prefix,
// "frame too large" for a length above kMaxFrame, "frame cut short" inside the body. Bytes after
// the frame are left alone.
Result<Open> parse_open_frame(std::span<const uint8_t> stream);

// The compact JSON body of an answer; "frame too large" when it exceeds kMaxFrame.
Result<std::string> serialize_answer(const OpenAnswer& answer);

// Reads the device's open frame from a stream's receive half and decodes it. Errors as for
// parse_open_frame; a failure of the stream itself (reset, closed connection, cancellation) is
// passed on as it is.
asio::awaitable<Result<Open>> read_open(p2p::RecvStream& recv);

// Writes an answer as one frame on a stream's send half; "frame too large" writes nothing.
asio::awaitable<Result<void>> write_answer(p2p::SendStream& send, const OpenAnswer& answer);

// Reads one frame's body from a stream's receive half: "early eof" inside the prefix, "frame too
// large" above kMaxFrame (nothing more is read), "frame cut short" inside the body. The buffer
// grows with what arrives, so an announced length costs nothing until its bytes come.
asio::awaitable<Result<std::vector<uint8_t>>> read_frame(p2p::RecvStream& recv);

// Writes `body` as one frame (prefix, then body); "frame too large" writes nothing.
asio::awaitable<Result<void>> write_frame(p2p::SendStream& send, std::string_view body);

// The device's side.

// The compact JSON body of an open frame: `kind` when set, `pass`, `to` when set; "frame too
// large" when it exceeds kMaxFrame.
Result<std::string> serialize_open(const Open& open);

// Decodes an answer body (strict JSON): `ok` required, `error` and `sid` optional.
Result<OpenAnswer> decode_answer(std::string_view body);

// Writes an open frame on a stream's send half; "frame too large" writes nothing.
asio::awaitable<Result<void>> write_open(p2p::SendStream& send, const Open& open);

// Reads one answer frame and decodes it.
asio::awaitable<Result<OpenAnswer>> read_answer(p2p::RecvStream& recv);

}  // namespace zodazador::proto
