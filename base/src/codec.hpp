#pragma once
// Hex and base64url, the two byte encodings that travel in texts: agent ids and keys in hex,
// passes and PKCE values in base64url. Decoding is strict so that one byte string has exactly
// one accepted text form: a signature checked over a decoded payload cannot be fed variants.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador {

namespace hex {

// Lowercase hex, two characters per byte.
std::string encode(std::span<const uint8_t> bytes);

// Either case; an odd length or a character outside 0-9a-fA-F is an error.
Result<std::vector<uint8_t>> decode(std::string_view text);

// Exactly `len` characters of 0-9a-f.
bool is_lower_hex(std::string_view text, size_t len);

}  // namespace hex

namespace b64url {

// RFC 4648 section 5 alphabet, no padding.
std::string encode(std::span<const uint8_t> bytes);

// Strict: only A-Z a-z 0-9 - _, no padding, a length that is not 1 modulo 4, and the unused
// low bits of the last character zero.
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace b64url

}  // namespace zodazador
