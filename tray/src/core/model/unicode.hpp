#pragma once
// Unicode lower-casing for sorting names the way a person reads them.

#include <string>
#include <string_view>

namespace zodazador::model {

// Each code point mapped by the C library's Unicode case table (simple mappings); invalid UTF-8
// is repaired first.
std::string unicode_lower(std::string_view text);

}  // namespace zodazador::model
