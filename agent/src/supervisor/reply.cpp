/*
 * Turns the portal's heartbeat answer into settings and acts on them. read_heartbeat_reply checks
 * each member's type and fails the whole reply on the first wrong one. withdrawn_grants reads the
 * raw `gone` array leniently, skipping entries it cannot use. The heartbeat then calls either
 * revoke, which stops the endpoint and wipes the key and state files, or apply_reply. apply_reply
 * closes withdrawn streams, merges the new settings into state.state, saves them and restarts the
 * endpoint when needed, resetting the relay watch's disconnection clock after a restart.
 */
#include "agent/src/supervisor/reply.hpp"

#include <fmt/format.h>

#include <system_error>

#include "agent/src/files/mode.hpp"
#include "agent/src/files/status.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/relay_rules.hpp"
#include "tunnel/src/pass.hpp"

namespace zodazador::supervisor {

namespace {

// An absent key gives an empty optional, so callers can tell "not sent" from "sent empty"; an
// array holding anything but texts fails the read.
Result<std::optional<std::vector<std::string>>> opt_texts(const json::Object& o,
                                                          std::string_view key) {
  ZZ_TRY(std::optional<json::Array> a, o.opt_array(key));
  if (!a) return std::optional<std::vector<std::string>>{};
  ZZ_TRY(std::vector<std::string> texts, a->texts());
  return std::optional<std::vector<std::string>>{std::move(texts)};
}

// A file that is not there counts as removed.
Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Any other error is returned with the path, so revoke stops before writing a revoked status.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error(ec.message()).context(fmt::format("remove {}", path.string())));
  }
  return {};
}

}  // namespace

Result<HeartbeatReply> read_heartbeat_reply(const nlohmann::json& body) {
  ZZ_TRY(json::Object o, json::Object::of(body));
  HeartbeatReply r;
  if (o.raw("ok")) {
    ZZ_TRY(r.ok, o.boolean("ok"));
  }
  if (o.raw("revoked")) {
    ZZ_TRY(r.revoked, o.boolean("revoked"));
  }
  ZZ_TRY(std::optional<std::string> mode, o.opt_text("mode"));
  if (mode) {
    // An unrecognised mode text leaves mode empty and sets mode_unknown, so apply_reply keeps the
    // current mode and only logs.
    r.mode = files::parse_mode(*mode);
    r.mode_unknown = !r.mode;
  }
  ZZ_TRY(r.allow, opt_texts(o, "allow"));
  ZZ_TRY(std::optional<json::Array> keys, o.opt_array("signing_keys"));
  // One malformed key entry, lacking a text kid or public_key_hex, fails the whole reply rather
  // than dropping that key.
  if (keys) {
    std::vector<files::SigningKey> out;
    for (size_t i = 0; i < keys->size(); ++i) {
      ZZ_TRY(json::Object k, keys->object(i));
      files::SigningKey key;
      ZZ_TRY(key.kid, k.text("kid"));
      ZZ_TRY(key.public_key_hex, k.text("public_key_hex"));
      out.push_back(std::move(key));
    }
    r.signing_keys = std::move(out);
  }
  ZZ_TRY(r.relay_urls, opt_texts(o, "relay_urls"));
  ZZ_TRY(r.name, o.opt_text("name"));
  ZZ_TRY(r.database_name, o.opt_text("database_name"));
  ZZ_TRY(r.hp_over_relay, o.opt_boolean("hp_over_relay"));
  // `gone` is kept as raw JSON and judged later by withdrawn_grants, so a malformed list cannot
  // make the rest of the reply unreadable.
  if (o.has("gone")) r.gone = *o.raw("gone");
  return r;
}

std::vector<WithdrawnGrant> withdrawn_grants(const nlohmann::json& gone) {
  std::vector<WithdrawnGrant> out;
  if (!gone.is_array()) return out;
  size_t looked = 0;
  for (const nlohmann::json& e : gone) {
    // The limit counts every element looked at, skipped ones included: of 600 entries only the
    // first 512 are considered, however many of them are usable.
    if (looked++ == kGoneLimit) break;
    if (!e.is_object()) continue;
    auto sub = e.find("sub");
    if (sub == e.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) continue;
    WithdrawnGrant grant{sub->get<std::string>(), std::nullopt};
    if (auto cid = e.find("cid"); cid != e.end()) {
      // A cid that is present but not an unsigned number drops the whole entry; an absent cid
      // keeps the grant with no cid.
      if (!cid->is_number_unsigned()) continue;
      grant.cid = cid->get<uint64_t>();
    }
    out.push_back(std::move(grant));
  }
  return out;
}

