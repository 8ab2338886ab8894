/*
 * Checks the framing and JSON codecs of proto on in-memory byte buffers, with no streams involved.
 * parse_open_frame reads a 4-byte big-endian length, refuses lengths over kMaxFrame, then decodes
 * the body; decode_open's table fixes the accepted object and array forms and each error text.
 * deserialize_dest is checked on its own for its two forms and its field-path prefix.
 * serialize_answer is checked for exact output, escaping, UTF-8 repair and the size limit, and
 * frame_length with length_prefix for byte order and the limit.
 */
#include "tunnel/src/proto.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zodazador::proto {
namespace {

// The same framing as the stream tests, but as a byte vector that parse_open_frame takes as a
// span; an explicit length can claim more bytes than the body has.
std::vector<uint8_t> frame(std::string_view body, std::optional<uint32_t> length = {}) {
  auto prefix = length_prefix(length.value_or(uint32_t(body.size())));
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Collapses a result to "decoded" or its error text, so one comparison checks either outcome.
std::string error_of(const Result<Open>& r) { return r ? "decoded" : r.error().to_string(); }

// A valid open frame of exactly `size` bytes.
std::string open_body_of_size(size_t size) {
  // The fixed text around the pass takes 11 bytes, which is why the largest pass is kMaxFrame -
  // 11; size must be at least 11.
  std::string head = R"({"pass":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A body of exactly kMaxFrame (16384) bytes is the largest accepted; UINT32_MAX checks that the
// largest value a prefix can hold is refused the same way.
TEST(OpenFrame, LengthLimitIsInclusive) {
  auto largest = parse_open_frame(frame(open_body_of_size(kMaxFrame)));
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(largest->pass.size(), kMaxFrame - 11);

  // The length alone refuses the frame: no body follows and none is waited for.
  EXPECT_EQ(error_of(parse_open_frame(frame("", kMaxFrame + 1))), "frame too large");
  EXPECT_EQ(error_of(parse_open_frame(frame("", UINT32_MAX))), "frame too large");
}

TEST(OpenFrame, StreamEndingEarly) {
  std::vector<uint8_t> full = frame(R"({"pass":"p"})");
  // full is 16 bytes: cuts 0 to 3 leave less than the prefix and give early eof, while cuts 4 to
  // 15 leave a known length with too few body bytes and give frame cut short.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto r = parse_open_frame(std::span(full).first(cut));
    EXPECT_EQ(error_of(r), cut < kLengthBytes ? "early eof" : "frame cut short");
  }
  auto whole = parse_open_frame(full);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pass, "p");
}

// The byte after the 12-byte body is ignored, so the frame's length, not the end of the buffer,
// bounds the body.
TEST(OpenFrame, BytesAfterTheFrameStayUnread) {
  std::vector<uint8_t> stream = frame(R"({"pass":"p"})");
  stream.push_back('x');
  auto r = parse_open_frame(stream);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->pass, "p");
}

// A zero prefix is a complete frame with nothing to decode, so the failure must come from decoding
// and not from the length check.
TEST(OpenFrame, EmptyBodyFailsDecoding) {
  auto r = parse_open_frame(frame(""));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string(), "frame cut short");
}

// The default empty error accepts any failure text; rows leave it empty where only the fact of
// failure is fixed.
struct DecodeCase {
  const char* body;
  std::optional<Open> open;  // none: decoding fails
  const char* error = "";    // when not empty, the exact error text
};

// gtest calls this to print a row in failure output, showing the body text.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.body; }

// Rows share these results; Open's fields go kind, pass, to, and Dest's go host, port.
const Open kPassOnly{std::nullopt, "tok", std::nullopt};
const Open kFull{"udp", "tok", Dest{"db.local", 5432}};

