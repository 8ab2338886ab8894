/*
 * Checks how the tray turns a status snapshot and the service facts into texts, and those texts
 * into a menu: compute_tray_texts yields the status line, tooltip, connection lines, link state,
 * icon state and portal address, and build_menu lays them out as ten entries whose ids differ
 * between builds. The words are pinned in several languages against typed tables, along with the
 * quit and stop confirmations and the download address per language. Snapshots come from
 * connected(), optionally passed through gone() to mark the agent as no longer running.
 */
#include "tray/src/app/menu.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/src/built_in_addresses.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/tests/loop_fixture.hpp"

namespace zodazador::app {
namespace {

using model::LinkState;
using model::ServiceFacts;
using model::StatusSnapshot;
using platform::service::ServiceState;
using test::installed;

// Connected, as an agent that runs wrote it.
StatusSnapshot connected(std::vector<model::Tunnel> tunnels, std::string name = "") {
  StatusSnapshot s;
  s.agent_running = true;
  s.status.state = LinkState::Connected;
  // An empty name leaves the status name unset, so the tooltip then carries the state alone.
  if (!name.empty()) s.status.name = std::move(name);
  s.status.portal = "https://portal.example.test";
  s.status.active_tunnels = std::move(tunnels);
  return s;
}

// Each call uses a fresh, empty state directory, so no file left by another test can change the
// texts.
TrayTexts texts_of(const StatusSnapshot& s, const ServiceFacts& f, Lang lang = Lang::En) {
  test::TempDir state;
  return compute_tray_texts(s, f, state.path(), lang);
}

// The files of an agent that has gone: what they call connected no longer is.
StatusSnapshot gone(StatusSnapshot s) {
  s.agent_running = false;
  return s;
}

TEST(TrayTexts, StoppedServiceHoldsTheConnectionDown) {
  const auto facts = installed(ServiceState::Stopped);
  // A stopped service with a gone agent: the written tunnels are ignored, the count is 0, the only
  // connection line is a dash, and the icon shows the broken service.
  const TrayTexts t = texts_of(
      gone(connected({{"ann", "10.0.0.5:3389", ""}, {"bob", "db:5432", ""}}, "Office")), facts);
  EXPECT_EQ(t.status_line, "Status: offline");
  EXPECT_EQ(t.connections_line, "Connected now: 0");
  EXPECT_EQ(t.connection_lines, std::vector<std::string>{"—"});
  EXPECT_EQ(t.tooltip, "ZODAZador: " + translate(Lang::En, "bar.stopped"));
  EXPECT_EQ(t.state, LinkState::Offline);
  EXPECT_EQ(t.icon_state, IconState::ServiceBroken);
}

TEST(TrayTexts, RunningServiceShowsTheLinkAndItsTunnel) {
  const std::string since = "2026-03-01T10:15:00Z";
  const TrayTexts t = texts_of(
      connected({{"ann", "10.0.0.5:3389", since}}, "Office PC"),
      installed(ServiceState::Running, platform::service::StartType::Automatic, "zodazador"));
  EXPECT_EQ(t.tooltip, "ZODAZador: connected, Office PC");
  // A tunnel line reads "user → target" followed by the time of day of its start; with no start
  // time, as further down, the time part is left off.
  EXPECT_EQ(t.connection_lines,
            std::vector<std::string>{"ann → 10.0.0.5:3389, " + model::time_of_day(since)});
  EXPECT_EQ(t.connections_line, "Connected now: 1");
  EXPECT_EQ(t.icon_state, IconState::Connected);
  EXPECT_EQ(t.portal_url, "https://portal.example.test");
}

// Whether anything is connected is the agent's to say: one that has gone holds nothing though its
// service runs, and one that runs in the foreground holds its tunnels though the service is
// stopped.
TEST(TrayTexts, TheAgentNotTheServiceManagerSaysWhatIsConnected) {
  // A running service cannot make a gone agent's connection real: the state falls to Offline and
  // the icon is the plain offline one, not the broken one.
  TrayTexts t = texts_of(
      gone(connected({{"ann", "x", ""}}, "Office")),
      installed(ServiceState::Running, platform::service::StartType::Automatic, "zodazador"));
  EXPECT_EQ(t.state, LinkState::Offline);
  EXPECT_EQ(t.tooltip, "ZODAZador: offline, Office");
  EXPECT_EQ(t.connections_line, "Connected now: 0");
  EXPECT_EQ(t.icon_state, IconState::Offline);
  // An agent that runs with the service stopped keeps its connected state and its tunnel.
  t = texts_of(connected({{"ann", "x", ""}}, "Office"), installed(ServiceState::Stopped));
  EXPECT_EQ(t.state, LinkState::Connected);
  EXPECT_EQ(t.connections_line, "Connected now: 1");
}

TEST(TrayTexts, MissingServiceIsBrokenWithItsOwnText) {
  const TrayTexts t =
      texts_of(gone(connected({{"ann", "x", ""}})), ServiceFacts{ServiceFacts::Missing{}});
  EXPECT_EQ(t.state, LinkState::Offline);
  EXPECT_EQ(t.tooltip, "ZODAZador: " + translate(Lang::En, "svc.service.missing"));
  EXPECT_EQ(t.icon_state, IconState::ServiceBroken);
}

TEST(TrayTexts, FactsThatFailedToBeReadLeaveTheStatusAlone) {
  // When the facts could not be read, the texts follow the agent's status alone.
  const TrayTexts t = texts_of(connected({{"ann", "db", ""}}),
                               ServiceFacts{ServiceFacts::QueryFailed{"access denied"}});
  EXPECT_EQ(t.state, LinkState::Connected);
  EXPECT_EQ(t.tooltip, "ZODAZador: connected");
  EXPECT_EQ(t.connection_lines, std::vector<std::string>{"ann → db"});
  EXPECT_EQ(t.icon_state, IconState::Connected);
}

TEST(TrayTexts, ABadPortalAddressGivesTheBuiltInOne) {
  StatusSnapshot s = connected({});
  // A portal over plain http is not used; the built-in address from portal_url("") takes its
  // place.
  s.status.portal = "http://elsewhere.test";
  EXPECT_EQ(texts_of(s, installed(ServiceState::Running)).portal_url, view::portal_url(""));
}

// The menu and the tooltip name each state in the tray's own words, typed here from the table the
// translators signed off (German and Georgian, whose words differ most from the window's); the
// window keeps the page's words. Each state has its own icon.
TEST(TrayTexts, TheMenuNamesEveryStateInTheTraysOwnWords) {
  struct Case {
    LinkState state;
    IconState icon;
    std::string_view en, de, ka;
  };
  const Case cases[] = {
      {LinkState::Connected, IconState::Connected, "connected", "verbunden", "დაკავშირებულია"},
      {LinkState::Connecting, IconState::Connecting, "connecting", "verbindet", "დაკავშირება..."},
      {LinkState::Offline, IconState::Offline, "offline", "offline", "გათიშულია"},
      {LinkState::NotEnrolled, IconState::NotLinked, "not linked", "nicht registriert",
       "რეგისტრირებული არ არის"},
      {LinkState::Revoked, IconState::Revoked, "revoked", "widerrufen", "გაუქმებულია"}};
  const ServiceFacts running = installed(ServiceState::Running);
  for (const Case& c : cases) {
    for (const auto& [lang, word] : {std::pair{Lang::En, c.en}, std::pair{Lang::De, c.de},
                                     std::pair{Lang::Ka, c.ka}}) {
      SCOPED_TRACE(std::string(lang_tag(lang)) + " " + std::string(files::link_state_text(c.state)));
      StatusSnapshot s = connected({}, "Office");
      s.status.state = c.state;
      const TrayTexts t = texts_of(s, running, lang);
      // The status line is the tray's template with {0} replaced by the state's word in that
      // language.
      EXPECT_EQ(t.status_line, replace_all(tray_text(lang, kTrayStatusLine), "{0}", word));
      EXPECT_EQ(t.tooltip, "ZODAZador: " + std::string(word) + ", Office");
      EXPECT_EQ(t.icon_state, c.icon);
      // The window's view is built from a model holding the same snapshot and facts, and its state
      // text comes from state_word, apart from the tray's words.
      model::Model m;
      m.status = s;
      m.links = {s};
      m.facts = running;
      const view::View v = view::build(m, lang, 0, {});
      EXPECT_EQ(v.state_text, state_word(lang, c.state));
    }
  }
}

// The menu's own labels in each window language, typed here from the table the translators
// signed off, so a column slip in the program's table shows.
struct LangCase {
  Lang lang;
  std::string_view connected_status;
  std::string_view portal;
  std::string_view logs;
  std::string_view quit;
};

class TrayMenuLanguages : public ::testing::TestWithParam<LangCase> {};

TEST_P(TrayMenuLanguages, LabelsAreInTheWindowLanguage) {
  const LangCase& c = GetParam();
  const TrayTexts t = texts_of(connected({}), installed(ServiceState::Running), c.lang);
  const TrayMenu m = build_menu(t, c.lang, 1);
  // Ten entries, with open at 0, status at 2, portal at 5, logs at 6, quit at 8 and stop at 9.
  ASSERT_EQ(m.menu.size(), 10u);
  EXPECT_EQ(m.menu[0].label, translate(c.lang, "menu.open"));
  EXPECT_EQ(m.menu[2].label, c.connected_status);
  EXPECT_EQ(m.menu[5].label, c.portal);
  EXPECT_EQ(m.menu[6].label, c.logs);
  EXPECT_EQ(m.menu[8].label, c.quit);
  EXPECT_EQ(m.menu[9].label, translate(c.lang, "menu.stop"));
  // The stop label must differ from the bare key text.
  EXPECT_NE(m.menu[9].label, "menu.stop");
  const auto quit = ipc::confirm_modal(c.lang, false);
  // The quit confirmation reuses the menu's quit label for both its title and its button.
  EXPECT_EQ(quit["title"], c.quit);
  EXPECT_EQ(quit["ok"], c.quit);
}

INSTANTIATE_TEST_SUITE_P(
    Eight, TrayMenuLanguages,
    ::testing::Values(LangCase{Lang::En, "Status: connected", "Open DIVIDid portal",
                               "Open log folder", "Quit tray"},
                      LangCase{Lang::De, "Status: verbunden", "DIVIDid-Portal öffnen",
                               "Protokollordner öffnen", "Tray beenden"},
                      LangCase{Lang::Es, "Estado: conectado", "Abrir el portal DIVIDid",
                               "Abrir la carpeta de registros", "Salir de la bandeja"},
                      LangCase{Lang::PtBr, "Status: conectado", "Abrir o portal DIVIDid",
                               "Abrir a pasta de logs", "Sair da bandeja"},
                      LangCase{Lang::Pt, "Estado: ligado", "Abrir o portal DIVIDid",
                               "Abrir a pasta de registos", "Sair da bandeja"},
                      LangCase{Lang::Ru, "Состояние: подключено", "Открыть портал DIVIDid",
                               "Открыть папку журналов", "Выйти из трея"},
                      LangCase{Lang::Uk, "Стан: підключено", "Відкрити портал DIVIDid",
                               "Відкрити теку журналів", "Вийти з трею"},
                      LangCase{Lang::Ka, "სტატუსი: დაკავშირებულია", "DIVIDid პორტალის გახსნა",
                               "ლოგების საქაღალდის გახსნა", "გასვლა"}));

TEST(TrayMenu, EntriesKindsAndIds) {
  const TrayTexts t =
      texts_of(connected({{"ann", "a", ""}, {"bob", "b", ""}}), installed(ServiceState::Running));
  const TrayMenu m = build_menu(t, Lang::En, 7);
  using K = MenuEntry::Kind;
  std::vector<K> kinds;
  for (const auto& e : m.menu) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Item, K::Separator, K::Item, K::Submenu, K::Separator,
                                   K::Item, K::Item, K::Separator, K::Item, K::Item}));
  // The status line is shown but cannot be chosen; the connections submenu opens, while its lines
  // are disabled.
  EXPECT_FALSE(m.menu[2].enabled);
  EXPECT_TRUE(m.menu[3].enabled);
  EXPECT_EQ(m.menu[3].label, "Connected now: 2");
  ASSERT_EQ(m.menu[3].children.size(), 2u);
  for (const auto& line : m.menu[3].children) EXPECT_FALSE(line.enabled);
  EXPECT_EQ(m.menu[3].children[1].label, "bob → b");
  const std::vector<std::string> chosen{m.menu[0].id, m.menu[5].id, m.menu[6].id, m.menu[8].id,
                                        m.menu[9].id};
  EXPECT_EQ(chosen, (std::vector<std::string>{m.ids.open, m.ids.portal, m.ids.logs, m.ids.quit,
                                              m.ids.stop}));
  // Ids differ between builds, so a click in a replaced menu matches nothing.
  const TrayMenu again = build_menu(t, Lang::En, 8);
  std::set<std::string> all(chosen.begin(), chosen.end());
  for (auto id :
       {again.ids.open, again.ids.portal, again.ids.logs, again.ids.quit, again.ids.stop}) {
    all.insert(id);
  }
  EXPECT_EQ(all.size(), 10u);
}

