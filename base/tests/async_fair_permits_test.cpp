#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/fair_permits.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::start;
using FairPermit = FairPermits::Permit;
using FairTake = std::shared_ptr<test::Outcome<Result<FairPermit>>>;

bool took_one(const FairTake& t) { return t->done && t->value && t->value->has_value(); }

// Keys that each ask for twice their cap and keep what they get (lookups that never return):
// the first takes the permits above the reserve, each later one a permit of the reserve, and a
// newcomer gets one at once until the reserve is gone.
TEST(AsyncFairPermits, GreedyKeysLeaveANewcomerAPermit) {
  struct Case {
    size_t greedy;
    bool newcomer_in;
  };
  const Case cases[] = {{1, true}, {4, true}, {5, true}, {24, true}, {25, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greedy);
    asio::io_context io;
    FairPermits permits(32, 8, 24);
    std::vector<FairTake> takes;
    for (size_t k = 0; k < c.greedy; ++k)
      for (int i = 0; i < 16; ++i)
        takes.push_back(start(io.get_executor(), permits.take("greedy " + std::to_string(k))));
    run_until_idle(io);
    size_t held = 0;
    for (size_t k = 0; k < c.greedy; ++k) {
      const size_t mine = permits.held_by("greedy " + std::to_string(k));
      EXPECT_EQ(mine, k == 0 ? 8u : 1u) << k;
      held += mine;
    }
    EXPECT_EQ(held + permits.available(), 32u);
    auto newcomer = start(io.get_executor(), permits.take("newcomer"));
    run_until_idle(io);
    EXPECT_EQ(took_one(newcomer), c.newcomer_in) << permits.available() << " free";
    permits.close();
    run_until_idle(io);
  }
}

