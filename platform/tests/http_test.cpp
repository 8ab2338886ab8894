/*
 * Runs the HTTP client against a local test portal that answers scripted paths and records the
 * requests it receives. Each test scripts a reply for a path, builds a request through the
 * fixture's to helper, performs it, and checks both what the client reported and what the portal
 * saw.
 */
#include "platform/src/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/time.hpp"
#include "testing/portal/test_portal.hpp"

namespace zodazador::platform::http {
namespace {

using test::ScriptedReply;
using test::TestPortal;

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestPortal::start();
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
  }
  // Every request gets the same user agent, a 20-second timeout, the portal's CA file and a
  // 64-byte body limit, which the limit cases exceed by one byte.
  Request to(const std::string& path) {
    url_ = server_->url() + path;
    Request r;
    r.url = url_;
    r.user_agent = "zodazador-test/1";
    r.timeout = std::chrono::seconds(20);
    r.ca_file = server_->ca_file();
    r.max_body = 64;
    return r;
  }
  Result<uint16_t> perform(const Request& r) {
    body_.clear();
    // The sink appends each chunk and returns true so the transfer goes on; body_ is cleared
    // first, so each call holds only its own answer.
    return client_.perform(r, [&](std::string_view chunk) {
      body_.append(chunk);
      return true;
    });
  }

  std::unique_ptr<TestPortal> server_;
  Client client_;
  std::string url_;
  std::string body_;
};

TEST_F(HttpClient, PostsTheBodyAndHeadersAndHandsTheAnswerToTheSink) {
  server_->script("/api/echo", ScriptedReply{201, "{\"ok\":true}"});
  // Headers go in as wiped text, one "Name: value" string each.
  const std::vector<WipedText> headers = [] {
    std::vector<WipedText> h;
    h.emplace_back("Authorization: Bearer t0k");
    h.emplace_back("Content-Type: application/json");
    return h;
  }();
  const std::string sent = "{\"a\":1}";
  Request r = to("/api/echo");
  r.method = "POST";
  r.headers = headers;
  // The body is a byte view over sent, so sent must outlive the call to perform.
  r.body = std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
  auto status = perform(r);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(body_, "{\"ok\":true}");
  auto seen = server_->requests("/api/echo").at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, sent);
  EXPECT_EQ(seen.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen.header("User-Agent"), "zodazador-test/1");
  // has_header shows the header is absent altogether, not merely blank.
  EXPECT_FALSE(seen.has_header("Expect"));
}

// The answer's Date, in the form HTTP dates it, as Unix seconds; none when unreadable. The test
// portal dates an answer by its clock unless the script gives the Date.
TEST_F(HttpClient, TellsWhenTheAnswerIsDated) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<uint64_t> date;
  };
  // before is taken ahead of the request, so the portal's own Date must fall between it and the
  // time after the answer.
  const uint64_t before = time::unix_now();
  {
    server_->script("/api/dated", ScriptedReply{200, "{}"});
    std::optional<uint64_t> date;
    ASSERT_TRUE(client_.perform(
        to("/api/dated"), [](std::string_view) { return true; }, &date));
    ASSERT_TRUE(date.has_value());
    EXPECT_GE(*date, before);
    EXPECT_LE(*date, time::unix_now());
  }
  for (const Case& c :
       std::vector<Case>{{{{"Date", "Thu, 17 Dec 2026 08:00:00 GMT"}}, 1'797'494'400},
                         {{{"Date", "not a date"}}, std::nullopt}}) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].second);
    ScriptedReply reply{200, "{}"};
    reply.headers = c.headers;
    server_->script("/api/dated", reply);
    // date starts at 1 so that an unreadable Date, which must reset it to nullopt, can be told
    // from a value left untouched.
    std::optional<uint64_t> date = 1;
    auto status = client_.perform(
        to("/api/dated"), [](std::string_view) { return true; }, &date);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(date, c.date);
  }
}

TEST_F(HttpClient, StatusesErrorsAndLimits) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string method;
    bool fail_on_error;
    std::string protocols;
    std::optional<uint16_t> status;  // none: an error
    bool too_large;
  };
  // Without fail_on_error a 404 is returned as a status; with it the same reply becomes an error.
  // A 65-byte body fails the 64-byte limit whether it comes with a length or chunked, and its
  // error carries TooLarge; an https portal fails when only http is allowed.
  const std::vector<Case> cases = {
      {"a refusal is a status", ScriptedReply{404, "no"}, "GET", false, "https", 404, false},
      {"unless it should fail", ScriptedReply{404, "no"}, "GET", true, "https", std::nullopt,
       false},
      {"another verb", ScriptedReply{200, ""}, "DELETE", false, "https", 200, false},
      {"a body past the limit", ScriptedReply{200, std::string(65, 'x')}, "GET", false, "https",
       std::nullopt, true},
      {"a chunked body past the limit",
       [] {
         ScriptedReply r{200, std::string(65, 'x')};
         r.chunked = true;
         return r;
       }(),
       "GET", false, "https", std::nullopt, true},
      {"a scheme not allowed", ScriptedReply{200, ""}, "GET", false, "http", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script("/x", c.reply);
    Request r = to("/x");
    r.method = c.method;
    r.fail_on_error = c.fail_on_error;
    r.protocols = c.protocols;
    auto status = perform(r);
    ASSERT_EQ(status.has_value(), c.status.has_value())
        << (status ? "" : status.error().to_string());
    if (status) {
      EXPECT_EQ(*status, *c.status);
      // The portal must have seen the verb the request named.
      EXPECT_EQ(server_->requests("/x").back().method, c.method);
    } else {
      // Only the two limit cases carry TooLarge, and every error has some text.
      EXPECT_EQ(status.error().find<TooLarge>() != nullptr, c.too_large);
      EXPECT_FALSE(status.error().to_string().empty());
    }
  }
}

// A redirect is an answer like any other: its status comes back and where it points is not
// asked, so an address the caller did not choose is never sent its headers.
TEST_F(HttpClient, ARedirectIsNotFollowed) {
  ScriptedReply moved{302, "moved"};
  // The Location names a path the portal would answer, so an empty request list there shows it was
  // never fetched.
  moved.headers = {{"Location", server_->url() + "/elsewhere"}};
  server_->script("/x", moved);
  server_->script("/elsewhere", ScriptedReply{200, "followed"});
  auto status = perform(to("/x"));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, 302);
  // The redirect's own body reaches the sink.
  EXPECT_EQ(body_, "moved");
  EXPECT_TRUE(server_->requests("/elsewhere").empty());
}

}  // namespace
}  // namespace zodazador::platform::http
