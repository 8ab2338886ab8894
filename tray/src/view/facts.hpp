#pragma once
// How the view presents what the service manager reports: account kinds, display forms and the
// rows of the Service tab.

#include <cstddef>
#include <string>
#include <string_view>

#include "tray/src/core/app/translations.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::facts {

// True for a service account (LocalSystem, the NT AUTHORITY service accounts, NT SERVICE\...,
// root and the agent's own system user), false for a person's account.
bool account_kind(std::string_view account);
// "NT AUTHORITY\LocalService" shows as "LocalService"; other accounts trimmed, as they are.
std::string strip_nt_authority(std::string_view account);
// The host of an http or https URL, with its port unless the default; any other text whole.
std::string portal_host(std::string_view url);
// A broken service bar with the key's text and the caller's fix.
view::ServiceBar check_row(app::Lang lang, std::string_view key, view::Fix fix);
// The Service tab's row `index` (0 service, 1 auto, 2 nologin).
view::Check fact_row(app::Lang lang, size_t index, std::string_view status, std::string detail,
                     view::Fix fix);

}  // namespace zodazador::facts