class DecodeOpen : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeOpen, Decodes) {
  const auto& c = GetParam();
  auto r = decode_open(c.body);
  if (c.open) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *c.open);
  } else {
    ASSERT_FALSE(r) << "decoded";
    // Tests only the first character, so an empty error text skips the comparison.
    if (*c.error) {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Null kind or to reads as absent while null pass fails; key order, unknown keys and surrounding
// whitespace do not matter. Ports must be JSON integers from 0 to 65535, so 22.0 and 2.2e1 fail
// though equal to 22. Nested errors carry the field path, as in to: and to.port:. An invalid or
// truncated UTF-8 byte fails while a full two-byte sequence decodes.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeOpen,
    ::testing::Values(
        DecodeCase{R"({"pass":"tok"})", kPassOnly},
        DecodeCase{R"({"kind":null,"pass":"tok","to":null})", kPassOnly},
        DecodeCase{R"({"kind":"udp","pass":"tok","to":{"host":"db.local","port":5432}})", kFull},
        DecodeCase{R"({"to":{"port":5432,"host":"db.local"},"pass":"tok","kind":"udp"})", kFull},
        DecodeCase{R"({"kind":"sctp","pass":"tok"})", Open{"sctp", "tok", std::nullopt}},
        DecodeCase{R"({"pass":"tok","extra":{"x":[1,2.5,null]}})", kPassOnly},
        DecodeCase{" \t\r\n{\"pass\":\"tok\"} \n\t\r ", kPassOnly},
        // The array forms, values in field order.
        DecodeCase{R"(["udp","tok",["db.local",5432]])", kFull},
        DecodeCase{R"(["udp","tok",{"host":"db.local","port":5432}])", kFull},
        DecodeCase{R"([null,"tok",null])", kPassOnly},
        DecodeCase{R"(["udp","tok"])", std::nullopt, "expected an array of 3 elements"},
        DecodeCase{R"(["udp","tok",null,null])", std::nullopt, "expected an array of 3 elements"},
        DecodeCase{R"([null,"tok",["db.local"]])", std::nullopt,
                   "to: expected an array of 2 elements"},
        DecodeCase{R"([])", std::nullopt, "expected an array of 3 elements"},
        // Fields given twice, at any depth.
        DecodeCase{R"({"pass":"a","pass":"b"})", std::nullopt, "duplicate key \"pass\""},
        DecodeCase{R"({"pass":"a","to":{"host":"h","port":1,"port":2}})", std::nullopt,
                   "to: duplicate key \"port\""},
        DecodeCase{R"({"kind":null,"kind":"tcp","pass":"a"})", std::nullopt,
                   "duplicate key \"kind\""},
        // Missing and mistyped fields name the field.
        DecodeCase{R"({})", std::nullopt, "pass: missing"},
        DecodeCase{R"({"kind":"tcp"})", std::nullopt, "pass: missing"},
        DecodeCase{R"({"pass":null})", std::nullopt},
        DecodeCase{R"({"pass":7})", std::nullopt, "pass: expected a string"},
        DecodeCase{R"({"pass":"tok","kind":1})", std::nullopt, "kind: expected a string"},
        DecodeCase{R"({"pass":"tok","to":"db.local:5432"})", std::nullopt,
                   "to: expected an object"},
        DecodeCase{R"({"pass":"tok","to":{"port":22}})", std::nullopt, "to.host: missing"},
        DecodeCase{R"({"pass":"tok","to":{"host":"h"}})", std::nullopt, "to.port: missing"},
        // Port range and number forms.
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":0}})",
                   Open{std::nullopt, "tok", Dest{"h", 0}}},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":65535}})",
                   Open{std::nullopt, "tok", Dest{"h", 65535}}},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":65536}})", std::nullopt,
                   "to.port: out of range"},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":-1}})", std::nullopt,
                   "to.port: out of range"},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":22.0}})", std::nullopt,
                   "to.port: expected an integer"},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":2.2e1}})", std::nullopt,
                   "to.port: expected an integer"},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":"22"}})", std::nullopt,
                   "to.port: expected an integer"},
        DecodeCase{R"({"pass":"tok","to":{"host":"h","port":18446744073709551616}})", std::nullopt},
        // Not one JSON object.
        DecodeCase{R"({"pass":"tok"} x)", std::nullopt},
        DecodeCase{R"({"pass":"tok"}{"pass":"tok"})", std::nullopt},
        DecodeCase{R"({"pass":"tok")", std::nullopt},
        DecodeCase{R"("tok")", std::nullopt, "expected an object"},
        DecodeCase{R"(7)", std::nullopt, "expected an object"},
        DecodeCase{"{\"pass\":\"t\xff\"}", std::nullopt},
        DecodeCase{"{\"pass\":\"t\xc3\"}", std::nullopt},
        DecodeCase{"{\"pass\":\"t\xc3\xbc\"}", Open{std::nullopt, "t\xc3\xbc", std::nullopt}}));

