/*
 * Encodes and decodes the tunnel's open handshake: a device writes an Open frame carrying a pass
 * and an optional destination, then reads back an OpenAnswer. Each frame is a four-byte big-endian
 * length followed by a JSON body of at most kMaxFrame bytes. read_frame and write_frame handle
 * this framing in both directions, while the decode and serialize functions handle the bodies.
 * Open and Dest may arrive as objects or as arrays in field order, and as_object turns the array
 * form into the object form before one reader checks the fields.
 */
#include "tunnel/src/proto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/src/json.hpp"

namespace zodazador::proto {
namespace {

// The array forms carry the values in field order; turning them into the object form lets one
// reader serve both and keeps field names in the error texts.
Result<nlohmann::json> as_object(const nlohmann::json& value,
                                 std::initializer_list<const char*> fields,
                                 const std::string& path) {
  // Anything that is not an array passes through unchanged. An array needs one element per field,
  // so ["h", 22] becomes {"host":"h","port":22}, while a three-element array under path "to" fails
  // with "to: expected an array of 2 elements".
  if (!value.is_array()) return value;
  if (value.size() != fields.size()) {
    std::string what = fmt::format("expected an array of {} elements", fields.size());
    return fail(path.empty() ? what : fmt::format("{}: {}", path, what));
  }
  nlohmann::json object = nlohmann::json::object();
  size_t i = 0;
  for (const char* field : fields) object[field] = value[i++];
  return object;
}

}  // namespace

Result<Dest> deserialize_dest(const nlohmann::json& value, std::string path) {
  ZZ_TRY(auto form, as_object(value, {"host", "port"}, path));
  ZZ_TRY(auto object, json::Object::of(form, std::move(path)));
  ZZ_TRY(auto host, object.text("host"));
  ZZ_TRY(auto port, object.integer<uint16_t>("port"));
  return Dest{std::move(host), port};
}

Result<Open> deserialize_open(const nlohmann::json& value) {
  // Only pass is required. The nested destination is read with path "to" so that its errors name
  // it.
  ZZ_TRY(auto form, as_object(value, {"kind", "pass", "to"}, ""));
  ZZ_TRY(auto object, json::Object::of(form));
  Open open;
  ZZ_TRY(open.kind, object.opt_text("kind"));
  ZZ_TRY(open.pass, object.text("pass"));
  if (object.has("to")) {
    ZZ_TRY(auto to, deserialize_dest(*object.raw("to"), "to"));
    open.to = std::move(to);
  }
  return open;
}

Result<Open> decode_open(std::string_view body) {
  ZZ_TRY(auto value, json::parse_strict(body));
  return deserialize_open(value);
}

// The bytes 00 00 01 00 give 256. The limit is checked here, before any body is read or allocated.
Result<uint32_t> frame_length(std::span<const uint8_t, kLengthBytes> prefix) {
  uint32_t length = uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 |
                    uint32_t{prefix[2]} << 8 | uint32_t{prefix[3]};
  if (length > kMaxFrame) return fail("frame too large");
  return length;
}

std::array<uint8_t, kLengthBytes> length_prefix(uint32_t length) {
  return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

// Works on bytes already in memory. Bytes after the frame are left unread, and a prefix or body
// that is too short is reported rather than read past.
Result<Open> parse_open_frame(std::span<const uint8_t> stream) {
  if (stream.size() < kLengthBytes) return fail("early eof");
  ZZ_TRY(uint32_t length, frame_length(stream.first<kLengthBytes>()));
  auto rest = stream.subspan(kLengthBytes);
  if (rest.size() < length) return fail("frame cut short");
  return decode_open(std::string_view(reinterpret_cast<const char*>(rest.data()), length));
}

Result<std::string> serialize_answer(const OpenAnswer& answer) {
  std::string body;
  body.reserve(128);
  // The body is built by hand in the fixed order ok, error, sid, and absent optional fields are
  // left out.
  body += answer.ok ? R"({"ok":true)" : R"({"ok":false)";
  if (answer.error) {
    body += R"(,"error":)";
    // A text that is not valid UTF-8 (an OS message, say) is repaired rather than refused: the
    // device should still learn why its tunnel failed.
    body += nlohmann::json(*answer.error)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (answer.sid) body += fmt::format(R"(,"sid":{})", *answer.sid);
  body += '}';
  if (body.size() > kMaxFrame) return fail("frame too large");
  return body;
}

asio::awaitable<Result<std::vector<uint8_t>>> read_frame(p2p::RecvStream& recv) {
  std::array<uint8_t, kLengthBytes> prefix;
  // A stream that ends inside the prefix becomes "early eof", and other read errors pass through
  // unchanged.
  if (auto r = co_await recv.read_exact(prefix); !r) {
    if (r.error().find<p2p::EndedEarly>()) co_return fail("early eof");
    co_return std::unexpected(std::move(r.error()));
  }
  auto length = frame_length(prefix);
  if (!length) co_return std::unexpected(std::move(length.error()));

  // The buffer grows with what actually arrives, so a peer that announces a large frame and
  // sends little costs little.
  std::vector<uint8_t> body(std::min<size_t>(*length, 1024));
  size_t got = 0;
  while (got < *length) {
    // The buffer doubles, capped at the announced length: for 5000 bytes it holds 1024, then 2048,
    // 4096 and finally 5000. A zero length skips the loop and yields an empty body.
    if (got == body.size()) body.resize(std::min<size_t>(body.size() * 2, *length));
    auto n = co_await recv.read_some(std::span(body).subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A read of zero bytes before the announced length is reached means the stream ended
    // mid-frame.
    if (*n == 0) co_return fail("frame cut short");
    got += *n;
  }
  body.resize(got);
  co_return body;
}

asio::awaitable<Result<void>> write_frame(p2p::SendStream& send, std::string_view body) {
  // The size is checked before the prefix is written, so an oversized body puts nothing on the
  // stream.
  if (body.size() > kMaxFrame) co_return fail("frame too large");
  auto prefix = length_prefix(uint32_t(body.size()));
  // The prefix and the body go out as two writes, and a failed prefix write stops before the body.
  if (auto r = co_await send.write(prefix); !r) co_return r;
  co_return co_await send.write(
      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

asio::awaitable<Result<Open>> read_open(p2p::RecvStream& recv) {
  auto body = co_await read_frame(recv);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_open(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

asio::awaitable<Result<void>> write_answer(p2p::SendStream& send, const OpenAnswer& answer) {
  auto body = serialize_answer(answer);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await write_frame(send, *body);
}

Result<std::string> serialize_open(const Open& open) {
  // ordered_json keeps kind, pass and to in insertion order, the same order the array form uses.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (open.kind) j["kind"] = *open.kind;
  j["pass"] = open.pass;
  if (open.to) j["to"] = {{"host", open.to->host}, {"port", open.to->port}};
  std::string body;
  try {
    // The strict handler throws on invalid UTF-8, so an open frame with such text is refused,
    // whereas serialize_answer repairs its error text.
    body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fail("open frame text is not valid UTF-8");
  }
  if (body.size() > kMaxFrame) return fail("frame too large");
  return body;
}

// Only ok is required here.
Result<OpenAnswer> decode_answer(std::string_view body) {
  ZZ_TRY(auto object, json::parse_object(body));
  OpenAnswer answer;
  ZZ_TRY(answer.ok, object.boolean("ok"));
  ZZ_TRY(answer.error, object.opt_text("error"));
  ZZ_TRY(answer.sid, object.opt_integer<uint64_t>("sid"));
  return answer;
}

asio::awaitable<Result<void>> write_open(p2p::SendStream& send, const Open& open) {
  auto body = serialize_open(open);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await write_frame(send, *body);
}

asio::awaitable<Result<OpenAnswer>> read_answer(p2p::RecvStream& recv) {
  auto body = co_await read_frame(recv);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_answer(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

}  // namespace zodazador::proto
