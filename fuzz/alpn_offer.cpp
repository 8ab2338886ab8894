// Feeds arbitrary bytes to the reader of a client's offered protocol names, as the body of its
// ALPN extension. A yes must name one of ours whole inside the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "p2p/src/quic/alpn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> ours = {"zodazador/2", "zodazador/1"};
  std::span<const uint8_t> bytes(data, size);
  if (zodazador::p2p::quic::alpn_offers_one_of(bytes, ours)) {
    bool found = std::any_of(ours.begin(), ours.end(), [&](const std::string& name) {
      return std::search(bytes.begin(), bytes.end(), name.begin(), name.end()) != bytes.end();
    });
    if (!found) __builtin_trap();
  }
  return 0;
}
