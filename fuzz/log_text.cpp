// The log text sanitizer gets raw bytes from devices and resolvers: whatever comes in, what comes
// out is valid UTF-8 without an unsafe character, a clean text is handed back uncopied, and a
// formatted line holds exactly one line feed, at its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/log_text.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = agent::find_unsafe_char(text);
  const auto clean = agent::sanitize_log_text(text);
  const std::string_view out = clean.view();

  if (clean.is_copy() != first.has_value()) __builtin_trap();
  if (!first && out.data() != text.data()) __builtin_trap();
  if (!utf8::is_valid(out) || agent::find_unsafe_char(out)) __builtin_trap();
  if (agent::sanitize_log_text(out).is_copy()) __builtin_trap();

  // Everything outside the replaced spans is kept byte for byte.
  size_t in = 0, at = 0;
  for (auto u = first; u; u = agent::find_unsafe_char(text, u->end)) {
    if (u->begin < in || u->end <= u->begin) __builtin_trap();
    const size_t kept = u->begin - in;
    if (out.substr(at, kept) != text.substr(in, kept)) __builtin_trap();
    if (out.substr(at + kept, 3) != "\xEF\xBF\xBD") __builtin_trap();
    at += kept + 3;
    in = u->end;
  }
  if (out.substr(at) != text.substr(in)) __builtin_trap();

  const std::string line = log::clean_line(text);
  if (line.empty() || line.back() != '\n' || std::count(line.begin(), line.end(), '\n') != 1) {
    __builtin_trap();
  }
  return 0;
}
