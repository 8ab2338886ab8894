/*
 * Keeps a manual clock and a deadline-ordered list of sleeping coroutines in one State, guarded by
 * a mutex. sleep_for turns a duration into a deadline in nanosecond ticks and suspends on that
 * list. advance moves the clock in steps, each to the earliest deadline that falls no later than
 * the target. At each step it wakes every sleeper now due, outside the lock, and can drain an
 * io_context before the next step. Destroying the State aborts any sleepers still waiting.
 */
#include "testing/support/virtual_time.hpp"

#include <asio/io_context.hpp>

#include "base/src/async/detail/wait.hpp"

namespace zodazador::async {

namespace {

int64_t ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct VirtualTime::State {
  explicit State(uint64_t unix_start) : clock(unix_start) {}

  // Guards the sleepers, and makes reading the time and joining the sleepers one step.
  mutable Mutex mutex;
  ManualClock clock;
  // Ordered by deadline (in steady-clock ticks of `clock`).
  detail::WaitList<> sleepers;

  ~State() { sleepers.abort_all(); }
};

namespace {

using State = VirtualTime::State;

asio::awaitable<void> sleep_virtual(std::shared_ptr<State> state,
                                    std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) co_return;
  int64_t deadline;
  {
    MutexLock lock(state->mutex);
    deadline = ticks(state->clock.monotonic_now() + d);
  }
  // While suspended, the coroutine holds only a weak pointer, so a sleeper never keeps the State
  // alive; if the State goes first, its destructor aborts the list.
  std::weak_ptr<State> weak = std::exchange(state, nullptr);
  co_await detail::suspend_on(std::move(weak), &State::sleepers, deadline,
                              [deadline](State& s) -> std::optional<std::tuple<>> {
                                if (ticks(s.clock.monotonic_now()) >= deadline)
                                  return std::tuple<>{};
                                return std::nullopt;
                              });
}

}  // namespace

VirtualTime::VirtualTime(uint64_t unix_start) : state_(std::make_shared<State>(unix_start)) {}

uint64_t VirtualTime::unix_now() { return state_->clock.unix_now(); }

std::chrono::steady_clock::time_point VirtualTime::monotonic_now() {
  return state_->clock.monotonic_now();
}

asio::awaitable<void> VirtualTime::sleep_for(std::chrono::steady_clock::duration d) {
  return sleep_virtual(state_, d);
}

void VirtualTime::set_unix(uint64_t unix_seconds) { state_->clock.set_unix(unix_seconds); }

void VirtualTime::advance(std::chrono::steady_clock::duration d) { advance(d, nullptr); }

void VirtualTime::advance(std::chrono::steady_clock::duration d, asio::io_context& io) {
  advance(d, &io);
}

void VirtualTime::advance(std::chrono::steady_clock::duration d, asio::io_context* io) {
  if (d < std::chrono::steady_clock::duration::zero()) d = {};
  int64_t target;
  {
    MutexLock lock(state_->mutex);
    target = ticks(state_->clock.monotonic_now() + d);
  }
  for (;;) {
    std::vector<detail::WaitList<>::Done> due;
    bool last = false;
    {
      MutexLock lock(state_->mutex);
      int64_t now = ticks(state_->clock.monotonic_now());
      // Example: now 0, target 30 s, one loop sleeping 5 s. This pass moves the clock to 5 s and
      // wakes the loop. If the io run lets it sleep again, the next pass finds it due at 10 s, and
      // so on. Once no sleeper is due by 30 s, the clock moves to 30 s and `last` ends the loop.
      int64_t step = target;
      if (!state_->sleepers.empty() && state_->sleepers.first_order() <= target) {
        step = state_->sleepers.first_order();
      } else {
        last = true;
      }
      if (step > now) state_->clock.advance(std::chrono::nanoseconds(step - now));
      while (!state_->sleepers.empty() && state_->sleepers.first_order() <= step) {
        due.push_back(state_->sleepers.take_first());
      }
    }
    detail::complete_all(due);
    if (io) run_until_idle(*io);
    if (last) return;
  }
}

size_t VirtualTime::sleepers() const {
  MutexLock lock(state_->mutex);
  return state_->sleepers.size();
}

void run_until_idle(asio::io_context& io) {
  if (io.stopped()) io.restart();
  io.poll();
}

}  // namespace zodazador::async
