#pragma once
// Messages from the tray to the window's page, and the script that delivers one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/link_pipe/protocol.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/ipc/incoming.hpp"

namespace zodazador::ipc {

// One question or notice for the page's modal. Empty texts leave the page's own defaults.
struct Modal {
  std::string id;
  std::string title;
  std::string text;
  std::string ok;
  std::string cancel;
  bool danger = false;
};

// One database the service offers during an enrolment.
using DatabaseOffer = link_pipe::DatabaseOffer;

namespace out {
nlohmann::json strings(app::Lang lang);
nlohmann::json view(nlohmann::json view_value);
nlohmann::json tab(std::string_view tab);
nlohmann::json modal(const Modal& m);
nlohmann::json enrol_busy(std::string_view message, bool cancellable);
nlohmann::json enrol_ask2fa(std::string_view message);
nlohmann::json enrol_ask_db(const std::vector<DatabaseOffer>& databases);
nlohmann::json enrol_done(bool ok, std::string_view message,
                          std::optional<std::string_view> detail = std::nullopt,
                          bool removed = false);
nlohmann::json fix(bool busy, bool ok, std::string_view message);
nlohmann::json refit();
nlohmann::json hidden();
nlohmann::json fitted();
}  // namespace out

// Compact JSON; invalid UTF-8 in a text is replaced rather than failing.
std::string to_compact(const nlohmann::json& value);
// Every U+2028 and U+2029 written as the six characters of its JSON escape.
std::string escape_line_separators(std::string text);
// The script that hands `message` to the page's entry point. U+2028 and U+2029 are escaped so
// that the JSON stays one script line whatever engine parses it.
std::string delivery_script(const nlohmann::json& message);

// The longest error detail the window shows, trimmed of surrounding white space first: longer
// texts keep 59 characters and "…".
inline constexpr size_t ERROR_DETAIL_MAX = 60;
std::string cut_detail(std::string_view text);
// The text of an error code: its own "err." text when that has no placeholder, else err.generic
// with the trimmed detail (or the code) cut to ERROR_DETAIL_MAX characters.
std::string error_text(app::Lang lang, std::string_view code, std::string_view detail);

// The questions and outcomes of the menu, the removal and the repair.
enum class FixPhase : uint8_t { Busy, Done };
// {"type":"fix","phase":...,"ok":...,"message":...}: busy names the action under way; done says
// the service is fixed, or why not: `detail`, the whole text.
nlohmann::json fix_message(app::Lang lang, FixAction action, FixPhase phase, bool ok,
                           std::string_view detail);
// The notice modal: {"type":"modal","id":"notice","title":"ZODAZador","text":text,"ok":...}.
nlohmann::json notice_modal(app::Lang lang, std::string_view text);

// {"type":"enrol","phase":"done","ok":false,"message":text,"removed":true}: a removal that freed
// the event loop for the next request.
nlohmann::json removal_outcome(std::string_view text);
// The page's question before "Quit tray" (stop false) or before stopping the service and
// quitting (stop true).
nlohmann::json confirm_modal(app::Lang lang, bool stop);

}  // namespace zodazador::ipc
