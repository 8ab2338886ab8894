/*
 * Builds the JSON messages the tray posts to the window's page, and the script string that
 * delivers one. The out builders give each message its shape, adding optional members only when
 * they are set. The helpers further down choose translation keys and feed those builders.
 * delivery_script serialises a message with to_compact, escapes the two line separators, and wraps
 * the result in a guarded call to the page's receive function.
 */
#include "tray/src/ipc/outgoing.hpp"

#include "base/src/text.hpp"
#include "tray/src/core/app/tray_texts.hpp"

namespace zodazador::ipc {

using Json = nlohmann::json;

namespace out {

Json strings(app::Lang lang) {
  return Json{{"type", "strings"},
              {"lang", std::string(app::lang_tag(lang))},
              {"strings", app::strings_for(lang)}};
}

Json view(Json view_value) { return Json{{"type", "view"}, {"view", std::move(view_value)}}; }

Json tab(std::string_view tab) { return Json{{"type", "tab"}, {"tab", std::string(tab)}}; }

Json modal(const Modal& m) {
  Json j{{"type", "modal"}, {"id", m.id}};
  // Empty texts are left out so the page keeps its own default; danger is always written, even
  // when false.
  if (!m.title.empty()) j["title"] = m.title;
  if (!m.text.empty()) j["text"] = m.text;
  if (!m.ok.empty()) j["ok"] = m.ok;
  if (!m.cancel.empty()) j["cancel"] = m.cancel;
  j["danger"] = m.danger;
  return j;
}

Json enrol_busy(std::string_view message, bool cancellable) {
  Json j{{"type", "enrol"}, {"phase", "busy"}, {"message", std::string(message)}};
  // The member is written only when true; a non-cancellable busy message has no cancellable member
  // at all.
  if (cancellable) j["cancellable"] = true;
  return j;
}

Json enrol_ask2fa(std::string_view message) {
  return Json{{"type", "enrol"}, {"phase", "ask2fa"}, {"message", std::string(message)}};
}

Json enrol_ask_db(const std::vector<DatabaseOffer>& databases) {
  Json list = Json::array();
  for (const DatabaseOffer& d : databases) {
    Json e{{"id", d.id}, {"label", d.label}};
    // An offer with no owner sends no owner member rather than a null.
    if (d.owner) e["owner"] = *d.owner;
    list.push_back(std::move(e));
  }
  return Json{{"type", "enrol"}, {"phase", "askDb"}, {"databases", std::move(list)}};
}

Json enrol_done(bool ok, std::string_view message, std::optional<std::string_view> detail,
                bool removed) {
  Json j{{"type", "enrol"}, {"phase", "done"}, {"ok", ok}, {"message", std::string(message)}};
  if (detail) j["detail"] = std::string(*detail);
  if (removed) j["removed"] = true;
  return j;
}

Json fix(bool busy, bool ok, std::string_view message) {
  return Json{{"type", "fix"},
              {"phase", busy ? "busy" : "done"},
              {"ok", ok},
              {"message", std::string(message)}};
}

Json refit() { return Json{{"type", "refit"}}; }
Json hidden() { return Json{{"type", "hidden"}}; }
Json fitted() { return Json{{"type", "fitted"}}; }

}  // namespace out

std::string to_compact(const Json& value) {
  // An indent of -1 writes no white space, and ensure_ascii false keeps non-ASCII text as raw
  // UTF-8. That is why the line separators still need escaping afterwards. Invalid UTF-8 is
  // replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string escape_line_separators(std::string s) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The i + 2 check keeps a cut sequence at the end from being read past the string; such bytes
    // are copied as they are.
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string delivery_script(const Json& message) {
  std::string body = to_compact(message);
  // The window.ZL&& guard makes the script do nothing when the page has not yet defined its entry
  // point.
  return "window.ZL&&window.ZL.receive(" + escape_line_separators(std::move(body)) + ");";
}

std::string cut_detail(std::string_view text) {
  // Trimmed first: white space around a detail must neither count against the limit nor stay in
  // what is shown.
  text = text::trim(text);
  // Counts characters, not bytes. Example: a 61-character detail keeps 59 characters plus the
  // ellipsis, 60 in all.
  if (utf8::count(text) <= ERROR_DETAIL_MAX) return std::string(text);
  std::string out(utf8::truncate(text, ERROR_DETAIL_MAX - 1));
  out += "…";
  return out;
}

std::string error_text(app::Lang lang, std::string_view code, std::string_view detail) {
  const std::string key = "err." + std::string(code);
  // A text holding "{0}" expects a detail, so it is never shown alone; a code with no text also
  // falls through to err.generic.
  if (auto text = app::find_text(lang, key); text && text->find("{0}") == std::string_view::npos) {
    return std::string(*text);
  }
  std::string_view d = text::trim(detail);
  // A blank detail is replaced by the bare code: code "timeout" with detail "  " fills err.generic
  // with "timeout".
  return app::translate_fill(lang, "err.generic", cut_detail(d.empty() ? code : d));
}

nlohmann::json fix_message(app::Lang lang, FixAction action, FixPhase phase, bool ok,
                           std::string_view detail) {
  if (phase == FixPhase::Busy) {
    // Busy messages always carry ok false. The last branch covers Stop.
    std::string_view key = action == FixAction::Install ? "enrol.elevating"
                           : action == FixAction::Start ? "svc.starting"
                                                        : "svc.stopping";
    return out::fix(true, false, app::translate(lang, key));
  }
  if (ok) return out::fix(false, true, app::translate(lang, "svc.fixed"));
  // A failure shows the detail as given: neither translated nor cut.
  return out::fix(false, false, std::string(detail));
}

nlohmann::json notice_modal(app::Lang lang, std::string_view text) {
  Modal m;
  m.id = "notice";
  m.title = "ZODAZador";
  m.text = std::string(text);
  m.ok = app::translate(lang, "common.ok");
  return out::modal(m);
}

nlohmann::json removal_outcome(std::string_view text) {
  // A removal outcome is always ok false with no detail; only the removed flag tells it apart.
  return out::enrol_done(false, text, std::nullopt, true);
}

nlohmann::json confirm_modal(app::Lang lang, bool stop) {
  Modal m;
  m.id = stop ? "stop" : "quit";
  m.title =
      stop ? app::translate(lang, "menu.stop") : std::string(app::tray_text(lang, app::kTrayQuit));
  m.text = app::translate(lang, stop ? "menu.stop.confirm" : "menu.quit.confirm");
  // The ok button repeats the title. Only the stop question is marked dangerous.
  m.ok = m.title;
  m.cancel = app::translate(lang, "common.cancel");
  m.danger = stop;
  return out::modal(m);
}

}  // namespace zodazador::ipc
