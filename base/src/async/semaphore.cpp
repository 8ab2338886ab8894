/*
 * Implements Semaphore as a permit count guarded by a mutex, with a FIFO of waiting acquirers and
 * a list of idle waiters. A free permit is taken only when no acquirer is queued, and a returned
 * permit goes straight to the first queued acquirer without ever being counted free, so arrival
 * order holds. Idle waiters wake only when every permit is back; close() fails queued acquirers
 * with an empty permit and leaves idle waiters queued.
 */
#include "base/src/async/semaphore.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/detail/wait.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::async {

using Permit = Semaphore::Permit;

struct Semaphore::State : std::enable_shared_from_this<State> {
  explicit State(size_t permits) : capacity(permits), available(permits) {}

  Mutex mutex;
  const size_t capacity;
  size_t available ZZ_GUARDED_BY(mutex);
  bool closed ZZ_GUARDED_BY(mutex) = false;
  // Completed with the permit, or with std::nullopt when closed.
  detail::WaitList<std::optional<Permit>> acquirers ZZ_GUARDED_BY(mutex);
  detail::WaitList<> idle_waiters ZZ_GUARDED_BY(mutex);

  // Takes a free permit unless someone waits before us.
  std::optional<Permit> take_free() ZZ_REQUIRES(mutex) {
    // A queued acquirer blocks the fast path, try_acquire included, so no newcomer overtakes it.
    if (closed || available == 0 || !acquirers.empty()) return std::nullopt;
    --available;
    return Permit(shared_from_this());
  }

  void release(std::shared_ptr<State> self) {
    detail::WaitList<std::optional<Permit>>::Done next;
    std::vector<detail::WaitList<>::Done> idle;
    {
      MutexLock lock(mutex);
      // With an acquirer queued, the permit passes to it and available stays unchanged. For
      // example, with capacity 2, both permits held and one acquirer queued, the first release
      // hands over (available 0); two later releases count 1, then 2, which equals capacity and
      // wakes idle waiters.
      next = acquirers.take_first();
      if (!next) {
        ++available;
        if (available == capacity) idle = idle_waiters.take_all();
      }
    }
    // Both kinds of completion run after the lock is gone; self becomes the handed-over Permit's
    // hold on the state.
    if (next) next(std::error_code{}, Permit(std::move(self)));
    detail::complete_all(idle);
  }
};

namespace {

using State = Semaphore::State;

asio::awaitable<Result<Permit>> acquire_permit(std::shared_ptr<State> state) {
  {
    MutexLock lock(state->mutex);
    if (state->closed) co_return fail("semaphore closed");
    // Fast path under the lock, without suspending.
    if (auto permit = state->take_free()) co_return std::move(*permit);
  }
  // Only held permits keep the state alive during the wait; if it goes, the wait ends as
  // cancelled.
  std::weak_ptr<State> weak = std::exchange(state, nullptr);
  auto [ec, permit] = co_await detail::suspend_on(
      std::move(weak), &State::acquirers, 0,
      [](State& s) -> std::optional<std::tuple<std::optional<Permit>>> {
        s.mutex.assert_held();
        // An empty optional inside the tuple signals closed, not a permit.
        if (s.closed) return std::tuple<std::optional<Permit>>{};
        if (auto permit = s.take_free()) return std::tuple{std::move(permit)};
        return std::nullopt;
      },
      detail::Handoff::post, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(cancelled_error());
  if (!permit) co_return fail("semaphore closed");
  co_return std::move(*permit);
}

}  // namespace

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  // Passes its own reference on, so a queued acquirer's new Permit can hold the state.
  state->release(state);
}

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() {
  if (state_) close();
}

std::optional<Permit> Semaphore::try_acquire() {
  MutexLock lock(state_->mutex);
  return state_->take_free();
}

asio::awaitable<Result<Permit>> Semaphore::acquire() { return acquire_permit(state_); }

void Semaphore::close() {
  std::vector<detail::WaitList<std::optional<Permit>>::Done> waiters;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    // Idle waiters are not completed here; they still wait for held permits to come back.
    waiters = state_->acquirers.take_all();
  }
  for (auto& done : waiters) done(std::error_code{}, std::nullopt);
}

bool Semaphore::closed() const {
  MutexLock lock(state_->mutex);
  return state_->closed;
}

size_t Semaphore::capacity() const { return state_->capacity; }

size_t Semaphore::available() const {
  MutexLock lock(state_->mutex);
  return state_->available;
}

bool Semaphore::idle() const {
  MutexLock lock(state_->mutex);
  return state_->available == state_->capacity;
}

asio::awaitable<void> Semaphore::wait_idle() {
  // Held permits keep the state alive; the waiter itself need not.
  return detail::wait_until(state_, &State::idle_waiters, [](State& s) {
    s.mutex.assert_held();
    return s.available == s.capacity;
  });
}

}  // namespace zodazador::async
