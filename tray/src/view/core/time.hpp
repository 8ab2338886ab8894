#pragma once
// The window's two kinds of time: how long ago something happened, and (in model) the time of day
// a connection began. The agent writes its moments as RFC 3339 texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tray/src/app/core/translations.hpp"

namespace zodazador::view {

// Whole Unix seconds of an RFC 3339 text, none when it does not parse or lies before 1970. The
// day is not checked against its month (a day past the month's end counts on into the next);
// a fraction is dropped.
std::optional<uint64_t> parse_rfc3339(std::string_view text);
// The same for a real calendar date only, with an offset of at most 23:59.
std::optional<uint64_t> parse_rfc3339_strict(std::string_view text);

// "Never", "Just now", "{0} min ago", "{0} h ago", "{0} d ago" in the window's language.
std::string relative_time(app::Lang lang, std::optional<uint64_t> then, uint64_t now);

}  // namespace zodazador::view
