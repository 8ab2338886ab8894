#pragma once
// The clock, the randomness and the connection ids that every part of the engine takes, apart
// from the engine's state, so that a part with rules of its own (Retry tokens, address
// discovery) needs no more of the engine than these.

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zodazador::p2p::quic {

inline constexpr size_t kCidLen = 16;  // the length of the connection ids we issue

// The monotonic clock in ngtcp2's units.
ngtcp2_tstamp now_ts();
ngtcp2_duration ns(std::chrono::milliseconds d);
// Fills with random bytes; without randomness nothing safe can go on, so it aborts.
void random_fill(uint8_t* p, size_t n);
// A connection id as a key of the endpoint's tables.
std::string cid_key(const uint8_t* data, size_t len);

}  // namespace zodazador::p2p::quic
