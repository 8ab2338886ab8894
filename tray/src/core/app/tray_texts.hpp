#pragma once
// The icon's own texts (state words, menu items, connection toasts), beside the page's
// translation table: the menu, the quit question and the watcher's toasts all use them.

#include <array>
#include <cstddef>
#include <string_view>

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

}  // namespace zodazador::app
