// The update check against a feed served on loopback, in virtual days.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/portal/test_portal.hpp"
#include "testing/support/env.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/time_scale.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/update/check.hpp"

namespace zodazador::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Seconds in a day; the virtual clock moves in these units.
constexpr int64_t kDay = 86'400;
// Rounds a fixed Unix time down to the start of its UTC day and adds ten hours, so an hour later
// stays on the same day while a further kDay crosses into the next.
constexpr int64_t kMorning = 1'700'000'000 - 1'700'000'000 % kDay + 10 * 3600;  // 10:00

// The smallest body the check accepts as a feed: a JSON object with a version string.
std::string feed(std::string_view version) { return nlohmann::json{{"version", version}}.dump(); }

// Each test gets its own data folder, a cleared environment and a fresh HTTPS test server. now is
// the virtual clock the hooks read, while toasts and events record what the check told the user
// and the loop.
struct UpdateCheck : ::testing::Test {
  test::TempDir tmp;
  test::ScopedEnv env;
  std::unique_ptr<test::TestPortal> server;
  int64_t now = kMorning;
  std::vector<std::string> toasts;
  std::vector<std::string> events;

  void SetUp() override {
    // Both variables are removed so a feed address or notification setting in the running
    // environment cannot change the results.
    env.set("ZODAZADOR_UPDATE_FEED", std::nullopt).set("ZODAZADOR_NOTIFY", std::nullopt);
    env.set("XDG_DATA_HOME", (tmp / "xdg").string());
    // The check keeps process-wide status (the shown result and the checking flag), so it is reset
    // before and after each test to keep results from carrying over.
    reset_for_testing();
    auto s = test::TestPortal::start();
    ASSERT_TRUE(s) << s.error().to_string();
    server = std::move(*s);
  }
  void TearDown() override {
    reset_for_testing();
    app::set_logging_flag_for_testing(false);
  }

  CheckHooks hooks() {
    // The hooks replace the feed address, trust file, clock, calendar, toast and data folder, so a
    // check runs entirely against the local server in virtual time.
    CheckHooks h;
    h.builtin_feed = server->url() + std::string(kFeedPath);
    h.ca_file = server->ca_file();
    h.timeout = std::chrono::seconds(10);
    h.data_dir = tmp / "data";
    h.now = [this] { return now; };
    // Local days in UTC, so the test does not depend on the machine's zone.
    h.local_date = [](int64_t t) { return LocalDate{1970, 1, static_cast<int>(t / kDay)}; };
    h.toast = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "ZODAZador");
      toasts.push_back(text);
    };
    return h;
  }
  app::EventProxy proxy() {
    return [this](app::TrayEvent e) {
      // Only whether an event is a Refresh matters to these tests; every other event is recorded
      // as other.
      events.push_back(std::holds_alternative<app::event::Refresh>(e) ? "refresh" : "other");
      return true;
    };
  }
  // Replaces the reply for the feed path, so a test can change the answer between checks.
  void serve(std::string body, int status = 200) {
    server->set_default(std::string(kFeedPath), test::ScriptedReply(status, std::move(body)));
  }
  void daily() { check(Reason::Daily, app::Lang::En, proxy(), hooks()); }
  void asked() { check(Reason::Asked, app::Lang::En, proxy(), hooks()); }
  // Requests the server saw on the feed path, that is, real downloads.
  size_t downloads() const { return server->count(kFeedPath); }
  Settings settings() const { return read_settings(tmp / "data"); }
  // The result the page would show, read through the status lock.
  std::optional<CheckResult> shown() const { return lock_status().result; }
};

