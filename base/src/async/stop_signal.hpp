#pragma once
// A one-shot stop signal: fired once from any thread, awaited by any number of coroutines.

#include <asio/awaitable.hpp>
#include <memory>

namespace zodazador::async {

// Copies share one signal. Waiting after it fired returns at once; a waiting coroutine that is
// cancelled leaves with std::system_error(operation_aborted), as asio's own waits do.
class StopSignal {
 public:
  StopSignal();

  // Fires the signal and wakes every waiter; later calls do nothing.
  void fire() const;
  bool fired() const;
  asio::awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::async
