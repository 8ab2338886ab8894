/*
 * Turns the tray's Model into the View the window shows: the heading state and its note, one card
 * per link, the service, autostart, logging and update switches, and the networks a gateway could
 * offer. build(m, lang, now) reads the adapters' IPv4 addresses and passes them to the overload,
 * so tests can give their own. A link held down shows as Offline throughout, and a problem that
 * keeps devices out marks the heading or a card as a warning.
 */
#include <algorithm>
#include <bit>
#include <cstdlib>

#include "agent/src/files/link_state.hpp"
#include "agent/src/files/mode.hpp"
#include "base/src/built_in_addresses.hpp"
#include "base/src/sorted.hpp"
#include "base/src/text.hpp"
#include "base/src/time.hpp"
#include "platform/src/host.hpp"
#include "tray/src/core/app/tray_texts.hpp"
#include "tray/src/core/model/moment.hpp"
#include "tray/src/core/view/time.hpp"
#include "tray/src/view/view.hpp"
#include "tunnel/src/agent/allow.hpp"

namespace zodazador::view {
namespace {

using model::LinkState;
using model::StatusSnapshot;

constexpr std::string_view kNone = "—";
constexpr std::string_view kDot = " · ";

using model::held_down;

using model::text_of;

// A held-down link shows Offline whatever state its status file holds.
LinkState shown_state(const StatusSnapshot& s) {
  return held_down(s) ? LinkState::Offline : s.status.state;
}

std::string mode_text(app::Lang lang, const StatusSnapshot& s) {
  // Without a parsed mode, unknown_mode's text is shown when there is one, else the dash.
  if (!s.status.mode) return s.unknown_mode.empty() ? std::string(kNone) : s.unknown_mode;
  return app::translate(
      lang, *s.status.mode == files::BindingMode::Gateway ? "mode.gateway" : "mode.self");
}

std::string or_none(std::string_view text) {
  return text.empty() ? std::string(kNone) : std::string(text);
}

std::string relay_host(const StatusSnapshot& s) {
  if (held_down(s) || s.status.state == LinkState::Revoked || !s.status.relay) return {};
  std::string_view r = *s.status.relay;
  if (size_t at = r.find("://"); at != std::string_view::npos) r.remove_prefix(at + 3);
  return std::string(r.substr(0, r.find('/')));
}

std::string age_text(app::Lang lang, const std::optional<std::string>& heartbeat, uint64_t now) {
  return relative_time(lang, model::parse_rfc3339(text_of(heartbeat)), now);
}

void tunnels_of(app::Lang lang, const StatusSnapshot& s, std::vector<Tunnel>& out,
                std::string& text) {
  if (!held_down(s)) {
    for (const model::Tunnel& t : s.status.active_tunnels) {
      out.push_back(Tunnel{t.user, t.target, model::time_of_day(t.since)});
    }
  }
  text = out.empty() ? app::translate(lang, "tunnels.none") : std::to_string(out.size());
}

// The link's database as the window names it: its label, else its id, else none.
std::string database_text(app::Lang lang, const StatusSnapshot& l) {
  // A label of only white space counts as none, so the id is used.
  std::string_view label = text::trim(text_of(l.status.database_label));
  if (!label.empty()) return std::string(label);
  if (l.status.database_id) {
    return app::translate_fill(lang, "link.db", std::to_string(*l.status.database_id));
  }
  return std::string(kNone);
}

// Whether a problem keeps devices out, or leaves the window unsure that they get in: the heading
// and the link then look like a warning, whatever their state word, so that nothing green stands
// above a note that says so.
bool warns(std::optional<files::Problem> problem) {
  return problem && !files::offline_says(*problem);
}

// card_line is "computer name · mode" and summary adds " · state word" to it.
Link link_of(app::Lang lang, const StatusSnapshot& l, uint64_t now) {
  Link k;
  k.agent_id = text_of(l.status.agent_id);
  k.agent_id_short = short_id(k.agent_id);
  k.name = or_none(text_of(l.status.name));
  k.database = database_text(lang, l);
  k.mode_text = mode_text(lang, l);
  const LinkState shown = shown_state(l);
  k.state = std::string(files::link_state_text(shown));
  k.state_text = app::state_word(lang, shown);
  k.card_line =
      app::translate_fill(lang, "link.computer", k.name) + std::string(kDot) + k.mode_text;
  k.summary = k.card_line + std::string(kDot) + k.state_text;
  const std::string host = relay_host(l);
  k.relay = host.empty() ? app::translate(lang, "relay.none") : host;
  k.relay_line = host.empty() ? std::string() : app::translate_fill(lang, "link.relay", host);
  k.last_contact = age_text(lang, l.status.last_heartbeat, now);
  tunnels_of(lang, l, k.tunnels, k.tunnels_text);
  k.revoked = l.status.state == LinkState::Revoked;
  // A held-down link never warns, whatever its problem.
  k.warn = !held_down(l) && warns(l.status.problem);
  k.remove_confirm = app::translate_fill(lang, "link.remove.confirm", k.database);
  return k;
}

// A link that is not served or whose state cannot be read, by its database or else its id.
std::string link_with(app::Lang lang, const model::Model& m, files::Problem problem) {
  // The first link with that problem is named; when it has neither label nor id, its short agent
  // id stands in.
  for (const StatusSnapshot& l : m.links) {
    if (l.status.problem != problem) continue;
    std::string which = database_text(lang, l);
    return which == kNone ? short_id(text_of(l.status.agent_id)) : which;
  }
  return std::string(kNone);
}

// The note for the problem the summary names; none where the state's own note says it.
std::optional<std::string> problem_note(app::Lang lang, const model::Model& m) {
  using files::Problem;
  // Only the primary status's problem chooses the note; the links' problems serve just to name the
  // link concerned.
  if (!m.status.status.problem) return std::nullopt;
  switch (*m.status.status.problem) {
    case Problem::AllowUnreadable:
      return app::translate(lang, "note.allow-unreadable");
    case Problem::NotInDatabase:
      return app::translate(lang, "note.not-in-database");
    case Problem::ClockSkew:
      return app::translate(lang, "note.clock-skew");
    case Problem::RelayUnreachable:
      return app::translate(lang, "note.relay-unreachable");
    case Problem::StatusStale: {
      // Where the state directory takes no writes, the cause is known; the service still serves.
      const std::string_view key = m.state_dir_read_only ? "note.status-stale.read-only"
                                   : m.state_dir_full    ? "note.status-stale.full"
                                                         : "note.status-stale";
      // With written_at 0 the time reads as the dash.
      return app::translate_fill(
          lang, key,
          m.status.written_at == 0 ? std::string(kNone)
                                   : model::time_of_day(supervisor::utc_text(m.status.written_at)));
    }
    case Problem::BindingUnreadable:
      return app::translate_fill(lang, "note.binding-unreadable",
                                 link_with(lang, m, Problem::BindingUnreadable));
    case Problem::StatusUnreadable:
      return app::translate_fill(lang, "note.status-unreadable",
                                 link_with(lang, m, Problem::StatusUnreadable));
    // Offline, with the offline state's own note.
    case Problem::PortalError:
    case Problem::PortalSlow:
      break;
  }
  return std::nullopt;
}

using text::env_text;

std::string hostname() {
  // COMPUTERNAME is tried before HOSTNAME; a system name of "unknown" gives an empty name.
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  // Shells seldom export HOSTNAME here; the system's own name is what the variable would hold.
  std::string name = platform::host_name();
  return name == "unknown" ? std::string() : name;
}

// Missing gives "missing" and a failed query "unknown"; an installed service in any state other
// than running or stopped gives "pending".
std::string svc_state(const model::ServiceFacts& f) {
  if (const auto* i = f.get<model::ServiceFacts::Installed>()) {
    // One its manager keeps starting in vain is on its way, whether or not a try runs just now.
    if (!i->cannot_start.empty()) return "pending";
    switch (i->run) {
      case platform::service::ServiceState::Running:
        return "running";
      case platform::service::ServiceState::Stopped:
        return "stopped";
      default:
        return "pending";
    }
  }
  if (f.is<model::ServiceFacts::Missing>()) return "missing";
  return "unknown";
}

Switch switch_of(bool on, bool locked, std::string title, std::string detail) {
  return Switch{on, locked, std::move(title), std::move(detail)};
}

Updates updates_of(const model::Model& m, app::Lang lang) {
  Updates u;
  u.title = app::translate(lang, "svc.updates");
  u.on = m.update_settings.enabled;
  u.detail = app::translate(lang, u.on ? "svc.updates.on" : "svc.updates.off");
  u.checking = m.update_status.checking;
  u.check_text = app::translate(lang, u.checking ? "svc.updates.checking" : "svc.updates.check");
  const std::optional<update::CheckResult>& last = m.update_status.result;
  // The version recorded in update-check.json wins over the last result's; either is re-checked
  // with is_newer, so a version no newer than the running one is not offered.
  std::optional<std::string> candidate = m.update_settings.available;
  if (!candidate && last) {
    if (const auto* a = last->get<update::CheckResult::Available>()) candidate = a->version;
  }
  const bool newer = candidate && update::is_newer(*candidate);
  // While a check runs no result is shown; result_kind stays empty, as it also does with no last
  // result and nothing newer.
  if (u.checking) {
  } else if (newer) {
    u.result_kind = "available";
    u.result = app::translate_fill(lang, "svc.updates.available", *candidate);
  } else if (last && !last->get<update::CheckResult::Failed>()) {
    u.result_kind = "latest";
    u.result = app::translate_fill(lang, "svc.updates.latest", update::kVersion);
  } else if (last) {
    u.result_kind = "failed";
    u.result = app::translate(lang, "svc.updates.failed");
  }
  return u;
}

}  // namespace

std::string short_id(std::string_view text) {
  // An empty text gives the dash; the trimmed text is kept whole up to 14 code points, else cut to
  // 12 and marked with "…", so 20 points become 13.
  if (text.empty()) return std::string(kNone);
  std::string_view t = text::trim(text);
  if (utf8::count(t) <= 14) return std::string(t);
  return std::string(utf8::truncate(t, 12)) + "…";
}

std::string portal_url(std::string_view configured) {
  // Only an https address of valid UTF-8 with no white-space code point anywhere is used; anything
  // else gives the built-in portal address.
  bool usable = configured.starts_with("https://") && utf8::is_valid(configured);
  for (size_t i = 0; usable && i < configured.size();) {
    utf8::Decoded d = utf8::decode_at(configured, i);
    if (text::is_white_space(d.code_point)) usable = false;
    i += d.length;
  }
  return usable ? std::string(configured) : std::string(built_in::kPortalUrl);
}

View build(const model::Model& m, app::Lang lang, uint64_t now) {
  return build(m, lang, now, platform::ipv4_addresses());
}

View build(const model::Model& m, app::Lang lang, uint64_t now,
           const std::vector<AdapterAddress>& adapters) {
  View v;
  const StatusSnapshot& s = m.status;
  const LinkState shown = shown_state(s);
  v.state = std::string(files::link_state_text(shown));
  v.state_text = app::state_word(lang, shown);
  // Only when the agent is not running and the shown state is Offline; a nonzero written_at adds
  // the time and the state last written.
  if (!s.agent_running && shown == LinkState::Offline) {
    // What the files say is only the state the agent last wrote, and when.
    v.note = s.written_at == 0
                 ? app::translate(lang, "note.stopped")
                 : app::translate_fill(lang, "note.stopped.last",
                                       model::time_of_day(supervisor::utc_text(s.written_at)),
                                       app::state_word(lang, s.status.state));
  } else if (auto note = problem_note(lang, m)) {
    v.note = std::move(*note);
    // Only the problem note can make the heading warn; the stopped note and the state's own note
    // never do.
    v.warn = warns(s.status.problem);
  } else {
    v.note = app::translate(lang, "note." + v.state);
  }
  // Without separate links the primary state decides; with them, any link that is not revoked
  // makes the computer linked.
  if (m.links.empty()) {
    v.linked = s.status.state == LinkState::Connected || s.status.state == LinkState::Connecting ||
               s.status.state == LinkState::Offline;
  } else {
    v.linked = std::any_of(m.links.begin(), m.links.end(), [](const StatusSnapshot& l) {
      return l.status.state != LinkState::Revoked;
    });
  }
  v.name = or_none(text_of(s.status.name));
  v.agent_id = text_of(s.status.agent_id);
  v.agent_id_short = short_id(v.agent_id);
  v.mode_text = mode_text(lang, s);
  v.portal = portal_url(s.status.portal);
  while (v.portal.starts_with("https://")) v.portal.erase(0, 8);
  // An unlinked computer shows the dash rather than an age.
  v.last_contact = v.linked ? age_text(lang, s.status.last_heartbeat, now) : std::string(kNone);
  tunnels_of(lang, s, v.tunnels, v.tunnels_text);

  v.checks = check_rows(m.facts, m.autostart_off, lang);
  v.service_bar = service_bar(m.facts, m.autostart_off, lang);
  // The tray icon's own switch: on unless the tray is hidden, and never locked.
  v.autostart = switch_of(!m.tray_hidden, false, app::translate(lang, "tray.icon"), "");
  const auto* installed = m.facts.get<model::ServiceFacts::Installed>();
  // Where the manager cannot start the service with the system, the switch cannot be on: it
  // shows off, held there, and says why in a word; the check row above it on the same tab tells
  // how the service really starts.
  const bool by_itself = installed == nullptr || installed->can_start_by_itself;
  // With ZODAZador itself gone nothing starts with the system, and no switch brings it back.
  const auto* missing = m.facts.get<model::ServiceFacts::Missing>();
  const bool removed = missing != nullptr && missing->removed;
  // On only when autostart is not switched off, the manager can start the service by itself and
  // the program is not removed; locked in the other two cases. With Missing and removed set, the
  // switch shows off, held, with no detail.
  v.system_autostart = switch_of(!m.autostart_off && by_itself && !removed, !by_itself || removed,
                                 app::translate(lang, "svc.system"),
                                 removed ? std::string()
                                         : app::translate(lang, m.autostart_off ? "svc.system.off"
                                                                : by_itself     ? "svc.system.on"
                                                                            : "svc.system.none"));
  // Logging can be switched only for an installed service that is running and not failing to
  // start; otherwise the detail adds "svc.logging.needs".
  const bool log_locked = installed == nullptr ||
                          installed->run != platform::service::ServiceState::Running ||
                          !installed->cannot_start.empty();
  std::string log_detail =
      app::translate(lang, m.logging_on ? "svc.logging.on" : "svc.logging.off");
  if (log_locked) log_detail += " " + app::translate(lang, "svc.logging.needs");
  v.logging = switch_of(m.logging_on, log_locked, app::translate(lang, "svc.logging"),
                        std::move(log_detail));
  v.updates = updates_of(m, lang);
  v.version_text = app::translate_fill(lang, "footer.version", update::kVersion);

  // `live` counts links that are not revoked; only those count against kMaxLinks.
  size_t live = 0;
  for (const StatusSnapshot& l : m.links) {
    v.links.push_back(link_of(lang, l, now));
    if (l.status.state != LinkState::Revoked) ++live;
  }
  // At most two status cards; the "status.all" text appears from three links on.
  v.status_cards = std::min<uint64_t>(m.links.size(), 2);
  v.all_text = m.links.size() < 3
                   ? std::string()
                   : app::translate_fill(lang, "status.all", std::to_string(m.links.size()));
  v.can_add = live < kMaxLinks;
  v.add_limit = app::translate_fill(lang, "link.add.limit", std::to_string(kMaxLinks));
  v.hostname = hostname();
  v.networks = gateway_networks(adapters);
  v.svc_state = svc_state(m.facts);
  return v;
}

std::vector<Network> gateway_networks(const std::vector<AdapterAddress>& adapters) {
  std::vector<Network> out;
  for (const AdapterAddress& a : adapters) {
    const uint32_t ip = a.address, mask = a.netmask;
    // A mask must be a run of ones from the top; an address alone (/32) has no network behind it.
    if ((~mask & (~mask + 1)) != 0) continue;
    const int prefix = std::popcount(mask);
    if (prefix > 31) continue;
    const uint32_t net = ip & mask;
    const std::string cidr = std::to_string(net >> 24) + "." + std::to_string((net >> 16) & 255) +
                             "." + std::to_string((net >> 8) & 255) + "." +
                             std::to_string(net & 255) + "/" + std::to_string(prefix);
    // Offered only what the service would take: the same rule as the link request's.
    if (!agent::parse_allow_rule(agent::whole_network_entry(cidr))) continue;
    // Two adapters on the same network give one entry, named after the first.
    if (std::any_of(out.begin(), out.end(), [&](const Network& n) { return n.cidr == cidr; })) {
      continue;
    }
    // Preselected when the address lies in 10.x.x.x, in 172.16 to 172.31 (top 12 bits 0xAC1), or
    // in 192.168.x.x (top 16 bits 0xC0A8).
    const bool preselected = (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
    out.push_back(Network{cidr, cidr + std::string(kDot) + a.adapter, preselected});
  }
  return stable_sorted(std::move(out), [](const Network& a, const Network& b) {
    if (a.preselected != b.preselected) return a.preselected;
    return a.cidr < b.cidr;
  });
}

}  // namespace zodazador::view