TEST_F(UpdateCheck, FirstDailyCheckFindsANewerVersionAndTellsOnce) {
  serve(feed("1.2.4"));
  daily();
  EXPECT_EQ(downloads(), 1u);
  // Fields in order are enabled, last_check, notified and available; after the first newer find,
  // notified and available both hold 1.2.4.
  EXPECT_EQ(settings(), (Settings{true, kMorning, "1.2.4", "1.2.4"}));
  // The settings are pretty-printed with two-space indentation in a fixed key order; the .tmp file
  // used on the way must be gone afterwards.
  EXPECT_EQ(test::get_file(tmp / "data" / "update-check.json"),
            "{\n  \"enabled\": true,\n  \"last_check\": " + std::to_string(kMorning) +
                ",\n  \"notified\": \"1.2.4\",\n  \"available\": \"1.2.4\"\n}");
  EXPECT_FALSE(fs::exists(tmp / "data" / "update-check.json.tmp"));
  EXPECT_THAT(toasts, ElementsAre(app::translate_fill(app::Lang::En, "notice.update", "1.2.4")));
  EXPECT_THAT(events, ElementsAre("refresh"));
  // The daily check speaks through its toast; the page shows no result it did not ask for.
  EXPECT_FALSE(shown());
  EXPECT_FALSE(lock_status().checking);
  auto request = server->requests(kFeedPath).at(0);
  EXPECT_EQ(request.method, "GET");
  // The user agent carries the running version, 1.2.3, which is what the feed's version is
  // compared against.
  EXPECT_EQ(request.header("user-agent"), "ZODAZador/1.2.3");

  // Later the same day nothing is fetched; the next day the same version is not told again.
  now += 3600;
  // One hour later is the same UTC day, so the daily check does not download.
  daily();
  EXPECT_EQ(downloads(), 1u);
  // A day later it downloads again, but notified already holds 1.2.4, so no second toast is sent.
  now += kDay;
  daily();
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(settings().last_check, now);
  EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(UpdateCheck, FailedCheckIsTriedAgainTheSameDay) {
  serve("{}", 503);
  daily();
  // A failed check leaves settings, last_check included, untouched, so the next daily call the
  // same day tries again.
  EXPECT_EQ(settings(), Settings{}) << "a failure changes nothing";
  now += 3600;
  serve(feed("1.2.3"));
  daily();
  EXPECT_EQ(downloads(), 2u);
  // The running version is no news: notified and available stay empty and no toast is sent.
  EXPECT_EQ(settings(), (Settings{true, now, std::nullopt, std::nullopt}));
  EXPECT_THAT(toasts, IsEmpty());
}

TEST_F(UpdateCheck, SwitchedOffDailyButAskedStillChecks) {
  // With daily checks switched off, the daily call must neither download nor post any event.
  write_settings(tmp / "data", Settings{false, std::nullopt, std::nullopt, std::nullopt});
  serve(feed("1.3.0"));
  daily();
  EXPECT_EQ(downloads(), 0u);
  EXPECT_THAT(events, IsEmpty());
  asked();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(shown(), (CheckResult{CheckResult::Available{"1.3.0"}}));
  // Marked as told without a toast: the page showed it.
  EXPECT_EQ(settings(), (Settings{false, now, "1.3.0", "1.3.0"}));
  EXPECT_THAT(toasts, IsEmpty());
  // The asked check posts two Refresh events here, where the daily check in the first test posted
  // one.
  EXPECT_THAT(events, ElementsAre("refresh", "refresh"));
}

TEST_F(UpdateCheck, FeedAnswers) {
  struct Case {
    std::string body;
    int status;
    CheckResult want;  // Failed with "" means any failure text
  };
  const std::string not_feed(kNotTheFeed);
  // Versions compare by number rather than as text: 1.10.0 is newer than 1.2.3, and so is
  // 01.02.004, which is shown in its own spelling. Surrounding white space is trimmed. A body that
  // is not an object with a non-blank version string fails with the fixed not-the-feed text, while
  // an HTTP error fails with a text naming its status.
  const Case cases[] = {
      {feed("1.2.3"), 200, {CheckResult::Latest{}}},
      {feed("1.10.0"), 200, {CheckResult::Available{"1.10.0"}}},
      {feed("01.02.004"), 200, {CheckResult::Available{"01.02.004"}}},
      {feed("2.0"), 200, {CheckResult::Latest{}}},
      {feed("  1.3.0\n"), 200, {CheckResult::Available{"1.3.0"}}},
      {feed("1.2.2"), 200, {CheckResult::Latest{}}},
      {"not json", 200, {CheckResult::Failed{not_feed}}},
      {"[\"1.3.0\"]", 200, {CheckResult::Failed{not_feed}}},
      {R"({"version": 130})", 200, {CheckResult::Failed{not_feed}}},
      {R"({"version": "  "})", 200, {CheckResult::Failed{not_feed}}},
      {R"({"name": "zodazador"})", 200, {CheckResult::Failed{not_feed}}},
      {feed("9.9.9"), 404, {CheckResult::Failed{""}}},
  };
  for (const Case& c : cases) {
    // Status is reset per case so each asked check shows its own result, not one left from the
    // case before.
    reset_for_testing();
    serve(c.body, c.status);
    asked();
    auto got = shown();
    ASSERT_TRUE(got) << c.body;
    const auto* f = c.want.get<CheckResult::Failed>();
    // A Failed with an empty text marks the HTTP error case, whose text only has to mention the
    // status code.
    if (f && f->text.empty()) {
      ASSERT_TRUE(got->get<CheckResult::Failed>()) << c.body;
      EXPECT_THAT(got->get<CheckResult::Failed>()->text, HasSubstr("404")) << c.body;
    } else {
      EXPECT_EQ(*got, c.want) << c.body;
    }
  }
  // The latest version clears what an earlier check found.
  EXPECT_EQ(settings().available, std::nullopt);
}

TEST_F(UpdateCheck, AnswerAboveOneMebibyteFails) {
  // Two mebibytes, twice the limit; the failure text names the limit in bytes, 1048576.
  std::string big =
      "{\"version\": \"1.3.0\", \"pad\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  serve(big);
  asked();
  std::optional<CheckResult> got = shown();
  ASSERT_TRUE(got && got->get<CheckResult::Failed>());
  EXPECT_THAT(got->get<CheckResult::Failed>()->text, HasSubstr("1048576"));
  // The same feed sent in chunks, without a length up front, is cut off as well.
  test::ScriptedReply chunked(200, big);
  chunked.chunked = true;
  // Chunked transfer announces no length, so the limit must also hold while the body is being
  // read.
  server->set_default(std::string(kFeedPath), chunked);
  reset_for_testing();
  asked();
  got = shown();
  ASSERT_TRUE(got && got->get<CheckResult::Failed>());
  EXPECT_THAT(got->get<CheckResult::Failed>()->text, HasSubstr("1048576"));
}

TEST_F(UpdateCheck, OnlyTheBuiltInFeedIsHeldToHttps) {
  auto plain = test::TestPortal::start({.tls = false});
  ASSERT_TRUE(plain);
  (*plain)->set_default(std::string(kFeedPath), test::ScriptedReply(200, feed("1.4.0")));
  const std::string plain_feed = (*plain)->url() + std::string(kFeedPath);

  CheckHooks h = hooks();
  // The built-in address now points at a plain-HTTP server; the check refuses before connecting,
  // so that server records no request.
  h.builtin_feed = plain_feed;
  check(Reason::Asked, app::Lang::En, proxy(), h);
  std::optional<CheckResult> refused = shown();
  ASSERT_TRUE(refused && refused->get<CheckResult::Failed>());
  EXPECT_EQ((*plain)->count(kFeedPath), 0u);

  // A feed the user named may be plain HTTP; white space around it is trimmed.
  env.set("ZODAZADOR_UPDATE_FEED", "  " + plain_feed + "\t");
  reset_for_testing();
  asked();
  EXPECT_EQ(shown(), (CheckResult{CheckResult::Available{"1.4.0"}}));
  EXPECT_EQ((*plain)->count(kFeedPath), 1u);

  // Only white space: the built-in feed.
  env.set("ZODAZADOR_UPDATE_FEED", " \t ");
  // feed_address gives back the built-in address it is handed when the variable holds only white
  // space.
  EXPECT_EQ(feed_address("https://x/y"), "https://x/y");
  serve(feed("1.2.3"));
  reset_for_testing();
  asked();
  EXPECT_EQ(shown(), (CheckResult{CheckResult::Latest{}}));
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(UpdateCheck, AskedDuringADailyCheckWaitsForItsAnswer) {
  // arrived tells the test that the daily download has reached the server; asked_done releases the
  // held reply once the asked check has been made.
  std::promise<void> arrived, asked_done;
  std::shared_future<void> go = asked_done.get_future().share();
  test::ScriptedReply held;
  held.responder = [&](const test::RecordedRequest&) {
    arrived.set_value();
    // The responder holds the daily download until released, with a scaled ten-second cap so a
    // broken test cannot hang.
    go.wait_for(test::scaled(std::chrono::seconds(10)));
    return test::ScriptedReply(200, feed("1.5.0"));
  };
  server->set_default(std::string(kFeedPath), held);
  std::thread daily_thread([&] { daily(); });
  ASSERT_EQ(arrived.get_future().wait_for(test::scaled(std::chrono::seconds(10))),
            std::future_status::ready);
  // The asked call returns at once without a second download while the daily check is still
  // running; that check's answer then reaches the page as if asked, with no toast.
  asked();
  EXPECT_TRUE(lock_status().checking);
  asked_done.set_value();
  daily_thread.join();
  EXPECT_EQ(downloads(), 1u) << "no second download";
  EXPECT_EQ(shown(), (CheckResult{CheckResult::Available{"1.5.0"}}));
  EXPECT_FALSE(lock_status().checking);
  EXPECT_THAT(toasts, IsEmpty()) << "the page shows it";
  EXPECT_EQ(settings().notified, "1.5.0");
}

TEST_F(UpdateCheck, DailyResultsReachThePageOnlyOverAnEarlierAnswer) {
  serve(feed("1.2.3"));
  asked();
  ASSERT_EQ(shown(), (CheckResult{CheckResult::Latest{}}));
  now += kDay;
  serve("{}", 500);
  daily();
  EXPECT_EQ(shown(), (CheckResult{CheckResult::Latest{}})) << "a failure does not replace it";
  serve(feed("1.6.0"));
  // A newer version found by a daily check replaces the page's earlier answer and is also toasted,
  // once.
  daily();
  EXPECT_EQ(shown(), (CheckResult{CheckResult::Available{"1.6.0"}}));
  EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(UpdateCheck, NotifyZeroSilencesTheToastButMarksTheVersion) {
  // A value of 0 only mutes the toast; notified is still set, so 1.2.9 is not toasted later.
  env.set("ZODAZADOR_NOTIFY", "0");
  serve(feed("1.2.9"));
  daily();
  EXPECT_THAT(toasts, IsEmpty());
  EXPECT_EQ(settings().notified, "1.2.9");
}

TEST_F(UpdateCheck, LogLines) {
  app::set_logging_flag_for_testing(true);
  serve(feed("1.2.4"));
  daily();
  reset_for_testing();
  serve("x");
  asked();
  std::string log = test::get_file(app::window_log_path());
  // Each check logs one line naming its reason and the result in log_form.
  EXPECT_THAT(log, HasSubstr(" update check (daily): Available(\"1.2.4\")\n"));
  EXPECT_THAT(
      log, HasSubstr(" update check (asked): Failed(\"the answer is not the ZODAZador feed\")\n"));
  EXPECT_EQ(log_form({CheckResult::Latest{}}), "Latest");
  // Quotes and backslashes inside the failure text are escaped, so each line holds one well-formed
  // quoted string.
  EXPECT_EQ(log_form({CheckResult::Failed{"a \"b\" \\c"}}), "Failed(\"a \\\"b\\\" \\\\c\")");
}

TEST_F(UpdateCheck, TimerWaitsThirtySecondsThenAnHourAfterEachCheck) {
  serve(feed("1.2.3"));
  struct Stop {};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<size_t> downloads_at_sleep;
  CheckHooks h = hooks();
  h.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    downloads_at_sleep.push_back(downloads());
    // Throwing from the third sleep is the only way out of the timer's loop here, and the test
    // expects the exception to come through.
    if (sleeps.size() == 3) throw Stop{};
    // Each sleep advances the clock by its own length plus a whole day, so every wake falls on a
    // new day and downloads.
    now += std::chrono::duration_cast<std::chrono::seconds>(d).count() + kDay;
  };
  EXPECT_THROW(timer(proxy(), h), Stop);
  EXPECT_THAT(sleeps,
              ElementsAre(std::chrono::milliseconds(30'000), std::chrono::milliseconds(3'600'000),
                          std::chrono::milliseconds(3'600'000)));
  // No download before the first 30-second wait, and one more after each wait: the check runs
  // after each sleep, not before it.
  EXPECT_THAT(downloads_at_sleep, ElementsAre(0u, 1u, 2u));
}

TEST(UpdateSettings, ReadLeniently) {
  test::TempDir tmp;
  struct Case {
    std::string text;
    Settings want;
  };
  const Settings def;
  // The first case keeps its valid fields while an unknown key and a null available are accepted.
  // A wrong type, a fraction, a value just past the int64 range, a repeated key, a non-object or
  // unparsable text each make the whole file read as defaults.
  const Case cases[] = {
      {R"({"enabled": false, "last_check": -5, "notified": "1.2.4", "available": null, "x": [1]})",
       {false, -5, "1.2.4", std::nullopt}},
      {R"({})", def},
      {R"({"enabled": null, "last_check": null})", def},
      {R"({"enabled": false, "last_check": 1.5})", def},
      {R"({"enabled": false, "last_check": 9223372036854775808})", def},
      {R"({"enabled": false, "notified": 3})", def},
      {R"({"enabled": false, "enabled": false})", def},
      {R"([true])", def},
      {"not json", def},
      {"", def},
  };
  for (const Case& c : cases) {
    test::put_file(tmp / "update-check.json", c.text);
    EXPECT_EQ(read_settings(tmp.path()), c.want) << c.text;
  }
  EXPECT_EQ(read_settings(tmp / "missing"), def);
  EXPECT_FALSE(fs::exists(tmp / "missing")) << "reading makes no folder";

  // Written into a folder made on the way, and read back.
  Settings s{false, 7, std::nullopt, "2.0.0"};
  write_settings(tmp / "a" / "b", s);
  EXPECT_EQ(read_settings(tmp / "a" / "b"), s);
  EXPECT_EQ(settings_text(s),
            "{\n  \"enabled\": false,\n  \"last_check\": 7,\n  \"notified\": null,\n  "
            "\"available\": \"2.0.0\"\n}");
  // A target that cannot be replaced leaves no temporary file behind.
  fs::create_directories(tmp / "c" / "update-check.json" / "x");
  // The target is a non-empty folder, so replacing it cannot succeed.
  write_settings(tmp / "c", s);
  EXPECT_FALSE(fs::exists(tmp / "c" / "update-check.json.tmp"));
}

}  // namespace
}  // namespace zodazador::update
