#pragma once
// The tray icon's texts and context menu, computed from the status files and the service's
// facts, and the two questions the menu asks before the tray ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tray/src/core/desktop.hpp"
#include "tray/src/core/icon_state.hpp"
#include "tray/src/core/snapshot.hpp"
#include "tray/src/core/translations.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::app {

// The tray's own texts, columns by Lang. Rows 0 to 4 are the state words in LinkState order.
inline constexpr size_t kTrayTextCount = 13;
extern const std::array<std::array<std::string_view, 8>, kTrayTextCount> TRAY_TEXTS;

// Rows of TRAY_TEXTS with a meaning of their own.
inline constexpr size_t kTrayStatusLine = 5;       // "Status: {0}"
inline constexpr size_t kTrayConnectionsLine = 6;  // "Connected now: {0}"
inline constexpr size_t kTrayNoConnection = 7;     // "—"
inline constexpr size_t kTrayOpenPortal = 8;
inline constexpr size_t kTrayOpenLogs = 9;
inline constexpr size_t kTrayQuit = 10;
inline constexpr size_t kTrayConnectedToast = 11;     // "{0} connected to {1}"
inline constexpr size_t kTrayDisconnectedToast = 12;  // "{0} disconnected from {1}"

std::string_view tray_text(Lang lang, size_t row);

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

// The snapshot as the icon shows it: a service that is missing or not running cannot hold a
// connection, whatever its last status file says.
model::StatusSnapshot status_for_tray(const model::StatusSnapshot& snapshot,
                                      const model::ServiceFacts& facts);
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

namespace zodazador::ipc {

// The page's question before "Quit tray" (stop false) or before stopping the service and
// quitting (stop true).
nlohmann::json confirm_modal(app::Lang lang, bool stop);

}  // namespace zodazador::ipc
