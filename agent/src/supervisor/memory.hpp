#pragma once
// Giving memory back once load falls. After a burst the allocator keeps what thousands of
// connections freed, and users judge the service by its resident memory; so every running
// endpoint has a keeper that looks at the allocator now and then and hands its free memory back
// to the system when it holds more free than in use.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/sleeper.hpp"
#include "platform/src/memory.hpp"

namespace zodazador::supervisor {

struct MemoryKeeper {
  // The allocator's arenas, set once by the factory (one per process).
  size_t arenas = 4;
  std::chrono::seconds period{5};
  // Free memory below this stays with the allocator: it is what the next connections take.
  uint64_t margin = 16 << 20;
  std::function<platform::HeapUse()> measure = platform::heap_use;
  std::function<void()> release = platform::release_free_memory;

  bool worth_releasing(const platform::HeapUse& use) const {
    return use.held_free > margin && use.held_free > use.in_use;
  }
};

// Looks every `keeper.period` until `stopped`; the release runs on `pool`, since walking a large
// heap takes a while. The keepers of several endpoints share one allocator: a second one only
// finds less to do.
asio::awaitable<void> keep_memory(MemoryKeeper keeper, std::shared_ptr<std::atomic<bool>> stopped,
                                  std::shared_ptr<async::BlockingPool> pool,
                                  std::shared_ptr<async::Sleeper> sleeper);

}  // namespace zodazador::supervisor
