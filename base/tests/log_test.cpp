/*
 * Tests the log formatter and the global logger. format_line writes a timestamp with microseconds,
 * a right-aligned level, the message and key=value fields, and cleans each part so that the record
 * stays on one line. field turns values into text and does not accept secret types. The fixture
 * resets the global level and the target rules around each test and installs a capturing sink for
 * as long as it lives.
 */
#include "base/src/log.hpp"

#include <gtest/gtest.h>

#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "testing/support/capture_sink.hpp"

namespace zodazador::log {
namespace {

// The UTF-8 bytes of the replacement character that stands in for each unsafe character.
const std::string kFffd = "\xEF\xBF\xBD";

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    set_level(Level::Info);
    clear_target_levels();
  }
  void TearDown() override {
    set_level(Level::Info);
    clear_target_levels();
  }
  std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
  // Declared after capture, because members are initialised in declaration order and this one
  // needs the capture sink.
  ScopedSink scoped{capture};
};

TEST(FormatLine, LineForm) {
  // The last two fields are whole seconds and microseconds; the line shows them as UTC time with
  // six fraction digits.
  const Record r{Level::Info,
                 "zodazador_agent::run",
                 "starting binding",
                 {field("binding", "ab12"), field("database", 12), field("name", "Home PC")},
                 1772352902,
                 123456};
  EXPECT_EQ(format_line(r),
            "2026-03-01T08:15:02.123456Z  INFO starting binding binding=ab12 database=12 "
            "name=Home PC\n");
}

TEST(FormatLine, LevelsAreRightAligned) {
  struct Case {
    Level level;
    const char* name;
    const char* column;
  };
  // The level column is five wide, so each four-letter name gets one leading space.
  const Case cases[] = {{Level::Error, "ERROR", "ERROR"},
                        {Level::Warn, "WARN", " WARN"},
                        {Level::Info, "INFO", " INFO"},
                        {Level::Debug, "DEBUG", "DEBUG"}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_name(c.level), c.name);
    const Record r{c.level, "t", "m", {}, 0, 0};
    EXPECT_EQ(format_line(r), std::string("1970-01-01T00:00:00.000000Z ") + c.column + " m\n");
  }
}

TEST(FormatLine, EveryPartOfTheLineIsSanitized) {
  // The message, the field names and the field values are each cleaned. An escape byte is
  // replaced, while the text after it stays.
  const Record r{Level::Warn, "t",
                 "bad\nname", {{"who", "\x1B[31mmallory\xE2\x80\xAE"}, {"na\rme", "x\xFFy"}},
                 0,           0};
  const std::string line = format_line(r);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN bad" + kFffd + "name who=" + kFffd +
                      "[31mmallory" + kFffd + " na" + kFffd + "me=x" + kFffd + "y\n");
  // The only line feed left is the one that ends the line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(CleanLine, OneTrailingLineFeed) {
  struct Case {
    std::string in, out;
  };
  // Exactly one line feed ends the result: one already at the end is kept and a missing one is
  // added. Any other line feed or carriage return becomes the replacement character.
  const Case cases[] = {
      {"abc\n", "abc\n"},
      {"abc", "abc\n"},
      {"abc\n\n", "abc" + kFffd + "\n"},
      {"a\r\n", "a" + kFffd + "\n"},
      {"", "\n"},
      {"\xC3(", kFffd + "(\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_line(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Field, ShowsValuesAsSuch) {
  EXPECT_EQ(field("online", true), (Field{"online", "true"}));
  EXPECT_EQ(field("database", 12), (Field{"database", "12"}));
  EXPECT_EQ(field("port", uint16_t{443}), (Field{"port", "443"}));
  EXPECT_EQ(field("name", std::string("x")), (Field{"name", "x"}));
  EXPECT_EQ(field("error", Error("no route").context("send heartbeat")),
            (Field{"error", "send heartbeat: no route"}));
}

// A secret cannot become a field by accident.
template <class T>
concept Fieldable = requires(const T& v) {
  field("x", v);
};
// Each of these has a field overload and the secret types have none, so passing a secret to field
// does not compile.
static_assert(Fieldable<int> && Fieldable<std::string> && Fieldable<Error>);
static_assert(!Fieldable<WipedText> && !Fieldable<Seed> && !Fieldable<SecretBuffer>);

// Records below the level never reach the sink; lowering the threshold to Debug afterwards lets
// the last debug record through.
TEST_F(LogTest, MaxLevelFilters) {
  info("a", "shown");
  debug("a", "hidden");
  set_level(Level::Warn);
  EXPECT_FALSE(enabled(Level::Info));
  EXPECT_TRUE(enabled(Level::Error));
  info("a", "hidden too");
  warn("a", "warned");
  error("a", "failed");
  set_level(Level::Debug);
  debug("a", "debugged");

  std::vector<std::string> messages;
  for (const auto& r : capture->records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"shown", "warned", "failed", "debugged"}));
}

// A target rule overrides the global level for that target and for every target below it after
// "::". A target that only shares the leading characters keeps the global level.
TEST_F(LogTest, TargetRuleLimitsATargetAndItsChildren) {
  set_level(Level::Debug);
  set_target_level("p2p::net_report", Level::Error);
  warn("p2p::net_report", "a");
  debug("p2p::net_report::probe", "b");
  error("p2p::net_report", "c");
  warn("p2p::net_reporter", "d");  // a different module that merely shares the prefix
  debug("p2p", "e");
  EXPECT_FALSE(enabled(Level::Warn, "p2p::net_report::x"));
  EXPECT_TRUE(enabled(Level::Warn, "p2p"));

  std::vector<std::string> messages;
  for (const auto& r : capture->records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"c", "d", "e"}));
}

TEST_F(LogTest, EmitStampsAndSanitizes) {
  const uint64_t before = time::unix_now();
  info("zodazador::agent", "device said\nhello", {field("target", "db\xE2\x80\xAE.local")});
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, Level::Info);
  EXPECT_EQ(r.target, "zodazador::agent");
  EXPECT_EQ(r.message, "device said" + kFffd + "hello");
  EXPECT_EQ(r.fields, (std::vector<Field>{{"target", "db" + kFffd + ".local"}}));
  EXPECT_GE(r.unix_time, before);
  EXPECT_LE(r.unix_time, time::unix_now());
  EXPECT_LT(r.micros, 1'000'000u);
  EXPECT_TRUE(capture->contains("said"));
  // The first 27 characters are the timestamp, which changes from run to run; the rest begins with
  // the padded level.
  EXPECT_EQ(capture->lines()[0].substr(27),
            "  INFO device said" + kFffd + "hello target=db" + kFffd + ".local\n");
}

TEST_F(LogTest, RemovedSinkHearsNothing) {
  auto other = std::make_shared<CaptureSink>();
  add_sink(other);
  info("a", "one");
  remove_sink(other);
  info("a", "two");
  EXPECT_EQ(other->records().size(), 1u);
  EXPECT_EQ(capture->records().size(), 2u);
  capture->clear();
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(LogTest, StderrSinkWritesTheFormattedLine) {
  auto sink = std::make_shared<StderrSink>();
  ScopedSink on_stderr(sink);
  testing::internal::CaptureStderr();
  warn("a", "to the console", {field("code", 7)});
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_GT(out.size(), 27u);
  EXPECT_EQ(out.substr(27), "  WARN to the console code=7\n");
}

}  // namespace
}  // namespace zodazador::log
