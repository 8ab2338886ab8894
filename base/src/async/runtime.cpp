#include "base/src/async/runtime.hpp"

#include <algorithm>

namespace zodazador::async {

Runtime::Runtime(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  // Threads start once every context exists, so that a task started early may already ask for
  // another thread's executor.
  for (auto& w : workers_) w->thread = std::thread([io = &w->io] { io->run(); });
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() {
  auto i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io.get_executor();
}

void Runtime::stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace zodazador::async
