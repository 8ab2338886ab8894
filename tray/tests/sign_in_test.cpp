/*
 * Tests the browser sign-in, which sign_in runs on its own thread. It opens a portal address whose
 * callback points at a loopback listener, waits for the browser to return the state and a code,
 * and then sends the code and a verifier to a scripted service. The SignIn fixture wires the
 * inputs: a page answer channel for cancel messages, an event recorder, a fake opener that fulfils
 * a promise with the address, an optional owner check and timing hooks. Tests drive the listener
 * with raw HTTP through browse and get. finish() waits for ConversationEnded and returns the page
 * messages. end() must join the thread before the fixture's members are destroyed.
 */
#include "tray/src/oauth/sign_in.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "testing/support/async.hpp"
#include "testing/support/env.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/tests/worker_fixture.hpp"

namespace zodazador::oauth {
namespace {

using Json = nlohmann::json;
using app::Lang;
using namespace std::chrono_literals;

// The browser: one request on a fresh loopback connection, the whole answer back (empty when
// the connection failed). Every read has a deadline.
std::string browse(uint16_t port, std::string_view request, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  test::set_read_deadline(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  std::string answer;
  // When connect fails the answer stays empty, which is how a listener that is not reachable shows
  // up.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    if (!request.empty()) (void)test::send_text(fd, request);
    char buf[4096];
    // Reads until the peer closes (n == 0), or until an error or the deadline (n < 0). So the
    // answer is complete only when the server closes the connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  ::close(fd);
  return answer;
}
std::string get(uint16_t port, std::string_view target) {
  return browse(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

struct Portal {
  uint16_t port = 0;
  std::map<std::string, std::string> query;  // the sign-in address's parameters
  std::string url;
};
Portal parse_url(const std::string& url) {
  Portal p;
  p.url = url;
  std::string_view q(url);
  // With no '?' find gives npos, and npos + 1 wraps to 0, so the whole text is read as the query.
  q = q.substr(q.find('?') + 1);
  for (auto name : {"callback", "state", "challenge"}) p.query[name] = *query_param(q, name);
  std::string callback = p.query["callback"];
  p.port = static_cast<uint16_t>(std::stoi(callback.substr(callback.rfind(':') + 1)));
  return p;
}

class SignIn : public testing::Test {
 protected:
  // Starts the sign-in on its own thread; the portal address comes back once it is opened.
  std::future<std::string> start(std::string provider = "github",
                                 test::ScriptedService::Script service = enrolled_service()) {
    // The service script answers the sign-in's requests. By default it replies to the first
    // request with a successful done.
    service_.emplace(std::move(service));
    // The sender stays in the fixture so that tests and end() can send page answers such as
    // cancel. The receiver goes to sign_in.
    auto [sender, receiver] = app::answer_channel();
    sender_.emplace(std::move(sender));
    SignInInputs in;
    in.proxy = events_.proxy();
    in.answers = std::move(receiver);
    in.portal_url = "https://portal.example/";
    in.provider = provider;
    in.lang = Lang::En;
    in.request = ipc::ProviderRequest(files::BindingMode::Self, {}, std::nullopt, false);
    in.connect = service_->connect();
    // The address is recorded before any failure, so opened() sees it even when open_error_ is
    // set.
    in.open_url = [this](const std::string& url) -> Result<void> {
      opened_.set_value(url);
      if (open_error_) return fail(*open_error_);
      return {};
    };
    // An empty owner_ leaves in.owner_of at its default; only a check set by the test replaces it.
    if (owner_) in.owner_of = owner_;
    in.timing = timing_;
    // The fixture has one promise, so start can run only once per test.
    std::future<std::string> url = opened_.get_future();
    thread_ = std::thread([in = std::move(in)]() mutable { sign_in(std::move(in)); });
    return url;
  }
  Portal opened(std::future<std::string>& url) {
    // The wait is bounded by the scaled limit. On timeout, end() cancels and joins the sign-in
    // before Hung is thrown, so the thread does not outlive the fixture.
    if (url.wait_for(test::scaled(test::kWaitLimit)) != std::future_status::ready) {
      ADD_FAILURE() << "the browser was never opened";
      end();
      throw test::Hung("the browser was never opened");
    }
    return parse_url(url.get());
  }
  // Waits for the end; the page messages.
  std::vector<Json> finish() {
    // Even when the end event never comes, end() below still cancels and joins.
    if (!events_.wait_for<app::event::ConversationEnded>()) {
      ADD_FAILURE() << "the sign-in did not end in time";
    }
    end();
    return events_.pages();
  }
  // Covers tests that return or throw before finish().
  ~SignIn() override { end(); }

  // The sign-in's thread uses this fixture: it must end before the test does. One still
  // running is cancelled from the page; one that does not end even then ends the run, in its
  // own time rather than CTest's.
  void end() {
    // A thread that is not joinable was never started or was already joined, so end() can run from
    // finish() and again from the destructor.
    if (!thread_.joinable()) return;
    if (events_.count<app::event::ConversationEnded>() == 0) {
      // The same JSON line, newline included, that the page sends to cancel.
      if (sender_) (void)sender_->send(WipedText("{\"cancel\":true}\n"));
      if (!events_.wait_for<app::event::ConversationEnded>()) {
        ADD_FAILURE() << "the sign-in did not end when cancelled";
        std::abort();
      }
    }
    thread_.join();
  }

  static test::ScriptedService::Script enrolled_service() {
    return [](int fd, auto& heard) {
      // Answers only if a request was heard. The done with ok true becomes the last page message.
      if (test::hear(fd, heard))
        test::say(fd,
                  Json{{"type", "done"}, {"ok", true}, {"name", "pc"}, {"service", "restarted"}});
    };
  }
  // The default code "c0de%2Bx" decodes to "c0de+x", which is what the service must receive.
  std::string valid_target(const Portal& p, std::string_view code = "c0de%2Bx") {
    return "/zodazador?state=" + p.query.at("state") + "&code=" + std::string(code);
  }

  test::EventRecorder events_;
  std::optional<test::ScriptedService> service_;
  std::optional<app::AnswerSender> sender_;
  std::promise<std::string> opened_;
  // When set, the fake opener fails with this text after it has recorded the address.
  std::optional<std::string> open_error_;
  OwnerCheck owner_;
  // Tests set these before calling start(); the sign-in takes them from SignInInputs.
  SignInTiming timing_;
  std::thread thread_;
};

TEST_F(SignIn, TheBrowserComesBackAndTheServiceLinks) {
  auto url = start();
  Portal p = opened(url);
  // The callback is percent-encoded in the address, ':' as %3A and '/' as %2F, and it is followed
  // by the state.
  EXPECT_THAT(p.url, testing::StartsWith("https://portal.example/desktop/github/start?callback="
                                         "http%3A%2F%2F127.0.0.1%3A" +
                                         std::to_string(p.port) + "%2Fzodazador&state="));
  // 64 lowercase hex characters encode the 32 bytes that the secrets test checks.
  EXPECT_TRUE(hex::is_lower_hex(p.query["state"], 64));
  // A 32-byte SHA-256 digest in unpadded base64url takes ceil(32 * 4 / 3) = 43 characters.
  EXPECT_EQ(p.query["challenge"].size(), 43u);

  std::string redirect = get(p.port, valid_target(p));
  EXPECT_EQ(redirect, answer_303());
  EXPECT_EQ(redirect.size(), 81u);
  // After the redirect the browser fetches /done, which is served as no-store with the localized
  // done page.
  std::string done = get(p.port, "/done");
  EXPECT_THAT(done, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(done, testing::HasSubstr("Cache-Control: no-store\r\n"));
  EXPECT_THAT(done, testing::EndsWith(done_page(Lang::En)));

  auto pages = finish();
  // Busy with the browser text, then busy cleared, then the result.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], ipc::out::enrol_busy(app::translate(Lang::En, "oauth.browser"), true));
  EXPECT_EQ(pages[1], ipc::busy_message(false, Lang::En));
  EXPECT_EQ(pages[2]["ok"], true);

  // The service got the decoded code and the verifier whose digest the portal was given.
  Json request = Json::parse(service_->heard().at(0));
  EXPECT_EQ(request["method"], "provider");
  // The code is decoded exactly once: %2B became '+'.
  EXPECT_EQ(request["code"], "c0de+x");
  std::string verifier = request["verifier"];
  EXPECT_EQ(verifier.size(), 43u);
  // The challenge is the base64url SHA-256 of the verifier, as in the PKCE S256 pairing.
  EXPECT_EQ(b64url::encode(crypto::sha256(verifier)), p.query["challenge"]);
}

TEST_F(SignIn, WrongCallbacksAreRefusedAndTheWaitGoesOn) {
  // A short read limit lets the silent client be refused quickly. A short after_redirect keeps the
  // end after the 303 short.
  timing_.read = 200ms;
  timing_.after_redirect = 100ms;
  auto url = start();
  Portal p = opened(url);
  const std::string refused = answer_400(refusal_page(Lang::En));
  std::string state = p.query["state"];
  // A well-formed state that does not match. Each target is refused with 400 and the wait goes on:
  // a trailing slash on the path, a foreign state, no state, an empty code, and no code.
  std::string other_state(64, 'f');
  for (std::string target :
       {"/zodazador/?state=" + state + "&code=x", "/zodazador?state=" + other_state + "&code=x",
        std::string("/zodazador?code=x"),
        "/zodazador?state=" + state + "&code=", "/zodazador?state=" + state}) {
    EXPECT_EQ(get(p.port, target), refused) << target;
  }
  // The right target sent as POST is refused as well.
  EXPECT_EQ(browse(p.port, "POST " + valid_target(p) + " HTTP/1.1\r\n\r\n"), refused);
  // A client that says nothing is refused once the read's time is up.
  EXPECT_EQ(browse(p.port, ""), refused);
  // The state may come percent-encoded.
  std::string encoded_state;
  // Every character becomes a lowercase %xx escape, for example "a1" becomes "%61%31". The code
  // also comes first here.
  for (char c : state) encoded_state += "%" + fmt::format("{:02x}", c);
  EXPECT_EQ(get(p.port, "/zodazador?code=abc&state=" + encoded_state), answer_303());
  auto pages = finish();
  EXPECT_EQ(Json::parse(service_->heard().at(0))["code"], "abc");
  EXPECT_EQ(pages.back()["ok"], true);
}

TEST_F(SignIn, GoesOnToTheServiceWhenTheBrowserDoesNotFollowTheRedirect) {
  // No /done is fetched. After after_redirect (100 ms) the sign-in goes on to the service anyway.
  timing_.after_redirect = 100ms;
  auto url = start();
  Portal p = opened(url);
  EXPECT_EQ(get(p.port, valid_target(p)), answer_303());
  auto pages = finish();
  EXPECT_EQ(pages.back()["ok"], true);
}

TEST_F(SignIn, ListensOnlyOn127001) {
  timing_.after_redirect = 100ms;
  auto url = start();
  Portal p = opened(url);
  EXPECT_EQ(browse(p.port, "GET /zodazador HTTP/1.1\r\n\r\n", "127.0.0.2"), "");
  EXPECT_EQ(get(p.port, valid_target(p)), answer_303());
  finish();
}

TEST_F(SignIn, AnotherUsersConnectionIsRefusedAndLogged) {
  // Switching to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempDir home;
  test::ScopedEnv env;
  // A temporary XDG_DATA_HOME and the logging flag let the test read the refusal back from the
  // window log.
  env.set("XDG_DATA_HOME", home.path().string());
  app::set_logging_flag_for_testing(true);
  timing_.after_redirect = 100ms;
  auto url = start();
  Portal p = opened(url);
  std::string answer;
  std::thread other([&] {
    // This thread alone becomes nobody; the kernel's socket table then names that user.
    if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    answer = get(p.port, valid_target(p));
    // Restores uid 0 before the thread ends; the process must not go on running as another user.
    if (::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();
  });
  other.join();
  // The other user's connection gets 403 with the refusal page without ending the wait, and the
  // owner's own connection then succeeds.
  EXPECT_EQ(answer, answer_403(refusal_page(Lang::En)));
  EXPECT_EQ(get(p.port, valid_target(p)), answer_303());
  finish();
  // The flag is global, so it is reset for later tests.
  app::set_logging_flag_for_testing(false);
  std::ifstream log(app::window_log_path());
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(text, testing::ContainsRegex("sign-in callback from 127\\.0\\.0\\.1:[0-9]+ refused: "
                                           "Ok\\(OtherUser\\)"));
}

TEST_F(SignIn, VerdictsThatPassAndThatAreRefused) {
  timing_.after_redirect = 100ms;
  // Atomic because the check runs on the sign-in's thread.
  std::atomic<int> calls = 0;
  // The first connection gets unknown ("no row") and is refused with 403. The second gets
  // Unsupported with no detail and is let through with 303.
  owner_ = [&](const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
    EXPECT_EQ(local.address().to_string(), "127.0.0.1");
    EXPECT_TRUE(peer.address().is_loopback());
    return ++calls == 1
               ? platform::ConnectionOwner::unknown("no row")
               : platform::ConnectionOwner{platform::ConnectionOwner::Kind::Unsupported, {}};
  };
  auto url = start();
  Portal p = opened(url);
  EXPECT_EQ(get(p.port, valid_target(p)), answer_403(refusal_page(Lang::En)));
  EXPECT_EQ(get(p.port, valid_target(p)), answer_303());
  EXPECT_EQ(finish().back()["ok"], true);
}

TEST_F(SignIn, CancelFromThePage) {
  auto url = start();
  opened(url);
  // Ends with "cancelled", and the service is never contacted.
  ASSERT_TRUE(sender_->send(WipedText("{\"cancel\":true}\n")));
  auto pages = finish();
  EXPECT_EQ(pages.back(), ipc::error_message(Lang::En, "cancelled", ""));
  EXPECT_TRUE(service_->heard().empty());
}

TEST_F(SignIn, NothingWithinTheWaitTimesOut) {
  // Virtual time: each poll moves the clock by a minute.
  auto virtual_now = std::make_shared<std::atomic<int64_t>>(0);
  timing_.now = [virtual_now] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(virtual_now->load()));
  };
  // Each poll adds 60 000 ms. The sign-in must end with oauth_timeout only after at least 600 000
  // ms (ten minutes) of virtual time.
  timing_.sleep = [virtual_now](std::chrono::milliseconds) { *virtual_now += 60'000; };
  auto url = start();
  opened(url);
  auto pages = finish();
  EXPECT_EQ(pages.back(), ipc::error_message(Lang::En, "oauth_timeout", ""));
  EXPECT_GE(*virtual_now, 600'000);
}

TEST_F(SignIn, EarlyEnds) {
  // An unknown provider opens nothing.
  auto url = start("gitlab");
  auto pages = finish();
  EXPECT_EQ(pages, std::vector<Json>{ipc::error_message(Lang::En, "bad_answer", "")});
  // A zero wait only polls; timeout means the opener was never called.
  EXPECT_EQ(url.wait_for(0s), std::future_status::timeout);
}

TEST_F(SignIn, TheBrowserCannotBeOpened) {
  // The opener fails, and the page gets enrol_done(false) with err.browser filled with the cut
  // detail.
  open_error_ = "xdg-open: no method available for opening the address";
  auto url = start();
  opened(url);
  auto pages = finish();
  EXPECT_EQ(pages.back(),
            ipc::out::enrol_done(false, app::translate_fill(Lang::En, "err.browser",
                                                            ipc::cut_detail(*open_error_), "")));
}

TEST(StartSignIn, RefusalsStartNothing) {
  test::EventRecorder events;
  auto no_open = [](const std::string&) -> Result<void> {
    ADD_FAILURE() << "opened the browser for a refused request";
    return {};
  };
  ipc::Incoming::EnrolProvider bad_provider{"GitHub", "", files::BindingMode::Self, {}, false};
  EXPECT_EQ(
      app::refusal_key(
          start_sign_in(bad_provider, Lang::En, events.proxy(), "https://p", {}, no_open).error()),
      "err.bad_answer");
  ipc::Incoming::EnrolProvider bad_networks{
      "google", "", files::BindingMode::Gateway, {"127.0.0.0/8"}, false};
  EXPECT_EQ(
      app::refusal_key(
          start_sign_in(bad_networks, Lang::En, events.proxy(), "https://p", {}, no_open).error()),
      "err.allow_required");
  EXPECT_TRUE(events.events().empty());
}

// The state travels in the browser's address and may land in its history: it must tell nothing
// of the verifier, which only the tray and the service may know.
TEST(SignInSecrets, TheStateIsNotMadeFromTheVerifier) {
  auto secrets = make_secrets();
  ASSERT_TRUE(secrets) << secrets.error().to_string();
  auto verifier = b64url::decode(secrets->verifier.view());
  auto state = hex::decode(secrets->state);
  ASSERT_TRUE(verifier && state);
  ASSERT_EQ(state->size(), 32u);
  // The state is neither the verifier's bytes nor their SHA-256, which is what the challenge
  // carries.
  EXPECT_NE(*state, *verifier);
  auto digest = crypto::sha256(secrets->verifier.view());
  EXPECT_NE(*state, std::vector<uint8_t>(digest.begin(), digest.end()));
}

TEST(SignInTexts, EncodingAndPages) {
  // '/' and the space are escaped and '~' is kept. é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(percent_encode("a b/~é"), "a%20b%2F~%C3%A9");
  // '+' becomes a space. The malformed escapes %zz and a trailing %4 stay as written.
  EXPECT_EQ(percent_decode("a+b%41%zz%4"), "a bA%zz%4");
  // A decoded byte sequence that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(percent_decode("%ff"), "\uFFFD");
  // Names are decoded too, so "st%61te" matches "state" and, coming first, wins with "two words".
  EXPECT_EQ(query_param("x=1&st%61te=two+words&state=3", "state"), "two words");
  // A bare name without '=' has an empty value; a missing name gives nullopt.
  EXPECT_EQ(query_param("flag&x=1", "flag"), "");
  EXPECT_EQ(query_param("x=1", "y"), std::nullopt);
  // Only <, > and & are escaped; quotes stay.
  EXPECT_EQ(html_escape("<a href=\"x\">&</a>"), "&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;");
  // Trailing slashes on the portal base are dropped, so both calls build the same address.
  EXPECT_EQ(sign_in_url("https://p.example//", "apple", "http://127.0.0.1:5/zodazador", "s", "c"),
            sign_in_url("https://p.example", "apple", "http://127.0.0.1:5/zodazador", "s", "c"));
  std::string page = refusal_page(Lang::En);
  // Content-Length is the page's byte count, and each answer asks to close the connection.
  EXPECT_EQ(answer_400(page),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; "
            "charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_EQ(answer_403(""),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; "
            "charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace zodazador::oauth
