#include "tray/src/system/repair.hpp"

#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::system {
namespace {

// The window's text for a failed start or stop.
std::string control_failure(const Error& e, app::Lang lang) {
  if (kind_of(e) == ServiceError::Kind::Missing) return app::translate(lang, "err.service_missing");
  return e.to_string();
}

}  // namespace

void fix(ipc::FixAction action, app::Lang lang, const app::EventProxy& proxy,
         const ServiceControl& control, const Elevation& elevation) {
  app::send_to_page(proxy, ipc::fix_message(lang, action, ipc::FixPhase::Busy, false, ""));
  std::optional<std::string> failure;
  switch (action) {
    case ipc::FixAction::Install:
      if (auto installed = run_agent_elevated({"install", "--start"}, lang, elevation);
          !installed) {
        failure = installed.error().to_string();
      }
      break;
    case ipc::FixAction::Start:
      if (auto started = start_service(control); !started) {
        failure = control_failure(started.error(), lang);
      }
      break;
    case ipc::FixAction::Stop:
      if (auto stopped = stop_service(control); !stopped) {
        failure = control_failure(stopped.error(), lang);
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
  if (stopped || kind_of(stopped.error()) == ServiceError::Kind::Missing) {
    proxy(app::event::QuitIcon{});
    return;
  }
  proxy(app::event::AskInPage{ipc::notice_modal(
      lang, app::translate_fill(lang, "menu.stop.failed", stopped.error().to_string(), ""))});
}

}  // namespace zodazador::system
