#pragma once
// The icon's own texts (menu items, connection toasts), beside the page's translation table: the
// menu, the quit question and the watcher's toasts use them. A link state has one word in each
// language, the page's, wherever the tray names it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/src/files/link_state.hpp"
#include "tray/src/core/app/translations.hpp"

namespace zodazador::app {

// The tray's own texts, columns by Lang.
inline constexpr size_t kTrayTextCount = 8;
extern const std::array<std::array<std::string_view, 8>, kTrayTextCount> TRAY_TEXTS;

// The rows of TRAY_TEXTS.
inline constexpr size_t kTrayStatusLine = 0;       // "Status: {0}"
inline constexpr size_t kTrayConnectionsLine = 1;  // "Connected now: {0}"
inline constexpr size_t kTrayNoConnection = 2;     // "—"
inline constexpr size_t kTrayOpenPortal = 3;
inline constexpr size_t kTrayOpenLogs = 4;
inline constexpr size_t kTrayQuit = 5;
inline constexpr size_t kTrayConnectedToast = 6;     // "{0} connected to {1}"
inline constexpr size_t kTrayDisconnectedToast = 7;  // "{0} disconnected from {1}"

std::string_view tray_text(Lang lang, size_t row);

// The word for a link state in `lang`, as the window, the menu and the tooltip show it: the
// translation of "state." and the state's own text.
std::string state_word(Lang lang, files::LinkState state);

}  // namespace zodazador::app
