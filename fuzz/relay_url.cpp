// URLs arrive from the portal (relay addresses in the enrolment answer and heartbeat reply), from
// state.json and from the environment. An accepted URL's serialised form must read back as itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/src/url.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = url::parse_http_url(text);
  if (!url) return 0;
  std::string serialised = url->text();
  auto again = url::parse_http_url(serialised);
  if (!again || again->text() != serialised || !(*again == *url)) abort();
  if (url->scheme != "http" && url->scheme != "https") abort();
  if (url->host.empty() || url->path.empty() || url->path[0] != '/') abort();
  return 0;
}
