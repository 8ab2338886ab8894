#include "agent/src/enroll/finish.hpp"

#include <fmt/format.h>

#include "agent/src/enroll/errors.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/portal/signed.hpp"
#include "agent/src/supervisor/endpoint.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/relay_rules.hpp"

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

// The answer as the portal wrote it: the reply, and its mode as a text this agent may not know.
struct Answer {
  EnrollReply reply;
  std::string mode;
};

Result<Answer> read_answer(const nlohmann::json& body) {
  ZZ_TRY(json::Object o, json::Object::of(body));
  Answer a;
  EnrollReply& r = a.reply;
  ZZ_TRY(r.agent_id, o.text("agent_id"));
  ZZ_TRY(r.database_id, files::database_id_of(o));
  ZZ_TRY(r.name, o.text("name"));
  ZZ_TRY(a.mode, o.text("mode"));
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
  return a;
}

// The name in the first of `others` whose state.json reads.
std::optional<std::string> previous_name_of(const std::vector<files::BindingPaths>& others) {
  for (const files::BindingPaths& p : others) {
    auto st = files::read_state(p.dir);
    if (st && *st) return (*st)->name;
  }
  return std::nullopt;
}

// An answer this agent cannot serve would link dead: the binding would look linked to the user
// and alive to the portal while every device is refused. Such an answer is refused before
// anything is written, so a binding that works already is kept as it is. What is usable is what
// the endpoint's start would use: an allow-list it parses, at least one signing key it decodes
// (it leaves the others out), and, when the portal names relays, at least one it would dial.
Result<EnrollReply> usable_here(Answer answer) {
  EnrollReply& reply = answer.reply;
  auto mode = files::parse_mode(answer.mode);
  if (!mode) {
    return fail(fmt::format("the mode {} is neither \"self\" nor \"gateway\"",
                            text::debug_quote(answer.mode)));
  }
  reply.mode = *mode;
  if (auto rules = agent::parse_allow_rules(reply.allow); !rules) {
    return fail(std::move(rules.error()));
  }
  if (reply.signing_keys.empty()) {
    return fail("it names no signing key, so no device's pass could be verified");
  }
  if (supervisor::usable_signing_keys(reply.signing_keys).empty()) {
    std::vector<std::string> kids;
    for (const files::SigningKey& k : reply.signing_keys) kids.push_back(text::debug_quote(k.kid));
    return fail(fmt::format("no signing key is 32 bytes in hexadecimal ({})",
                            fmt::join(kids, ", ")));
  }
  if (!reply.relay_urls.empty() && agent::usable_relay_urls(reply.relay_urls).empty()) {
    std::vector<std::string> urls;
    for (const std::string& u : reply.relay_urls) urls.push_back(text::debug_quote(u));
    return fail(fmt::format(
        "none of its relays can be used ({}): a relay is https, or http on this computer",
        fmt::join(urls, ", ")));
  }
  return std::move(reply);
}

// The key the portal enrolled is of no use when the enrolment ends here, and the portal would
// list an agent that never reports; it is withdrawn as a removed link is. A key that a binding
// on disk holds is still that binding's, and stays. The outcome is said only when the portal
// could not be told.
Error withdrawn(Error e, const portal::Portal& portal, const KeyPlan& plan) {
  if (plan.key_is_existing) return e;
  std::string id = plan.key.agent_id();
  auto told = portal::send_unlink(portal, plan.key.seed, id);
  if (told) {
    log::info(kLogTarget, "the agent the portal enrolled was withdrawn; nothing was linked",
              {log::field("binding", id)});
    return e;
  }
  return std::move(e).context(
      fmt::format("the portal still lists the agent {} it enrolled; remove it there (telling the "
                  "portal failed: {})",
                  id, told.error().to_string()));
}

