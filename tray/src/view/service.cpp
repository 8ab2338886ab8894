#include "tray/src/view/facts.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::view {
namespace {

using ipc::FixAction;
using model::ServiceFacts;
using model::ServiceRun;
using model::ServiceStart;

std::string run_key(ServiceRun r) {
  switch (r) {
    case ServiceRun::Running:
      return "svc.running";
    case ServiceRun::Stopped:
      return "svc.stopped";
    case ServiceRun::Pending:
      return "svc.pending";
    case ServiceRun::Paused:
      return "svc.paused";
  }
  return "svc.stopped";
}

bool auto_start(ServiceStart s) {
  return s == ServiceStart::Auto || s == ServiceStart::DelayedAuto;
}

}  // namespace

std::vector<Check> check_rows(const ServiceFacts& facts, bool autostart_off, app::Lang lang) {
  using facts::fact_row;
  std::vector<Check> rows;
  if (const auto* i = facts.get<ServiceFacts::Installed>()) {
    const std::string account = facts::strip_nt_authority(i->account);
    const bool running = i->run == ServiceRun::Running;
    rows.push_back(fact_row(
        lang, 0, running ? "ok" : "bad",
        app::translate_fill(lang, "svc.service.ok", app::translate(lang, run_key(i->run)), account),
        running ? Fix{}
                : Fix{i->start == ServiceStart::Disabled ? FixAction::Install : FixAction::Start}));
    static constexpr std::string_view kAutoKeys[] = {"svc.auto.ok", "svc.auto.delayed",
                                                     "svc.auto.manual", "svc.auto.disabled"};
    // A manager that cannot start the service by itself (no systemd) gives it no start with the
    // system, whatever was registered, and no repair changes that: said, without a button.
    const bool repairable = i->can_start_by_itself;
    const bool starts = repairable && auto_start(i->start);
    rows.push_back(
        fact_row(lang, 1, starts ? "ok" : "bad",
                 app::translate(
                     lang, repairable ? kAutoKeys[static_cast<size_t>(i->start)] : "svc.auto.none"),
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
  } else if (facts.is<ServiceFacts::Missing>()) {
    const std::string missing = app::translate(lang, "svc.service.missing");
    rows.push_back(fact_row(lang, 0, "bad", missing, FixAction::Install));
    rows.push_back(fact_row(lang, 1, "bad", missing, FixAction::Install));
    rows.push_back(
        fact_row(lang, 2, "bad", app::translate(lang, "svc.nologin.missing"), FixAction::Install));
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
    if (i->start != ServiceStart::Disabled) {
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
  if (facts.is<ServiceFacts::Missing>()) {
    return facts::check_row(lang, "svc.service.missing", FixAction::Install);
  }
  const auto* i = facts.get<ServiceFacts::Installed>();
  if (i == nullptr) return healthy;
  if (i->start == ServiceStart::Disabled) {
    return facts::check_row(lang, "bar.disabled", FixAction::Install);
  }
  if (i->run == ServiceRun::Running) {
    // Where the manager cannot start it by itself, the Service tab says so; a bar on every tab
    // would name a fault no repair mends.
    if (i->start == ServiceStart::Manual && !autostart_off && i->can_start_by_itself) {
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
    case ServiceRun::Pending:
      return facts::check_row(lang, "bar.pending", Fix{});
    case ServiceRun::Paused:
      return facts::check_row(lang, "bar.paused", FixAction::Start);
    default:
      return facts::check_row(lang, "bar.stopped", FixAction::Start);
  }
}

}  // namespace zodazador::view
