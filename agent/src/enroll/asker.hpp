#pragma once
// The questions an enrolment may put to its user, and what it shows with them. The console and
// the window's pipe conversation each answer them their own way; any answer may instead be an
// error (`Cancelled` when the user cancelled), which ends the enrolment unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::enroll {

// One database the signed-in account may enrol into.
struct DatabaseChoice {
  uint64_t id = 0;
  std::string label;                       // "?" when the portal gave none
  std::optional<std::string> owner_email;  // trimmed, 1 to 320 bytes
  friend bool operator==(const DatabaseChoice&, const DatabaseChoice&) = default;
};

// The agent that already has the name this enrolment asked for.
struct TakenAgent {
  std::string agent_id;
  std::string name;  // "?" when the portal gave none
  std::optional<std::string> hostname;
  std::optional<std::string> os;
  std::optional<std::string> version;
  std::optional<std::string> last_seen_at;
  bool online = false;
  friend bool operator==(const TakenAgent&, const TakenAgent&) = default;
};

class Asker {
 public:
  virtual ~Asker() = default;
  virtual Result<std::string> ask_text(std::string_view prompt) = 0;
  // A password: held where it is zeroed on release.
  virtual Result<WipedText> ask_secret(std::string_view prompt) = 0;
  // The index of the chosen option, below options.size().
  virtual Result<size_t> choose(std::string_view prompt,
                                const std::vector<std::string>& options) = 0;
  // `again` after the portal rejected the previous code.
  virtual Result<WipedText> ask_two_factor(bool again) = 0;
  // An index into `databases`.
  virtual Result<size_t> choose_database(const std::vector<DatabaseChoice>& databases) = 0;
  // Whether to replace the agent that holds the name.
  virtual Result<bool> confirm_replace(const TakenAgent& agent) = 0;
};

}  // namespace zodazador::enroll
