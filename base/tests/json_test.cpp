/*
 * Tests json::parse_strict, which accepts exactly one JSON document. It rejects duplicate keys,
 * text that is not UTF-8, a byte order mark, raw NUL bytes and nesting past 128 levels, and gives
 * a reason that includes the path. Also tests json::Object, whose typed reads return a Result; an
 * error there names the field's full path, with dots for members and brackets for positions.
 * Objects and arrays taken from a parsed document share its ownership, so they remain usable after
 * the Object they came from is gone.
 */
#include "base/src/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zodazador {
namespace {

// Gives the error chain on failure or the value formatted through fmt, so every case compares one
// string whether the read worked or not.
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return r.error().to_string();
  return fmt::format("{}", *r);
}
// Overload for the optional reads: an empty optional prints "none", which keeps an absent or null
// field apart from an error.
template <class T>
std::string show(const Result<std::optional<T>>& r) {
  if (!r) return r.error().to_string();
  return *r ? fmt::format("{}", **r) : "none";
}

TEST(JsonParseStrict, AcceptsOneDocumentWithWhitespaceAround) {
  // Surrounding whitespace, an escaped NUL inside a string, negative zero and an escaped surrogate
  // pair are all accepted; a raw NUL byte and a lone escaped surrogate are rejected below.
  for (std::string_view text : {R"({"a":1})", " \t\r\n{\"a\": [1, {\"b\": null}]} \n", "[]",
                                R"("x\u0000y")", "-0", R"({"é":"\ud83d\ude00"})"}) {
    EXPECT_TRUE(json::parse_strict(text)) << text;
  }
  EXPECT_EQ(json::parse_strict(R"({"a":{"b":[1,2]}})").value()["a"]["b"][1], 2);
}

