// The per-user bound on the link pipe's lines about connections without a finished request.

#include <gtest/gtest.h>

#include "agent/src/link_pipe/log_budget.hpp"

namespace zodazador::link_pipe {
namespace {

using namespace std::chrono_literals;

TEST(LinkPipeLogBudget, TenLinesAMinutePerUserAndTheNextSaysHowManyWereHeldBack) {
  auto clock = std::make_shared<ManualClock>();
  LogBudget budget(kLinesPerMinute, clock);
  for (uint64_t i = 0; i < kLinesPerMinute; ++i) EXPECT_EQ(budget.take(1000), 0u) << i;
  for (int i = 0; i < 25; ++i) EXPECT_EQ(budget.take(1000), std::nullopt) << i;
  // Another user has a budget of its own.
  EXPECT_EQ(budget.take(1001), 0u);

  clock->advance(59s);
  EXPECT_EQ(budget.take(1000), std::nullopt);
  clock->advance(1s);
  // A new minute: its first line carries the 26 held back, the next none.
  EXPECT_EQ(budget.take(1000), 26u);
  EXPECT_EQ(budget.take(1000), 0u);

  // A count owed is kept however long the user stays quiet.
  for (uint64_t i = 2; i < kLinesPerMinute; ++i) ASSERT_EQ(budget.take(1000), 0u);
  EXPECT_EQ(budget.take(1000), std::nullopt);
  clock->advance(10min);
  EXPECT_EQ(budget.take(1001), 0u);
  EXPECT_EQ(budget.take(1000), 1u);
}

}  // namespace
}  // namespace zodazador::link_pipe