TEST(Confirmations, QuitAndStop) {
  // The quit confirmation is not marked danger; the stop confirmation is.
  EXPECT_EQ(ipc::confirm_modal(Lang::De, false),
            (nlohmann::json{{"type", "modal"},
                            {"id", "quit"},
                            {"title", "Tray beenden"},
                            {"text", translate(Lang::De, "menu.quit.confirm")},
                            {"ok", "Tray beenden"},
                            {"cancel", "Abbrechen"},
                            {"danger", false}}));
  EXPECT_EQ(ipc::confirm_modal(Lang::En, true),
            (nlohmann::json{{"type", "modal"},
                            {"id", "stop"},
                            {"title", "Stop service and quit"},
                            {"text", translate(Lang::En, "menu.stop.confirm")},
                            {"ok", "Stop service and quit"},
                            {"cancel", "Cancel"},
                            {"danger", true}}));
}

TEST(DownloadUrl, ByLanguage) {
  const std::string site(built_in::kSiteUrl);
  // English has no language segment; Brazilian Portuguese uses the lowercase "pt-br".
  EXPECT_EQ(download_url(Lang::En), site + "/zodazador");
  EXPECT_EQ(download_url(Lang::De), site + "/de/zodazador");
  EXPECT_EQ(download_url(Lang::PtBr), site + "/pt-br/zodazador");
  EXPECT_EQ(download_url(Lang::Pt), site + "/pt/zodazador");
}

}  // namespace
}  // namespace zodazador::app
