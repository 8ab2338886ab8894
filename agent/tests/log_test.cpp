/*
 * Tests the agent's logging over a state directory. start_logging returns a Sink that writes to
 * the log file only while the logging-on marker exists, with an optional echo to standard error,
 * and set_logging creates or removes that marker and frames the switch with lines of its own.
 * level_from_env and target levels decide which lines pass, LogWriter rotates full files into
 * numbered copies, and move_old_logs and ensure_log_dir tidy the log folder. The fixture undoes
 * the global state each test changes, because the switch, the level, the target levels and the
 * environment outlive a test.
 */
#include "agent/src/log.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <regex>

#include "agent/tests/files_fixture.hpp"
#include "p2p/src/log_targets.hpp"
#include "p2p/src/relay/client.hpp"
#include "testing/support/async.hpp"

namespace zodazador::log {
namespace {

namespace stdfs = std::filesystem;
using test::get_file;
using test::put_file;

// Splits a file's text at each newline; text after the last newline is dropped, so only complete
// lines count.
std::vector<std::string> lines_of(const stdfs::path& p) {
  std::vector<std::string> out;
  std::string text = get_file(p), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// A state directory with the agent's logging started on it; the facade is put back afterwards.
class AgentLog : public files::StateDirTest {
 protected:
  void SetUp() override {
    files::StateDirTest::SetUp();
    // The state directory must exist before the log file's path is taken from it.
    ASSERT_TRUE(files::ensure_dir(state.root));
    file = log_file_path(state.root);
  }
  void TearDown() override {
    // Undoes everything a test may have set: the sink, the global switch, the level, the
    // per-target levels and the environment variable, so the next test starts from off and Info.
    if (sink) remove_sink(sink);
    set_logging_on(false);
    set_level(Level::Info);
    clear_target_levels();
    unsetenv("ZODAZADOR_LOG");
    files::StateDirTest::TearDown();
  }
  // With echo set, each line is also copied to standard error.
  void start(bool echo = false) { sink = start_logging(state.root, file, echo); }

  stdfs::path file;
  std::shared_ptr<Sink> sink;
};

TEST_F(AgentLog, NothingReachesTheFileWithoutTheMarkerButTheEchoShowsIt) {
  start(true);
  ::testing::internal::CaptureStderr();
  // Fields follow the message as name=value pairs, in the order given.
  info("zodazador_agent::run", "starting binding", {field("binding", "ab"), field("database", 12)});
  std::string echoed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(echoed, ::testing::EndsWith(" INFO starting binding binding=ab database=12\n"));
  // Without the logging-on marker, not even the log folder is created.
  EXPECT_FALSE(stdfs::exists(logs_dir(state.root)));
}

TEST_F(AgentLog, LinesAreTimeLevelMessageAndFields) {
  put_file(state.root / "logging-on", "");
  start();
  info("zodazador_agent::run", "starting binding",
       {field("binding", "ab"), field("database", 12), field("name", "office pc")});
  // The newline inside the message is replaced, so each call stays on one line; the check below
  // expects the replacement bytes in its place.
  warn("zodazador_agent::run", "two\nlines", {field("online", true)});
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  // A line starts with a UTC timestamp to the microsecond, and INFO follows it after two spaces.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO starting binding )"
                           R"(binding=ab database=12 name=office pc)")))
      << lines[0];
  EXPECT_THAT(lines[1], ::testing::EndsWith("  WARN two\xEF\xBF\xBDlines online=true"));
}

