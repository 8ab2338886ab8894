#pragma once
// The agent writes its moments (a heartbeat, a device last seen, a connection's start) as RFC 3339
// texts; the window reads them back as Unix seconds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zodazador::model {

// Whole Unix seconds of an RFC 3339 text, none when it does not parse or lies before 1970. The
// day is not checked against its month (a day past the month's end counts on into the next);
// a fraction is dropped.
std::optional<uint64_t> parse_rfc3339(std::string_view text);
// The same for a real calendar date only, with an offset of at most 23:59.
std::optional<uint64_t> parse_rfc3339_strict(std::string_view text);

}  // namespace zodazador::model
