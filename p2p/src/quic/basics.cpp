/*
 * Converts the steady clock and millisecond durations into ngtcp2's nanosecond units, fills
 * buffers from the crypto randomness source, and turns connection id bytes into string keys.
 */
#include "p2p/src/quic/basics.hpp"

#include <cstdlib>

#include "base/src/crypto.hpp"

namespace zodazador::p2p::quic {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration ns(std::chrono::milliseconds d) {
  // Scaling by NGTCP2_MILLISECONDS gives nanoseconds, so 25 ms becomes 25,000,000.
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

void random_fill(uint8_t* p, size_t n) {
  if (!crypto::random_bytes({p, n})) std::abort();  // no randomness: nothing safe can go on
}

std::string cid_key(const uint8_t* data, size_t len) {
  // The length is passed explicitly, so embedded zero bytes stay in the key and ids that differ
  // after one remain distinct.
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace zodazador::p2p::quic
