#pragma once
// The allow-list of a window's link request, checked before anything is sent to the portal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/mode.hpp"
#include "base/src/error.hpp"

namespace zodazador::enroll {

// The entries trimmed, blank ones dropped. Outside mode Gateway (also with no mode) the list must
// then be empty; in it, the list must pass agent::check_gateway_allow_list. Any refusal is
// RequestError Invalid("allow"); the rule's own text is not passed on.
Result<std::vector<std::string>> check_allow_list(
    std::optional<files::BindingMode> mode, const std::optional<std::vector<std::string>>& allow);

}  // namespace zodazador::enroll