// Writes agent.key and state.json into the binding's folder. A folder this enrolment made goes
// again when that fails: nothing written means nothing left.
Result<void> write_binding(const files::BindingPaths& state, const files::BindingPaths& folder,
                           const files::AgentKey& key, const files::State& st) {
  bool existed = platform::fs::exists_no_follow(folder.dir);
  auto written = [&]() -> Result<void> {
    ZZ_CHECK(files::ensure_binding_dir(state, folder.dir));
    ZZ_CHECK(files::ensure_dir(folder.dir));
    ZZ_CHECK_CTX(files::write_atomic(files::agent_key_path(folder.dir), key.seed.span(),
                                     files::FileKind::Secret),
                 "write agent.key");
    return files::write_state(folder.dir, st);
  }();
  if (!written && !existed) {
    if (auto removed = files::remove_binding(state, st.agent_id); !removed) {
      log::warn(kLogTarget,
                fmt::format("the folder of a link that failed could not be removed: {}",
                            removed.error().to_string()),
                {log::field("binding", st.agent_id)});
    }
  }
  return written;
}

// The key's folder holds the link of another database: writing there would end that link here
// while the portal still lists it.
Result<void> not_another_link(const files::BindingPaths& folder, uint64_t database) {
  auto st = files::read_state(folder.dir);
  if (!st || !*st || (*st)->database_id == database) return {};
  uint64_t held = (*st)->database_id;
  log::warn(kLogTarget,
            fmt::format("the portal enrolled the key of the link to database {} for database {}; "
                        "that link is kept",
                        held, database),
            {log::field("binding", (*st)->agent_id)});
  return fail(Error::typed(
      KeyOfAnotherLink{held, database},
      fmt::format("the portal enrolled the key of this computer's link to database {} for "
                  "database {}; that link was kept",
                  held, database)));
}

// An older link of the database on its way off this computer: its folder is removed under the
// state lock, its agent is taken off the portal once the lock is let go.
struct Leaving {
  DroppedLink dropped;
  std::optional<files::AgentKey> key;
  std::string portal_url;  // where it was enrolled; empty: this enrolment's portal
};

// Removes the older link's folder, keeping what the portal's notice needs.
Leaving leave(const files::BindingPaths& state, const files::BindingPaths& other) {
  Leaving l;
  l.dropped.agent_id = other.dir.filename().string();
  if (auto st = files::read_state(other.dir); st && *st) {
    l.dropped.name = (*st)->name;
    l.portal_url = std::string(text::trim((*st)->portal_url));
  }
  auto key = files::read_agent_key(other.dir);
  if (key && *key) l.key = std::move(**key);
  if (auto removed = files::remove_binding(state, l.dropped.agent_id); !removed) {
    std::string why = removed.error().to_string();
    log::warn(kLogTarget, fmt::format("the replaced binding could not be removed: {}", why),
              {log::field("binding", l.dropped.agent_id)});
    // With its key still there it is served still, and its agent stays the portal's too. Without
    // it only the folder stayed (with what is not the agent's), and the link is gone all the same.
    if (platform::fs::exists_no_follow(files::agent_key_path(other.dir))) {
      l.dropped.portal = DroppedLink::Portal::Stayed;
      l.dropped.reason = std::move(why);
      l.key.reset();
      return l;
    }
  }
  if (!key) {
    l.dropped.portal = DroppedLink::Portal::NotTold;
    l.dropped.reason = fmt::format("its key could not be read: {}", key.error().to_string());
  } else if (!l.key) {
    l.dropped.portal = DroppedLink::Portal::NotAsked;
  }
  return l;
}

// An agent this computer no longer keeps would stay on the portal, listed offline for ever; it
// is removed there as `unlink` removes one, unless the portal itself replaced it on this
// enrolment.
DroppedLink tell_portal(const portal::Portal& portal, Leaving l,
                        const std::optional<ReplacedAgent>& replaced_there) {
  DroppedLink& d = l.dropped;
  if (!l.key) return std::move(d);
  if (replaced_there && replaced_there->agent_id == d.agent_id) {
    d.portal = DroppedLink::Portal::Told;
    return std::move(d);
  }
  auto told = l.portal_url.empty() || l.portal_url == portal.base_url()
                  ? portal::send_unlink(portal, l.key->seed, d.agent_id)
                  : portal::send_unlink(l.portal_url, l.key->seed, d.agent_id);
  if (told) {
    log::info(kLogTarget, "the portal was told the replaced agent was removed",
              {log::field("binding", d.agent_id)});
    d.portal = DroppedLink::Portal::Told;
  } else {
    d.portal = DroppedLink::Portal::NotTold;
    d.reason = told.error().to_string();
    log::warn(kLogTarget,
              fmt::format("the portal was not told of the replaced agent ({}); it keeps it as "
                          "offline",
                          d.reason),
              {log::field("binding", d.agent_id)});
  }
  return std::move(d);
}

