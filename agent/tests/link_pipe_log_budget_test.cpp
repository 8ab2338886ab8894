// The bounds on the link pipe's lines about connections without a finished request: per user and
// for all users together.

#include <gtest/gtest.h>

#include <utility>

#include "agent/src/link_pipe/log_budget.hpp"

namespace zodazador::link_pipe {
namespace {

using namespace std::chrono_literals;
using Counts = std::pair<uint64_t, uint64_t>;  // held back: the user's own, over the bound of all

// The counts a written line carries; none when the line is held back.
std::optional<Counts> take(LogBudget& budget, uid_t uid) {
  auto held = budget.take(uid);
  if (!held) return std::nullopt;
  return Counts{held->own, held->all};
}

TEST(LinkPipeLogBudget, TenLinesAMinutePerUserAndTheNextSaysHowManyWereHeldBack) {
  auto clock = std::make_shared<ManualClock>();
  LogBudget budget(kLinesPerMinute, kLinesPerMinuteAll, clock);
  for (uint64_t i = 0; i < kLinesPerMinute; ++i) EXPECT_EQ(take(budget, 1000), Counts(0, 0)) << i;
  for (int i = 0; i < 25; ++i) EXPECT_EQ(take(budget, 1000), std::nullopt) << i;
  // Another user has a budget of its own.
  EXPECT_EQ(take(budget, 1001), Counts(0, 0));

  clock->advance(59s);
  EXPECT_EQ(take(budget, 1000), std::nullopt);
  clock->advance(1s);
  // A new minute: its first line carries the 26 held back, the next none.
  EXPECT_EQ(take(budget, 1000), Counts(26, 0));
  EXPECT_EQ(take(budget, 1000), Counts(0, 0));

  // A count owed is kept however long the user stays quiet.
  for (uint64_t i = 2; i < kLinesPerMinute; ++i) ASSERT_EQ(take(budget, 1000), Counts(0, 0));
  EXPECT_EQ(take(budget, 1000), std::nullopt);
  clock->advance(10min);
  EXPECT_EQ(take(budget, 1001), Counts(0, 0));
  EXPECT_EQ(take(budget, 1000), Counts(1, 0));
}

TEST(LinkPipeLogBudget, AllUsersTogetherHaveABoundAndTheNextLineSaysHowManyItHeldBack) {
  static_assert(kLinesPerMinuteAll > kLinesPerMinute);
  auto clock = std::make_shared<ManualClock>();
  LogBudget budget(kLinesPerMinute, kLinesPerMinuteAll, clock);
  // One user spends its own budget, then one line each from many users, each within its own.
  for (uint64_t i = 0; i < kLinesPerMinute; ++i) ASSERT_EQ(take(budget, 1000), Counts(0, 0));
  uint64_t written = 0;
  for (uid_t uid = 100'000; uid < 100'300; ++uid) {
    if (take(budget, uid)) ++written;
  }
  EXPECT_EQ(written, kLinesPerMinuteAll - kLinesPerMinute);
  // A user over its own bound still counts as its own.
  EXPECT_EQ(take(budget, 1000), std::nullopt);

  clock->advance(1min);
  const uint64_t held_for_all = 300 - written;
  // The next line, whoever it is about, carries what the bound of all held back.
  EXPECT_EQ(take(budget, 100'299), Counts(0, held_for_all));
  EXPECT_EQ(take(budget, 1000), Counts(1, 0));
  EXPECT_EQ(take(budget, 100'000), Counts(0, 0));
}

}  // namespace
}  // namespace zodazador::link_pipe
