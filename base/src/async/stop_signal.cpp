#include "base/src/async/stop_signal.hpp"

#include <atomic>

#include "base/src/async/detail/wait.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::async {

struct StopSignal::State {
  Mutex mutex;
  std::atomic<bool> fired{false};
  detail::WaitList<> waiters ZZ_GUARDED_BY(mutex);

  // The last copy is gone, so nobody can fire any more: waiters would wait forever.
  ~State() { waiters.abort_all(); }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::fire() const {
  std::vector<detail::WaitList<>::Done> all;
  {
    MutexLock lock(state_->mutex);
    if (state_->fired.exchange(true)) return;
    all = state_->waiters.take_all();
  }
  detail::complete_all(all);
}

bool StopSignal::fired() const { return state_->fired.load(); }

asio::awaitable<void> StopSignal::wait() const {
  return detail::wait_until(state_, &State::waiters, [](State& s) { return s.fired.load(); });
}

}  // namespace zodazador::async
