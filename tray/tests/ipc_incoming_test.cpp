/*
 * Checks parse_incoming, which turns one text message from the window's page into an Incoming
 * value or refuses it with an error. A parameterised table gives each text and whether it must be
 * accepted. The other tests read decoded fields and defaults, the mode text of the two enrolment
 * messages, the inclusive byte limit and deep nesting. Each test uses only the parse result, so
 * the tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include "tray/src/ipc/incoming.hpp"

namespace zodazador::ipc {
namespace {

// One row of the table: the message text and whether parse_incoming must accept it.
struct Case {
  const char* text;
  bool valid;
};

class IncomingCases : public ::testing::TestWithParam<Case> {};

// Only acceptance is compared; on a mismatch the failure shows the text and, for a refusal, the
// parser's error text.
TEST_P(IncomingCases, DecodesWholeOrNotAtAll) {
  auto r = parse_incoming(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().valid)
      << GetParam().text << ": " << (r ? "accepted" : r.error().to_string());
}

// The rows show that whitespace around the object is accepted, while an unknown member, trailing
// text, a repeated member, an unknown or non-text "t" and a non-object are refused. Numbers are
// typed: "id" takes 7 and 18446744073709551615 but not -7, 7.5, 1e3 or "7", while "h" takes 480.5.
// "fix" takes "start" as a text, or as an object with exactly one member whose value is null or
// {}.
INSTANTIATE_TEST_SUITE_P(
    Table, IncomingCases,
    ::testing::Values(
        Case{R"({"t":"ready"})", true}, Case{R"( {"t":"ready"} )", true},
        Case{R"({"t":"ready","x":1})", false}, Case{R"({"t":"ready"} x)", false},
        Case{R"({"t":"ready","t":"ready"})", false}, Case{R"({"x":1})", false},
        Case{R"({"t":"nope"})", false}, Case{R"({"t":1})", false}, Case{R"(["ready"])", false},
        Case{R"("ready")", false}, Case{"not json", false}, Case{"", false},
        Case{R"({"t":"fitHeight","h":480})", true}, Case{R"({"t":"fitHeight","h":"480"})", false},
        Case{R"({"t":"fitHeight","h":480.5,"dpr":null,"why":"x"})", true},
        Case{R"({"t":"fitHeight","h":480,"dpr":"2"})", false},
        Case{R"({"t":"answerDatabase","id":7})", true},
        Case{R"({"t":"answerDatabase","id":18446744073709551615})", true},
        Case{R"({"t":"answerDatabase","id":-7})", false},
        Case{R"({"t":"answerDatabase","id":7.5})", false},
        Case{R"({"t":"answerDatabase","id":1e3})", false},
        Case{R"({"t":"answerDatabase","id":"7"})", false},
        Case{R"({"t":"setLogging","on":1})", false}, Case{R"({"t":"setLogging","on":true})", true},
        Case{R"({"t":"setLogging"})", false},
        Case{R"({"t":"enrolLogin","email":"a@b","password":"p","name":"n","force":false})", true},
        Case{R"({"t":"enrolLogin","email":"a@b","password":"p","name":"n"})", false},
        Case{
            R"({"t":"enrolLogin","email":"a@b","password":"p","name":"n","force":false,"networks":null})",
            false},
        Case{
            R"({"t":"enrolLogin","email":"a@b","password":"p","name":"n","force":false,"networks":[1]})",
            false},
        Case{
            R"({"t":"enrolProvider","provider":"github","name":"n","mode":"gateway","networks":["10.0.0.0/8"],"force":false})",
            true},
        Case{R"({"t":"fix","action":"start"})", true},
        Case{R"({"t":"fix","action":{"start":null}})", true},
        Case{R"({"t":"fix","action":{"stop":{}}})", true},
        Case{R"({"t":"fix","action":{"stop":{},"start":{}}})", false},
        Case{R"({"t":"fix","action":{"stop":1}})", false},
        Case{R"({"t":"fix","action":"restart"})", false},
        Case{R"({"t":"modalAnswer","id":"quit","ok":true})", true},
        Case{R"({"t":"removeAdmin","agent":"ab"})", true}, Case{R"({"t":"removeLink"})", false},
        Case{R"({"t":"setLang","lang":"de"})", true}, Case{R"({"t":"painted","t2":1})", false}));

// The members come in a different order from the other rows, so order does not matter; mode and
// networks are left out and fall back to Self and empty.
TEST(Incoming, FieldsAndDefaults) {
  auto login = parse_incoming(
      R"({"force":false,"name":"pc","password":"s3cret","email":"a@b.c","t":"enrolLogin"})");
  ASSERT_TRUE(login) << login.error().to_string();
  const auto* l = login->get<Incoming::EnrolLogin>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->email, "a@b.c");
  EXPECT_EQ(l->password.view(), "s3cret");
  EXPECT_EQ(l->mode, files::BindingMode::Self);
  EXPECT_TRUE(l->networks.empty());
  // 2 is the position of EnrolLogin among Incoming's alternatives; the last check in this test
  // puts RemoveAdmin at 22.
  EXPECT_EQ(login->index(), 2u);

  auto fit = parse_incoming(R"({"t":"fitHeight","h":480})");
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->get<Incoming::FitHeight>()->h, 480);
  // A missing dpr stays empty, and a missing why becomes the empty text.
  EXPECT_FALSE(fit->get<Incoming::FitHeight>()->dpr);
  EXPECT_EQ(fit->get<Incoming::FitHeight>()->why, "");

  auto fix = parse_incoming(R"({"t":"fix","action":{"start":null}})");
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->get<Incoming::Fix>()->action, FixAction::Start);

  auto db = parse_incoming(R"({"t":"answerDatabase","id":18446744073709551615})");
  ASSERT_TRUE(db);
  // The largest unsigned 64-bit id is kept exactly, as UINT64_MAX.
  EXPECT_EQ(db->get<Incoming::AnswerDatabase>()->id, UINT64_MAX);
  EXPECT_EQ(parse_incoming(R"({"t":"removeAdmin","agent":"x"})")->index(), 22u);
}

// The dialog's mode is read once, here: only "gateway" exactly makes a gateway; any other text
// (or none) links this computer alone; a mode that is not a text refuses the message.
TEST(Incoming, TheDialogsModeTextBecomesAMode) {
  // Each member text ends with its own comma and is spliced between the common members; the empty
  // text leaves mode out altogether.
  const std::pair<const char*, std::optional<files::BindingMode>> cases[] = {
      {R"("mode":"gateway",)", files::BindingMode::Gateway},
      {R"("mode":"self",)", files::BindingMode::Self},
      {R"("mode":"Gateway",)", files::BindingMode::Self},
      {R"("mode":" gateway",)", files::BindingMode::Self},
      {"", files::BindingMode::Self},
      {R"("mode":1,)", std::nullopt},
  };
  for (const auto& [member, mode] : cases) {
    SCOPED_TRACE(member);
    auto login = parse_incoming(std::string(R"({"t":"enrolLogin","email":"a@b","password":"p",)") +
                                member + R"("name":"n","force":false})");
    auto provider = parse_incoming(std::string(R"({"t":"enrolProvider","provider":"github",)") +
                                   member + R"("name":"n","force":false})");
    // Both enrolment messages must accept or refuse together, so they read the mode the same way.
    ASSERT_EQ(login.has_value(), mode.has_value());
    ASSERT_EQ(provider.has_value(), mode.has_value());
    if (!mode) continue;
    EXPECT_EQ(login->get<Incoming::EnrolLogin>()->mode, *mode);
    EXPECT_EQ(provider->get<Incoming::EnrolProvider>()->mode, *mode);
  }
}

TEST(Incoming, SizeLimitIsInclusive) {
  // Builds a fitHeight message exactly total bytes long by filling "why" with 'w'. The head is 30
  // bytes and the tail 2, so total must be at least 32.
  auto padded = [](size_t total) {
    std::string head = R"({"t":"fitHeight","h":1,"why":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'w') + tail;
  };
  // A message of exactly kMaxIncomingBytes passes and one byte more is refused, so the limit
  // itself is allowed.
  EXPECT_TRUE(parse_incoming(padded(kMaxIncomingBytes)));
  EXPECT_FALSE(parse_incoming(padded(kMaxIncomingBytes + 1)));
}

TEST(Incoming, NestingPastTheLimitIsRefused) {
  std::string deep = R"({"t":"enrolCode","code":"c","force":false,"x":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(parse_incoming(deep));
}

}  // namespace
}  // namespace zodazador::ipc
