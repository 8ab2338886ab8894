#include "agent/src/enroll/allow_check.hpp"

#include "agent/src/enroll/errors.hpp"
#include "agent/src/files/mode.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/allow.hpp"

namespace zodazador::enroll {

Result<std::vector<std::string>> check_allow_list(
    const std::optional<std::string>& mode, const std::optional<std::vector<std::string>>& allow) {
  std::vector<std::string> cleaned;
  if (allow) {
    for (const std::string& entry : *allow) {
      std::string_view trimmed = text::trim(entry);
      if (!trimmed.empty()) cleaned.emplace_back(trimmed);
    }
  }
  auto invalid = [] {
    return std::unexpected(to_error(RequestError{RequestError::Invalid{"allow"}}));
  };

  if (!mode || !files::is_gateway(*mode)) {
    if (!cleaned.empty()) return invalid();
    return cleaned;
  }
  if (cleaned.empty() || cleaned.size() > kMaxAllowEntries) return invalid();
  for (const std::string& entry : cleaned) {
    if (entry.size() > kMaxAllowEntryBytes) return invalid();
  }
  if (!agent::parse_allow_rules(cleaned)) return invalid();
  return cleaned;
}

}  // namespace zodazador::enroll
