#include "tray/src/view/facts.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::view {
namespace {

using ipc::FixAction;
using model::ServiceFacts;
using platform::service::ServiceState;
using platform::service::StartType;

// The page's word for the manager's state: starting and stopping are one word there.
std::string_view run_key(ServiceState r) {
  switch (r) {
    case ServiceState::Running:
      return "svc.running";
    case ServiceState::Stopped:
      return "svc.stopped";
    case ServiceState::Starting:
    case ServiceState::Stopping:
      return "svc.pending";
    case ServiceState::Paused:
      return "svc.paused";
  }
  return "svc.stopped";
}

std::string_view start_key(StartType s) {
  switch (s) {
    case StartType::Automatic:
      return "svc.auto.ok";
    case StartType::DelayedAutomatic:
      return "svc.auto.delayed";
    case StartType::OnDemand:
      return "svc.auto.manual";
    case StartType::Disabled:
      return "svc.auto.disabled";
  }
  return "svc.auto.manual";
}

bool auto_start(StartType s) {
  return s == StartType::Automatic || s == StartType::DelayedAutomatic;
}

// Serving: running, and nothing keeps it from its state directory.
bool serving(const ServiceFacts::Installed& i) {
  return i.run == ServiceState::Running && i.cannot_start.empty();
}

}  // namespace

std::vector<Check> check_rows(const ServiceFacts& facts, bool autostart_off, app::Lang lang) {
  using facts::fact_row;
  std::vector<Check> rows;
  if (const auto* i = facts.get<ServiceFacts::Installed>()) {
    const std::string account = facts::strip_nt_authority(i->account);
    const bool running = serving(*i);
    // A service its manager keeps starting in vain says why in place of its state's word.
    const std::string state = i->cannot_start.empty()
                                  ? app::translate(lang, run_key(i->run))
                                  : app::translate_fill(lang, "svc.failing", i->cannot_start);
    rows.push_back(fact_row(
        lang, 0, running ? "ok" : "bad",
        app::translate_fill(lang, "svc.service.ok", state, account),
        running ? Fix{}
                : Fix{i->start == StartType::Disabled ? FixAction::Install : FixAction::Start}));
    // A manager that cannot start the service by itself (no systemd) gives it no start with the
    // system, whatever was registered, and no repair changes that: said, without a button.
    const bool repairable = i->can_start_by_itself;
    const bool starts = repairable && auto_start(i->start);
    rows.push_back(
        fact_row(lang, 1, starts ? "ok" : "bad",
                 app::translate(lang, repairable ? start_key(i->start) : "svc.auto.none"),
                 starts || !repairable ? Fix{} : Fix{FixAction::Install}));
    if (!facts::account_kind(i->account)) {
      rows.push_back(fact_row(lang, 2, "bad",
                              app::translate_fill(lang, "svc.nologin.user", account),
                              FixAction::Install));
    } else if (starts) {
      rows.push_back(
          fact_row(lang, 2, "ok", app::translate_fill(lang, "svc.nologin.ok", account), Fix{}));
    } else {
      rows.push_back(fact_row(lang, 2, "bad", app::translate(lang, "svc.nologin.manual"),
                              repairable ? Fix{FixAction::Install} : Fix{}));
    }
  } else if (const auto* m = facts.get<ServiceFacts::Missing>()) {
    // Without the program nothing here can install the service: no button offers it.
    const Fix install = m->removed ? Fix{} : Fix{FixAction::Install};
    const std::string missing = app::translate(lang, "svc.service.missing");
    rows.push_back(fact_row(lang, 0, "bad",
                            m->removed ? app::translate(lang, "svc.removed") : missing, install));
    rows.push_back(fact_row(lang, 1, "bad", missing, install));
    rows.push_back(fact_row(lang, 2, "bad", app::translate(lang, "svc.nologin.missing"), install));
  } else {
    const auto* failed = facts.get<ServiceFacts::QueryFailed>();
    const std::string detail = failed != nullptr
                                   ? app::translate_fill(lang, "svc.unknown", failed->text)
                                   : app::translate(lang, "svc.unsupported");
    for (size_t i = 0; i < 3; ++i) rows.push_back(fact_row(lang, i, "unknown", detail, Fix{}));
  }

  // One button per repair: the first row that offers it keeps it.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < i && rows[i].fix; ++j) {
      if (rows[j].fix == rows[i].fix) rows[i].fix.reset();
    }
  }
  // With the system autostart switched off on purpose, a service that waits to be started is
  // what was asked for, not a fault.
  if (const auto* i = facts.get<ServiceFacts::Installed>(); i != nullptr && autostart_off) {
    if (i->start != StartType::Disabled) {
      rows[1].status = "bad";
      rows[1].detail = app::translate(lang, "svc.auto.off");
      rows[1].fix.reset();
    }
    if (facts::account_kind(i->account)) {
      rows[2].status = "ok";
      rows[2].detail =
          app::translate_fill(lang, "svc.nologin.off", facts::strip_nt_authority(i->account));
      rows[2].fix.reset();
    }
  }
  return rows;
}

ServiceBar service_bar(const ServiceFacts& facts, bool autostart_off, app::Lang lang) {
  const ServiceBar healthy{"ok", "", Fix{}};
  if (const auto* m = facts.get<ServiceFacts::Missing>()) {
    if (m->removed) return facts::check_row(lang, "svc.removed", Fix{});
    return facts::check_row(lang, "svc.service.missing", FixAction::Install);
  }
  const auto* i = facts.get<ServiceFacts::Installed>();
  if (i == nullptr) return healthy;
  if (i->start == StartType::Disabled) {
    return facts::check_row(lang, "bar.disabled", FixAction::Install);
  }
  // Why is told on the Service tab, once; its manager keeps trying, so there is nothing to press.
  if (!i->cannot_start.empty()) return facts::check_row(lang, "bar.failing", Fix{});
  if (i->run == ServiceState::Running) {
    // Where the manager cannot start it by itself, the Service tab says so; a bar on every tab
    // would name a fault no repair mends.
    if (i->start == StartType::OnDemand && !autostart_off && i->can_start_by_itself) {
      return facts::check_row(lang, "bar.manual", FixAction::Install);
    }
    if (!facts::account_kind(i->account)) {
      return ServiceBar{
          "broken", app::translate_fill(lang, "bar.account", facts::strip_nt_authority(i->account)),
          FixAction::Install};
    }
    return healthy;
  }
  switch (i->run) {
    case ServiceState::Starting:
    case ServiceState::Stopping:
      return facts::check_row(lang, "bar.pending", Fix{});
    case ServiceState::Paused:
      return facts::check_row(lang, "bar.paused", FixAction::Start);
    default:
      return facts::check_row(lang, "bar.stopped", FixAction::Start);
  }
}

}  // namespace zodazador::view
