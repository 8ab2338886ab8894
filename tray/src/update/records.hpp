#pragma once
// The update check's records as the view reads them, and the version comparison.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/sum.hpp"

namespace zodazador::update {

// update-check.json.
struct Settings {
  bool enabled = true;
  std::optional<int64_t> last_check;
  std::optional<std::string> notified;
  std::optional<std::string> available;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The alternatives of CheckResult.
struct CheckResultKinds {
  struct Available {
    std::string version;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Latest {
    friend bool operator==(const Latest&, const Latest&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Variant = std::variant<Available, Latest, Failed>;
};
struct CheckResult : Sum<CheckResultKinds> {
  using Sum::Sum;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The process-wide state of the page's check, as copied under its lock.
struct UpdateStatus {
  bool checking = false;
  std::optional<CheckResult> result;
};

// The version the program runs.
inline constexpr std::string_view kVersion = ZZ_VERSION;

// A version text as its numbers: trimmed, split at every "."; none when a part is not an
// unsigned 64-bit decimal number.
std::optional<std::vector<uint64_t>> version_parts(std::string_view text);
// Three dot-separated unsigned decimal numbers, nothing else (white space around is trimmed).
std::optional<std::array<uint64_t, 3>> parse_version(std::string_view text);
// Whether `version` is greater than the running version; unparsable texts are not newer.
bool is_newer(std::string_view version);

}  // namespace zodazador::update
