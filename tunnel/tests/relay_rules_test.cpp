#include "tunnel/src/agent/relay_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zodazador::agent {
namespace {

// The IPv4-mapped form passes only because of https; the same host is refused over plain http
// below. The default port 80 is dropped from the text while port 0 stays, and a trailing dot is
// dropped from an IPv4 host.
TEST(RelayRules, AcceptsHttpsAnywhereAndHttpOnLoopback) {
  // Text as given, then the parsed URL's serialised form.
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example.com", "https://relay.example.com/"},
      {"https://10.0.0.1/", "https://10.0.0.1/"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
      {"http://localhost", "http://localhost/"},
      {"http://LOCALHOST:3340", "http://localhost:3340/"},
      {"HTTP://127.0.0.1", "http://127.0.0.1/"},
      {"http://127.9.9.9:8080/relay", "http://127.9.9.9:8080/relay"},
      {"http://127.255.255.255:80/", "http://127.255.255.255/"},
      {"http://127.0.0.1:0/", "http://127.0.0.1:0/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://[::1]", "http://[::1]/"},
      {"http://[::1]:3340/", "http://[::1]:3340/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      // Host forms the URL rules read as 127.0.0.1.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://%6cocalhost/", "http://localhost/"},
  };
  for (const auto& [text, serialised] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_relay_url(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text(), serialised);
  }
}

TEST(RelayRules, RefusesOtherSchemesHostsAndNonUrls) {
  const std::string cases[] = {
      // Plain HTTP off this machine.
      "http://10.0.0.1",
      "http://relay.example.com",
      "http://[::ffff:127.0.0.1]",
      "http://[::2]/",
      "http://126.255.255.255/",
      "http://128.0.0.1/",
      "http://localhost./",
      "http://localhost.localdomain/",
      "http://sub.localhost/",
      "http://127.0.0.1.example/",
      // The host that counts is the one after the credentials, and before "#", "?" or "/".
      "http://127.0.0.1@10.0.0.1/",
      "http://localhost:80@relay.example/",
      "http://[::1]@relay.example/",
      "http://10.0.0.1#@127.0.0.1",
      "http://10.0.0.1?@127.0.0.1",
      "http://10.0.0.1\\@127.0.0.1",
      // Other schemes.
      "ftp://relay.example",
      "wss://relay.example",
      "ws://127.0.0.1",
      "file:///tmp/relay",
      "httpx://relay.example",
      "https+x://relay.example",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_relay_url(text));
  }
}

// host_name drops the IPv6 brackets; port stays nullopt when not written, and port_or_default then
// gives 443 for https and 80 for http. The shorthand 127.1 is still an Ipv4 host.
TEST(RelayRules, ParsedPartsServeTheConnection) {
  auto v6 = parse_relay_url("http://[::1]:3340/relay").value();
  EXPECT_EQ(v6.host_kind, RelayUrl::HostKind::Ipv6);
  EXPECT_EQ(v6.host_name(), "::1");
  EXPECT_EQ(v6.port_or_default(), 3340);
  EXPECT_EQ(v6.path, "/relay");
  auto https = parse_relay_url("https://relay.example").value();
  EXPECT_EQ(https.host_kind, RelayUrl::HostKind::Domain);
  EXPECT_EQ(https.host_name(), "relay.example");
  EXPECT_EQ(https.port, std::nullopt);
  EXPECT_EQ(https.port_or_default(), 443);
  EXPECT_EQ(parse_relay_url("http://127.1").value().port_or_default(), 80);
  EXPECT_EQ(parse_relay_url("http://127.1").value().host_kind, RelayUrl::HostKind::Ipv4);
}

TEST(RelayRules, UsableListKeepsTextsAndOrder) {
  std::vector<std::string> texts = {"ftp://relay.example", "https://b.example/",
                                    "http://10.0.0.1",     "HTTP://LOCALHOST:1",
                                    "not a url",           "https://A.example"};
  EXPECT_EQ(
      usable_relay_urls(texts),
      (std::vector<std::string>{"https://b.example/", "HTTP://LOCALHOST:1", "https://A.example"}));
  std::vector<std::string> none = {"http://relay.example", "wss://relay.example", ""};
  EXPECT_TRUE(usable_relay_urls(none).empty());
  EXPECT_TRUE(usable_relay_urls({}).empty());
}

// pos moves past refused texts and past each URL returned, so the loop ends with pos at the list's
// end; a list with no usable text still leaves pos at its size, and a call at the end returns
// nothing.
TEST(RelayRules, NextUsableStepsOverRefusedTexts) {
  std::vector<std::string> texts = {"ftp://x", "https://b.example", "http://10.0.0.1",
                                    "http://localhost:1", "junk"};
  size_t pos = 0;
  std::vector<std::string> got;
  while (auto url = next_usable_relay_url(texts, pos)) got.push_back(url->text());
  EXPECT_EQ(got, (std::vector<std::string>{"https://b.example/", "http://localhost:1/"}));
  EXPECT_EQ(pos, texts.size());
  EXPECT_FALSE(next_usable_relay_url(texts, pos));

  std::vector<std::string> none = {"http://relay.example"};
  pos = 0;
  EXPECT_FALSE(next_usable_relay_url(none, pos));
  EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace zodazador::agent
