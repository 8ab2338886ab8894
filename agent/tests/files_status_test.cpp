/*
 * Tests the status record's text form against two sample documents. parse_status followed by
 * format_status must give back each sample byte for byte. The reader must accept or refuse one-key
 * variations of the offline sample, with exact error texts. Each problem word must read back as
 * its Problem value. read_status must tell a missing status file, a malformed one and a whole one
 * apart. Every variation is built by overall_with from kOverall, so a case differs from a
 * known-readable document by a single key.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "agent/tests/files_fixture.hpp"

namespace zodazador::files {
namespace {

using test::put_file;

// A connected status with every field set, including one tunnel and a problem. Its spacing and key
// order are exactly what format_status must reproduce.
const std::string kBinding = R"({
  "state": "connected",
  "agent_id": ")" + std::string(64, 'b') +
                             R"(",
  "name": "pc",
  "mode": "self",
  "portal": "https://p",
  "last_heartbeat": "2026-01-31T23:59:59Z",
  "version": "1.2.3",
  "active_tunnels": [
    {
      "user": "ana@example.com",
      "target": "127.0.0.1:3389",
      "since": "2026-01-31T23:50:00Z"
    }
  ],
  "database_id": 7,
  "database_label": "Main",
  "relay": "https://relay.example",
  "problem": "allow_unreadable"
})";

// The offline status, with every optional field null and no problem key at all. It is the base
// that overall_with edits.
const std::string kOverall = R"({
  "state": "offline",
  "agent_id": null,
  "name": null,
  "mode": null,
  "portal": "https://p",
  "last_heartbeat": null,
  "version": "1.2.3",
  "active_tunnels": [],
  "database_id": null,
  "database_label": null,
  "relay": null
})";

// Returns kOverall with one key set to a parsed JSON value, or removed. ordered_json keeps the key
// order and dump(2) keeps the two-space indent, so only that key differs. For example, ("relay",
// "3") yields "relay": 3 in relay's place.
std::string overall_with(std::string_view key, std::string_view value) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(kOverall);
  // An empty value means the key is dropped, which is how the "missing" cases are made.
  if (value.empty()) {
    j.erase(std::string(key));
  } else {
    // The value is JSON text: R"("7")" becomes the string "7", not the integer 7. An existing key
    // keeps its position, and a new one such as newer_key is appended last.
    j[std::string(key)] = nlohmann::ordered_json::parse(value);
  }
  return j.dump(2);
}

TEST(StatusFormat, RoundTripsByteForByte) {
  for (const std::string& text : {kBinding, kOverall}) {
    auto s = parse_status(text);
    ASSERT_TRUE(s) << s.error().to_string();
    // Equality of whole texts pins the writer's key order, its null spelling and its indentation
    // to the constants above.
    EXPECT_EQ(format_status(*s), text);
  }
  Status b = *parse_status(kBinding);
  EXPECT_EQ(b.active_tunnels.at(0).target, "127.0.0.1:3389");
  EXPECT_EQ(b.database_id, 7u);
  EXPECT_EQ(b.problem, Problem::AllowUnreadable);
  Status o = *parse_status(kOverall);
  // Fields written as null read back as empty optionals, and the absent problem key reads as no
  // problem.
  EXPECT_FALSE(o.agent_id || o.name || o.mode || o.database_id || o.problem);
}

TEST(StatusFormat, ReaderTolerance) {
  struct Case {
    std::string key, value;
    std::string error;  // empty: reads
  };
  // Each error is the full message "key: reason", with an indexed path for nested fields such as
  // active_tunnels[0].since.
  const Case cases[] = {
      {"problem", "null", ""},
      {"newer_key", "[1, 2]", ""},
      // A mode word no version wrote: no mode to show.
      {"mode", R"("router")", ""},
      {"active_tunnels", "", "active_tunnels: missing"},
      {"active_tunnels", R"([{"user": "u", "target": "t"}])", "active_tunnels[0].since: missing"},
      {"database_id", R"("7")", "database_id: expected an integer"},
      {"state", "", "state: missing"},
      {"relay", "3", "relay: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto s = parse_status(overall_with(c.key, c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().to_string();
      // Each readable case must leave both problem and mode empty, including a null problem and an
      // unknown mode word.
      EXPECT_FALSE(s->problem);
      EXPECT_FALSE(s->mode);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

// Every problem's word is read back as the problem it was written for; a word none of ours (an
// older or newer version's) is no problem, kept as it was written for a reader that shows it.
TEST(StatusFormat, ProblemWords) {
  // insert reports false for a word already seen, so two problems spelt alike fail here.
  std::set<std::string_view> words;
  for (Problem p : kProblems) {
    SCOPED_TRACE(problem_text(p));
    EXPECT_TRUE(words.insert(problem_text(p)).second) << "spelt twice";
    // Each known word must be accepted even under Strict tolerance.
    auto s = parse_status_text(overall_with("problem", nlohmann::json(problem_text(p)).dump()),
                               Tolerance::Strict);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->status.problem, p);
    EXPECT_EQ(s->unknown_problem, "");
    EXPECT_EQ(status_json(s->status)["problem"], problem_text(p));
  }
  // Words outside kProblems are read under Lenient tolerance: no problem is set, and
  // unknown_problem keeps the text exactly as written.
  for (std::string_view other : {"Clock_Skew", "disk_on_fire", ""}) {
    SCOPED_TRACE(other);
    auto s = parse_status_text(overall_with("problem", nlohmann::json(other).dump()),
                               Tolerance::Lenient);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->status.problem, std::nullopt);
    EXPECT_EQ(s->unknown_problem, other);
  }
}

TEST_F(StateDirTest, StatusFileMissingMalformedAndWhole) {
  std::filesystem::create_directories(state.dir);
  // With the directory present but no status.json, reading gives an empty value, not an error.
  EXPECT_EQ(read_status(state.dir).value(), std::nullopt);
  put_file(status_path(state.dir), overall_with("database_id", R"("7")"));
  // A parse error from the file is prefixed with the file's name.
  EXPECT_EQ(read_status(state.dir).error().to_string(),
            "status.json is malformed: database_id: expected an integer");
  // A file written through write_file must read back equal to what parse_status makes of the same
  // text.
  ASSERT_TRUE(write_file(state.dir, "status.json", kBinding, FileKind::Plain));
  EXPECT_EQ(read_status(state.dir).value(), parse_status(kBinding).value());
}

}  // namespace
}  // namespace zodazador::files
