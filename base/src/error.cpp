/*
 * Joins an Error's messages outermost first by walking the innermost-first chain backwards.
 */
#include "base/src/error.hpp"

namespace zodazador {

std::string Error::to_string() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace zodazador
