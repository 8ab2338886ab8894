/*
 * Carries out one link-pipe request inside the service. `run` dispatches on the request kind to
 * enrolment, listing, the log switch, a refusal, or removal, and every path ends by writing one
 * final JSON line through `Context::finish` and returning it. `Context` bundles the conversation,
 * portal, state directory, machine facts and hooks that every handler shares. Removal settles the
 * portal side first, by the agent key for an elevated local administrator or by a sign-in for
 * anyone else, and only then asks the run loop to remove the binding. Questions raised during
 * sign-in go to the window through `WindowAsker`.
 */
#include "agent/src/session/session.hpp"

#include <fmt/format.h>

#include "agent/src/enroll/enroll.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/log.hpp"
#include "agent/src/portal/signed.hpp"
#include "agent/src/session/window_asker.hpp"
#include "agent/src/unlink/errors.hpp"
#include "base/src/log.hpp"
#include "base/src/sum.hpp"

namespace zodazador::session {
namespace {

using enroll::EnrollError;
using link_pipe::LinkRequest;

// Ends the sign-in that a removal opened, once the portal has answered the delete.
constexpr std::string_view kLogoutPath = "/api/logout";

// The portal and every other failure before the final line is written.
struct Context {
  link_pipe::Conversation& conversation;
  const portal::Portal& portal;
  const files::BindingPaths& state;
  const enroll::MachineFacts& facts;
  const ServiceHooks& hooks;

