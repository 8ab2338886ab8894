#include "tray/src/system/repair.hpp"

#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::system {
namespace {

// The window's text for a start or stop that failed, with the failure's own text. One the manager
// refuses this account says it needs an administrator and gives the command; a stop is not a
// repair, so it is not told as one that failed.
std::string control_failure(const Error& e, ipc::FixAction action, app::Lang lang) {
  const bool stop = action == ipc::FixAction::Stop;
  if (access_denied(e)) {
    return app::translate_fill(
        lang, stop ? "svc.stop.admin" : "svc.start.admin",
        "sudo " + installed_program().string() + (stop ? " stop" : " start"));
  }
  const std::string why = missing(e) ? app::translate(lang, "err.service_missing") : e.to_string();
  return app::translate_fill(lang, stop ? "menu.stop.failed" : "svc.fix.failed", why, "");
}

}  // namespace

void fix(ipc::FixAction action, app::Lang lang, const app::EventProxy& proxy,
         const ServiceControl& control, const Elevation& elevation) {
  app::send_to_page(proxy, ipc::fix_message(lang, action, ipc::FixPhase::Busy, false, ""));
  // Set when the action failed; what the page is told of it, which may be nothing.
  std::optional<std::string> failure;
  switch (action) {
    case ipc::FixAction::Install:
      if (auto installed = run_agent_elevated({"install", "--start"}, lang, elevation);
          !installed) {
        failure = app::translate_fill(lang, "svc.fix.failed", installed.error().to_string(), "");
      }
      break;
    case ipc::FixAction::Start:
      if (auto started = start_service(control); !started) {
        failure = control_failure(started.error(), action, lang);
      }
      break;
    case ipc::FixAction::Stop:
      if (auto stopped = stop_service(control); !stopped) {
        failure = control_failure(stopped.error(), action, lang);
      }
      break;
  }
  app::send_to_page(
      proxy, ipc::fix_message(lang, action, ipc::FixPhase::Done, !failure, failure.value_or("")));
  proxy(app::event::Refresh{});
}

void stop_service_and_quit(const app::EventProxy& proxy, app::Lang lang,
                           const ServiceControl& control) {
  auto stopped = stop_service(control);
  if (stopped || missing(stopped.error())) {
    proxy(app::event::QuitIcon{});
    return;
  }
  proxy(app::event::AskInPage{
      ipc::notice_modal(lang, control_failure(stopped.error(), ipc::FixAction::Stop, lang))});
}

}  // namespace zodazador::system
