#pragma once
// Mints passes the way a portal does, for tests and the test device.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "tunnel/src/pass.hpp"

namespace zodazador::test {

// The claims as the portal writes them: every field, `who` only when set.
nlohmann::ordered_json claims_json(const pass::PassClaims& claims);

// A pass token over `message` (any bytes, so tests can sign malformed claims), signed with
// `seed` for the agent `agent_id`; `footer` empty leaves the footer part out.
Result<std::string> sign_pass(std::string_view message, const Seed& seed, std::string_view agent_id,
                              std::string_view footer = {});

// A pass token carrying `claims`.
Result<std::string> mint_pass(const pass::PassClaims& claims, const Seed& seed,
                              std::string_view agent_id, std::string_view footer = {});

}  // namespace zodazador::test
