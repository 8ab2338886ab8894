#pragma once
// One request of the link pipe, carried out inside the agent service: link this computer (by
// one-time code, portal sign-in or browser sign-in code), list the links, switch the log file, or
// remove a link. The session writes the conversation's final line itself.
//
// It talks to the service's run loop only through the hooks: a new binding is announced, and a
// removal is asked of the run loop, which stops the binding's endpoint before its folder goes.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/src/enroll/facts.hpp"
#include "agent/src/enroll/finish.hpp"
#include "agent/src/files/files.hpp"
#include "agent/src/link_pipe/conversation.hpp"
#include "agent/src/link_pipe/lines.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/error.hpp"

namespace zodazador::session {

inline constexpr std::string_view kLogTarget = "zodazador_agent::session";

// What the server hands the session with each request.
struct ServiceHooks {
  // Tells the run loop about a new binding: true once told, false when no service runs it.
  std::function<Result<bool>(std::string_view agent_id)> announce;
  // Has the run loop remove a binding: true when removed, false when there was none.
  std::function<Result<bool>(std::string_view agent_id)> remove;
  // The client is an elevated administrator of this computer.
  bool elevated = false;
};

// Runs the request and returns the final line it wrote (a failed write is ignored).
nlohmann::json run(link_pipe::LinkRequest request, link_pipe::Conversation& conversation,
                   const portal::Portal& portal, const files::BindingPaths& state,
                   const enroll::MachineFacts& facts, const ServiceHooks& hooks);

// The confirmation every enrolment of the service runs with: nobody is there to confirm.
bool always_true(const enroll::LinkSummary& summary);

}  // namespace zodazador::session
