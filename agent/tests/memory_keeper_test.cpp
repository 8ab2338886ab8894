// The memory keeper in virtual time, with the allocator's figures made up by the test.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "agent/src/supervisor/memory.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(MemoryKeeperTest, ReleasesOnlyWhatIsWorthIt) {
  MemoryKeeper k;
  k.margin = 16 << 20;
  struct Case {
    const char* name;
    platform::HeapUse use;
    bool release;
  };
  const std::vector<Case> cases = {
      {"after a burst: much free, little in use", {3 << 20, 200 << 20}, true},
      {"under load: more in use than free", {300 << 20, 200 << 20}, false},
      {"at rest: free within the margin", {1 << 20, 8 << 20}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(k.worth_releasing(c.use), c.release) << c.name;
}

TEST(MemoryKeeperTest, LooksEveryPeriodOffTheRuntimeAndStopsWhenTold) {
  asio::io_context io;
  auto time = std::make_shared<async::VirtualTime>();
  auto pool = std::make_shared<async::BlockingPool>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> looks{0}, releases{0};
  std::atomic<bool> released_on_runtime{false};
  platform::HeapUse use{1 << 20, 100 << 20};
  MemoryKeeper k;
  k.period = 5s;
  k.measure = [&] {
    ++looks;
    return use;
  };
  k.release = [&, runtime = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == runtime) released_on_runtime = true;
    ++releases;
  };
  asio::co_spawn(io, keep_memory(k, stopped, pool, time), asio::detached);
  async::run_until_idle(io);
  EXPECT_EQ(looks, 0);

  // The release runs on the pool: wait for it with the io_context, a bounded number of rounds,
  // and for the keeper to be back asleep, or the next advance of the clock comes before its
  // sleep and does not wake it.
  auto until_released = [&](int n) {
    for (int i = 0; i < 500 && (releases < n || time->sleepers() != 1); ++i) {
      io.run_for(10ms);
      io.restart();
    }
  };
  time->advance(5s, io);
  until_released(1);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(released_on_runtime);

  use = {100 << 20, 100 << 20};  // load again: nothing to give back
  time->advance(5s, io);
  async::run_until_idle(io);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(releases, 1);

  *stopped = true;
  time->advance(5s, io);
  async::run_until_idle(io);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(time->sleepers(), 0u);
}

}  // namespace
}  // namespace zodazador::supervisor