// The file shows both switch lines around the line logged while the switch was on; the lines
// logged before and after are not written.
TEST_F(AgentLog, SwitchingFramesTheFile) {
  start();
  info("t", "before");
  ASSERT_TRUE(set_logging(state.root, true));
  EXPECT_TRUE(stdfs::is_regular_file(state.root / "logging-on"));
  info("t", "while on");
  ASSERT_TRUE(set_logging(state.root, false));
  EXPECT_FALSE(stdfs::exists(state.root / "logging-on"));
  info("t", "after");
  // Turning off a switch that is already off succeeds and adds no line, as the count of three
  // shows.
  ASSERT_TRUE(set_logging(state.root, false));

  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("INFO log file turned on"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("INFO while on"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("INFO log file turned off"));
}

TEST_F(AgentLog, FailedMarkerKeepsTheSwitchOff) {
  start();
  // A directory with contents in the marker's place makes writing the marker fail; set_logging
  // then reports the failure and the switch stays off.
  stdfs::create_directories(state.root / "logging-on" / "x");
  EXPECT_FALSE(set_logging(state.root, true));
  EXPECT_FALSE(logging_on());
}

TEST_F(AgentLog, LevelFromTheEnvironment) {
  struct Case {
    const char* value;
    Level want;
  };
  // Only lowercase names are recognised: "Debug", an empty value and an unset variable all give
  // Info.
  for (Case c : {Case{"debug", Level::Debug}, Case{"Debug", Level::Info}, Case{"warn", Level::Warn},
                 Case{"error", Level::Error}, Case{"", Level::Info}, Case{nullptr, Level::Info}}) {
    EXPECT_EQ(level_from_env(c.value), c.want) << (c.value ? c.value : "unset");
  }
  setenv("ZODAZADOR_LOG", "debug", 1);
  put_file(state.root / "logging-on", "");
  start();
  debug("zodazador_agent::run", "shown");
  // Lines under the relay target are held back below error even at debug level: the warn is
  // dropped and the error is kept.
  warn(std::string(p2p::kRelayLogTarget) + "::probe", "hidden");
  error(std::string(p2p::kRelayLogTarget), "kept");
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("DEBUG shown"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("ERROR kept"));
}

// The endpoint layer's own relay client, failing to reach a relay again and again, writes no
// line at any level below error, with the log at debug.
TEST_F(AgentLog, AnUnreachableRelayWritesNoLineAtEveryBackOff) {
  setenv("ZODAZADOR_LOG", "debug", 1);
  put_file(state.root / "logging-on", "");
  start();
  asio::io_context io;
  p2p::RelayOptions options;
  // Short back-offs fit many refused attempts into the time the loop runs.
  options.backoff_initial = std::chrono::milliseconds(5);
  options.backoff_max = std::chrono::milliseconds(10);
  options.connect_timeout = std::chrono::milliseconds(2'000);
  // Port 1 of loopback: nothing listens, every attempt is refused at once.
  const std::string url = "https://127.0.0.1:1";
  auto relays = std::make_unique<p2p::relay::RelayClients>(
      io.get_executor(), Seed(), std::vector<p2p::RelayServer>{{url}}, options, nullptr,
      [](const std::string&, std::vector<p2p::relay::RelayedPacket>) {});
  // The first relay reaching Failed shows that at least one attempt was refused.
  auto failed = [&] {
    auto s = relays->status();
    return !s.empty() && s[0].status == p2p::RelayState::Status::Failed;
  };
  ASSERT_TRUE(test::run_until(io, failed, std::chrono::seconds(10)));
  // Tens of back-offs of 5 to 10 ms, each after a refused attempt.
  io.run_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(failed());
  // Destroying the client and running the loop a little longer lets its pending handlers finish
  // before the file is read.
  relays.reset();
  io.run_for(std::chrono::milliseconds(50));
  // The marker line proves the file is being written, so finding no relay line in it means
  // something.
  debug("zodazador_agent::run", "marker");
  auto lines = lines_of(file);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("relay"))) << line;
  }
  EXPECT_THAT(lines.back(), ::testing::EndsWith("DEBUG marker"));
}

