/*
 * Answers the window's requests under the program's own scheme, and builds the page served for
 * "/". serve_page reduces a request URI to its path and picks one of five answers: the prepared
 * page, the style, the script, an empty favicon or "not found". Each answer goes through answer,
 * so every response carries the same security and caching headers. prepare_page turns the boot
 * block (language, language list, strings, view and first tab) into compact JSON with every "<"
 * and line separator escaped. It then writes that JSON as a script element over each "<!--boot-->"
 * marker in the page document.
 */
#include "tray/src/app/page.hpp"

#include "agent/src/files/link_state.hpp"
#include "tray/src/core/app/assets.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {
namespace {

using Json = nlohmann::json;

std::string_view path_of(std::string_view uri) {
  if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    size_t slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

// Content-Type must stay first, because PageResponse::content_type reads headers.front().
PageResponse answer(int status, std::string_view type, std::string body) {
  PageResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(type)},
               {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

PageResponse serve_page(std::string_view uri, std::string_view prepared_page) {
  std::string_view path = path_of(uri);
  if (path.empty()) path = "/";
  if (path == "/" || path == "/index.html") {
    return answer(200, "text/html; charset=utf-8", std::string(prepared_page));
  }
  if (path == "/app.css") return answer(200, "text/css; charset=utf-8", std::string(page_style()));
  if (path == "/app.js") {
    return answer(200, "text/javascript; charset=utf-8", std::string(page_script()));
  }
  // 204 with an empty body, so a favicon request gets a plain answer rather than the 404 text.
  if (path == "/favicon.ico") return answer(204, "text/plain; charset=utf-8", "");
  return answer(404, "text/plain; charset=utf-8", "not found");
}

bool allow_navigation(std::string_view url) {
  // The page's scheme alone: this view maps no other address onto it, so an http address of the
  // same name would be whatever listens on this computer's loopback, with the tray's message
  // channel in reach.
  return url.starts_with(kPageAddress);
}

std::string_view first_tab(std::string_view state_word) {
  const auto state = files::parse_link_state(state_word);
  return state == files::LinkState::Connected || state == files::LinkState::Connecting ? "status"
                                                                                       : "link";
}

Json boot_block(Lang lang, Json view_value) {
  Json languages = Json::array();
  for (Lang l : kLangs) {
    languages.push_back({{"tag", std::string(lang_tag(l))}, {"name", std::string(lang_name(l))}});
  }
  // The state word is used only when the view is an object holding a string "state". Otherwise
  // first_tab gets an empty word.
  std::string tab(first_tab(view_value.is_object() && view_value.contains("state") &&
                                    view_value["state"].is_string()
                                ? view_value["state"].get_ref<const std::string&>()
                                : std::string()));
  return Json{{"lang", std::string(lang_tag(lang))},
              {"languages", std::move(languages)},
              {"strings", strings_for(lang)},
              {"view", std::move(view_value)},
              {"tab", std::move(tab)}};
}

std::string prepare_page(Lang lang, Json view_value) {
  const std::string json = ipc::to_compact(boot_block(lang, std::move(view_value)));
  // No "<" may reach the element's text: "</script>" or "<!--" inside a name would end or
  // bend the script element.
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped += c;
    }
  }
  const std::string element = "<script type=\"application/json\" id=\"boot\">" +
                              ipc::escape_line_separators(std::move(escaped)) + "</script>";
  return replace_all(page_document(), "<!--boot-->", element);
}

}  // namespace zodazador::app
