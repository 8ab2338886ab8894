#pragma once
// The three ways into an enrolment: a one-time code made in the portal (no account needed), a
// sign-in with e-mail, password and maybe a two-factor code, and the exchange of a browser
// sign-in's code and verifier. The last two end with an access token for the enroll-token
// conversation.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/enroll/asker.hpp"
#include "agent/src/enroll/facts.hpp"
#include "agent/src/enroll/finish.hpp"
#include "agent/src/files/files.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/secret.hpp"

namespace zodazador::enroll {

// What the sign-in sends as its client.
inline constexpr std::string_view kClientName = "ZODAZador agent";
inline constexpr size_t kMaxSignInPosts = 6;
// The refusal of a mode that is neither of the two.
inline constexpr std::string_view kModeRefusal = "mode must be \"self\" or \"gateway\"";

// What the caller of a login enrolment knows already.
struct LoginOptions {
  std::optional<uint64_t> database_id;
  std::vector<std::string> allow;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<files::BindingMode> mode;
};

// Enrols with a one-time code (white space around it is dropped). Existing bindings' keys are
// offered first while the portal answers "agent_revoked" or "conflict", then one fresh key.
Result<Enrolment> enroll_with_code(const portal::Portal& portal, const files::BindingPaths& state,
                                   std::string_view code, bool force, const MachineFacts& facts,
                                   const Confirm& confirm);

// Gathers what the options leave open through `asker`, signs in and runs the enroll-token
// conversation.
Result<Enrolment> enroll_with_login(const portal::Portal& portal, const files::BindingPaths& state,
                                    Asker& asker, const LoginOptions& options, bool force,
                                    const MachineFacts& facts, const Confirm& confirm);

// What the caller of a browser sign-in's enrolment knows: the sign-in's code and PKCE verifier
// and the binding's wishes.
struct ProviderOptions {
  std::string_view code;
  std::string_view verifier;
  std::optional<uint64_t> database_id;
  std::vector<std::string> allow;
  std::string name;
  files::BindingMode mode = files::BindingMode::Self;
};

// Exchanges the browser sign-in's code for an access token and runs the enroll-token
// conversation, answering the portal's questions through `asker`.
Result<Enrolment> enroll_with_provider(const portal::Portal& portal,
                                       const files::BindingPaths& state, Asker& asker,
                                       const ProviderOptions& options, bool force,
                                       const MachineFacts& facts, const Confirm& confirm);

// The access token of a password sign-in, asking for two-factor codes as the portal wants them
// (at most 6 posts).
Result<WipedText> sign_in(const portal::Portal& portal, Asker& asker, std::string_view email,
                          std::string_view password);

// The access token for a browser sign-in's code and PKCE verifier.
Result<WipedText> exchange_provider_code(const portal::Portal& portal, std::string_view code,
                                         std::string_view verifier);

// "/session/access_token" of a sign-in answer when it is a non-empty string.
Result<WipedText> read_access_token(const nlohmann::json& body);

}  // namespace zodazador::enroll
