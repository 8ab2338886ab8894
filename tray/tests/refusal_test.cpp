/*
 * Checks that a key given to refuse stays readable through layers of added context, which
 * to_string lists outermost first, joined by colons. It also checks that any error without such a
 * key reads as err.bad_answer.
 */
#include "tray/src/core/app/refusal.hpp"

#include <gtest/gtest.h>

namespace zodazador::app {
namespace {

Result<int> refused_deep() {
  ZZ_TRY_CTX(int v, Result<int>(refuse("err.not_found")), "check the link id");
  return v;
}

TEST(Refusal, TheKeySurvivesAddedContext) {
  Result<int> r = with_context(refused_deep(), "start the removal");
  ASSERT_FALSE(r);
  EXPECT_EQ(refusal_key(r.error()), "err.not_found");
  EXPECT_EQ(r.error().cause(), "err.not_found");
  EXPECT_EQ(r.error().to_string(), "start the removal: check the link id: err.not_found");
}

TEST(Refusal, AnErrorWithoutAKeyIsABadAnswer) {
  EXPECT_EQ(refusal_key(Error("the pipe closed")), "err.bad_answer");
  EXPECT_EQ(refusal_key(Error::typed(42, "a payload of another kind")), "err.bad_answer");
}

}  // namespace
}  // namespace zodazador::app
