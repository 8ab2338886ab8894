/*
 * Turns the service manager's raw account and portal texts into what the Service tab shows, and
 * builds its rows and bar from translation keys. account_kind and strip_nt_authority both trim
 * first, so an account with surrounding spaces classifies and displays the same as a bare one.
 * fact_row ties each row index to a fixed id and title key.
 */
#include "tray/src/view/facts.hpp"

#include <array>
#include <cassert>

#include "base/src/text.hpp"
#include "base/src/url.hpp"
#include "tray/src/core/model/unicode.hpp"

namespace zodazador::facts {

// Lowering and trimming first makes the match ignore case; dropping a leading ".\" lets ".\root"
// match "root". Any other text, an empty one included, counts as a person's account unless it
// starts with "nt service\".
bool account_kind(std::string_view account) {
  std::string a = model::unicode_lower(text::trim(account));
  if (a.starts_with(".\\")) a.erase(0, 2);
  static constexpr std::array<std::string_view, 9> kService{"localsystem",
                                                            "nt authority\\system",
                                                            "nt authority\\localservice",
                                                            "nt authority\\local service",
                                                            "nt authority\\networkservice",
                                                            "nt authority\\network service",
                                                            "root",
                                                            "zodazador",
                                                            "_zodazador"};
  for (std::string_view s : kService) {
    if (a == s) return true;
  }
  return a.starts_with("nt service\\");
}

// Only the part before the first backslash is compared, ignoring ASCII case, so "nt
// authority\System" becomes "System"; an account with no backslash, or another prefix, comes back
// trimmed and otherwise unchanged.
std::string strip_nt_authority(std::string_view account) {
  std::string_view t = text::trim(account);
  size_t slash = t.find('\\');
  if (slash != std::string_view::npos && text::iequals_ascii(t.substr(0, slash), "NT AUTHORITY")) {
    return std::string(t.substr(slash + 1));
  }
  return std::string(t);
}

// A text that does not parse as an http URL comes back whole and untrimmed, just as given.
std::string portal_host(std::string_view text) {
  auto parsed = url::parse_http_url(text);
  return parsed ? parsed->host_and_port() : std::string(text);
}

view::ServiceBar check_row(app::Lang lang, std::string_view key, view::Fix fix) {
  return view::ServiceBar{"broken", app::translate(lang, key), fix};
}

view::Check fact_row(app::Lang lang, size_t index, std::string_view status, std::string detail,
                     view::Fix fix) {
  // Each row's id and the key of its title, in index order; the caller must pass index 0 to 2,
  // which only the assert checks.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRows{
      {{"service", "svc.service"}, {"auto", "svc.auto"}, {"nologin", "svc.nologin"}}};
  assert(index < kRows.size());
  return view::Check{std::string(kRows[index].first), std::string(status),
                     app::translate(lang, kRows[index].second), std::move(detail), fix};
}

}  // namespace zodazador::facts
