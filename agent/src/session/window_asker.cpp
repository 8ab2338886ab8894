/*
 * Answers the enrolment's questions over the link pipe. Each question the window can answer is
 * written as an `ask` line, and the next line is read back through `read_reply`, which turns end
 * of stream or a cancel into `Cancelled` and wipes the raw line. `ask_text` and `choose` refuse at
 * once, and `ask_secret` hands out the request's password only on its first call. Parsed answers
 * are wiped through `WipeOnExit` once each method has taken what it needs.
 */
#include "agent/src/session/window_asker.hpp"

#include <fmt/format.h>

#include "agent/src/enroll/errors.hpp"
#include "agent/src/link_pipe/protocol.hpp"
#include "base/src/json.hpp"
#include "base/src/json_secret.hpp"
#include "base/src/secret.hpp"
#include "base/src/text.hpp"

namespace zodazador::session {
namespace {

std::unexpected<Error> cannot_answer(std::string_view prompt) {
  // The prompt is trimmed so its spacing does not end up in the error text.
  return fail(fmt::format("the window cannot answer \"{}\"", text::trim(prompt)));
}

// Every question shares this shape; callers add fields such as the offered databases or the taken
// agent.
nlohmann::json ask(std::string_view what) { return {{"type", "ask"}, {"what", what}}; }

nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

Result<nlohmann::json> read_reply(link_pipe::Conversation& conversation,
                                  const nlohmann::json& question) {
  // A failed write ends the exchange before anything is read.
  ZZ_CHECK(link_pipe::write_line(conversation, question));
  ZZ_TRY(std::optional<std::string> line, link_pipe::read_line(conversation));
  // End of stream means the window went away, which is treated the same as the user cancelling.
  if (!line) return fail(enroll::to_error(enroll::EnrollError{enroll::EnrollError::Cancelled{}}));
  auto parsed = json::parse_strict(*line);
  // The raw line may hold a code, so its whole buffer up to capacity is wiped whether or not it
  // parsed.
  secure_wipe(line->data(), line->capacity());
  if (!parsed) return fail("the ZODAZador window's answer is not JSON");
  if (parsed->is_object()) {
    auto cancel = parsed->find("cancel");
    // Only a boolean true cancels; `{"cancel":false}` or a string `"true"` passes through as an
    // ordinary answer.
    if (cancel != parsed->end() && cancel->is_boolean() && cancel->get<bool>()) {
      wipe_strings(*parsed);
      return fail(enroll::to_error(enroll::EnrollError{enroll::EnrollError::Cancelled{}}));
    }
  }
  return std::move(*parsed);
}

Result<std::string> WindowAsker::ask_text(std::string_view prompt) { return cannot_answer(prompt); }

Result<WipedText> WindowAsker::ask_secret(std::string_view) {
  // A second call, or a request that never carried a password, fails here.
  if (!password_) return fail("the password was already used");
  WipedText p = std::move(*password_);
  // The reset empties the optional, so the moved-from value no longer counts as a password for the
  // next call.
  password_.reset();
  return p;
}

Result<size_t> WindowAsker::choose(std::string_view prompt, const std::vector<std::string>&) {
  return cannot_answer(prompt);
}

Result<WipedText> WindowAsker::ask_two_factor(bool again) {
  ZZ_TRY(nlohmann::json answer,
         read_reply(conversation_, ask(again ? link_pipe::question::kTwoFactorAgain
                                             : link_pipe::question::kTwoFactor)));
  WipeOnExit wipe{answer};
  const nlohmann::json* code =
      answer.is_object() && answer.contains("code") ? &answer["code"] : nullptr;
  if (code && code->is_string()) {
    std::string_view t = text::trim(code->get_ref<const std::string&>());
    // The trimmed code must be 1 to `kMaxTwoFactorBytes` bytes: " 123456 " gives "123456", while
    // an empty or 65-byte code is refused.
    if (!t.empty() && t.size() <= kMaxTwoFactorBytes) return WipedText(t);
  }
  return fail("the window sent no usable two-factor code");
}

Result<size_t> WindowAsker::choose_database(const std::vector<enroll::DatabaseChoice>& databases) {
  nlohmann::json offered = nlohmann::json::array();
  for (const auto& d : databases) {
    nlohmann::json entry = {{"id", d.id}, {"label", d.label}};
    if (d.owner_email) entry["owner"] = *d.owner_email;
    offered.push_back(std::move(entry));
  }
  nlohmann::json question = ask(link_pipe::question::kDatabase);
  question["databases"] = std::move(offered);
  ZZ_TRY(nlohmann::json answer, read_reply(conversation_, question));
  WipeOnExit wipe{answer};
  const nlohmann::json* id =
      answer.is_object() && answer.contains("database_id") ? &answer["database_id"] : nullptr;
  // The id must be an unsigned JSON integer; a negative number or a string is refused.
  if (!id || !id->is_number_unsigned()) return fail("the window chose no database");
  uint64_t chosen = id->get<uint64_t>();
  // Returns the index into the offered list, not the id: offered ids [7, 12] with an answer of 12
  // gives 1.
  for (size_t i = 0; i < databases.size(); ++i) {
    if (databases[i].id == chosen) return i;
  }
  return fail("the window chose a database that was not offered");
}

Result<bool> WindowAsker::confirm_replace(const enroll::TakenAgent& agent) {
  nlohmann::json question = ask(link_pipe::question::kNameTaken);
  // Optional details are sent as JSON null when they are unknown.
  question["agent"] = {{"agent_id", agent.agent_id},
                       {"name", agent.name},
                       {"hostname", optional_text(agent.hostname)},
                       {"os", optional_text(agent.os)},
                       {"version", optional_text(agent.version)},
                       {"last_seen_at", optional_text(agent.last_seen_at)},
                       {"online", agent.online}};
  ZZ_TRY(nlohmann::json answer, read_reply(conversation_, question));
  WipeOnExit wipe{answer};
  const nlohmann::json* replace =
      answer.is_object() && answer.contains("replace") ? &answer["replace"] : nullptr;
  // A missing or non-boolean `replace` is refused rather than read as no.
  if (!replace || !replace->is_boolean()) {
    return fail("the window did not say whether to replace the agent");
  }
  return replace->get<bool>();
}

}  // namespace zodazador::session
