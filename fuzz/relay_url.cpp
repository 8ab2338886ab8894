// Relay URLs arrive from the portal (enrolment answer, heartbeat reply) and from state.json.
// An accepted URL's serialised form must read back as itself and stay usable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/src/agent/relay_rules.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = agent::parse_relay_url(text);
  if (!url) return 0;
  std::string serialised = url->text();
  auto again = agent::parse_relay_url(serialised);
  if (!again || again->text() != serialised || !(*again == *url)) abort();
  if (url->scheme != "http" && url->scheme != "https") abort();
  if (url->host.empty() || url->path.empty() || url->path[0] != '/') abort();
  return 0;
}
