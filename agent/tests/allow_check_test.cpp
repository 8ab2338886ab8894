/*
 * Tests `check_allow_list`, which turns a binding mode and an optional allow list into the list to
 * keep. Outside gateway mode, including no mode, only a missing or all-blank list passes, and it
 * yields an empty list. In gateway mode, entries are trimmed, blanks are dropped, and count,
 * length and parser limits apply. Every refusal is checked as the same request error.
 */
#include "agent/src/enroll/allow_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/src/enroll/errors.hpp"

namespace zodazador::enroll {
namespace {

using List = std::vector<std::string>;
using files::BindingMode;

// Every refusal must be a `RequestError::Invalid` naming "allow" and must render as the
// incomplete-request message; the ASSERTs stop the helper at the first mismatch.
void expect_invalid_allow(const Result<List>& r) {
  ASSERT_FALSE(r);
  const RequestError* e = r.error().find<RequestError>();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->is<RequestError::Invalid>());
  EXPECT_EQ(e->get<RequestError::Invalid>()->what, "allow");
  EXPECT_EQ(r.error().to_string(), "the enrolment request is incomplete: allow");
}

TEST(AllowCheck, OutsideGatewayTheListMustBeBlank) {
  EXPECT_EQ(check_allow_list(BindingMode::Self, List{" ", ""}).value(), List{});
  EXPECT_EQ(check_allow_list(std::nullopt, std::nullopt).value(), List{});
  EXPECT_EQ(check_allow_list(BindingMode::Self, std::nullopt).value(), List{});
  // No-break and ideographic spaces count as blank too, so trimming is not limited to ASCII
  // whitespace.
  EXPECT_EQ(check_allow_list(std::nullopt, List{"\t\u00a0\u3000"}).value(), List{});
  expect_invalid_allow(check_allow_list(BindingMode::Self, List{"10.0.0.0/8:22/tcp"}));
  expect_invalid_allow(check_allow_list(std::nullopt, List{"10.0.0.0/8:22/tcp"}));
}

TEST(AllowCheck, GatewayKeepsTheTrimmedEntries) {
  // The em space, newline and CRLF are trimmed; the two blank entries are dropped and the rest
  // keep their order.
  auto kept = check_allow_list(BindingMode::Gateway, List{"  192.168.1.0/24:1-65535/*\u2003", "",
                                                          " ", "\n10.0.0.5:3389/tcp\r\n"});
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, (List{"192.168.1.0/24:1-65535/*", "10.0.0.5:3389/tcp"}));
}

TEST(AllowCheck, GatewayLimitsAndParserRefusals) {
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, std::nullopt));
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, List{}));
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, List{" ", ""}));

  List sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.push_back(fmt::format("10.0.{}.0/24:22/tcp", i));
  EXPECT_EQ(check_allow_list(BindingMode::Gateway, sixty_four).value().size(), 64u);
  List sixty_five = sixty_four;
  sixty_five.push_back("10.1.0.0/24:22/tcp");
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, sixty_five));
  // Blank entries are dropped before counting.
  sixty_four.push_back("  ");
  EXPECT_TRUE(check_allow_list(BindingMode::Gateway, sixty_four));

  // 100 bytes pass, 101 do not; the length is taken after trimming.
  std::string hundred = "10.0.0.0/8:22/" + std::string(86, 'p');
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_TRUE(check_allow_list(BindingMode::Gateway, List{"   " + hundred + "   "}));
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, List{hundred + "q"}));

  // The parser's refusal, bad or forbidden, becomes the request's refusal.
  expect_invalid_allow(
      check_allow_list(BindingMode::Gateway, List{"10.0.0.0/8:22/tcp", "10.0.0.0/8:0/tcp"}));
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, List{"127.0.0.1:22/tcp"}));
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, List{"0.0.0.0/0:1-65535/*"}));
  // Inner spaces survive trimming and make the entry bad.
  expect_invalid_allow(check_allow_list(BindingMode::Gateway, List{"10.0.0.0/8 :22/tcp"}));
}

}  // namespace
}  // namespace zodazador::enroll
