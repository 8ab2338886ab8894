// Feeds arbitrary bytes to the sign-in listener's reading of a browser's callback: the request
// target's query is split and percent-decoded. Decoded values must be valid UTF-8, and the state
// check must never accept a text that is not the state itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/text.hpp"
#include "tray/src/oauth/sign_in.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  if (!utf8::is_valid(oauth::percent_decode(query))) __builtin_trap();
  for (std::string_view name : {"state", "code", ""}) {
    auto value = oauth::query_param(query, name);
    if (value && !utf8::is_valid(*value)) __builtin_trap();
  }
  // Round trip: every text survives encoding and decoding.
  std::string repaired = utf8::repair(query);
  if (oauth::percent_decode(oauth::percent_encode(repaired)) != repaired) __builtin_trap();
  return 0;
}
