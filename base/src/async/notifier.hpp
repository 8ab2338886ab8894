#pragma once
// A wake-up point for coroutines that wait on state guarded elsewhere.
//
// The waiter reads `generation()` under the same lock under which it found the state not ready,
// lets go of the lock and awaits `changed(seen)`; the changer updates the state and then calls
// `notify_all()`. Because the generation moved, a waiter that arrives after the change returns at
// once, so no wake-up is lost between the check and the wait. Safe from any thread.
//
// A wake-up is deferred (detail::Handoff::defer): the waiter usually continues the changer's
// work (a stream's reader after the chunk that arrived), and on the changer's runtime thread that
// costs no futex wake-up of an idle thread per chunk.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/src/async/detail/wait.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::async {

class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Waiters re-check their state, which is going away with us.
  ~Notifier() { notify_all(); }

  uint64_t generation() const {
    MutexLock lock(state_->mutex);
    return state_->generation;
  }

  void notify_all() {
    std::vector<detail::WaitList<>::Done> woken;
    {
      MutexLock lock(state_->mutex);
      ++state_->generation;
      if (state_->waiters.empty()) return;
      woken = state_->waiters.take_all();
    }
    detail::complete_all(woken);
  }

  // Returns once the generation differs from `seen`: no error, or operation_aborted when the wait
  // was cancelled (per-operation cancellation is honoured).
  [[nodiscard]] asio::awaitable<std::error_code> changed(uint64_t seen) {
    auto [ec] = co_await detail::suspend_on(
        std::weak_ptr<State>(state_), &State::waiters, 0,
        [seen](State& s) -> std::optional<std::tuple<>> {
          s.mutex.assert_held();
          if (s.generation != seen) return std::tuple<>{};
          return std::nullopt;
        },
        detail::Handoff::defer, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  struct State {
    Mutex mutex;
    uint64_t generation ZZ_GUARDED_BY(mutex) = 0;
    detail::WaitList<> waiters ZZ_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::async