// A key holds no more than its cap however many permits are free, the reserve or none. (Above,
// the permits over the reserve are as many as the cap, so the reserve alone holds a key there.)
TEST(AsyncFairPermits, AKeyHoldsNoMoreThanItsCapWhileMoreAreFree) {
  struct Case {
    const char* name;
    size_t permits, per_key, reserve;
    std::vector<size_t> held;  // by each greedy key, in the order they came
  };
  const Case cases[] = {
      {"no reserve: the cap alone", 8, 2, 0, {2, 2, 2}},
      {"the cap, then the reserve one to a key", 8, 2, 2, {2, 2, 2, 1, 1}},
      {"the last above the reserve short of a cap", 8, 4, 2, {4, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FairPermits permits(c.permits, c.per_key, c.reserve);
    std::vector<FairTake> takes;
    for (size_t k = 0; k < c.held.size(); ++k) {
      for (size_t i = 0; i < c.permits; ++i)
        takes.push_back(start(io.get_executor(), permits.take("greedy " + std::to_string(k))));
      run_until_idle(io);
    }
    size_t held = 0;
    for (size_t k = 0; k < c.held.size(); ++k) {
      EXPECT_EQ(permits.held_by("greedy " + std::to_string(k)), c.held[k]) << k;
      held += c.held[k];
    }
    EXPECT_EQ(permits.available(), c.permits - held);
    permits.close();
    run_until_idle(io);
  }
}

// A permit that comes back goes to the first waiter whose key may take it; a waiter whose key
// may not waits on without holding back a later one.
TEST(AsyncFairPermits, APermitGoesToTheFirstWaiterThatMayTakeIt) {
  asio::io_context io;
  FairPermits permits(2, 2, 1);
  auto a = start(io.get_executor(), permits.take("a"));
  auto a2 = start(io.get_executor(), permits.take("a"));  // holds one, the reserve left: waits
  auto b = start(io.get_executor(), permits.take("b"));   // holds none: takes the reserve
  auto c = start(io.get_executor(), permits.take("c"));   // none free: waits
  auto d = start(io.get_executor(), permits.take("d"));
  run_until_idle(io);
  ASSERT_TRUE(took_one(a) && took_one(b));
  EXPECT_FALSE(a2->done || c->done || d->done);

  b->value->value().release();  // c and d may take it, a2 may not; c came first
  run_until_idle(io);
  EXPECT_TRUE(took_one(c));
  EXPECT_FALSE(a2->done || d->done);
  c->value->value().release();
  run_until_idle(io);
  EXPECT_TRUE(took_one(d));
  d->value->value().release();
  run_until_idle(io);
  EXPECT_FALSE(a2->done) << "a key that holds one takes no permit of the reserve";
  a->value->value().release();
  run_until_idle(io);
  EXPECT_TRUE(took_one(a2));
  EXPECT_EQ(permits.held_by("a"), 1u);
  EXPECT_EQ(permits.keys(), 1u);
  permits.close();
  run_until_idle(io);
}

// However a waiting take is cancelled, no permit goes missing.
TEST(AsyncFairPermits, CancellingATakeLosesNoPermit) {
  struct Case {
    const char* name;
    // Starts a take that waits, cancels it (perhaps as `held` comes back) and returns the
    // outcome, which may own a permit.
    std::function<std::shared_ptr<void>(asio::io_context&, FairPermits&, VirtualTime&,
                                        std::optional<FairPermit>&)>
        run;
  };
  const Case cases[] = {
      {"lost an || race",
       [](asio::io_context& io, FairPermits& p, VirtualTime& vt, std::optional<FairPermit>&) {
         auto race = [](FairPermits& p, VirtualTime& vt) -> asio::awaitable<size_t> {
           auto won = co_await (p.take("late") || vt.sleep_for(5s));
           co_return won.index();
         };
         auto out = start(io.get_executor(), race(p, vt));
         run_until_idle(io);
         vt.advance(5s, io);
         EXPECT_TRUE(out->done);
         EXPECT_EQ(out->value, 1u);
         return std::shared_ptr<void>(out);
       }},
      {"cancelled while the permit is on its way",
       [](asio::io_context& io, FairPermits& p, VirtualTime&, std::optional<FairPermit>& held) {
         asio::cancellation_signal cancel;
         auto out = start(io.get_executor(), p.take("late"), cancel.slot());
         run_until_idle(io);
         held.reset();                                    // hands the permit to the waiter...
         cancel.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it runs
         run_until_idle(io);
         EXPECT_TRUE(out->done);
         return std::shared_ptr<void>(out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    VirtualTime vt;
    FairPermits permits(1, 1, 0);
    auto first = start(io.get_executor(), permits.take("first"));
    run_until_idle(io);
    ASSERT_TRUE(took_one(first));
    std::optional<FairPermit> held = std::move(first->value->value());
    std::shared_ptr<void> outcome = c.run(io, permits, vt, held);
    held.reset();
    outcome.reset();  // drops a permit the cancelled coroutine may have received
    EXPECT_EQ(permits.available(), 1u);
    EXPECT_EQ(permits.keys(), 0u);
    auto again = start(io.get_executor(), permits.take("again"));
    run_until_idle(io);
    EXPECT_TRUE(took_one(again));
  }
}

TEST(AsyncFairPermits, CloseFailsWaitersAndLaterTakesButPermitsStillReturn) {
  asio::io_context io;
  auto permits = std::make_unique<FairPermits>(1, 1, 0);
  auto held = start(io.get_executor(), permits->take("a"));
  auto waiter = start(io.get_executor(), permits->take("b"));
  run_until_idle(io);
  ASSERT_TRUE(took_one(held));
  permits->close();
  run_until_idle(io);
  ASSERT_TRUE(waiter->done && waiter->value);
  EXPECT_EQ(waiter->value->error().to_string(), "permits closed");
  auto late = start(io.get_executor(), permits->take("c"));
  run_until_idle(io);
  ASSERT_TRUE(late->done && late->value && !late->value->has_value());
  EXPECT_EQ(permits->available(), 0u);
  permits.reset();  // a permit given back to permits that are gone is harmless
  held->value->value().release();
}

}  // namespace
}  // namespace zodazador::async
