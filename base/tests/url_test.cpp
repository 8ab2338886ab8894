#include "base/src/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zodazador::url {
namespace {

enum class Host { Loopback, Elsewhere };

struct Case {
  std::string text;
  std::optional<std::string> serialised;  // none: not an absolute http or https URL
  Host host = Host::Elsewhere;
};

TEST(HttpUrl, ReadsAndSerialisesByTheUrlRules) {
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com/"},
      {"https://Relay.Example.COM:8443/path?q=1#top",
       "https://relay.example.com:8443/path?q=1#top"},
      {"https://relay.example.com:443", "https://relay.example.com/"},
      {"http://relay.example.com:80/", "http://relay.example.com/"},
      {"https://[2001:DB8:0:0:1:0:0:1]:443/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[0:0:1:0:0:0:0:0]/", "https://[0:0:1::]/"},
      {"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
      {"http://127.0.0.1:065535/", "http://127.0.0.1:65535/", Host::Loopback},
      // The loopback, however it is spelt, and hosts that only look like it.
      {"http://LOCALHOST:3340", "http://localhost:3340/", Host::Loopback},
      {"http://0177.0.0.1/", "http://127.0.0.1/", Host::Loopback},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", Host::Loopback},
      {"http://localhost./", "http://localhost./"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://128.0.0.1/", "http://128.0.0.1/"},
      {"http://127.0.0.1@10.0.0.1/", "http://127.0.0.1@10.0.0.1/"},
      {"http://10.0.0.1#@127.0.0.1", "http://10.0.0.1/#@127.0.0.1"},
      // Leniencies of the URL rules: spaces around, tabs inside, backslashes, missing slashes.
      {"  https://relay.example/ \n", "https://relay.example/"},
      {"https://re\tlay.exa\nmple/", "https://relay.example/"},
      {"http:\\\\127.0.0.1\\a", "http://127.0.0.1/a", Host::Loopback},
      {"http:127.0.0.1", "http://127.0.0.1/", Host::Loopback},
      {"https:////relay.example", "https://relay.example/"},
      {"https://relay.example/a/./b/../c", "https://relay.example/a/c"},
      {"https://relay.example/a/%2E%2e", "https://relay.example/"},
      {"https://relay.example//x", "https://relay.example//x"},
      {"https://relay.example?q", "https://relay.example/?q"},
      {"https://user:pa ss@relay.example/a b?c d#e f",
       "https://user:pa%20ss@relay.example/a%20b?c%20d#e%20f"},
      {"https://a@b@relay.example/", "https://a%40b@relay.example/"},
      {"https://@relay.example/", "https://relay.example/"},
      {"https://relay.example/\xc3\xa4", "https://relay.example/%C3%A4"},
      // Other schemes.
      {"ftp://relay.example", std::nullopt},
      {"ws://127.0.0.1", std::nullopt},
      // Not an absolute URL.
      {"relay.example.com", std::nullopt},
      {"//relay.example", std::nullopt},
      {"/relay", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not a url", std::nullopt},
      {"1https://relay.example", std::nullopt},
      // Absolute but broken.
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://host:65536/", std::nullopt},
      {"https://host:12a/", std::nullopt},
      {"https://host:-1/", std::nullopt},
      {"https://host:+1/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"https://a b/", std::nullopt},
      {"https://a%20b/", std::nullopt},
      {"https://a%00b/", std::nullopt},
      {"https://a<b/", std::nullopt},
      {"https://a|b/", std::nullopt},
      {"https://a%/", std::nullopt},
      {"https://1.2.3.256/", std::nullopt},
      {"https://1.2.3.4.5/", std::nullopt},
      {"https://foo.09/", std::nullopt},
      {"https://foo.0x/", std::nullopt},
      {"https://1..2/", std::nullopt},
      {"https://0x100000000/", std::nullopt},
      {"https://relay.ex\xc3\xa4mple/", std::nullopt},
      {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"https://[1::2::3]/", std::nullopt},
      {"https://[::1.2.3.04]/", std::nullopt},
      {"https://[::1.2.3]/", std::nullopt},
      {"https://[::1.2.3.4.5]/", std::nullopt},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", std::nullopt},
      {"https://[12345::]/", std::nullopt},
      {"https://[:1]/", std::nullopt},
      {"https://[1:]/", std::nullopt},
      {"https://[]/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_http_url(c.text);
    ASSERT_EQ(url.has_value(), c.serialised.has_value());
    if (!url) continue;
    EXPECT_EQ(url->text(), *c.serialised);
    EXPECT_EQ(url->loopback(), c.host == Host::Loopback);
    EXPECT_EQ(url->secure_or_loopback(), url->scheme == "https" || c.host == Host::Loopback);
    // The serialised form reads back as the same URL.
    EXPECT_EQ(parse_http_url(url->text()), url);
  }
}

TEST(HttpUrl, PartsServeTheConnection) {
  auto v6 = parse_http_url("http://[::1]:3340/relay").value();
  EXPECT_EQ(v6.host_kind, HttpUrl::HostKind::Ipv6);
  EXPECT_EQ(v6.host_name(), "::1");
  EXPECT_EQ(v6.host_and_port(), "[::1]:3340");
  EXPECT_EQ(v6.port_or_default(), 3340);
  EXPECT_EQ(v6.path, "/relay");
  auto https = parse_http_url("https://user:pw@relay.example").value();
  EXPECT_EQ(https.host_kind, HttpUrl::HostKind::Domain);
  EXPECT_EQ(https.host_name(), "relay.example");
  EXPECT_EQ(https.host_and_port(), "relay.example");
  EXPECT_EQ(https.username, "user");
  EXPECT_EQ(https.password, "pw");
  EXPECT_EQ(https.port, std::nullopt);
  EXPECT_EQ(https.port_or_default(), 443);
  auto v4 = parse_http_url("http://127.1").value();
  EXPECT_EQ(v4.port_or_default(), 80);
  EXPECT_EQ(v4.host_kind, HttpUrl::HostKind::Ipv4);
}

}  // namespace
}  // namespace zodazador::url
