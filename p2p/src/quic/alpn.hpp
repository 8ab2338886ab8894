#pragma once
// The protocol names a client offers, read from its ClientHello before anything else of it is
// weighed. Free of GnuTLS's and ngtcp2's types so that it can be fuzzed on its own.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zodazador::p2p::quic {

// Whether the body of an ALPN extension (a 2-byte length, then names of a 1-byte length each)
// names one of `ours`. A list cut short counts only the names whole before the cut.
bool alpn_offers_one_of(std::span<const uint8_t> extension, const std::vector<std::string>& ours);

}  // namespace zodazador::p2p::quic
