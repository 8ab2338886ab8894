/*
 * Checks state.json and agent.key. Text must read and format back byte for byte, parse_state must
 * tolerate or refuse each member as shown, read errors must name the file, write_state must create
 * the binding folder, and a key must be exactly a 32-byte seed. minimal_with edits one member of
 * kMinimal at a time, and every edit that reads must format back to kMinimal exactly.
 */
#include "agent/tests/files_fixture.hpp"

namespace zodazador::files {
namespace {

namespace stdfs = std::filesystem;
using test::get_file;
using test::put_file;

// Used as the agent_id in both texts.
const std::string kId = std::string(64, 'a');

// The documented form: key order, two-space indent, no line feed at the end.
const std::string kFull = R"({
  "agent_id": ")" + kId + R"(",
  "database_id": 18446744073709551615,
  "name": "Büro-PC \"west\"",
  "mode": "gateway",
  "allow": [
    "192.168.1.0/24:1-65535/*"
  ],
  "signing_keys": [
    {
      "kid": "k1",
      "public_key_hex": "00ff"
    },
    {
      "kid": "k2",
      "public_key_hex": "ee11"
    }
  ],
  "relay_urls": [],
  "portal_url": "https://portal.example",
  "database_label": "Main",
  "hp_over_relay": true
})";

// Leaves out database_label and hp_over_relay. These read as absent and false, and format_state
// leaves them out again.
const std::string kMinimal = R"({
  "agent_id": ")" + kId + R"(",
  "database_id": 42,
  "name": "pc",
  "mode": "self",
  "allow": [],
  "signing_keys": [],
  "relay_urls": [],
  "portal_url": "https://p"
})";

// kMinimal with `key`'s value replaced (or the member dropped when `value` is empty).
std::string minimal_with(std::string_view key, std::string_view value) {
  // ordered_json keeps kMinimal's member order, and dump(2) gives its two-space layout, so an
  // unedited result is the same text.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(kMinimal);
  if (value.empty()) {
    j.erase(std::string(key));
  } else {
    // The value is parsed as JSON, so "42" (a text) and 42 (a number) stay distinct.
    j[std::string(key)] = nlohmann::ordered_json::parse(value);
  }
  return j.dump(2);
}

TEST(StateFormat, RoundTripsByteForByte) {
  for (const std::string& text : {kFull, kMinimal}) {
    auto s = parse_state(text);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(format_state(*s), text);
  }
  State s = *parse_state(kFull);
  // The largest uint64 reads exactly, without any loss of precision.
  EXPECT_EQ(s.database_id, UINT64_MAX);
  EXPECT_EQ(s.signing_keys[1], (SigningKey{"k2", "ee11"}));
  EXPECT_EQ(s.database_label, "Main");
  EXPECT_TRUE(s.hp_over_relay);
  State m = *parse_state(kMinimal);
  EXPECT_FALSE(m.hp_over_relay);
  EXPECT_FALSE(m.database_label);
}

TEST(StateFormat, ReaderTolerance) {
  const std::string kNotAnId =
      "database_id: expected a whole number from 0 to 18446744073709551615, or a text holding "
      "one, not ";
  struct Case {
    std::string key, value;
    std::string error;  // empty: reads
  };
  // A database_id given as text is trimmed and may carry a plus sign. Negative numbers, trailing
  // letters, empty text, 18446744073709551616 (one more than the largest), fractions and null are
  // refused. A null database_label reads as absent, and an unknown member is ignored.
  const Case cases[] = {
      {"database_id", R"("42")", ""},
      {"database_id", R"(" 42 ")", ""},
      {"database_id", R"("+42")", ""},
      {"database_id", R"("-1")", kNotAnId + R"("-1")"},
      {"database_id", R"("4x")", kNotAnId + R"("4x")"},
      {"database_id", R"("")", kNotAnId + R"("")"},
      {"database_id", R"("18446744073709551616")", kNotAnId + R"("18446744073709551616")"},
      {"database_id", "1.5", kNotAnId + "1.5"},
      {"database_id", "-1", kNotAnId + "-1"},
      {"database_id", "null", kNotAnId + "null"},
      {"hp_over_relay", "null", "hp_over_relay: expected a boolean"},
      {"database_label", "null", ""},
      {"relay_urls", "", "relay_urls: missing"},
      // Served as this computer alone, as the endpoint always served it, and written so.
      {"mode", R"("anything")", ""},
      {"allow", "[1]", "allow[0]: expected a string"},
      {"unknown", R"({"x": 1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto s = parse_state(minimal_with(c.key, c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().to_string();
      if (c.key == "database_id") {
        EXPECT_EQ(s->database_id, 42u);
      }
      // Written back: the number form, an unknown member gone, the mode as it is served.
      if (c.key == "mode") {
        EXPECT_EQ(s->mode, BindingMode::Self);
      }
      // Formatted back: "42" becomes the number 42, the unknown member is gone and "anything" is
      // written as "self".
      EXPECT_EQ(format_state(*s), kMinimal);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
  // Text after the object is refused, while white space around it is allowed.
  EXPECT_FALSE(parse_state(kMinimal + " x"));
  EXPECT_TRUE(parse_state("\n " + kMinimal + " \n"));
}

TEST_F(StateDirTest, StateFileErrorsNameTheFile) {
  stdfs::create_directories(state.dir);
  // A missing state.json is not an error: it reads as nullopt.
  EXPECT_EQ(read_state(state.dir).value(), std::nullopt);

  // A repeated key makes the file malformed, and the detail says so.
  put_file(state_path(state.dir), R"({"agent_id": "a", "agent_id": "b"})");
  auto dup = read_state(state.dir);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().outermost(), "state.json is malformed");
  EXPECT_NE(dup.error().to_string().find("duplicate key"), std::string::npos);

  // A raw 0xff byte inside the name is reported under "read state.json", not as "state.json is
  // malformed".
  put_file(state_path(state.dir), "{\"name\": \"\xff\"}");
  EXPECT_EQ(read_state(state.dir).error().outermost(), "read state.json");
}

TEST_F(StateDirTest, WriteStateCreatesTheFolderAndReadsBack) {
  BindingPaths b = *binding_paths(state, kId);
  State s = *parse_state(kFull);
  ASSERT_TRUE(write_state(b.dir, s));
  // write_state creates the missing binding folder with 02775.
  EXPECT_EQ(mode_of(b.dir), 02775u);
  EXPECT_EQ(get_file(state_path(b.dir)), kFull);
  EXPECT_EQ(read_state(b.dir).value(), s);
}

TEST_F(StateDirTest, AgentKeyIsExactlyASeed) {
  stdfs::create_directories(state.dir);
  EXPECT_EQ(read_agent_key(state.dir).value(), std::nullopt);

  TestKey key = make_key();
  // The key file holds the 32 raw seed bytes, written atomically as a secret.
  ASSERT_TRUE(write_atomic(agent_key_path(state.dir), key.seed.span(), FileKind::Secret));
  auto k = read_agent_key(state.dir);
  ASSERT_TRUE(k && *k);
  EXPECT_EQ((*k)->agent_id(), key.id);

  // 0, 31, 33 and 64 bytes are all refused with the same message, so only exactly 32 bytes read.
  for (size_t n : {0, 31, 33, 64}) {
    SCOPED_TRACE(n);
    put_file(agent_key_path(state.dir), std::string(n, 'k'));
    auto bad = read_agent_key(state.dir);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "agent.key is not a 32-byte seed");
  }
}

}  // namespace
}  // namespace zodazador::files
