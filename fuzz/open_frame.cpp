// Feeds arbitrary bytes to the open-frame reader, both as a stream (length prefix and body) and as
// a body alone, and to the answer writer as an error text. A decoded frame must read back the same
// from its object form; an answer must be one strict JSON object within the frame limit.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/src/json.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/proto.hpp"

using namespace zodazador;

namespace {

void check_round_trip(const proto::Open& open) {
  nlohmann::json j = {{"pass", open.pass}};
  if (open.kind) j["kind"] = *open.kind;
  if (open.to) j["to"] = {{"host", open.to->host}, {"port", open.to->port}};
  auto again = proto::decode_open(j.dump());
  if (!again || *again != open) __builtin_trap();
}

void check_answer(std::string_view text) {
  auto body = proto::serialize_answer(proto::OpenAnswer::refused(std::string(text)));
  if (!body) return;
  if (body->size() > proto::kMaxFrame) __builtin_trap();
  auto object = json::parse_object(*body);
  if (!object) __builtin_trap();
  auto ok = object->boolean("ok");
  auto error = object->text("error");
  if (!ok || *ok || !error) __builtin_trap();
  if (utf8::is_valid(text) && *error != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto open = proto::parse_open_frame(bytes)) check_round_trip(*open);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto open = proto::decode_open(text)) check_round_trip(*open);
  check_answer(text);
  return 0;
}
