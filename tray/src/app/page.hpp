#pragma once
// Serving the window's page under the program's own scheme, and the first state written into it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tray/src/core/app/translations.hpp"

namespace zodazador::app {

inline constexpr std::string_view kPageScheme = "zodazador";
inline constexpr std::string_view kPageAddress = "zodazador://localhost/";

// The page talks to nothing but the tray: no network, no inline code, no outside style.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'none'; connect-src "
    "'none'; font-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; base-uri "
    "'none'; form-action 'none'";

struct PageResponse {
  int status = 200;
  // Content-Type, Content-Security-Policy, X-Content-Type-Options, Cache-Control, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string_view content_type() const { return headers.front().second; }
};

// The answer to one request of the page, by the path of `uri` (its query and fragment cut). The
// method, host and headers of the request do not matter.
PageResponse serve_page(std::string_view uri, std::string_view prepared_page);
// Whether the view may go to `url`: only the page's own addresses.
bool allow_navigation(std::string_view url);

// "status" while the computer is connected or connecting, else "link".
std::string_view first_tab(std::string_view state_word);
// The page's first state: language, the language list, the strings, the view and the first tab.
nlohmann::json boot_block(Lang lang, nlohmann::json view_value);
// The page document with the boot block written in as a script element that no text of the view
// can end early. Built once per window and served for "/".
std::string prepare_page(Lang lang, nlohmann::json view_value);

}  // namespace zodazador::app
