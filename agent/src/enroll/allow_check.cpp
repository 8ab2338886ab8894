/*
 * Checks a link request's allow-list against its binding mode, and turns any refusal into the
 * single error RequestError Invalid("allow").
 */
#include "agent/src/enroll/allow_check.hpp"

#include "agent/src/enroll/errors.hpp"
#include "tunnel/src/agent/allow.hpp"

namespace zodazador::enroll {

Result<std::vector<std::string>> check_allow_list(
    std::optional<files::BindingMode> mode, const std::optional<std::vector<std::string>>& allow) {
  // A missing list becomes an empty span, so a missing list and an empty list are checked the same
  // way.
  const std::span<const std::string> entries =
      allow ? std::span<const std::string>(*allow) : std::span<const std::string>();
  auto invalid = [] {
    return std::unexpected(to_error(RequestError{RequestError::Invalid{"allow"}}));
  };
  // An absent mode also takes this branch, because nullopt compares unequal to Gateway.
  if (mode != files::BindingMode::Gateway) {
    std::vector<std::string> cleaned = agent::trimmed_allow_entries(entries);
    if (!cleaned.empty()) return invalid();
    return cleaned;
  }
  auto checked = agent::check_gateway_allow_list(entries);
  if (!checked) return invalid();
  return std::move(*checked);
}

}  // namespace zodazador::enroll