  nlohmann::json finish(nlohmann::json line) {
    // The client may have gone; the line is what the server logs either way.
    (void)link_pipe::write_line(conversation, line);
    return line;
  }
  // Each error is turned into the pipe's error line shape, so every failure reaches the client in
  // the same form as a success.
  nlohmann::json finish(const Error& error) { return finish(link_pipe::error_answer(error)); }
};

// A failed enrolment becomes the final line unchanged; on success the line carries the new
// binding's fields, and the run loop is told afterwards.
nlohmann::json enrolled(Context& c, Result<enroll::Enrolment> outcome) {
  if (!outcome) return c.finish(outcome.error());
  const files::State& s = outcome->state;
  nlohmann::json line = link_pipe::done_ok();
  line["agent_id"] = s.agent_id;
  line["name"] = s.name;
  line["mode"] = files::mode_text(s.mode);
  line["database_id"] = s.database_id;
  // With no announce hook the result is false and the line reports `not_installed`; an announce
  // error gives `restart_failed`, yet the line stays `done_ok` because the enrolment itself
  // succeeded.
  auto told = c.hooks.announce ? c.hooks.announce(s.agent_id) : Result<bool>(false);
  if (!told) {
    line["service"] = "restart_failed";
    line["service_error"] = told.error().to_string();
  } else {
    line["service"] = *told ? "restarted" : "not_installed";
  }
  // Present only when the enrolment replaced an existing agent of the same name.
  if (outcome->replaced) {
    line["replaced"] = {{"agent_id", outcome->replaced->agent_id},
                        {"name", outcome->replaced->name}};
  }
  // The earlier links of the database this one replaced here, and what the portal was told.
  if (!outcome->dropped.empty()) {
    using Portal = enroll::DroppedLink::Portal;
    nlohmann::json dropped = nlohmann::json::array();
    for (const enroll::DroppedLink& d : outcome->dropped) {
      nlohmann::json one = {{"agent_id", d.agent_id},
                            {"name", d.name ? nlohmann::json(*d.name) : nlohmann::json(nullptr)}};
      // `NotAsked` and `NotTold` both report `not_told`, but `NotAsked` gets a fixed reason while
      // the others pass on the recorded `d.reason`.
      switch (d.portal) {
        case Portal::Told:
          one["portal"] = "told";
          break;
        case Portal::NotAsked:
          one["portal"] = "not_told";
          one["portal_error"] = "it had no key to sign the notice with";
          break;
        case Portal::NotTold:
          one["portal"] = "not_told";
          one["portal_error"] = d.reason;
          break;
        case Portal::Stayed:
          one["portal"] = "stayed";
          one["portal_error"] = d.reason;
          break;
      }
      dropped.push_back(std::move(one));
    }
    line["dropped"] = std::move(dropped);
  }
  return c.finish(std::move(line));
}

nlohmann::json list(Context& c) {
  auto loaded = files::load_bindings(c.state);
  // A load failure ends the request; otherwise there is one entry per loaded binding, in load
  // order, with `database_label` set to null when it is absent.
  if (!loaded) return c.finish(loaded.error());
  nlohmann::json links = nlohmann::json::array();
  for (const files::LoadedBinding& b : *loaded) {
    links.push_back(
        {{"agent_id", b.state.agent_id},
         {"database_id", b.state.database_id},
         {"database_label", b.state.database_label ? nlohmann::json(*b.state.database_label)
                                                   : nlohmann::json(nullptr)},
         {"mode", files::mode_text(b.state.mode)},
         {"name", b.state.name}});
  }
  nlohmann::json line = link_pipe::done_ok();
  line["links"] = std::move(links);
  return c.finish(std::move(line));
}

nlohmann::json logging(Context& c, bool on) {
  auto switched = log::set_logging(c.state.root, on);
  // The error gains the context "logging flag" so the client can tell which step failed.
  if (!switched) return c.finish(std::move(switched.error()).context("logging flag"));
  nlohmann::json line = link_pipe::done_ok();
  line["logging"] = on;
  return c.finish(std::move(line));
}

// The access token of the removal's sign-in.
Result<WipedText> sign_in_for_removal(Context& c, link_pipe::RemoveAuth& auth) {
  if (auto* account = std::get_if<link_pipe::RemoveAuth::Account>(&auth.value)) {
    // The asker gets no password because `sign_in` receives the password directly; any later
    // `ask_secret` fails, while two-factor questions still reach the window.
    WindowAsker asker(std::nullopt, c.conversation);
    return enroll::sign_in(c.portal, asker, account->email, account->password.view());
  }
  // `remove` calls this only after ruling out `None`, and the `Account` case returned above.
  auto& provider = std::get<link_pipe::RemoveAuth::Provider>(auth.value);
  return enroll::exchange_provider_code(c.portal, provider.code.view(), provider.verifier.view());
}

// The database's owner or administrator takes the agent off the portal.
Result<void> delete_at_portal(Context& c, std::string_view token, uint64_t database,
                              std::string_view agent_id) {
  // The agents are listed first, so that the delete is sent only for an agent the signed-in
  // account can see in that database.
  portal::Request list_request("GET", fmt::format("/api/databases/{}/agents", database));
  ZZ_CHECK(portal::add_bearer(list_request, token));
  portal::PortalAnswer listed = portal::send(c.portal, std::move(list_request));
  ZZ_TRY(portal::Reply agents, enroll::unreachable_error(listed));
  // Unauthorised, forbidden and not-found all mean the account may not manage this database; any
  // other failing status is a plain refusal.
  if (agents.status == 401 || agents.status == 403 || agents.status == 404) {
    return fail(unlink::forbidden_error(portal::error_text(agents)));
  }
  if (!agents.success()) return fail(enroll::refused_error(agents, "removal"));
  bool listed_here = false;
  // A body with no `agents` array, or with no matching id, leaves `listed_here` false and is
  // refused as forbidden.
  if (agents.body.is_object()) {
    auto it = agents.body.find("agents");
    if (it != agents.body.end() && it->is_array()) {
      for (const auto& a : *it) {
        // The id is compared as a JSON value against a string, so an entry whose id is a number
        // never matches.
        if (a.is_object() && a.contains("id") && a["id"] == agent_id) listed_here = true;
      }
    }
  }
  if (!listed_here) {
    return fail(
        unlink::forbidden_error("this computer's agent is not among that database's agents"));
  }
  portal::PortalAnswer deleted = portal::post_json_bearer(
      c.portal, fmt::format("/api/databases/{}/agents/{}/delete", database, agent_id), token,
      nlohmann::json::object());
  ZZ_TRY(portal::Reply answer, enroll::unreachable_error(deleted));
  // A 404 from the delete is taken as success: the portal no longer has the agent.
  if (answer.success() || answer.status == 404) return {};
  return fail(enroll::refused_error(answer, "removal"));
}

// What became of the portal: none (not mentioned), told, or not told with a reason.
struct PortalNotice {
  // `Unmentioned` leaves the `portal` key out of the final line entirely.
  enum class Kind { Unmentioned, Told, NotTold } kind = Kind::Unmentioned;
  std::string reason;
};

nlohmann::json remove(Context& c, LinkRequest::Remove& request) {
  const std::string& id = request.agent_id;
  auto paths = files::binding_paths(c.state, id);
  // An id that cannot be mapped to a binding folder ends the request before anything else happens.
  if (!paths) return c.finish(paths.error());
  auto state = files::read_state(paths->dir);
  if (!state) return c.finish(state.error());

  PortalNotice notice;
  // With no state file the portal is skipped and the request goes straight to the run loop's
  // removal.
  if (*state) {
    const uint64_t database = (*state)->database_id;
    const std::vector<log::Field> fields = {log::field("binding", id),
                                            log::field("database", database)};
    if (std::holds_alternative<link_pipe::RemoveAuth::None>(request.auth.value)) {
      // Removing without a sign-in is allowed only for an elevated client; anyone else gets
      // `SignInRequired`.
      if (!c.hooks.elevated) {
        return c.finish(enroll::to_error(EnrollError{EnrollError::SignInRequired{}}));
      }
      log::info(kLogTarget, "removal asked by an elevated administrator of this computer", fields);
      auto key = files::read_agent_key(paths->dir);
      // A key that cannot be read is noted as `not_told`, and a missing key leaves the notice
      // `Unmentioned`; the local removal goes ahead in both cases.
      if (!key) {
        log::warn(kLogTarget,
                  fmt::format("removal not sent to the portal: {}", key.error().to_string()),
                  {log::field("binding", id)});
        notice = {PortalNotice::Kind::NotTold,
                  fmt::format("the key could not be read: {}", key.error().to_string())};
      } else if (*key) {
        // The unlink notice is signed with the binding's own key seed; a failure is only recorded
        // and does not stop the removal.
        auto sent = portal::send_unlink(c.portal.base_url(), (*key)->seed, id);
        if (sent) {
          log::info(kLogTarget, "the portal was told this agent was removed",
                    {log::field("binding", id)});
          notice = {PortalNotice::Kind::Told, {}};
        } else {
          std::string why = sent.error().to_string();
          log::warn(kLogTarget,
                    fmt::format("the portal was not told of the removal ({}); it keeps the agent "
                                "as offline",
                                why),
                    {log::field("binding", id)});
          notice = {PortalNotice::Kind::NotTold, std::move(why)};
        }
      }
    } else {
      auto token = sign_in_for_removal(c, request.auth);
      // A failed or cancelled sign-in ends the request before anything on this computer is
      // touched.
      if (!token) return c.finish(token.error());
      auto deleted = delete_at_portal(c, token->view(), database, id);
      // The sign-in ends here whatever the portal said; the logout's answer changes nothing.
      portal::post_json_bearer(c.portal, kLogoutPath, token->view(), nlohmann::json::object());
      // A portal refusal ends the request, and the binding stays on this computer.
      if (!deleted) return c.finish(deleted.error());
      log::info(kLogTarget, "removal confirmed by an owner or administrator of the database",
                fields);
      notice = {PortalNotice::Kind::Told, {}};
    }
  }

  // The portal has already been handled by this point, so a run-loop error here is reported even
  // though the portal may have been told; without a hook the error is "no run loop".
  auto removed = c.hooks.remove ? c.hooks.remove(id) : Result<bool>(fail("no run loop"));
  if (!removed) return c.finish(removed.error());
  // False means the run loop found no such binding, and this `not_found` refusal replaces any
  // portal outcome.
  if (!*removed)
    return c.finish(link_pipe::done_refusal("not_found", "this computer has no such link"));
  nlohmann::json line = link_pipe::done_ok();
  line["removed"] = id;
  if (notice.kind == PortalNotice::Kind::Told) line["portal"] = "told";
  if (notice.kind == PortalNotice::Kind::NotTold) {
    line["portal"] = "not_told";
    line["portal_error"] = notice.reason;
  }
  return c.finish(std::move(line));
}

}  // namespace

// The summary is ignored: the service has no one present to confirm an enrolment.
bool always_true(const enroll::LinkSummary&) { return true; }

nlohmann::json run(LinkRequest request, link_pipe::Conversation& conversation,
                   const portal::Portal& portal, const files::BindingPaths& state,
                   const enroll::MachineFacts& facts, const ServiceHooks& hooks) {
  Context c{conversation, portal, state, facts, hooks};
  const enroll::Confirm confirm = always_true;
  // A request without a mode links this computer alone.
  const files::BindingMode self = files::BindingMode::Self;
  return std::visit(
      Overloaded{
          [&](LinkRequest::Code& r) {
            return enrolled(
                c, enroll::enroll_with_code(portal, state, r.code.view(), false, facts, confirm));
          },
          [&](LinkRequest::Login& r) {
            enroll::LoginOptions options{r.database_id, r.allow, r.email,
                                         r.name.value_or(facts.hostname), r.mode.value_or(self)};
            // The request's password moves into the asker, so the enrolment can read it exactly
            // once through `ask_secret`.
            WindowAsker asker(std::move(r.password), conversation);
            return enrolled(
                c, enroll::enroll_with_login(portal, state, asker, options, false, facts, confirm));
          },
          [&](LinkRequest::Provider& r) {
            enroll::ProviderOptions options{r.code.view(),
                                            r.verifier.view(),
                                            r.database_id,
                                            r.allow,
                                            r.name.value_or(facts.hostname),
                                            r.mode.value_or(self)};
            // A provider sign-in carries no password, so the asker holds none.
            WindowAsker asker(std::nullopt, conversation);
            return enrolled(c, enroll::enroll_with_provider(portal, state, asker, options, false,
                                                            facts, confirm));
          },
          [&](LinkRequest::List&) { return list(c); },
          [&](LinkRequest::Logging& r) { return logging(c, r.on); },
          [&](LinkRequest::StartStop&) {
            // Refused before any work is done, still as a final line.
            return c.finish(link_pipe::done_refusal("unsupported",
                                                    "this service has no online/offline switch"));
          },
          [&](LinkRequest::Remove& r) { return remove(c, r); },
      },
      request.value);
}

}  // namespace zodazador::session
