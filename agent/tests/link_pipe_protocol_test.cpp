// The link pipe's two halves held together: every line a client writes (protocol.hpp) is parsed
// by the service's own reader (parse_request, the window asker) into what the client meant, and
// every line the service writes is read by the clients' reader as the service meant it.

#include <gtest/gtest.h>

#include <functional>

#include "agent/src/enroll/errors.hpp"
#include "agent/src/link_pipe/lines.hpp"
#include "agent/src/link_pipe/protocol.hpp"
#include "agent/src/session/window_asker.hpp"
#include "testing/support/local_pipe.hpp"

namespace zodazador::link_pipe {
namespace {

// kAgent has the 64-character form that the remove round trip carries unchanged.
const std::string kAgent(64, 'a');
const std::string kAnyVerifier(43, 'v');
// kSelf still holds an allow rule, but the self login's expected text ends with an empty allow
// list, so the client must not send it.
const LinkSettings kGateway{files::BindingMode::Gateway, {"10.1.0.0/16:1-65535/*"}, "lab", true};
const LinkSettings kSelf{files::BindingMode::Self, {"ignored"}, std::nullopt, false};

// What the service made of a request line, in one comparable text.
std::string seen(const Result<LinkRequest>& parsed) {
  // Turns a parsed request into one comparable string: a refusal's error text, or the kind
  // followed by its fields. An absent optional is shown as "-" and each allow rule is bracketed.
  if (!parsed) return "refused: " + parsed.error().to_string();
  auto opt = [](const auto& s) { return s ? std::string(*s) : std::string("-"); };
  auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += "[" + s + "]";
    return out;
  };
  const auto& v = parsed->value;
  if (auto* r = std::get_if<LinkRequest::Code>(&v)) return "code " + std::string(r->code.view());
  if (auto* r = std::get_if<LinkRequest::Login>(&v)) {
    return "login " + r->email + " " + std::string(r->password.view()) + " " + opt(r->name) + " " +
           opt(files::mode_text(r->mode)) + " " + list(r->allow);
  }
  if (auto* r = std::get_if<LinkRequest::Provider>(&v)) {
    return "provider " + std::string(r->code.view()) + " " + std::string(r->verifier.view()) + " " +
           opt(r->name) + " " + opt(files::mode_text(r->mode)) + " " + list(r->allow);
  }
  if (auto* r = std::get_if<LinkRequest::Logging>(&v)) return r->on ? "logging on" : "logging off";
  if (auto* r = std::get_if<LinkRequest::Remove>(&v)) {
    // Only whether a removal carried any auth is compared, not the auth's contents.
    return "remove " + r->agent_id +
           (std::holds_alternative<RemoveAuth::None>(r->auth.value) ? " unconfirmed" : " signed");
  }
  // Kinds not matched above, such as list or start/stop, collapse to "other"; no case below
  // produces one.
  return "other";
}

struct RequestCase {
  const char* name;
  // build calls one of protocol.hpp's request writers and returns the client's exact line.
  std::function<WipedText()> build;
  std::string seen;
};

class RequestRoundTrip : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestRoundTrip, TheServiceReadsWhatTheClientWrote) {
  WipedText line = GetParam().build();
  ASSERT_FALSE(line.empty());
  // Every request line ends in a newline, which the service's line framing relies on.
  EXPECT_EQ(line.view().back(), '\n');
  EXPECT_EQ(seen(parse_request(line.view())), GetParam().seen);
}

