/*
 * Runs the enroll-token exchange. Conversation posts request_body with the bearer token again and
 * again, and after each answer that is not final, handle changes its state (name policy, key plan,
 * chosen database) so the next post answers the portal's question. enroll_with_token owns the
 * token and plan and lets Conversation refer to them. It logs out on any failure of run, and after
 * a success it passes the reply to finish_enrolment, starting over with the next key when another
 * link was taken. The parsing helpers turn the portal's database and agent descriptions into
 * bounded values for the asker.
 */
#include "agent/src/enroll/token.hpp"

#include <charconv>

#include "agent/src/enroll/answers.hpp"
#include "agent/src/enroll/errors.hpp"
#include "agent/src/files/mode.hpp"
#include "base/src/text.hpp"

namespace zodazador::enroll {
namespace {

constexpr std::string_view kEnrollTokenPath = "/api/link/enroll-token";
constexpr std::string_view kLogoutPath = "/api/logout";

// A database id: a JSON integer in range, or decimal digits with an optional leading "+".
std::optional<uint64_t> database_id(const nlohmann::json& v) {
  // Only a JSON number held as unsigned is taken; negative, floating and other numbers give none.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (!v.is_string()) return std::nullopt;
  std::string_view t = v.get_ref<const std::string&>();
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // This check refuses "+" alone, "++1" and "-1", while "+42" gives 42. from_chars must then
  // consume every character, so "12a" or a value above 2^64-1 gives none.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Whom the name goes to when it is taken.
struct NamePolicy {
  // Replace carries the agent id to replace; KeepBoth omits on_name_taken from the request
  // entirely.
  enum class Kind { Ask, Replace, KeepBoth } kind = Kind::Ask;
  std::string replace_id;
};

nlohmann::json request_body(const KeyPlan& plan, const MachineFacts& facts, std::string_view name,
                            files::BindingMode mode, const std::vector<std::string>& allow,
                            std::optional<uint64_t> database, const NamePolicy& policy) {
  nlohmann::json body = enrolment_body(plan.key, facts);
  body["name"] = name;
  body["mode"] = files::mode_text(mode);
  if (mode == files::BindingMode::Gateway) body["allow"] = allow;
  if (database) body["database_id"] = *database;
  // on_name_taken is "ask" for both Ask and Replace, and only Replace adds replace_agent_id.
  if (policy.kind != NamePolicy::Kind::KeepBoth) body["on_name_taken"] = "ask";
  if (policy.kind == NamePolicy::Kind::Replace) body["replace_agent_id"] = policy.replace_id;
  return body;
}

// Everything up to the finishing step; an error here is followed by a logout.
struct Conversation {
  // These references point at enroll_with_token's locals, so a next_key call there changes the key
  // this posts. policy, database and label persist across repeated runs.
  const portal::Portal& portal;
  const files::BindingPaths& state;
  Asker& asker;
  const WipedText& token;
  KeyPlan& plan;
  const MachineFacts& facts;
  std::string_view name;
  files::BindingMode mode;
  const std::vector<std::string>& allow;
  std::optional<uint64_t> database;
  NamePolicy policy;
  std::optional<std::string> label;

  // The positive answer to finish with.
  Result<portal::Reply> run() {
    // open counts posts and is checked before each one, so at most kMaxOpenAnswers posts go out
    // per run.
    for (size_t open = 0;; ++open) {
      if (open == kMaxOpenAnswers) return fail("the portal kept asking for more input; giving up");
      auto answer =
          portal::post_json_bearer(portal, kEnrollTokenPath, token.view(),
                                   request_body(plan, facts, name, mode, allow, database, policy));
      ZZ_TRY(portal::Reply reply, unreachable_error(answer));
      // A success that is not an object with agent_id goes to handle like any refusal.
      if (reply.success() && reply.body.is_object() && reply.body.contains("agent_id")) {
        return reply;
      }
      ZZ_TRY(bool handled, handle(reply));
      // An answer that handle does not handle, whether a success or not, ends as a link refusal.
      if (!handled) return fail(refused_error(reply, "link"));
    }
  }

  // Whether the answer was a question this conversation answers; false ends it as refused.
  Result<bool> handle(const portal::Reply& reply) {
    std::string code = portal::error_code(reply.body).value_or("");
    // The question is asked once at most: afterwards policy is Replace or KeepBoth, so a second
    // name_taken falls through to the later checks.
    if (code == "name_taken" && policy.kind == NamePolicy::Kind::Ask) {
      const nlohmann::json* agent = nullptr;
      if (reply.body.is_object() && reply.body.contains("agent")) agent = &reply.body["agent"];
      std::optional<TakenAgent> taken = agent ? read_taken_agent(*agent) : std::nullopt;
      // An agent description without a usable agent id skips the question and keeps both.
      if (!taken) {
        policy = {NamePolicy::Kind::KeepBoth, {}};
        return true;
      }
      ZZ_TRY(bool replace, asker.confirm_replace(*taken));
      policy = replace ? NamePolicy{NamePolicy::Kind::Replace, taken->agent_id}
                       : NamePolicy{NamePolicy::Kind::KeepBoth, {}};
      return true;
    }
    // Any answer that wants_next_key matches moves to the next key, but only while the offered key
    // came from a binding.
    if (plan.key_is_existing && wants_next_key(reply.body)) {
      ZZ_CHECK(next_key(plan));
      return true;
    }
    // This applies only while no database was given or chosen; a choose_database after a choice
    // falls through to a refusal.
    if (code == "choose_database" && !database) {
      std::vector<DatabaseChoice> choices;
      const nlohmann::json* list = nullptr;
      if (reply.body.is_object() && reply.body.contains("databases")) {
        list = &reply.body["databases"];
      }
      if (list && list->is_array()) {
        for (const nlohmann::json& entry : *list) {
          // One unreadable entry fails the whole choice instead of being skipped.
          ZZ_TRY(DatabaseChoice c, read_database_choice(entry));
          choices.push_back(std::move(c));
        }
      }
      // A missing list, a non-array one and an empty one all end as NoDatabase.
      if (choices.empty()) return fail(enroll_error(EnrollError::NoDatabase{}));
      ZZ_TRY(size_t index, asker.choose_database(choices));
      if (index >= choices.size()) return fail("no such database");
      database = choices[index].id;
      label = choices[index].label;
      // Replanning limits the candidates to this database's keys and may allow a fresh key at the
      // link limit.
      ZZ_CHECK(plan_keys(plan, database));
      return true;
    }
    return false;
  }
};

}  // namespace

std::optional<std::string> bounded_text(const nlohmann::json& object, std::string_view key,
                                        size_t n) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // The text is trimmed before truncating, so n limits what is shown; text that is only white
  // space counts as missing.
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(utf8::truncate(t, n));
}

Result<DatabaseChoice> read_database_choice(const nlohmann::json& entry) {
  std::optional<uint64_t> id;
  if (entry.is_object() && entry.contains("id")) id = database_id(entry["id"]);
  if (!id) return fail("the portal sent a database without a usable id");
  DatabaseChoice c;
  c.id = *id;
  auto label = entry.find("label");
  // A missing or non-string label is shown as "?".
  c.label = (label != entry.end() && label->is_string()) ? label->get<std::string>() : "?";
  auto email = entry.find("owner_email");
  if (email != entry.end() && email->is_string()) {
    std::string_view t = text::trim(email->get_ref<const std::string&>());
    // The owner e-mail is kept only when it is 1 to 320 bytes after trimming; a longer one is
    // dropped, not cut.
    if (!t.empty() && t.size() <= 320) c.owner_email = std::string(t);
  }
  return c;
}

std::optional<TakenAgent> read_taken_agent(const nlohmann::json& agent) {
  if (!agent.is_object()) return std::nullopt;
  auto id = agent.find("agent_id");
  // An id that fails files::is_agent_id makes the whole agent unusable, whatever else it carries.
  if (id == agent.end() || !id->is_string() ||
      !files::is_agent_id(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  TakenAgent t;
  t.agent_id = id->get<std::string>();
  t.name = bounded_text(agent, "name", 100).value_or("?");
  t.hostname = bounded_text(agent, "hostname", 255);
  t.os = bounded_text(agent, "os", 64);
  t.version = bounded_text(agent, "version", 64);
  t.last_seen_at = bounded_text(agent, "last_seen_at", 64);
  auto online = agent.find("online");
  // Anything but a JSON true, including a missing field, counts as offline.
  t.online = online != agent.end() && online->is_boolean() && online->get<bool>();
  return t;
}

Result<Enrolment> enroll_with_token(const portal::Portal& portal, const files::BindingPaths& state,
                                    Asker& asker, WipedText token, KeyPlan plan,
                                    const MachineFacts& facts, std::string_view name,
                                    files::BindingMode mode, const std::vector<std::string>& allow,
                                    std::optional<uint64_t> database, const Confirm& confirm) {
  // token and plan are this function's own copies, so they outlive every run and the logout below.
  Conversation c{portal, state, asker, token, plan, facts, name, mode, allow, database, {}, {}};
  while (true) {
    auto positive = c.run();
    if (!positive) {
      // The answer to a logout changes nothing.
      portal::post_json_bearer(portal, kLogoutPath, token.view(), nlohmann::json::object());
      return std::unexpected(std::move(positive.error()));
    }
    auto finished = finish_enrolment(portal, state, plan, *positive, c.label, confirm);
    // When another link was taken, the same conversation runs again with the next key and keeps
    // its database, label and name policy.
    if (!took_another_link(plan, finished)) return finished;
    ZZ_CHECK(next_key(plan));
  }
}

}  // namespace zodazador::enroll
