#pragma once
// How long ago something happened, in the window's language.

#include <cstdint>
#include <optional>
#include <string>

#include "tray/src/core/app/translations.hpp"

namespace zodazador::view {

// "Never", "Just now", "{0} min ago", "{0} h ago", "{0} d ago" in the window's language.
std::string relative_time(app::Lang lang, std::optional<uint64_t> then, uint64_t now);

}  // namespace zodazador::view