TEST(JsonParseStrict, RejectsWithReason) {
  struct Case {
    std::string text;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  // A duplicate key is reported with its path from the root, for example "keys[1]" or "[1].a[0]",
  // and with no prefix at the root. A 70-byte key is shown as its first 64 bytes followed by
  // "...".
  const std::vector<Case> cases = {
      {R"({"kind":1,"kind":2})", R"(duplicate key "kind")"},
      {R"({"kind":"a","x":{},"kind":null})", R"(duplicate key "kind")"},
      {R"({"a":{"kind":1,"kind":2}})", R"(a: duplicate key "kind")"},
      {R"({"keys":[{"kid":"x"},{"kid":"y","kid":"z"}]})", R"(keys[1]: duplicate key "kid")"},
      {R"([0,{"a":[{"b":1,"b":1}]}])", R"([1].a[0]: duplicate key "b")"},
      {"{\"" + std::string(70, 'k') + "\":1,\"" + std::string(70, 'k') + "\":2}",
       "duplicate key \"" + std::string(64, 'k') + "...\""},
      {R"({"a":1} x)", "invalid json: syntax error *"},
      {R"({"a":1}{})",
       "invalid json: syntax error while parsing value - unexpected '{'; expected end of input "
       "(line 1, column 8)"},
      {R"({"a":1},)", "invalid json: *"},
      {"", "invalid json: *"},
      {"   ", "invalid json: *"},
      {R"({"a":1,})", "invalid json: *"},
      {R"({"a":01})", "invalid json: *"},
      {R"({"a":+1})", "invalid json: *"},
      {R"({"a":.5})", "invalid json: *"},
      {R"({"a":NaN})", "invalid json: *"},
      {R"({"a":1e400})", "invalid json: number overflow parsing '1e400'"},
      {"// note\n{}", "invalid json: *"},
      {"{'a':1}", "invalid json: *"},
      {"{\"a\":\"x\ty\"}", "invalid json: *"},
      {"{\"a\":\"\xff\"}", "invalid json: *"},
      {"{\"a\":\"\xc0\xaf\"}", "invalid json: *"},          // overlong '/'
      {"{\"a\":\"\xed\xa0\x80\"}", "invalid json: *"},      // encoded surrogate
      {"{\"a\":\"\xf4\x90\x80\x80\"}", "invalid json: *"},  // above U+10FFFF
      {"{\"\xe2\x82\":1}", "invalid json: *"},              // truncated key
      {R"({"a":"\ud800"})", "invalid json: *"},             // lone escaped surrogate
      {"\xef\xbb\xbf{}", "invalid json: byte order mark"},
      // nlohmann's lexer takes a NUL byte for the end of the input.
      {std::string("{\"a\":1}\0", 8), "invalid json: NUL byte at offset 7"},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), "invalid json: NUL byte at offset 7"},
      {std::string(129, '[') + std::string(129, ']'),
       "invalid json: nesting deeper than 128 levels"},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "invalid json: nesting deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto r = json::parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string got = r.error().to_string();
    // A trailing star marks an expectation that is checked only as a prefix, leaving the rest to
    // the parser's own wording; every other expectation must match exactly.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

// The bad bytes appear in the message as the replacement character, so the error text never
// carries the invalid input itself.
TEST(JsonParseStrict, ErrorsStayValidUtf8) {
  auto r = json::parse_strict("{\"a\":\"\xff\xfe\"}");
  ASSERT_FALSE(r);
  const std::string msg = r.error().to_string();
  EXPECT_NE(msg.find("\xef\xbf\xbd"), std::string::npos) << msg;  // U+FFFD for the bad byte
  EXPECT_EQ(msg.find('\xff'), std::string::npos);
}

// An object counts as a level just as an array does. So 127 brackets around {} make 128 levels and
// pass, while 128 brackets around {} make 129 and fail.
TEST(JsonParseStrict, NestingLimitIsInclusive) {
  EXPECT_TRUE(json::parse_strict(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(json::parse_strict(std::string(127, '[') + "{}" + std::string(127, ']')));
  EXPECT_FALSE(json::parse_strict(std::string(128, '[') + "{}" + std::string(128, ']')));
}

// Holds the boundary values read below: 65535 and 65536 around uint16_t, 128 and -128 around
// int8_t, the uint64_t maximum and one above it, and the int64_t minimum and one below it. It also
// holds whole numbers written as 1.0 or 1e3, which still do not count as integers.
constexpr std::string_view kRecord = R"({
  "kind": "open", "port": 65535, "big": 65536, "neg": -1, "i8": 128, "i8min": -128,
  "huge": 18446744073709551616, "max": 18446744073709551615,
  "min64": -9223372036854775808, "below": -9223372036854775809,
  "one": 1.0, "exp": 1e3, "frac": 7.5, "flag": true, "nul": null, "zero": 0, "s": "7",
  "arr": [1], "list": ["a", "b"], "mixed": ["a", 1],
  "obj": {"x": {"y": [{"z": "q"}]}}
})";

// Each case reads one field and compares the printed result. An error names the field, then says
// missing, a wrong type or out of range. A null field is a wrong type for the required readers but
// counts as none for the opt_ readers.
TEST(JsonObject, TypedReadsNameTheField) {
  auto parsed = json::parse_object(kRecord);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const json::Object& o = *parsed;
  struct Case {
    std::string expect;
    std::function<std::string()> read;
  };
  const std::vector<Case> cases = {
      {"open", [&] { return show(o.text("kind")); }},
      {"absent: missing", [&] { return show(o.text("absent")); }},
      {"port: expected a string", [&] { return show(o.text("port")); }},
      {"nul: expected a string", [&] { return show(o.text("nul")); }},
      {"65535", [&] { return show(o.integer<uint16_t>("port")); }},
      {"big: out of range", [&] { return show(o.integer<uint16_t>("big")); }},
      {"neg: out of range", [&] { return show(o.integer<uint32_t>("neg")); }},
      {"neg: out of range", [&] { return show(o.integer<uint64_t>("neg")); }},
      {"-1", [&] { return show(o.integer<int32_t>("neg")); }},
      {"i8: out of range", [&] { return show(o.integer<int8_t>("i8")); }},
      {"-128", [&] { return show(o.integer<int8_t>("i8min")); }},
      {"huge: out of range", [&] { return show(o.integer<uint64_t>("huge")); }},
      {"huge: out of range", [&] { return show(o.integer<int64_t>("huge")); }},
      {"18446744073709551615", [&] { return show(o.integer<uint64_t>("max")); }},
      {"max: out of range", [&] { return show(o.integer<int64_t>("max")); }},
      {"-9223372036854775808", [&] { return show(o.integer<int64_t>("min64")); }},
      {"below: out of range", [&] { return show(o.integer<int64_t>("below")); }},
      {"one: expected an integer", [&] { return show(o.integer<uint64_t>("one")); }},
      {"exp: expected an integer", [&] { return show(o.integer<int>("exp")); }},
      {"frac: expected an integer", [&] { return show(o.integer<int>("frac")); }},
      {"s: expected an integer", [&] { return show(o.integer<int>("s")); }},
      {"flag: expected an integer", [&] { return show(o.integer<int>("flag")); }},
      {"nul: expected an integer", [&] { return show(o.integer<int>("nul")); }},
      {"absent: missing", [&] { return show(o.integer<int>("absent")); }},
      {"true", [&] { return show(o.boolean("flag")); }},
      {"zero: expected a boolean", [&] { return show(o.boolean("zero")); }},
      {"s: expected a boolean", [&] { return show(o.boolean("s")); }},
      {"7.5", [&] { return show(o.number("frac")); }},
      {"65535", [&] { return show(o.number("port")); }},
      {"s: expected a number", [&] { return show(o.number("s")); }},
      {"kind: expected an array", [&] { return o.array("kind").error().to_string(); }},
      {"arr: expected an object", [&] { return o.object("arr").error().to_string(); }},
      // Optional fields: absent and null are none; a wrong type is still an error.
      {"none", [&] { return show(o.opt_text("nul")); }},
      {"none", [&] { return show(o.opt_text("absent")); }},
      {"open", [&] { return show(o.opt_text("kind")); }},
      {"port: expected a string", [&] { return show(o.opt_text("port")); }},
      {"none", [&] { return show(o.opt_integer<uint8_t>("nul")); }},
      {"port: out of range", [&] { return show(o.opt_integer<uint8_t>("port")); }},
      {"none", [&] { return show(o.opt_boolean("nul")); }},
      {"zero: expected a boolean", [&] { return show(o.opt_boolean("zero")); }},
      {"none", [&] { return show(o.opt_number("absent")); }},
      {"true", [&] { return fmt::format("{}", !o.opt_array("nul").value()); }},
      {"s: expected an object", [&] { return o.opt_object("s").error().to_string(); }},
  };
  // The index is printed so that a failure points at its case, since the lambdas carry no names.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].read(), cases[i].expect) << "case " << i;
  }
}