// From the confirmation on: the binding written over any older one of its database. Another
// enrolment of the database, in this process or another, may have written its link since the
// portal answered: what this one replaces is looked up again under the state lock, so that the
// later of the two replaces the earlier and says so, instead of both keeping a link or neither.
Result<Enrolment> link(const files::BindingPaths& state, const portal::Portal& portal,
                       const files::AgentKey& key, EnrollReply reply,
                       std::optional<std::string> database_label, const Confirm& confirm) {
  ZZ_TRY(files::BindingPaths folder, files::binding_paths(state, reply.agent_id));
  ZZ_CHECK(not_another_link(folder, reply.database_id));

  ZZ_TRY(std::vector<files::BindingPaths> others,
         files::bindings_of_database(state, reply.database_id, folder.dir));
  LinkSummary summary{reply.name,        reply.mode,
                      database_label,    previous_name_of(others),
                      reply.database_id, reply.allow.size()};
  if (!confirm(summary)) return fail(enroll_error(EnrollError::Declined{}));

  std::vector<Leaving> leaving;
  auto written = [&]() -> Result<Enrolment> {
    ZZ_TRY(files::StateLock lock, files::hold_state_lock(state));
    ZZ_CHECK(not_another_link(folder, reply.database_id));
    ZZ_TRY(others, files::bindings_of_database(state, reply.database_id, folder.dir));
    bool has_key = platform::fs::exists_no_follow(files::agent_key_path(folder.dir));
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

    files::State st;
    st.agent_id = reply.agent_id;
    st.database_id = reply.database_id;
    st.name = reply.name;
    st.mode = reply.mode;
    st.allow = reply.allow;
    st.signing_keys = reply.signing_keys;
    st.relay_urls = agent::usable_relay_urls(reply.relay_urls);
    st.portal_url = portal.base_url();
    st.database_label = std::move(label);
    st.hp_over_relay = reply.hp_over_relay;
    ZZ_CHECK(write_binding(state, folder, key, st));

    for (const files::BindingPaths& other : others) leaving.push_back(leave(state, other));
    return Enrolment{std::move(st), std::move(reply.replaced), {}};
  }();
  if (!written) return written;
  // Told once the lock is let go: a slow portal holds up no other enrolment.
  for (Leaving& l : leaving) {
    written->dropped.push_back(tell_portal(portal, std::move(l), written->replaced));
  }
  return written;
}

}  // namespace

Result<Enrolment> finish_enrolment(const portal::Portal& portal, const files::BindingPaths& state,
                                   const KeyPlan& plan, const portal::Reply& answer,
                                   std::optional<std::string> database_label,
                                   const Confirm& confirm) {
  auto read = read_answer(answer.body);
  if (!read) {
    return fail(
        withdrawn(std::move(read.error()).context("the portal's enrolment answer is incomplete"),
                  portal, plan));
  }
  if (read->reply.agent_id != plan.key.agent_id()) {
    return fail("the portal enrolled a different key than ours; refusing to continue");
  }
  auto reply = usable_here(std::move(*read));
  if (!reply) {
    return fail(withdrawn(
        std::move(reply.error())
            .context("this agent cannot use the portal's enrolment answer (nothing was saved)"),
        portal, plan));
  }
  auto linked =
      link(state, portal, plan.key, std::move(*reply), std::move(database_label), confirm);
  if (!linked) return fail(withdrawn(std::move(linked.error()), portal, plan));
  return linked;
}

bool took_another_link(const KeyPlan& plan, const Result<Enrolment>& finished) {
  return !finished && plan.key_is_existing && finished.error().find<KeyOfAnotherLink>();
}

}  // namespace zodazador::enroll
