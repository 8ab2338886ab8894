/*
 * Runs the agent program's `unlink` elevated for one agent id and turns the result into one
 * message for the page. remove_link_elevated sends the busy message, then the outcome, then a
 * Refresh event to the loop, in that order. outcome turns each case into either an error text or a
 * "done" answer: a missing program, a cancelled elevation prompt, a failed start, or an exit code.
 */
#include "tray/src/app/removal.hpp"

#include "base/src/time.hpp"
#include "tray/src/ipc/conversation.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {
namespace {

constexpr uint32_t kRemovedPortalNotTold = 3;

nlohmann::json outcome(const std::string& agent_id, Lang lang, const system::Elevation& elevation) {
  auto program = elevation.agent_program();
  if (!program) return ipc::removal_outcome(translate(lang, "err.agent_missing"));
  system::ElevatedStart started =
      system::run_elevated(*program, {"unlink", agent_id}, elevation.runner);
  switch (started.kind) {
    case system::ElevatedStart::Kind::Cancelled:
      return ipc::removal_outcome(translate(lang, "err.cancelled_uac"));
    case system::ElevatedStart::Kind::Failed:
      // Some failed starts have their own text; any other failure shows the start's own text in
      // "link.remove.failed".
      if (auto text = system::no_elevation_text(started, lang)) {
        return ipc::removal_outcome(*text);
      }
      return ipc::removal_outcome(translate_fill(lang, "link.remove.failed", started.text, ""));
    case system::ElevatedStart::Kind::Started:
      break;
  }
  uint32_t code = system::wait_exit_code(started);
  // Exit code 0 gives {"type":"done","ok":true,"removed":id}, and code 3 adds "portal":"not_told".
  // Any other code becomes a failure text built from that code.
  if (code == 0 || code == kRemovedPortalNotTold) {
    nlohmann::json answer{{"type", "done"}, {"ok", true}, {"removed", agent_id}};
    if (code == kRemovedPortalNotTold) answer["portal"] = "not_told";
    return ipc::answer_to_page(lang, answer, time::unix_now());
  }
  return ipc::removal_outcome(
      translate_fill(lang, "link.remove.failed", system::exit_code_text(code), ""));
}

}  // namespace

void remove_link_elevated(const EventProxy& proxy, const std::string& agent_id, Lang lang,
                          const system::Elevation& elevation) {
  send_to_page(proxy, ipc::busy_message(true, lang));
  send_to_page(proxy, outcome(agent_id, lang, elevation));
  proxy(event::Refresh{});
}

}  // namespace zodazador::app
