/*
 * Filters relay URL texts through one acceptance test, parse_relay_url, which the list helper and
 * the cursor helper both reuse, so relays that are stored and relays that are tried obey the same
 * rule.
 */
#include "tunnel/src/agent/relay_rules.hpp"

namespace zodazador::agent {

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
  auto url = url::parse_http_url(text);
  if (url && url->secure_or_loopback()) return url;
  return std::nullopt;
}

std::vector<std::string> usable_relay_urls(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (parse_relay_url(t)) out.push_back(t);
  }
  return out;
}

std::optional<RelayUrl> next_usable_relay_url(std::span<const std::string> texts,
                                              size_t& position) {
  while (position < texts.size()) {
    // position moves past each text before it is judged, so a caller that resumes after a returned
    // URL starts at the text after it.
    auto url = parse_relay_url(texts[position++]);
    if (url) return url;
  }
  return std::nullopt;
}

}  // namespace zodazador::agent
