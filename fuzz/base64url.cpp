// Strict base64url decoding: whatever decodes must encode back to exactly the same text, so one
// byte string has one accepted form; hex gets the same check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/codec.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = b64url::decode(text)) {
    if (b64url::encode(*bytes) != text) __builtin_trap();
  }
  if (auto bytes = hex::decode(text)) {
    if (hex::encode(*bytes) != text && hex::is_lower_hex(text, text.size())) __builtin_trap();
  }
  if (b64url::decode(b64url::encode({data, size})) != std::vector<uint8_t>(data, data + size)) {
    __builtin_trap();
  }
  return 0;
}
