#pragma once
// The tray icon's texts and context menu, computed from the status files and the service's
// facts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tray/src/core/app/desktop.hpp"
#include "tray/src/core/app/icon_state.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/core/app/tray_texts.hpp"
#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::app {

// What the icon shows.
struct TrayTexts {
  std::string tooltip;
  std::string status_line;
  std::string connections_line;
  std::vector<std::string> connection_lines;
  std::string portal_url;
  model::LinkState state = model::LinkState::Offline;
  IconState icon_state = IconState::Offline;
  friend bool operator==(const TrayTexts&, const TrayTexts&) = default;
};

// The snapshot as the icon shows it: with no agent running, nothing holds a connection, whatever
// the last status file says.
model::StatusSnapshot status_for_tray(const model::StatusSnapshot& snapshot);
// The view's service bar, with the state directory's autostart-off marker.
view::ServiceBar tray_service_bar(const model::ServiceFacts& facts,
                                  const std::filesystem::path& state_dir, Lang lang);
// The texts of a snapshot already passed through status_for_tray.
TrayTexts tray_texts(const model::StatusSnapshot& shown, const view::ServiceBar& bar, Lang lang);
// status_for_tray, tray_service_bar and tray_texts in one.
TrayTexts compute_tray_texts(const model::StatusSnapshot& snapshot,
                             const model::ServiceFacts& facts,
                             const std::filesystem::path& state_dir, Lang lang);

// The ids of the menu's five items that can be chosen.
struct MenuIds {
  std::string open;
  std::string portal;
  std::string logs;
  std::string quit;
  std::string stop;
  friend bool operator==(const MenuIds&, const MenuIds&) = default;
};
struct TrayMenu {
  Menu menu;
  MenuIds ids;
};

// The context menu. `serial` makes the ids of this build differ from every earlier build's, so
// a choice made in a menu that was replaced meanwhile matches nothing.
TrayMenu build_menu(const TrayTexts& texts, Lang lang, uint64_t serial);

// The page on the maker's web site that offers the download, in the window's language.
std::string download_url(Lang lang);

}  // namespace zodazador::app