// Object and array forms give equal Dests; the optional second argument is the path put before
// field names, turning port into to.port in the error.
TEST(Dest, ReadsBothForms) {
  auto object = deserialize_dest(nlohmann::json::parse(R"({"host":"::1","port":443})"));
  auto array = deserialize_dest(nlohmann::json::parse(R"(["::1",443])"));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, (Dest{"::1", 443}));
  EXPECT_EQ(*array, *object);
  auto bad = deserialize_dest(nlohmann::json::parse(R"({"host":"::1","port":443.5})"), "to");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "to.port: expected an integer");
}

TEST(Answer, WireShapes) {
  struct Case {
    OpenAnswer answer;
    std::string body;
  };
  const Case cases[] = {
      {OpenAnswer::opened(), R"({"ok":true})"},
      {OpenAnswer::session(7), R"({"ok":true,"sid":7})"},
      {OpenAnswer::session(UINT64_MAX), R"({"ok":true,"sid":18446744073709551615})"},
      {OpenAnswer::refused("unsupported stream kind"),
       R"({"ok":false,"error":"unsupported stream kind"})"},
      {OpenAnswer{false, "hp_idle: ended", 3}, R"({"ok":false,"error":"hp_idle: ended","sid":3})"},
      {OpenAnswer::refused("a\"b\\c\nd\te\x01/\xc3\xbc"),
       R"({"ok":false,"error":"a\"b\\c\nd\te\u0001/)"
       "\xc3\xbc\"}"},
      {OpenAnswer::refused(""), R"({"ok":false,"error":""})"},
  };
  for (const auto& c : cases) {
    auto body = serialize_answer(c.answer);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
    EXPECT_TRUE(nlohmann::json::accept(*body)) << *body;
  }
}

// The prefix 0, 0, 0, 0x0B is 11 in big-endian, the length of {"ok":true}, followed by those 11
// bytes.
TEST(Answer, TcpAnswerOnTheWire) {
  auto body = serialize_answer(OpenAnswer::opened());
  ASSERT_TRUE(body);
  std::vector<uint8_t> wire = frame(*body);
  const std::vector<uint8_t> expected = {0,   0,   0,   0x0B, '{', '"', 'o', 'k',
                                         '"', ':', 't', 'r',  'u', 'e', '}'};
  EXPECT_EQ(wire, expected);
}

// A 0xff byte in the error text becomes the three bytes of U+FFFD instead of failing, unlike
// write_open, which refuses invalid UTF-8.
TEST(Answer, InvalidUtf8InTextIsRepaired) {
  auto body = serialize_answer(OpenAnswer::refused("bad \xff byte"));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(Answer, SizeLimitIsInclusive) {
  // overhead is 23 bytes, so 16361 'e' characters make a body of exactly kMaxFrame and one more is
  // refused.
  const size_t overhead = std::string(R"({"ok":false,"error":""})").size();
  auto largest = serialize_answer(OpenAnswer::refused(std::string(kMaxFrame - overhead, 'e')));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxFrame);
  auto too_large =
      serialize_answer(OpenAnswer::refused(std::string(kMaxFrame - overhead + 1, 'e')));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_string(), "frame too large");
  // Escapes count: a short text may still serialize too long.
  auto escaped = serialize_answer(OpenAnswer::refused(std::string(kMaxFrame / 6 + 1, '\x01')));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().to_string(), "frame too large");
}

// 0x00004000 is 16384, the largest accepted length, and 0x00004001 is one over; in c only the
// first byte is set, giving 16777216, which shows the first byte is the most significant.
TEST(FrameLength, BigEndian) {
  const uint8_t a[] = {0x00, 0x00, 0x40, 0x00};
  const uint8_t b[] = {0x00, 0x00, 0x40, 0x01};
  const uint8_t c[] = {0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(frame_length(a).value(), 16384u);
  EXPECT_EQ(frame_length(b).error().to_string(), "frame too large");
  EXPECT_EQ(frame_length(c).error().to_string(), "frame too large");
  auto prefix = length_prefix(0x01020304);
  EXPECT_EQ(prefix, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace zodazador::proto
