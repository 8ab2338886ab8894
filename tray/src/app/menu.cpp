/*
 * Turns a status snapshot and the service's facts into the icon's tooltip, menu lines and icon
 * state, then into a context menu whose choosable ids carry a serial. status_for_tray first turns
 * a held-down snapshot offline. tray_service_bar adds the autostart-off marker, and tray_texts
 * builds the texts. compute_tray_texts chains these three steps, and build_menu works only from
 * the finished texts. download_url gives the site's download page for a language.
 */
#include "tray/src/app/menu.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/src/built_in_addresses.hpp"
#include "base/src/text.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/src/system/autostart.hpp"

namespace zodazador::app {

namespace fs = std::filesystem;
using model::LinkState;

namespace {

// The maker's web site; the download page hangs below it.
constexpr const std::string_view& kSiteUrl = built_in::kSiteUrl;

// Replaces every "{0}" with first and removes every "{1}". For example, "Status: {0}{1}" with
// "online" gives "Status: online".
std::string fill(std::string_view text, std::string_view first) {
  return replace_all(replace_all(text, "{0}", first), "{1}", "");
}

}  // namespace

model::StatusSnapshot status_for_tray(const model::StatusSnapshot& snapshot) {
  model::StatusSnapshot shown = snapshot;
  // A held-down snapshot shows as offline with no tunnels, whatever the file says.
  if (model::held_down(shown)) {
    shown.status.state = LinkState::Offline;
    shown.status.active_tunnels.clear();
  }
  return shown;
}

view::ServiceBar tray_service_bar(const model::ServiceFacts& facts, const fs::path& state_dir,
                                  Lang lang) {
  return view::service_bar(facts, system::autostart_off(state_dir), lang);
}

TrayTexts tray_texts(const model::StatusSnapshot& shown, const view::ServiceBar& bar, Lang lang) {
  TrayTexts t;
  const files::Status& s = shown.status;
  const std::string_view word = tray_state_word(lang, s.state);
  // A service bar that is not "ok" puts its own text in the tooltip. Otherwise the tooltip shows
  // the state word, plus the name when one is set.
  if (bar.health != "ok") {
    t.tooltip = fmt::format("ZODAZador: {}", bar.text);
  } else if (s.name) {
    t.tooltip = fmt::format("ZODAZador: {}, {}", word, *s.name);
  } else {
    t.tooltip = fmt::format("ZODAZador: {}", word);
  }
  for (const auto& tunnel : s.active_tunnels) {
    // An empty time gives "user → target"; otherwise the line is "user → target, time".
    const std::string at = model::time_of_day(tunnel.since);
    t.connection_lines.push_back(at.empty()
                                     ? fmt::format("{} → {}", tunnel.user, tunnel.target)
                                     : fmt::format("{} → {}, {}", tunnel.user, tunnel.target, at));
  }
  // Without tunnels the submenu holds one "no connection" line, so it is never empty.
  if (t.connection_lines.empty()) {
    t.connection_lines.emplace_back(tray_text(lang, kTrayNoConnection));
  }
  t.status_line = fill(tray_text(lang, kTrayStatusLine), word);
  t.connections_line =
      fill(tray_text(lang, kTrayConnectionsLine), std::to_string(s.active_tunnels.size()));
  t.portal_url = view::portal_url(s.portal);
  t.state = s.state;
  // A broken service overrides whatever the link state would show.
  t.icon_state = bar.health == "broken" ? IconState::ServiceBroken : icon_state_of(s.state);
  return t;
}

TrayTexts compute_tray_texts(const model::StatusSnapshot& snapshot,
                             const model::ServiceFacts& facts, const fs::path& state_dir,
                             Lang lang) {
  return tray_texts(status_for_tray(snapshot), tray_service_bar(facts, state_dir, lang), lang);
}

TrayMenu build_menu(const TrayTexts& texts, Lang lang, uint64_t serial) {
  TrayMenu m;
  // Serial 7 gives ids such as "open.7" and "stop.7".
  auto id = [serial](std::string_view name) { return fmt::format("{}.{}", name, serial); };
  m.ids = MenuIds{id("open"), id("portal"), id("logs"), id("quit"), id("stop")};
  using Kind = MenuEntry::Kind;
  auto item = [](std::string label, std::string item_id) {
    return MenuEntry{Kind::Item, std::move(label), true, std::move(item_id), {}};
  };
  // Info lines take false in the third field and no id, so they cannot match any choice.
  auto line = [](std::string label) {
    return MenuEntry{Kind::Item, std::move(label), false, {}, {}};
  };
  const MenuEntry separator{Kind::Separator, {}, true, {}, {}};

  MenuEntry connections{Kind::Submenu, texts.connections_line, true, {}, {}};
  for (const auto& l : texts.connection_lines) connections.children.push_back(line(l));

  m.menu.push_back(item(translate(lang, "menu.open"), m.ids.open));
  m.menu.push_back(separator);
  m.menu.push_back(line(texts.status_line));
  m.menu.push_back(std::move(connections));
  m.menu.push_back(separator);
  m.menu.push_back(item(std::string(tray_text(lang, kTrayOpenPortal)), m.ids.portal));
  m.menu.push_back(item(std::string(tray_text(lang, kTrayOpenLogs)), m.ids.logs));
  m.menu.push_back(separator);
  m.menu.push_back(item(std::string(tray_text(lang, kTrayQuit)), m.ids.quit));
  m.menu.push_back(item(translate(lang, "menu.stop"), m.ids.stop));
  return m;
}

std::string download_url(Lang lang) {
  // English has no language segment. Other tags are lowercased and "pt-pt" is shortened, so a tag
  // of "pt-PT" gives "<site>/pt/zodazador".
  if (lang == Lang::En) return fmt::format("{}/zodazador", kSiteUrl);
  std::string tag = text::ascii_lower(lang_tag(lang));
  if (tag == "pt-pt") tag = "pt";
  return fmt::format("{}/{}/zodazador", kSiteUrl, tag);
}

}  // namespace zodazador::app
