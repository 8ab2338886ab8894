#pragma once
// The one writer of JSON that may hold a secret (a password, a code, a token); the wipe of a parsed
// document's strings is wipe_strings in base/src/secret.hpp.
//
// The text is measured first and then serialised straight into memory of exactly that size which
// is zeroed on release: no growing buffer leaves a copy of the secret behind in freed memory.
// Lines of the link pipe and request bodies of the portal both go out this way, whether or not
// the value at hand holds a secret, so that no caller has to decide.

#include <nlohmann/json.hpp>
#include <string>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::json {

// The compact form of `value` and one line feed. Keys come in ascending byte order (nlohmann's
// object is ordered so), no spaces; text that is not UTF-8 is replaced (U+FFFD) rather than
// refused, so that a line always goes out.
WipedText secret_line(const nlohmann::json& value);

// The same line as a plain string, for lines that hold nothing secret.
std::string line(const nlohmann::json& value);

// `value` indented by two spaces, no final line feed, as a request body. Text that is not UTF-8
// is an error ("a text that is not UTF-8").
Result<SecretBuffer> secret_document(const nlohmann::json& value);

}  // namespace zodazador::json