// Object and array steps build the path "obj.x.y[0]", and every error from the object they reach
// begins with it.
TEST(JsonObject, NestedPaths) {
  auto o = json::parse_object(kRecord).value();
  // Each step returns a Result that -> reads through; every step here succeeds because of how
  // kRecord is built.
  auto z = o.object("obj")->object("x")->array("y")->object(0);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->path(), "obj.x.y[0]");
  EXPECT_EQ(z->text("z").value(), "q");
  EXPECT_EQ(z->integer<int>("z").error().to_string(), "obj.x.y[0].z: expected an integer");
  EXPECT_EQ(z->text("w").error().to_string(), "obj.x.y[0].w: missing");

  auto arr = o.array("arr").value();
  EXPECT_EQ(arr.object(0).error().to_string(), "arr[0]: expected an object");
  EXPECT_EQ(arr.text(0).error().to_string(), "arr[0]: expected a string");
  EXPECT_EQ(o.array("list")->texts().value(), (std::vector<std::string>{"a", "b"}));
  // texts fails and names the position of the first element that is not a string.
  EXPECT_EQ(o.array("mixed")->texts().error().to_string(), "mixed[1]: expected a string");
}

// has is false for a null field as well as an absent one. raw tells the two apart: it gives the
// null value for "nul" and nullptr for "absent".
TEST(JsonObject, PresenceAndNull) {
  auto o = json::parse_object(kRecord).value();
  EXPECT_TRUE(o.has("kind"));
  EXPECT_FALSE(o.has("nul"));
  EXPECT_FALSE(o.has("absent"));
  ASSERT_NE(o.raw("nul"), nullptr);
  EXPECT_TRUE(o.raw("nul")->is_null());
  EXPECT_EQ(o.raw("absent"), nullptr);
}

TEST(JsonObject, OfRejectsNonObjects) {
  // Object::of wraps an existing value, and the optional second argument is the path put in front
  // of its errors.
  EXPECT_EQ(json::Object::of(nlohmann::json(1)).error().to_string(), "expected an object");
  EXPECT_EQ(json::Object::of(nlohmann::json::array(), "keys[2]").error().to_string(),
            "keys[2]: expected an object");
  EXPECT_EQ(json::parse_object("[1]").error().to_string(), "expected an object");
  // Only the prefix is compared, because the rest is the parser's own message.
  EXPECT_EQ(json::parse_object("{").error().to_string().substr(0, 14), "invalid json: ");
}

// Views taken from an owning Object keep the document alive after the Object is gone.
Result<json::Object> inner_of(std::string_view text) {
  // o ends at return, so the returned inner object is left as the only holder of the parsed
  // document.
  ZZ_TRY(auto o, json::parse_object(text));
  return o.object("a");
}

TEST(JsonObject, ViewsOutliveTheirParent) {
  auto inner = inner_of(R"({"a":{"b":"c"}})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->text("b").value(), "c");
  auto owned = json::Object::of(nlohmann::json::parse(R"({"a":[{"b":1}]})"));
  ASSERT_TRUE(owned);
  auto first = owned->array("a")->object(0);
  // Reassigning owned drops the original document from it, yet first must still read its own field
  // afterwards.
  owned = json::Object::of(nlohmann::json::object());
  EXPECT_EQ(first->integer<int>("b").value(), 1);
}

}  // namespace
}  // namespace zodazador
