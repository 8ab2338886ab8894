#pragma once
// The icon's own texts (state words, menu items, connection toasts), beside the page's
// translation table: the menu, the tooltip, the quit question and the watcher's toasts use them.
// The window names a link state in the page's words.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/src/files/link_state.hpp"
#include "tray/src/core/app/translations.hpp"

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

// The word for a link state in `lang` as the menu and the tooltip show it: the tray's own row.
std::string_view tray_state_word(Lang lang, files::LinkState state);
// The word for a link state in `lang` as the window shows it: the translation of "state." and the
// state's own text.
std::string state_word(Lang lang, files::LinkState state);

}  // namespace zodazador::app
