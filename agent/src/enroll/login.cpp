/*
 * Three ways to enrol share one frame: each first readies the state directory and builds a key
 * plan. enroll_with_code then posts the one-time code itself and retries with further keys. The
 * other two first obtain a portal access token and hand it, with the plan, to enroll_with_token:
 * one through a password sign-in that loops through two-factor prompts, the other by exchanging a
 * browser sign-in's code and verifier. Both token paths read the token through read_access_token,
 * so a positive answer without a usable token still fails.
 */
#include "agent/src/enroll/login.hpp"

#include <fmt/format.h>

#include "agent/src/enroll/answers.hpp"
#include "agent/src/enroll/errors.hpp"
#include "agent/src/enroll/plan.hpp"
#include "agent/src/enroll/token.hpp"
#include "agent/src/files/mode.hpp"
#include "base/src/text.hpp"

namespace zodazador::enroll {
namespace {

// Only enroll_with_code posts here, and it sends no bearer token.
constexpr std::string_view kEnrollPath = "/api/link/enroll";
constexpr std::string_view kLoginPath = "/api/login";
constexpr std::string_view kExchangePath = "/api/oauth/exchange";

}  // namespace

Result<WipedText> read_access_token(const nlohmann::json& body) {
  // The value at "/session/access_token".
  const nlohmann::json* t = nullptr;
  // Each step checks the type before going deeper, so a body that is not an object, lacks
  // "session", or has a non-object session leaves t null and ends in the same failure as a missing
  // token.
  if (body.is_object()) {
    auto session = body.find("session");
    if (session != body.end() && session->is_object()) {
      auto token = session->find("access_token");
      if (token != session->end()) t = &*token;
    }
  }
  // A token that is present but empty or not a string counts as missing.
  if (t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
    return WipedText(std::string_view(t->get_ref<const std::string&>()));
  }
  return fail("the portal's sign-in answer has no token");
}

Result<Enrolment> enroll_with_code(const portal::Portal& portal, const files::BindingPaths& state,
                                   std::string_view code, bool force, const MachineFacts& facts,
                                   const Confirm& confirm) {
  ZZ_CHECK(prepare_state_dir(state));
  ZZ_TRY(KeyPlan plan, start_enrolment(state, force, std::nullopt));
  // The trimmed view points into the caller's code, so that text must outlive the loop.
  std::string_view trimmed = text::trim(code);
  // Each pass rebuilds the body because plan.key may have changed. The loop ends, because next_key
  // fails with TooManyLinks once the candidates and the single fresh key are used up.
  while (true) {
    nlohmann::json body = enrolment_body(plan.key, facts);
    body["code"] = trimmed;
    ZZ_TRY(portal::Reply reply,
           unreachable_error(portal::post_json(portal, kEnrollPath, std::move(body))));
    // A refusal moves on to another key only when the offered key came from an existing binding; a
    // refused fresh key ends with the refusal below.
    if (!reply.success() && plan.key_is_existing && wants_next_key(reply.body)) {
      ZZ_CHECK(next_key(plan));
      continue;
    }
    if (reply.success()) {
      auto finished = finish_enrolment(portal, state, plan, reply, std::nullopt, confirm);
      // When took_another_link reports true for this result, the same code is offered again with
      // the next key; otherwise the finished result, success or error, is returned as it is.
      if (took_another_link(plan, finished)) {
        ZZ_CHECK(next_key(plan));
        continue;
      }
      return finished;
    }
    return fail(refused_error(reply, "enrolment"));
  }
}

Result<Enrolment> enroll_with_login(const portal::Portal& portal, const files::BindingPaths& state,
                                    Asker& asker, const LoginOptions& options, bool force,
                                    const MachineFacts& facts, const Confirm& confirm) {
  ZZ_CHECK(prepare_state_dir(state));
  ZZ_TRY(KeyPlan plan, start_enrolment(state, force, options.database_id));

  std::string email;
  if (options.email) {
    email = *options.email;
  } else {
    ZZ_TRY(email, asker.ask_text("Portal e-mail: "));
  }
  // The password is always asked, even when e-mail, name and mode all come from the options.
  ZZ_TRY(WipedText password, asker.ask_secret("Portal password: "));
  std::string name;
  if (options.name) {
    name = *options.name;
  } else {
    ZZ_TRY(name, asker.ask_text(fmt::format("Name of this agent [{}]: ", facts.hostname)));
    // An empty answer takes the hostname shown in brackets as the default.
    if (name.empty()) name = facts.hostname;
  }
  files::BindingMode mode = files::BindingMode::Self;
  if (options.mode) {
    mode = *options.mode;
  } else {
    ZZ_TRY(size_t index, asker.choose("Mode [1-2]: ", {"self: this machine only",
                                                       "gateway: a gateway into my network"}));
    // Index 0 keeps Self and 1 picks Gateway; any larger index the asker returns is refused with
    // kModeRefusal.
    if (index > 1) return fail(std::string(kModeRefusal));
    if (index == 1) mode = files::BindingMode::Gateway;
  }

  // Sign-in comes only after every answer is gathered, so a token is obtained only once nothing is
  // left to ask before the enroll-token conversation.
  ZZ_TRY(WipedText token, sign_in(portal, asker, email, password.view()));
  return enroll_with_token(portal, state, asker, std::move(token), std::move(plan), facts, name,
                           mode, options.allow, options.database_id, confirm);
}

Result<Enrolment> enroll_with_provider(const portal::Portal& portal,
                                       const files::BindingPaths& state, Asker& asker,
                                       const ProviderOptions& options, bool force,
                                       const MachineFacts& facts, const Confirm& confirm) {
  ZZ_CHECK(prepare_state_dir(state));
  ZZ_TRY(KeyPlan plan, start_enrolment(state, force, options.database_id));
  ZZ_TRY(WipedText token, exchange_provider_code(portal, options.code, options.verifier));
  return enroll_with_token(portal, state, asker, std::move(token), std::move(plan), facts,
                           options.name, options.mode, options.allow, options.database_id, confirm);
}

Result<WipedText> sign_in(const portal::Portal& portal, Asker& asker, std::string_view email,
                          std::string_view password) {
  // pending holds the two-factor code for the next post; code_sent records whether any earlier
  // post carried a code.
  std::optional<WipedText> pending;
  bool code_sent = false;
  // Example: post 1 without a code gets two_factor_required, so a code is asked. Post 2 with that
  // code gets invalid_two_factor_code, so a retry is asked. A two_factor_required after that
  // becomes SecondFactorRejected. The budget is kMaxSignInPosts posts: one without a code plus at
  // most five codes.
  for (size_t posts = 0; posts < kMaxSignInPosts; ++posts) {
    nlohmann::json body = {{"email", email}, {"password", password}, {"client", kClientName}};
    if (pending) body["code"] = pending->view();
    bool sending_code = pending.has_value();
    ZZ_TRY(portal::Reply reply,
           unreachable_error(portal::post_json(portal, kLoginPath, std::move(body))));
    // This is set only after the post got an answer, from the value taken before pending was
    // replaced.
    code_sent = code_sent || sending_code;
    if (reply.success()) return read_access_token(reply.body);

    // A refusal without an error code becomes the empty string and falls through to the generic
    // refusal.
    std::string code = portal::error_code(reply.body).value_or("");
    bool again;
    if (code == "two_factor_required") {
      // Once a code has been sent, being asked for a second factor again counts as
      // SecondFactorRejected.
      if (code_sent) return fail(enroll_error(EnrollError::SecondFactorRejected{}));
      again = false;
    } else if (code == "invalid_two_factor_code") {
      // An invalid-code answer before any code was sent is not a question to answer, so it is a
      // plain refusal.
      if (!code_sent) return fail(refused_error(reply, "sign-in"));
      again = true;
    } else {
      return fail(refused_error(reply, "sign-in"));
    }
    // again tells the asker whether this prompt is a retry after a wrong code.
    ZZ_TRY(WipedText answer, asker.ask_two_factor(again));
    pending = std::move(answer);
  }
  // This is reached only when every post in the budget ended in a two-factor question.
  return fail("the portal kept asking for more input; giving up");
}

Result<WipedText> exchange_provider_code(const portal::Portal& portal, std::string_view code,
                                         std::string_view verifier) {
  // The exchange gets no retry: a refusal ends the sign-in at once.
  nlohmann::json body = {{"code", code}, {"code_verifier", verifier}, {"client", kClientName}};
  ZZ_TRY(portal::Reply reply,
         unreachable_error(portal::post_json(portal, kExchangePath, std::move(body))));
  if (reply.success()) return read_access_token(reply.body);
  return fail(refused_error(reply, "sign-in"));
}

}  // namespace zodazador::enroll
