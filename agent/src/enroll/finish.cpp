#include "agent/src/enroll/finish.hpp"

#include <fmt/format.h>

#include "agent/src/enroll/errors.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/relay_rules.hpp"
#include "tunnel/src/pass.hpp"

namespace zodazador::enroll {
namespace {

// The first `n` code points of a trimmed text.
std::string first_chars(std::string_view s, size_t n) {
  return std::string(utf8::truncate(text::trim(s), n));
}

std::optional<ReplacedAgent> replaced_of(const nlohmann::json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto id = v->find("agent_id");
  if (id == v->end() || !id->is_string() ||
      !files::is_agent_id(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  ReplacedAgent r{id->get<std::string>(), "?"};
  auto name = v->find("name");
  if (name != v->end() && name->is_string()) {
    std::string n = first_chars(name->get_ref<const std::string&>(), 100);
    if (!n.empty()) r.name = std::move(n);
  }
  return r;
}

Result<std::vector<std::string>> opt_texts(const json::Object& o, std::string_view key) {
  ZZ_TRY(std::optional<json::Array> a, o.opt_array(key));
  if (!a) return std::vector<std::string>{};
  return a->texts();
}

Result<EnrollReply> read_reply(const nlohmann::json& body) {
  ZZ_TRY(json::Object o, json::Object::of(body));
  EnrollReply r;
  ZZ_TRY(r.agent_id, o.text("agent_id"));
  ZZ_TRY(r.database_id, files::database_id_of(o));
  ZZ_TRY(r.name, o.text("name"));
  ZZ_TRY(r.mode, o.text("mode"));
  ZZ_TRY(r.database_name, o.opt_text("database_name"));
  ZZ_TRY(r.allow, opt_texts(o, "allow"));
  ZZ_TRY(std::optional<json::Array> keys, o.opt_array("signing_keys"));
  if (keys) {
    for (size_t i = 0; i < keys->size(); ++i) {
      ZZ_TRY(json::Object k, keys->object(i));
      files::SigningKey key;
      ZZ_TRY(key.kid, k.text("kid"));
      ZZ_TRY(key.public_key_hex, k.text("public_key_hex"));
      r.signing_keys.push_back(std::move(key));
    }
  }
  ZZ_TRY(r.relay_urls, opt_texts(o, "relay_urls"));
  ZZ_TRY(std::optional<bool> hp, o.opt_boolean("hp_over_relay"));
  r.hp_over_relay = hp.value_or(false);
  r.replaced = replaced_of(o.raw("replaced"));
  return r;
}

// The name in the first of `others` whose state.json reads.
std::optional<std::string> previous_name_of(const std::vector<files::BindingPaths>& others) {
  for (const files::BindingPaths& p : others) {
    auto st = files::read_state(p.dir);
    if (st && *st) return (*st)->name;
  }
  return std::nullopt;
}

// A binding whose allow-list does not parse or whose signing key does not decode could never
// start its endpoint: it would look linked to the user and alive to the portal while every
// device is refused. Such an answer is refused before anything is written, so a binding that
// works already is kept as it is. The tests are the ones the heartbeat applies to the same
// lists.
Result<void> usable_here(const EnrollReply& reply) {
  if (auto rules = agent::parse_allow_rules(reply.allow); !rules) {
    return fail(std::move(rules.error()));
  }
  for (const files::SigningKey& k : reply.signing_keys) {
    if (!pass::decode_signing_key(k.public_key_hex)) {
      return fail(fmt::format("the signing key {} is not 32 bytes in hexadecimal",
                              text::debug_quote(k.kid)));
    }
  }
  return {};
}

}  // namespace

Result<EnrollReply> read_enroll_reply(const nlohmann::json& body) {
  auto r = read_reply(body);
  if (!r) return fail(std::move(r.error()).context("the portal's enrolment answer is incomplete"));
  return r;
}

Result<Enrolment> finish_enrolment(const files::BindingPaths& state, std::string_view portal_url,
                                   const files::AgentKey& key, const portal::Reply& answer,
                                   std::optional<std::string> database_label,
                                   const Confirm& confirm) {
  ZZ_TRY(EnrollReply reply, read_enroll_reply(answer.body));
  if (reply.agent_id != key.agent_id()) {
    return fail("the portal enrolled a different key than ours; refusing to continue");
  }
  ZZ_CHECK_CTX(usable_here(reply),
               "this agent cannot use the portal's enrolment answer (nothing was saved)");
  ZZ_TRY(files::BindingPaths folder, files::binding_paths(state, reply.agent_id));

  ZZ_TRY(std::vector<files::BindingPaths> others,
         files::bindings_of_database(state, reply.database_id, folder.dir));
  LinkSummary summary{reply.name,        reply.mode,
                      database_label,    previous_name_of(others),
                      reply.database_id, reply.allow.size()};
  if (!confirm(summary)) return fail(enroll_error(EnrollError::Declined{}));

  auto lock = files::lock_state_dir();
  ZZ_TRY(others, files::bindings_of_database(state, reply.database_id, folder.dir));
  std::error_code ec;
  bool has_key = std::filesystem::exists(
      std::filesystem::symlink_status(files::agent_key_path(folder.dir), ec));
  if (!has_key && others.empty()) {
    ZZ_TRY(std::vector<files::LoadedBinding> loaded, files::load_bindings(state));
    if (loaded.size() >= kLinkLimit) return fail(enroll_error(EnrollError::TooManyLinks{}));
  }
  ZZ_CHECK(files::take_back_state_dir(state));

  std::optional<std::string> label;
  if (reply.database_name && !text::trim(*reply.database_name).empty()) {
    label = std::string(text::trim(*reply.database_name));
  } else if (database_label) {
    label = std::move(database_label);
  } else if (auto st = files::read_state(folder.dir);
             st && *st && (*st)->database_id == reply.database_id) {
    label = (*st)->database_label;
  }

  ZZ_CHECK(files::ensure_binding_dir(state, folder.dir));
  ZZ_CHECK(files::ensure_dir(folder.dir));
  ZZ_CHECK_CTX(files::write_atomic(files::agent_key_path(folder.dir), key.seed.span(),
                                   files::FileKind::Secret),
               "write agent.key");

  files::State st;
  st.agent_id = reply.agent_id;
  st.database_id = reply.database_id;
  st.name = reply.name;
  st.mode = reply.mode;
  st.allow = reply.allow;
  st.signing_keys = reply.signing_keys;
  st.relay_urls = agent::usable_relay_urls(reply.relay_urls);
  st.portal_url = std::string(portal_url);
  st.database_label = std::move(label);
  st.hp_over_relay = reply.hp_over_relay;
  ZZ_CHECK(files::write_state(folder.dir, st));

  for (const files::BindingPaths& other : others) {
    std::string id = other.dir.filename().string();
    if (auto removed = files::remove_binding(state, id); !removed) {
      log::warn(
          kLogTarget,
          fmt::format("the replaced binding could not be removed: {}", removed.error().to_string()),
          {log::field("binding", id)});
    }
  }
  return Enrolment{std::move(st), std::move(reply.replaced)};
}

}  // namespace zodazador::enroll
