/*
 * Tests for the portal HTTP client against a scripted test portal. Each test queues replies for a
 * path, sends through `post_json` or `send`, and inspects the `PortalAnswer`: either a reply with
 * its status and a strictly parsed body, or a failure with its text and whether the portal was
 * reached (`late`). Checks cover how base addresses and bodies are formed, how statuses and
 * refusal bodies become texts, and which inputs are refused before anything is sent. The
 * environment tests change the process environment and the elevation override and reset both at
 * their end.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "agent/src/portal/client.hpp"
#include "agent/tests/portal_fixture.hpp"
#include "platform/src/elevation.hpp"

namespace zodazador::portal {
namespace {

using test::PortalTest;
using test::ScriptedReply;
using test::TestPortal;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port() {
  // A plain portal is started only to learn a port; it is stopped before the port is returned.
  auto p = TestPortal::start({.tls = false});
  uint16_t port = (*p)->port();
  (*p)->stop();
  return port;
}

class PortalClientTest : public PortalTest {};

// Both trailing slashes are dropped, so the request path is appended directly. The default
// client's timeout is 20 seconds.
TEST_F(PortalClientTest, TrailingSlashesAreRemovedAndThePathFollowsDirectly) {
  Portal p = make_client(portal_->url() + "//", 5);
  EXPECT_EQ(p.base_url(), portal_->url());
  EXPECT_EQ(p.settings().timeout, std::chrono::seconds(5));
  portal_->script("/api/link/enroll", ScriptedReply::json(200, {{"ok", true}}));
  PortalAnswer a = post_json(p, "/api/link/enroll",
                             {{"code", "c"},
                              {"hostname", "h"},
                              {"os", "linux"},
                              {"version", "1.2.3"},
                              {"public_key_hex", std::string(64, 'a')}});
  ASSERT_TRUE(a.reply()) << a.failure()->text;
  EXPECT_EQ(portal_->count("/api/link/enroll"), 1u);
  EXPECT_EQ(default_client("x/").settings().timeout, std::chrono::seconds(20));
}

TEST_F(PortalClientTest, BodyIsSortedTwoSpaceJsonWithTheAgentsHeaders) {
  portal_->script("/api/login", ScriptedReply::json(200, {}));
  PortalAnswer a =
      post_json(client(), "/api/login",
                {{"password", "pä\"ss"}, {"email", "a@b.example"}, {"client", "ZODAZador agent"}});
  ASSERT_TRUE(a.success());
  auto r = portal_->requests("/api/login").at(0);
  EXPECT_EQ(r.body,
            "{\n  \"client\": \"ZODAZador agent\",\n  \"email\": \"a@b.example\",\n"
            "  \"password\": \"p\xc3\xa4\\\"ss\"\n}");
  EXPECT_EQ(r.header("User-Agent"), "zodazador-agent/1.2.3");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.has_header("Authorization"));
}

// The refusal text is the message followed by the code in parentheses when both are present. An
// empty code leaves only the message, and a missing message leaves only the code. When `error` is
// not a string, or the body is not a JSON object, the text is `HTTP <status>`.
TEST_F(PortalClientTest, StatusesAndRefusalTexts) {
  struct Case {
    ScriptedReply reply;
    uint16_t status;
    bool success;
    std::optional<std::string> code;
    std::string text;
  };
  // An HTML body is not JSON, so it yields a null body and the bare status text.
  auto html = ScriptedReply{404, "<html>not here</html>", "text/html"};
  std::vector<Case> cases = {
      {ScriptedReply::json(200, {}), 200, true, std::nullopt, "HTTP 200"},
      {ScriptedReply::json(299, {}), 299, true, std::nullopt, "HTTP 299"},
      {ScriptedReply::json(300, {}), 300, false, std::nullopt, "HTTP 300"},
      {html, 404, false, std::nullopt, "HTTP 404"},
      {ScriptedReply::json(400, {{"error", "bad_code"}, {"message", "The code expired."}}), 400,
       false, "bad_code", "The code expired. (bad_code)"},
      {ScriptedReply::json(400, {{"error", ""}, {"message", "The code expired."}}), 400, false, "",
       "The code expired."},
      {ScriptedReply::json(401, {{"error", "invalid_signature"}}), 401, false, "invalid_signature",
       "invalid_signature"},
      {ScriptedReply::json(500, {{"error", 7}, {"message", ""}}), 500, false, std::nullopt,
       "HTTP 500"},
      {ScriptedReply::json(400, nlohmann::json::array({"error"})), 400, false, std::nullopt,
       "HTTP 400"},
      {ScriptedReply::empty(503), 503, false, std::nullopt, "HTTP 503"},
  };
  // One client is reused for every case, and each case queues its own reply just before its
  // request.
  Portal p = client();
  for (const auto& c : cases) {
    portal_->script("/x", c.reply);
    PortalAnswer a = post_json(p, "/x", nlohmann::json::object());
    ASSERT_TRUE(a.reply()) << c.status;
    EXPECT_EQ(a.reply()->status, c.status);
    EXPECT_EQ(a.success(), c.success) << c.status;
    EXPECT_EQ(error_code(a.reply()->body), c.code) << c.reply.body;
    EXPECT_EQ(error_text(*a.reply()), c.text) << c.reply.body;
  }
}

TEST(ReplyTest, SuccessIsTwoHundredToTwoNinetyNine) {
  // A 1xx status never reaches a caller as the final answer, so the lower edge is checked here.
  for (uint16_t s : {0, 100, 199, 300, 404, 65535}) EXPECT_FALSE(Reply(s, {}).success()) << s;
  for (uint16_t s : {200, 204, 299}) EXPECT_TRUE(Reply(s, {}).success()) << s;
}

TEST_F(PortalClientTest, BodiesThatAreNotStrictJsonBecomeNull) {
  Portal p = client();
  // An HTML body, a repeated key, text after the object and a string with a byte that is not
  // UTF-8: each becomes a null body, not an error.
  for (std::string body : {"<html/>", "{\"a\":1,\"a\":2}", "{\"a\":1} x", "\"\xff\""}) {
    portal_->script("/x", ScriptedReply{200, body});
    PortalAnswer a = post_json(p, "/x", nlohmann::json::object());
    ASSERT_TRUE(a.reply());
    EXPECT_TRUE(a.reply()->body.is_null()) << body;
  }
}

TEST_F(PortalClientTest, UnreachablePortalIsAFailure) {
  Portal p = make_client(fmt::format("https://127.0.0.1:{}", closed_port()),
                         ClientSettings{std::chrono::seconds(5), portal_->ca_file()});
  PortalAnswer a = post_json(p, "/api/login", nlohmann::json::object());
  ASSERT_TRUE(a.failure());
  EXPECT_FALSE(a.failure()->text.empty());
  // A refused connection means the request never reached the portal, so `late` is false.
  EXPECT_FALSE(a.failure()->late) << "it was never asked";
  EXPECT_EQ(unreachable_text("boom"), "portal unreachable: boom");
}

// The reply is delayed 30 seconds against a 300 ms client timeout. The timeout gives a failure
// marked `late`, and the five-second bound shows the client did not wait for the delay.
TEST_F(PortalClientTest, SlowPortalTimesOutAsAFailure) {
  auto slow = ScriptedReply::json(200, {});
  slow.delay = std::chrono::seconds(30);
  portal_->script("/x", slow);
  auto start = std::chrono::steady_clock::now();
  PortalAnswer a =
      post_json(client(std::chrono::milliseconds(300)), "/x", nlohmann::json::object());
  ASSERT_TRUE(a.failure());
  // The substring matches both `Timed out` and `timed out`.
  EXPECT_THAT(a.failure()->text, HasSubstr("imed out"));
  EXPECT_TRUE(a.failure()->late) << "it was reached and asked";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PortalClientTest, ReplyBodiesAboveTenMebibytesAreFailures) {
  constexpr size_t kLimit = 10 * 1024 * 1024;
  Portal p = client(std::chrono::seconds(20));

  // Not JSON, so the reply's body is null: only the reading is measured.
  portal_->script("/x", ScriptedReply{200, std::string(kLimit, 'a'), "text/plain"});
  // Exactly 10 MiB is still read.
  PortalAnswer at_limit = post_json(p, "/x", nlohmann::json::object());
  ASSERT_TRUE(at_limit.reply()) << at_limit.failure()->text;
  EXPECT_EQ(at_limit.reply()->status, 200);

  // One byte over the limit fails both with a known length and with a chunked reply.
  for (bool chunked : {false, true}) {
    ScriptedReply big{200, std::string(kLimit + 1, 'a'), "text/plain"};
    big.chunked = chunked;
    portal_->script("/x", big);
    PortalAnswer a = post_json(p, "/x", nlohmann::json::object());
    ASSERT_TRUE(a.failure()) << chunked;
    EXPECT_EQ(a.failure()->text, "the portal's answer is larger than 10 MiB");
  }
}

TEST_F(PortalClientTest, BearerTokenIsSentAndControlCharactersAreRefusedBeforeSending) {
  portal_->script("/api/logout", ScriptedReply::json(200, {}));
  PortalAnswer ok = post_json_bearer(client(), "/api/logout", "tok-123", nlohmann::json::object());
  ASSERT_TRUE(ok.success());
  EXPECT_EQ(portal_->requests("/api/logout").at(0).header("Authorization"), "Bearer tok-123");

  for (std::string token : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                            std::string("a\0b", 3), std::string("a\x7f")}) {
    PortalAnswer a = post_json_bearer(client(), "/api/logout", token, nlohmann::json::object());
    ASSERT_TRUE(a.failure());
    EXPECT_EQ(a.failure()->text, "the access token is not a valid header value");
  }
  EXPECT_EQ(portal_->count("/api/logout"), 1u);

  // The same check serves a request built by hand (a GET with a token).
  Request get("GET", "/api/databases/1/agents");
  // A refused token returns false; the same request then takes a valid one.
  EXPECT_FALSE(add_bearer(get, "x\ry"));
  ASSERT_TRUE(add_bearer(get, "tok"));
  portal_->script("/api/databases/1/agents", ScriptedReply::json(200, {{"agents", {}}}));
  PortalAnswer g = send(client(), std::move(get));
  ASSERT_TRUE(g.success());
  auto r = portal_->requests("/api/databases/1/agents").at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

TEST_F(PortalClientTest, OnlyHttpsOrLoopbackHttpIsUsed) {
  auto plain = TestPortal::start({.tls = false});
  ASSERT_TRUE(plain);
  (*plain)->set_default("/x", ScriptedReply::json(200, {}));
  std::string port = std::to_string((*plain)->port());

  struct Case {
    std::string base;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, true},  {"http://localhost:" + port, true},
      {"http://127.1:" + port, true},      {"ftp://127.0.0.1:" + port, false},
      {"file:///etc/passwd#", false},      {"gopher://127.0.0.1:" + port, false},
      {"http://192.0.2.1:" + port, false}, {"http://example.invalid", false},
  };
  for (const auto& c : cases) {
    PortalAnswer a = post_json(make_client(c.base, {std::chrono::seconds(5), std::nullopt}), "/x",
                               nlohmann::json::object());
    if (c.allowed) {
      EXPECT_TRUE(a.success()) << c.base << ": " << (a.failure() ? a.failure()->text : "");
    } else {
      ASSERT_TRUE(a.failure()) << c.base;
      EXPECT_THAT(a.failure()->text, StartsWith("the portal address is not usable")) << c.base;
    }
  }
  // Three requests, one per allowed case, show that no refused address reached the plain portal.
  EXPECT_EQ((*plain)->count("/x"), 3u);

  // Without a scheme the address means https.
  portal_->script("/x", ScriptedReply::json(200, {}));
  std::string bare = portal_->url().substr(std::string("https://").size());
  EXPECT_TRUE(post_json(make_client(bare, {std::chrono::seconds(5), portal_->ca_file()}), "/x",
                        nlohmann::json::object())
                  .success());
  EXPECT_THAT((*plain)->problems(), IsEmpty());
}

TEST_F(PortalClientTest, CertificateIsVerified) {
  // The system's authorities do not know the test portal's.
  PortalAnswer a = post_json(make_client(portal_->url(), {std::chrono::seconds(5), std::nullopt}),
                             "/x", nlohmann::json::object());
  ASSERT_TRUE(a.failure());
  // The count of 0 shows that the failed verification stopped the request before it reached the
  // portal.
  EXPECT_EQ(portal_->count("/x"), 0u);
}

TEST_F(PortalClientTest, BodyWithInvalidUtf8IsRefusedUnsent) {
  // A body string with a byte that is not UTF-8 is refused and nothing is sent.
  PortalAnswer a = post_json(client(), "/x", {{"name", "a\xff"}});
  ASSERT_TRUE(a.failure());
  EXPECT_EQ(a.failure()->text, "the request body holds a text that is not UTF-8");
  EXPECT_EQ(portal_->count("/x"), 0u);
}

TEST_F(PortalClientTest, OnePortalServesSeveralThreads) {
  portal_->set_default("/x", ScriptedReply::json(200, {{"n", 1}}));
  Portal p = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Six threads with five requests each, so all 30 must succeed.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (post_json(p, "/x", {{"i", i}}).success()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST(PortalUrlTest, EnvironmentIsTrimmedAndIgnoredWhenElevatedOrEmpty) {
  struct Case {
    std::optional<std::string> value;
    bool elevated;
    std::string expected;
  };
  std::string dflt(kDefaultPortalUrl);
  // Spaces, tabs and trailing slashes are trimmed. A value that trims to nothing, an elevated
  // process or a value with a byte that is not UTF-8 falls back to the default. A value without a
  // scheme is kept as given.
  std::vector<Case> cases = {
      {std::nullopt, false, dflt},
      {"  https://portal.test.example/ \t", false, "https://portal.test.example"},
      {"https://portal.test.example//", false, "https://portal.test.example"},
      {"///", false, dflt},
      {"   ", false, dflt},
      {"", false, dflt},
      {"https://portal.test.example", true, dflt},
      {"https://portal.test.example/\xff", false, dflt},
      {"portal.test.example", false, "portal.test.example"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("ZODAZADOR_PORTAL", c.value->c_str(), 1);
    } else {
      unsetenv("ZODAZADOR_PORTAL");
    }
    platform::set_elevated_for_testing(c.elevated);
    EXPECT_EQ(portal_url(), c.expected) << c.value.value_or("(unset)");
  }
  unsetenv("ZODAZADOR_PORTAL");
  // Resetting both keeps later tests free of this test's environment and elevation override.
  platform::set_elevated_for_testing(std::nullopt);
}

// The environment's CA file counts only when the process is not elevated, while the test override
// wins even when elevated.
TEST(PortalCaTest, EnvironmentCaFileOnlyWhenNotElevatedAndNotOverridden) {
  setenv("ZODAZADOR_PORTAL_CA", "/tmp/ca.pem", 1);
  platform::set_elevated_for_testing(false);
  EXPECT_EQ(default_ca_file(), std::filesystem::path("/tmp/ca.pem"));
  platform::set_elevated_for_testing(true);
  EXPECT_EQ(default_ca_file(), std::nullopt);
  set_default_ca_file_for_testing(std::filesystem::path("/other.pem"));
  EXPECT_EQ(default_ca_file(), std::filesystem::path("/other.pem"));
  set_default_ca_file_for_testing(std::nullopt);
  unsetenv("ZODAZADOR_PORTAL_CA");
  platform::set_elevated_for_testing(std::nullopt);
}

}  // namespace
}  // namespace zodazador::portal
