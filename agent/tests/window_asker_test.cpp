// The window asker: each question the window can answer goes out as one question line, and
// the window's answer line is checked; what the window cannot answer is refused at once.

#include "agent/src/session/window_asker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "agent/src/enroll/errors.hpp"
#include "testing/support/local_pipe.hpp"

namespace zodazador::session {
namespace {

using enroll::DatabaseChoice;
using enroll::TakenAgent;

// A result as the table compares it: the value, or "error: " and the error's chain, with
// "cancelled" for the enrolment's cancel.
template <class T>
std::string shown(const Result<T>& r, std::function<std::string(const T&)> value) {
  if (r) return value(*r);
  const Error& error = r.error();
  // Cancellation is recognised by finding an EnrollError of the Cancelled kind in the error, so a
  // cancel answer and a closed window both compare as "cancelled" whatever text the error carries;
  // any other failure compares by its full chain text.
  if (const auto* e = error.find<enroll::EnrollError>()) {
    if (e->is<enroll::EnrollError::Cancelled>()) return "cancelled";
  }
  return "error: " + error.to_string();
}

using Ask = std::function<std::string(WindowAsker&)>;

// Each helper captures its arguments by value and returns a lambda, so a Row can hold the question
// and run it later against that row's fresh asker, turning the Result into comparable text.
Ask two_factor(bool again) {
  return [again](WindowAsker& a) {
    return shown<WipedText>(a.ask_two_factor(again),
                            [](const WipedText& t) { return std::string(t.view()); });
  };
}
Ask database(std::vector<DatabaseChoice> offered) {
  return [offered](WindowAsker& a) {
    // The result is the index into `offered`, not the database id: with kThreeFour, an answer of
    // id 4 shows as "1".
    return shown<size_t>(a.choose_database(offered),
                         [](const size_t& i) { return std::to_string(i); });
  };
}
Ask replace(TakenAgent agent) {
  return [agent](WindowAsker& a) {
    return shown<bool>(a.confirm_replace(agent),
                       [](const bool& b) { return std::string(b ? "true" : "false"); });
  };
}

// The expected question lists keys in sorted order and leaves out a database's absent owner, while
// kTakenQuestion writes the agent's absent fields as null.
const std::vector<DatabaseChoice> kThreeFour = {{3, "three", std::nullopt}, {4, "four", "o@x"}};
const std::string kThreeFourQuestion =
    R"({"databases":[{"id":3,"label":"three"},{"id":4,"label":"four","owner":"o@x"}],"type":"ask","what":"database"})"
    "\n";
const TakenAgent kTaken{"ab", "desk", "host", std::nullopt, "1.0", std::nullopt, true};
const std::string kTakenQuestion =
    R"({"agent":{"agent_id":"ab","hostname":"host","last_seen_at":null,"name":"desk","online":true,"os":null,"version":"1.0"},"type":"ask","what":"name_taken"})"
    "\n";
const std::string kTwoFactor = "{\"type\":\"ask\",\"what\":\"two_factor\"}\n";

// One question asked over its own pipe, with the window's reply and both things checked
// afterwards.
struct Row {
  std::string name;
  Ask ask;
  std::optional<std::string> answer;  // none: the window closes instead
  std::string expected;
  std::string question;  // the line the window saw, "" for none
};

TEST(WindowAsker, QuestionsAndAnswers) {
  // The length rows put the largest accepted code at 64 bytes; cancel:true wins over a code and
  // cancel:false is ignored; a CRLF ending is accepted; of two offered entries with id 5 the
  // first, index 1, is chosen; a text id or a text replace flag is refused rather than converted.
  const std::vector<Row> rows = {
      {"code trimmed", two_factor(false), "{\"code\":\"  123 \"}\n", "123", kTwoFactor},
      {"asked again", two_factor(true), "{\"code\":\"9\"}\n", "9",
       "{\"type\":\"ask\",\"what\":\"two_factor_again\"}\n"},
      {"empty code", two_factor(false), "{\"code\":\"  \"}\n",
       "error: the window sent no usable two-factor code", kTwoFactor},
      {"number for code", two_factor(false), "{\"code\":123}\n",
       "error: the window sent no usable two-factor code", kTwoFactor},
      {"65-byte code", two_factor(false), "{\"code\":\" " + std::string(65, '1') + " \"}\n",
       "error: the window sent no usable two-factor code", kTwoFactor},
      {"64-byte code", two_factor(false), "{\"code\":\"" + std::string(64, '1') + "\"}\n",
       std::string(64, '1'), kTwoFactor},
      {"cancel beats a code", two_factor(false), "{\"cancel\":true,\"code\":\"1\"}\n", "cancelled",
       kTwoFactor},
      {"cancel false", two_factor(false), "{\"cancel\":false,\"code\":\"1\"}\r\n", "1", kTwoFactor},
      {"closed instead", two_factor(false), std::nullopt, "cancelled", kTwoFactor},
      {"not json", two_factor(false), "code 1\n",
       "error: the ZODAZador window's answer is not JSON", kTwoFactor},
      {"not offered", database(kThreeFour), "{\"database_id\":5}\n",
       "error: the window chose a database that was not offered", kThreeFourQuestion},
      {"offered", database(kThreeFour), "{\"database_id\":4}\n", "1", kThreeFourQuestion},
      {"first of twins",
       database({{7, "a", std::nullopt}, {5, "b", std::nullopt}, {5, "c", std::nullopt}}),
       "{\"database_id\":5}\n", "1",
       R"({"databases":[{"id":7,"label":"a"},{"id":5,"label":"b"},{"id":5,"label":"c"}],"type":"ask","what":"database"})"
       "\n"},
      {"id as text", database(kThreeFour), "{\"database_id\":\"3\"}\n",
       "error: the window chose no database", kThreeFourQuestion},
      {"database cancelled", database(kThreeFour), "{\"cancel\":true}\n", "cancelled",
       kThreeFourQuestion},
      {"replace", replace(kTaken), "{\"replace\":true}\n", "true", kTakenQuestion},
      {"keep both", replace(kTaken), "{\"replace\":false}\n", "false", kTakenQuestion},
      {"replace as text", replace(kTaken), "{\"replace\":\"yes\"}\n",
       "error: the window did not say whether to replace the agent", kTakenQuestion},
      {"text question",
       [](WindowAsker& a) {
         // The window is never asked: the expected question is "", and the error quotes the prompt
         // trimmed, "Portal e-mail: " becoming "Portal e-mail:".
         return shown<std::string>(a.ask_text("Portal e-mail: "),
                                   [](const std::string& s) { return s; });
       },
       std::nullopt, "error: the window cannot answer \"Portal e-mail:\"", ""},
      {"menu question",
       [](WindowAsker& a) {
         // The same for a menu: leading and trailing spaces go, so " Mode [1-2]: " is quoted as
         // "Mode [1-2]:".
         return shown<size_t>(a.choose(" Mode [1-2]: ", {"self", "gateway"}),
                              [](const size_t& i) { return std::to_string(i); });
       },
       std::nullopt, "error: the window cannot answer \"Mode [1-2]:\"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pipe = test::socket_pair();
    // The answer is written before asking so the asker finds it waiting; with no answer the
    // client's write side is shut, so the asker reads end of input, which the "closed instead" row
    // expects as "cancelled".
    if (row.answer) {
      ASSERT_TRUE(test::send_text(pipe.client.get(), *row.answer));
    } else {
      ::shutdown(pipe.client.get(), SHUT_WR);
    }
    link_pipe::Conversation conversation(pipe.service.get());
    WindowAsker asker(std::nullopt, conversation);
    EXPECT_EQ(row.ask(asker), row.expected);
    // Closing the service end before reading lets read_line on the client stop at end of input, so
    // a row whose question was never sent reads as "".
    pipe.service = platform::Fd();
    EXPECT_EQ(test::read_line(pipe.client.get()), row.question);
  }
}

// The password given to the constructor comes back from ask_secret with its spaces kept, and only
// once; the test writes nothing to the pipe.
TEST(WindowAsker, HandsOutThePasswordOnce) {
  auto pipe = test::socket_pair();
  link_pipe::Conversation conversation(pipe.service.get());
  WindowAsker asker(WipedText(" pw "), conversation);
  auto first = asker.ask_secret("Portal password: ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view(), " pw ");
  auto second = asker.ask_secret("Portal password: ");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "the password was already used");
}

}  // namespace
}  // namespace zodazador::session