// The login case's password holds a quote and a backslash, so the writer's escaping and the
// reader's unescaping must agree.
INSTANTIATE_TEST_SUITE_P(
    EveryRequest, RequestRoundTrip,
    testing::Values(
        RequestCase{"code", [] { return code_request("abcde-fghij", true); }, "code abcde-fghij"},
        RequestCase{"login_gateway",
                    [] { return login_request("ann@example.com", "pa\"ss\\word", kGateway); },
                    "login ann@example.com pa\"ss\\word lab gateway [10.1.0.0/16:1-65535/*]"},
        RequestCase{"login_self_sends_no_allow",
                    [] { return login_request("ann@example.com", "pw", kSelf); },
                    "login ann@example.com pw - self "},
        RequestCase{"provider", [] { return provider_request("the-code", kAnyVerifier, kGateway); },
                    "provider the-code " + kAnyVerifier + " lab gateway [10.1.0.0/16:1-65535/*]"},
        RequestCase{"remove", [] { return remove_request(kAgent); },
                    "remove " + kAgent + " unconfirmed"},
        RequestCase{"logging_on", [] { return logging_request(true); }, "logging on"},
        RequestCase{"logging_off", [] { return logging_request(false); }, "logging off"}),
    [](const auto& info) { return std::string(info.param.name); });

// A question the service asks through the window asker, with the client's answer already on
// the pipe; the client then reads the question line the service wrote.
struct AnswerCase {
  const char* name;
  std::function<std::string(session::WindowAsker&)> ask;
  std::function<WipedText()> answer;
  std::string question;  // what the client reads: the question's word
  std::string result;    // what the asker made of the answer
};

// The value is rendered by the callback. A Cancelled enrolment error found in the error chain
// becomes "cancelled", and any other error becomes "error: " followed by its text.
template <class T>
std::string shown(const Result<T>& r, std::function<std::string(const T&)> value) {
  if (r) return value(*r);
  if (const auto* e = r.error().template find<enroll::EnrollError>()) {
    if (e->template is<enroll::EnrollError::Cancelled>()) return "cancelled";
  }
  return "error: " + r.error().to_string();
}

std::string two_factor(session::WindowAsker& a, bool again) {
  return shown<WipedText>(a.ask_two_factor(again),
                          [](const WipedText& t) { return std::string(t.view()); });
}
// The second id is the largest uint64 value, so any narrowing or signed reading on either side
// would fail to match it. Answering with that id must select index 1.
const std::vector<enroll::DatabaseChoice> kOffered = {{3, "three", std::nullopt},
                                                      {18446744073709551615u, "big", "o@x"}};
std::string database(session::WindowAsker& a) {
  return shown<size_t>(a.choose_database(kOffered),
                       [](const size_t& i) { return std::to_string(i); });
}
std::string replace(session::WindowAsker& a) {
  // The taken agent's name "desk" is checked later in the name_taken question line.
  enroll::TakenAgent taken{kAgent, "desk", "host", std::nullopt, "1.0", std::nullopt, true};
  return shown<bool>(a.confirm_replace(taken), [](const bool& b) { return b ? "yes" : "no"; });
}

class AnswerRoundTrip : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerRoundTrip, TheClientReadsTheQuestionAndTheServiceItsAnswer) {
  const AnswerCase& c = GetParam();
  // The answer is on the socket before the asker runs, so the asker's read finds it at once and no
  // second thread is needed.
  auto pipe = test::socket_pair();
  ASSERT_TRUE(test::send_text(pipe.client.get(), c.answer().view()));
  Conversation conversation(pipe.service.get());
  session::WindowAsker asker(std::nullopt, conversation);
  EXPECT_EQ(c.ask(asker), c.result);
  // Closing the service end before reading means the client's read cannot wait for a line that
  // never comes.
  pipe.service = platform::Fd();

  auto text = test::read_line(pipe.client.get());
  ASSERT_TRUE(text);
  auto line = ServiceLine::parse(*text);
  ASSERT_TRUE(line) << line.error().to_string();
  // A question is not a final line, so the client knows to keep reading.
  EXPECT_FALSE(line->is_final());
  EXPECT_EQ(line->question(), c.question);
  // Each offer must carry the id, label and owner that were asked with, owner being
  // DatabaseChoice's owner_email.
  if (c.question == question::kDatabase) {
    std::vector<DatabaseOffer> offers = line->databases();
    ASSERT_EQ(offers.size(), kOffered.size());
    for (size_t i = 0; i < offers.size(); ++i) {
      EXPECT_EQ(offers[i].id, kOffered[i].id);
      EXPECT_EQ(offers[i].label, kOffered[i].label);
      EXPECT_EQ(offers[i].owner, kOffered[i].owner_email);
    }
  }
  if (c.question == question::kNameTaken) {
    EXPECT_EQ(line->value()["agent"]["name"], "desk");
  }
}

