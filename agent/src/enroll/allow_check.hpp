#pragma once
// The allow-list of a window's link request, checked before anything is sent to the portal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::enroll {

// Limits on a gateway's allow-list in a link request.
inline constexpr size_t kMaxAllowEntries = 64;
inline constexpr size_t kMaxAllowEntryBytes = 100;

// The entries trimmed, blank ones dropped. Outside mode "gateway" the list must then be empty;
// in it, 1 to 64 entries of at most 100 bytes that the allow-list parser accepts. Any refusal is
// RequestError Invalid("allow"); the parser's own text is not passed on.
Result<std::vector<std::string>> check_allow_list(
    const std::optional<std::string>& mode, const std::optional<std::vector<std::string>>& allow);

}  // namespace zodazador::enroll
