#include "agent/src/supervisor/memory.hpp"

namespace zodazador::supervisor {

asio::awaitable<void> keep_memory(MemoryKeeper keeper, std::shared_ptr<std::atomic<bool>> stopped,
                                  std::shared_ptr<async::BlockingPool> pool,
                                  std::shared_ptr<async::Sleeper> sleeper) {
  while (true) {
    co_await sleeper->sleep_for(keeper.period);
    if (*stopped) co_return;
    if (!keeper.worth_releasing(keeper.measure())) continue;
    // (a named copy: g++ 12 may destroy a lambda's captures beside a co_await twice)
    std::function<void()> release = keeper.release;
    co_await pool->run(std::move(release));
  }
}

}  // namespace zodazador::supervisor