// Each cancel case answers with cancel_line, and the asker must report it as a cancellation rather
// than as an error.
INSTANTIATE_TEST_SUITE_P(
    EveryAnswer, AnswerRoundTrip,
    testing::Values(
        AnswerCase{"two_factor", [](auto& a) { return two_factor(a, false); },
                   [] { return two_factor_answer("12 \"34\""); }, "two_factor", "12 \"34\""},
        AnswerCase{"two_factor_again", [](auto& a) { return two_factor(a, true); },
                   [] { return two_factor_answer("9"); }, "two_factor_again", "9"},
        AnswerCase{"two_factor_cancelled", [](auto& a) { return two_factor(a, false); },
                   [] { return cancel_line(); }, "two_factor", "cancelled"},
        AnswerCase{"database", database, [] { return database_answer(18446744073709551615u); },
                   "database", "1"},
        AnswerCase{"database_cancelled", database, [] { return cancel_line(); }, "database",
                   "cancelled"},
        AnswerCase{"replace", replace, [] { return replace_answer(true); }, "name_taken", "yes"},
        AnswerCase{"keep", replace, [] { return replace_answer(false); }, "name_taken", "no"},
        AnswerCase{"replace_cancelled", replace, [] { return cancel_line(); }, "name_taken",
                   "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's final lines as the clients read them.
struct FinalCase {
  const char* name;
  nlohmann::json line;
  bool ok;
  std::optional<std::string> error;
  // Holds the "portal" value expected on a removal's final line, or empty when the line has none.
  std::optional<std::string> member;  // "portal" of a removal
};

class FinalRoundTrip : public testing::TestWithParam<FinalCase> {};

TEST_P(FinalRoundTrip, TheClientReadsTheServicesFinalLine) {
  const FinalCase& c = GetParam();
  // The line goes through the service's line_text and then the clients' parser, the same path it
  // takes over the pipe.
  auto line = ServiceLine::parse(line_text(c.line));
  ASSERT_TRUE(line) << line.error().to_string();
  EXPECT_TRUE(line->is_final());
  // A final line carries no question, so a client never mistakes it for one.
  EXPECT_EQ(line->question(), std::nullopt);
  EXPECT_EQ(line->ok(), c.ok);
  EXPECT_EQ(line->text("error"), c.error);
  EXPECT_EQ(line->text("portal"), c.member);
}

// A successful removal line is done_ok plus the removed agent id and a portal word, "told" or
// "not_told".
nlohmann::json removed(const char* portal) {
  nlohmann::json line = done_ok();
  line["removed"] = kAgent;
  line["portal"] = portal;
  return line;
}

// The access_denied case's error word must equal kAccessDenied, as the clients compare against
// that constant.
INSTANTIATE_TEST_SUITE_P(
    EveryFinalLine, FinalRoundTrip,
    testing::Values(FinalCase{"done", done_ok(), true, std::nullopt, std::nullopt},
                    FinalCase{"removed_told", removed("told"), true, std::nullopt, "told"},
                    FinalCase{"removed_not_told", removed("not_told"), true, std::nullopt,
                              "not_told"},
                    FinalCase{"refused", done_refusal("invalid_code", "no such code"), false,
                              "invalid_code", std::nullopt},
                    FinalCase{"failed", link_pipe::error_answer(Error("disk full")), false,
                              "failed", std::nullopt},
                    FinalCase{"busy", busy_line(), false, "busy", std::nullopt},
                    FinalCase{"access_denied", access_denied_line(), false,
                              std::string(kAccessDenied), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zodazador::link_pipe
