#pragma once
// Which relay URLs the portal hands us may be stored or used: HTTPS relays anywhere, plain HTTP
// relays only on this machine's loopback interface (so a relay in the clear never leaves the
// host).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/url.hpp"

namespace zodazador::agent {

using RelayUrl = url::HttpUrl;

// The parsed URL when `text` is a usable relay address, else none.
std::optional<RelayUrl> parse_relay_url(std::string_view text);

// The texts that parse_relay_url accepts, unchanged and in their order.
std::vector<std::string> usable_relay_urls(std::span<const std::string> texts);

// The next usable URL at or after `position`, which is moved past it (or to the end when none
// is left). Unusable texts are stepped over; callers count them as texts.size() minus the URLs
// they received.
std::optional<RelayUrl> next_usable_relay_url(std::span<const std::string> texts, size_t& position);

}  // namespace zodazador::agent