asio::awaitable<void> apply_reply(const SupervisorConfig& config, SupervisorState& state,
                                  RelayWatch& watch, const HeartbeatReply& reply) {
  // Parsed up front so allow_unreadable and the list update below agree; both are left alone when
  // the reply sends no list.
  bool allow_parses = false;
  if (reply.allow) {
    allow_parses = agent::parse_allow_rules(*reply.allow).has_value();
    state.allow_unreadable = !allow_parses;
  }
  // Withdrawn grants are acted on before any setting changes or endpoint restart below.
  if (reply.gone) {
    std::vector<WithdrawnGrant> grants = withdrawn_grants(*reply.gone);
    if (!grants.empty()) {
      size_t closed = tunnels::withdraw(*config.tunnels, grants);
      log::warn(kLogTarget, "the portal withdrew access; those streams are closed",
                {log::field("subjects", grants.size()), log::field("closed", closed),
                 binding_field(state)});
    }
  }

  // The settings before this reply, compared at the end to decide whether to save state.json and
  // whether the endpoint must be replaced.
  const files::State snapshot = state.state;
  files::State& s = state.state;
  if (reply.name) s.name = *reply.name;
  if (reply.database_name) {
    // An empty or whitespace-only name is ignored, so the portal cannot blank the label.
    std::string label(text::trim(*reply.database_name));
    if (!label.empty() && s.database_label != label) s.database_label = std::move(label);
  }
  if (reply.mode) s.mode = *reply.mode;
  if (reply.mode_unknown) {
    log::warn(kLogTarget, "portal sent an unknown mode, ignored", {binding_field(state)});
  }
  if (reply.allow) {
    if (allow_parses) {
      s.allow = *reply.allow;
    } else {
      log::warn(kLogTarget,
                "portal sent an allow-list this agent cannot read; refusing everything until a "
                "readable one arrives",
                {binding_field(state)});
      // An empty list lets nothing through until a readable list arrives; allow_unreadable was
      // already set above.
      s.allow.clear();
    }
  }
  // An empty key list is ignored, and one key that does not decode rejects the whole set, so the
  // cached keys are never replaced by a partly usable set.
  if (reply.signing_keys && !reply.signing_keys->empty()) {
    bool all_decode = true;
    for (const files::SigningKey& k : *reply.signing_keys) {
      if (!pass::decode_signing_key(k.public_key_hex)) all_decode = false;
    }
    if (all_decode) {
      s.signing_keys = *reply.signing_keys;
    } else {
      log::warn(kLogTarget, "portal sent an unusable signing key, kept the cached keys",
                {binding_field(state)});
    }
  }
  if (reply.relay_urls) {
    std::vector<std::string> usable = agent::usable_relay_urls(*reply.relay_urls);
    size_t refused = reply.relay_urls->size() - usable.size();
    if (refused > 0) {
      log::warn(kLogTarget, "portal sent relay addresses this agent cannot use",
                {log::field("refused", refused), log::field("used", usable.size()),
                 binding_field(state)});
    }
    // Example: 3 URLs sent, 1 refused: 2 are stored. If all 3 are refused the old list stays; only
    // an explicitly empty list clears it.
    if (!usable.empty() || reply.relay_urls->empty()) s.relay_urls = std::move(usable);
  }
  if (reply.hp_over_relay) s.hp_over_relay = *reply.hp_over_relay;

  if (s != snapshot) {
    if (auto saved = files::write_state(config.paths.dir, s); !saved) {
      log::error(kLogTarget, "cannot save state.json: " + saved.error().to_string(),
                 {binding_field(state)});
    }
    // The setting is switched on the running endpoint without a restart; the call's result is
    // ignored.
    if (state.endpoint) (void)state.endpoint->set_hp_over_relay(s.hp_over_relay);
  }

  bool restart = false;
  // Only differences EndpointSettings considers relevant cause a restart; a missing endpoint is
  // started again on every applied reply.
  if (EndpointSettings::from_state(snapshot).needs_new_endpoint(EndpointSettings::from_state(s))) {
    log::info(kLogTarget, "configuration changed; restarting the tunnel endpoint",
              {binding_field(state)});
    restart = true;
  } else if (!state.endpoint) {
    log::info(kLogTarget, "the tunnel endpoint is not running; starting it again",
              {binding_field(state)});
    restart = true;
  }
  if (restart) {
    co_await stop_endpoint(state);
    co_await start_endpoint(config, state);
    // The disconnection clock restarts from now, giving the new endpoint the full wait before
    // another recheck or restart; a watch that saw the relay connected is left alone.
    if (watch.disconnected_since) {
      watch.disconnected_since = config.clock->monotonic_now();
      watch.rechecked = false;
    }
  }
}

asio::awaitable<Result<SupervisorEnd>> revoke(const SupervisorConfig& config,
                                              SupervisorState& state) {
  log::warn(kLogTarget, "the portal revoked this agent; wiping state and stopping",
            {binding_field(state)});
  co_await stop_endpoint(state);
  // agent.key is removed before state.json; if that removal fails, state.json is left in place
  // too.
  for (const auto& path :
       {files::agent_key_path(config.paths.dir), files::state_path(config.paths.dir)}) {
    if (auto removed = remove_file(path); !removed) {
      co_return fail(std::move(removed.error()).context("wipe state after revocation"));
    }
  }
  // The revocation is what the status must show; a status that cannot be written changes
  // nothing about it.
  (void)files::write_status(config.paths.dir,
                            status_record(BindingState::Revoked, &state.state,
                                          config.portal->base_url(), state.last_heartbeat));
  co_return SupervisorEnd::Revoked;
}

}  // namespace zodazador::supervisor