TEST_F(AgentLog, RotationShiftsTheOldFiles) {
  stdfs::create_directories(file.parent_path());
  // A file just under the limit plus three numbered copies: one more 600-byte line goes over the
  // limit, so the file rotates before the line is written, the copies shift up by one and the
  // third is dropped, leaving no fourth.
  put_file(file, std::string(1'048'000, 'x'));
  for (int n = 1; n <= 3; ++n) put_file(numbered_path(file, n), "old " + std::to_string(n));
  // The writer writes only while the global switch is on.
  set_logging_on(true);
  LogWriter writer(file);
  std::string line = std::string(599, 'y') + "\n";
  writer.write(line);
  EXPECT_EQ(get_file(file), line);
  EXPECT_EQ(stdfs::file_size(numbered_path(file, 1)), 1'048'000u);
  EXPECT_EQ(get_file(numbered_path(file, 2)), "old 1");
  EXPECT_EQ(get_file(numbered_path(file, 3)), "old 2");
  EXPECT_FALSE(stdfs::exists(numbered_path(file, 4)));

  // Only a file that holds something rotates: an overlong line stays whole in the fresh file,
  // and the next line moves it away.
  std::string huge = std::string(1'100'000, 'z') + "\n";
  // A fresh writer on a removed file: an oversized first line is not rotated into a copy, because
  // the file held nothing.
  LogWriter fresh(file);
  stdfs::remove(file);
  fresh.write(huge);
  EXPECT_EQ(stdfs::file_size(file), huge.size());
  // The next write finds the file over the limit and rotates it first, shifting the older copies
  // again.
  fresh.write("next\n");
  EXPECT_EQ(get_file(file), "next\n");
  EXPECT_EQ(stdfs::file_size(numbered_path(file, 1)), huge.size());
  EXPECT_EQ(stdfs::file_size(numbered_path(file, 2)), 1'048'000u);
  EXPECT_EQ(get_file(numbered_path(file, 3)), "old 1");
  // Four entries remain in the folder: the file and its three numbered copies.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(file.parent_path()), {}), 4);
}

TEST_F(AgentLog, WriterOpensItsFolderAndSurvivesALinkInThePlaceOfTheFile) {
  set_logging_on(true);
  LogWriter writer(file);
  writer.write("one\n");
  // The writer creates the log folder with mode 02775, setgid plus group write.
  EXPECT_EQ(files::mode_of(file.parent_path()), 02775u);
  EXPECT_EQ(get_file(file), "one\n");

  put_file(tmp / "elsewhere", "keep");
  stdfs::remove(file);
  // A symbolic link in the file's place must not lead the writer to write through it; the target
  // keeps its text.
  stdfs::create_symlink(tmp / "elsewhere", file);
  LogWriter other(file);
  other.write("two\n");
  EXPECT_EQ(get_file(tmp / "elsewhere"), "keep");
}

TEST_F(AgentLog, OldLogsMoveUnlessTheLogFolderHasThemAlready) {
  put_file(state.root / "zodazador-agent.log", "old main");
  put_file(state.root / "zodazador-agent.log.2", "old two");
  put_file(state.root / "launchd.log", "launchd");
  put_file(state.root / "launchd.log.1", "numbered");
  stdfs::create_directories(logs_dir(state.root));
  put_file(logs_dir(state.root) / "zodazador-agent.log", "current");
  put_file(tmp / "target", "t");
  stdfs::create_symlink(tmp / "target", state.root / "zodazador-agent.log.3");

  // A file moves only when the log folder lacks its name, so the main log stays where it is; a
  // numbered agent log and launchd.log move, while launchd.log.1 and the symbolic link stay in
  // place.
  move_old_logs(state.root);
  EXPECT_EQ(get_file(state.root / "zodazador-agent.log"), "old main");
  EXPECT_EQ(get_file(logs_dir(state.root) / "zodazador-agent.log"), "current");
  EXPECT_EQ(get_file(logs_dir(state.root) / "zodazador-agent.log.2"), "old two");
  EXPECT_EQ(get_file(logs_dir(state.root) / "launchd.log"), "launchd");
  EXPECT_TRUE(stdfs::exists(state.root / "launchd.log.1"));
  EXPECT_TRUE(stdfs::is_symlink(state.root / "zodazador-agent.log.3"));
  EXPECT_FALSE(stdfs::exists(logs_dir(state.root) / "zodazador-agent.log.3"));
}

TEST_F(AgentLog, EnsureLogDirNeedsTheStateDirectory) {
  // ensure_log_dir creates the folder only inside an existing state directory; with a missing one
  // it creates nothing.
  ensure_log_dir(state.root);
  EXPECT_EQ(files::mode_of(logs_dir(state.root)), 02775u);
  ensure_log_dir(tmp / "missing");
  EXPECT_FALSE(stdfs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace zodazador::log
