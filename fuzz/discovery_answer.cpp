// Feeds arbitrary bytes to the discovery answer reader; an answer it takes must write back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/src/relay/discovery.hpp"

using namespace zodazador::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto a = read_discovery_answer(bytes);
  if (a) {
    auto again = discovery_answer(a->txid, a->seen);
    auto v4 = a->seen.address().is_v4();
    // A v4-mapped v6 address is written back as v4, so only the v4 and plain v6 forms compare.
    if (v4 || !a->seen.address().to_v6().is_v4_mapped())
      if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin()))
        __builtin_trap();
  }
  (void)read_discovery_request(bytes);
  return 0;
}
