#pragma once
// The enroll-token conversation: with a portal access token the agent asks to be enrolled, and
// answers the portal's questions (which database, replace the agent that has the name?) through
// its Asker until the portal enrols it, refuses, or 14 answers went by without an end.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/enroll/asker.hpp"
#include "agent/src/enroll/facts.hpp"
#include "agent/src/enroll/finish.hpp"
#include "agent/src/enroll/plan.hpp"
#include "agent/src/files/files.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/secret.hpp"

namespace zodazador::enroll {

inline constexpr size_t kMaxOpenAnswers = 14;

// Runs the conversation and, on the portal's positive answer, finishes the enrolment. Every end
// before the finishing step sends a logout with the token. The token is zeroed when released.
Result<Enrolment> enroll_with_token(const portal::Portal& portal, const files::BindingPaths& state,
                                    Asker& asker, WipedText token, KeyPlan plan,
                                    const MachineFacts& facts, std::string_view name,
                                    files::BindingMode mode, const std::vector<std::string>& allow,
                                    std::optional<uint64_t> database, const Confirm& confirm);

// The member `key` of `object` as a string, trimmed: none when missing, not a string or empty,
// else its first `n` characters.
std::optional<std::string> bounded_text(const nlohmann::json& object, std::string_view key,
                                        size_t n);

// The portal's description of a database (see DatabaseChoice); an unusable id is an error.
Result<DatabaseChoice> read_database_choice(const nlohmann::json& entry);
// The portal's description of the agent that has the name; none when its agent id is unusable.
std::optional<TakenAgent> read_taken_agent(const nlohmann::json& agent);

}  // namespace zodazador::enroll
