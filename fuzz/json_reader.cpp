// Feeds arbitrary bytes to the strict JSON reader and reads a few typed fields the way the record
// readers do, including nested objects and arrays.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.hpp"
#include "base/src/text.hpp"

using namespace zodazador;

namespace {

void read_record(const json::Object& o) {
  (void)o.text("kind");
  (void)o.opt_text("label");
  (void)o.boolean("flag");
  (void)o.opt_boolean("hp");
  (void)o.integer<uint16_t>("port");
  (void)o.integer<int64_t>("i");
  (void)o.opt_integer<uint64_t>("id");
  (void)o.opt_integer<int8_t>("small");
  (void)o.opt_number("h");
  (void)o.has("x");
  (void)o.raw("x");
  if (auto keys = o.array("keys")) {
    (void)keys->texts();
    for (size_t i = 0; i < keys->size() && i < 8; ++i) {
      if (auto k = keys->object(i)) {
        (void)k->text("kid");
        (void)k->integer<uint32_t>("n");
      }
    }
  }
  if (auto inner = o.opt_object("inner"); inner && *inner) {
    (void)(*inner)->text("kind");
    (void)(*inner)->opt_array("list");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    // Error texts quote outside input; they must stay valid UTF-8 for the log.
    if (!utf8::is_valid(parsed.error().to_string())) __builtin_trap();
    return 0;
  }
  // Anything accepted is well-formed UTF-8 and survives a write and a strict re-read.
  if (!utf8::is_valid(text)) __builtin_trap();
  if (auto again = json::parse_strict(parsed->dump()); !again || *again != *parsed) {
    __builtin_trap();
  }
  if (auto o = json::Object::of(*parsed)) read_record(*o);
  return 0;
}
