/*
 * Tests the error chain built by Result, fail, ZZ_TRY_CTX, ZZ_CHECK_CTX and with_context. Each
 * context wraps the inner error, and to_string prints the layers outermost first, joined by ": ".
 * A typed payload stays findable through every layer added on top of it.
 */
#include "base/src/error.hpp"

#include <gtest/gtest.h>

namespace zodazador {
namespace {

struct Refusal {
  int code;
};

Result<int> parse(bool ok) {
  if (!ok) return fail("no digits");
  return 7;
}

Result<int> load(bool ok) {
  // On failure this returns from load at once with "read state.json" wrapped around the error; on
  // success v is bound to the parsed 7.
  ZZ_TRY_CTX(int v, parse(ok), "read state.json");
  return v + 1;
}

Result<void> store(bool ok) {
  ZZ_CHECK_CTX(load(ok), "store binding");
  return {};
}

TEST(Error, PrintsOutermostFirst) {
  auto r = store(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "store binding: read state.json: no digits");
  EXPECT_EQ(r.error().cause(), "no digits");
  EXPECT_EQ(r.error().outermost(), "store binding");
  EXPECT_EQ(load(true).value(), 8);
  EXPECT_TRUE(store(true));
}

TEST(Error, PayloadSurvivesContext) {
  Error e = Error::typed(Refusal{4}, "refused").context("enrol").context("link");
  ASSERT_NE(e.find<Refusal>(), nullptr);
  EXPECT_EQ(e.find<Refusal>()->code, 4);
  EXPECT_EQ(e.find<int>(), nullptr);
  EXPECT_EQ(Error("x").find<Refusal>(), nullptr);
  EXPECT_EQ(e.to_string(), "link: enrol: refused");
}

TEST(Error, WithContextLeavesSuccessAlone) {
  EXPECT_EQ(with_context(parse(true), "outer").value(), 7);
  EXPECT_EQ(with_context(parse(false), "outer").error().to_string(), "outer: no digits");
}

}  // namespace
}  // namespace zodazador
