/*
 * Checks three things. secret_line and line give the same compact form: keys in byte order, then
 * one line feed. secret_document indents by two and refuses text that is not UTF-8. Building a
 * secret line leaves only zeroed heap buffers behind, as seen through a release probe.
 */
#include "base/src/json_secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/release_probe.hpp"

namespace zodazador::json {
namespace {

using Json = nlohmann::json;

struct LineCase {
  const char* name;
  Json value;
  std::string line;
};

class SecretLine : public testing::TestWithParam<LineCase> {};

// Both writers get the same value, so the secret form and the plain form must agree byte for byte.
TEST_P(SecretLine, IsTheCompactFormAndOneLineFeed) {
  const LineCase& c = GetParam();
  EXPECT_EQ(secret_line(c.value).view(), c.line);
  EXPECT_EQ(line(c.value), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SecretLine,
    testing::Values(LineCase{"keys_in_byte_order",
                             Json{{"v", 1}, {"method", "code"}, {"force", false}},
                             "{\"force\":false,\"method\":\"code\",\"v\":1}\n"},
                    LineCase{"nested_and_escaped",
                             Json{{"a", {1, "x\"y\n"}}, {"b", Json::object()}},
                             "{\"a\":[1,\"x\\\"y\\n\"],\"b\":{}}\n"},
                    LineCase{"text_not_utf8_is_replaced", Json{{"m", std::string("a\xff")}},
                             "{\"m\":\"a\xef\xbf\xbd\"}\n"},
                    LineCase{"not_an_object", Json(true), "true\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretDocument, IsIndentedByTwoAndRefusesTextThatIsNotUtf8) {
  auto body = secret_document(Json{{"password", "pw"}, {"n", 2}});
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->data()), body->size()),
            "{\n  \"n\": 2,\n  \"password\": \"pw\"\n}");
  // A lone lead byte is not UTF-8, so the document form fails, while secret_line replaces such
  // text instead.
  auto bad = secret_document(Json{{"password", std::string("\xc3")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "a text that is not UTF-8");
}

// Every heap buffer that held the line went back to the allocator zeroed, and there were no
// others of its size: no growing string left a copy of the secret behind.
TEST(SecretLine, LeavesOnlyZeroedBuffersBehind) {
  std::vector<test::Release>& releases = test::released();
  releases.clear();
  // Until it is set back to nullptr below, the probe records each released buffer's size and
  // whether it was zeroed. The list is cleared first so that records from earlier tests do not
  // count.
  detail::set_release_probe_for_testing(&test::record_release);
  const std::string expected = "{\"password\":\"" + std::string(300, 'p') + "\"}\n";
  {
    // A 300-byte value is long enough to be kept on the heap, so its buffers pass through the
    // probe.
    Json value{{"password", std::string(300, 'p')}};
    WipedText text = secret_line(value);
    EXPECT_EQ(text.view(), expected);
  }
  detail::set_release_probe_for_testing(nullptr);
  size_t of_line = 0;
  for (const test::Release& r : releases) {
    EXPECT_TRUE(r.zeroed);
    if (r.size == expected.size()) ++of_line;
  }
  EXPECT_EQ(of_line, 2u);  // the measured buffer and the text handed out
}

}  // namespace
}  // namespace zodazador::json
