#pragma once
// The sanitizer of outside text under the tunnel's agent module's own names. It lives in base,
// where the logger and the relay client below the tunnel reach it too.

#include "base/src/log_text.hpp"

namespace zodazador::agent {

using log::find_unsafe_char;
using log::sanitize_log_text;

}  // namespace zodazador::agent
