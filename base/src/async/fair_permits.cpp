/*
 * Keeps FairPermits' shared state: a free count and, per key name, the permits held and a queue of
 * waiting takers. take() grants at once under the mutex when the key has no queue and the share
 * rule allows it; otherwise it queues a completion ordered by a counter shared across keys. A
 * returned permit reruns serve(), which hands permits to the earliest waiters whose keys may take
 * one. Completions run only after the mutex is let go, and close() fails queued waiters with an
 * empty permit.
 */
#include "base/src/async/fair_permits.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <utility>
#include <vector>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/detail/wait.hpp"
#include "base/src/fair_share.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::async {

// A waiter's order is its arrival among every key's, so that waiters of different keys compare.
using FairWaiters = detail::WaitList<std::optional<FairPermits::Permit>>;

struct FairPermits::State : std::enable_shared_from_this<State> {
  State(size_t permits, size_t per_key, size_t reserve)
      : capacity(permits), rule{per_key, reserve, 1}, available(permits) {}

  // An entry lives only while its key holds a permit or has a waiter; forget_if_unused and close
  // drop it otherwise, so a name seen once costs nothing afterwards.
  struct Key {
    size_t held = 0;
    FairWaiters waiters;
  };
  using Keys = std::map<std::string, Key, std::less<>>;
  using Grant = std::pair<FairWaiters::Done, Permit>;

  Mutex mutex;
  const size_t capacity;
  const ShareRule rule;
  size_t available ZZ_GUARDED_BY(mutex);
  bool closed ZZ_GUARDED_BY(mutex) = false;
  // Shared by all keys, it gives every waiter an order that serve() can compare across keys; each
  // WaitList's own counter only breaks ties within one key.
  int64_t arrivals ZZ_GUARDED_BY(mutex) = 0;
  Keys keys ZZ_GUARDED_BY(mutex);

  // Nothing is granted once closed; otherwise the share rule decides whether one more permit may
  // go to a key holding key.held while `available` are free.
  bool may_take(const Key& key) const ZZ_REQUIRES(mutex) {
    return !closed && share_to_take(rule, available, key.held, 1) == 1;
  }

  // The Permit keeps the state alive and carries the key name, so releasing it later finds the
  // right entry.
  Permit grant(Keys::iterator it) ZZ_REQUIRES(mutex) {
    ++it->second.held;
    --available;
    return Permit(shared_from_this(), it->first);
  }

  void forget_if_unused(Keys::iterator it) ZZ_REQUIRES(mutex) {
    if (it->second.held == 0 && it->second.waiters.empty()) keys.erase(it);
  }

  // Hands out what may be handed out now: each time to the first waiter of those whose key may
  // take a permit.
  std::vector<Grant> serve() ZZ_REQUIRES(mutex) {
    std::vector<Grant> grants;
    // Each pass removes one waiter, so the loop ends. For example, if key a's first waiter has
    // order 3 but a is at its cap, and key b's first waiter has order 5 and b may take, b's waiter
    // gets the permit and a's waits on.
    while (true) {
      auto first = keys.end();
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        const Key& key = it->second;
        if (key.waiters.empty() || !may_take(key)) continue;
        if (first == keys.end() || key.waiters.first_order() < first->second.waiters.first_order())
          first = it;
      }
      if (first == keys.end()) return grants;
      // The completion is only collected here; release() calls it after the lock is gone.
      auto done = first->second.waiters.take_first();
      grants.emplace_back(std::move(done), grant(first));
    }
  }

  void release(const std::string& name) {
    std::vector<Grant> grants;
    {
      MutexLock lock(mutex);
      // The permit is counted back before serve() so that it can go straight to a waiter.
      ++available;
      auto it = keys.find(name);
      if (it != keys.end() && it->second.held > 0) --it->second.held;
      grants = serve();
      // serve() erases no entry, so `it` is still valid here; the released key is dropped if it
      // now neither holds nor waits.
      if (it != keys.end()) forget_if_unused(it);
    }
    // Each completion posts its waiter's resumption to the waiter's own executor, outside the
    // lock.
    for (auto& [done, permit] : grants) done(std::error_code{}, std::move(permit));
  }
};

namespace {

using FairState = FairPermits::State;

// Installed on a waiter's cancellation slot; a call after the waiter got its permit does nothing.
class CancelTake {
 public:
  // The key is kept by name rather than by iterator because the entry may be erased and re-created
  // while the waiter is queued.
  CancelTake(std::weak_ptr<FairState> state, std::string key, FairWaiters::Key waiter)
      : state_(std::move(state)), key_(std::move(key)), waiter_(waiter) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto state = state_.lock();
    if (!state) return;
    FairWaiters::Done done;
    {
      MutexLock lock(state->mutex);
      auto it = state->keys.find(key_);
      // A missing entry means the waiter is no longer queued (served and forgotten, or failed by
      // close), so there is nothing to cancel.
      if (it == state->keys.end()) return;
      // take() yields an empty completion if the waiter was already served; calling that below
      // does nothing, so no permit is lost.
      done = it->second.waiters.take(waiter_);
      state->forget_if_unused(it);
    }
    done(asio::error::operation_aborted, std::nullopt);
  }

 private:
  std::weak_ptr<FairState> state_;
  std::string key_;
  FairWaiters::Key waiter_;
};

// Ends with an error only when cancelled or when the state is gone; no error with an empty permit
// means closed.
auto wait_for_permit(std::weak_ptr<FairState> weak, std::string name) {
  using Token = const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&;
  // as_tuple delivers operation_aborted as a value instead of an exception, so take_permit can
  // turn it into a Result.
  return asio::async_initiate<Token, void(std::error_code, std::optional<FairPermits::Permit>)>(
      [weak = std::move(weak), name = std::move(name)](auto handler) mutable {
        using Done = FairWaiters::Done;
        auto state = weak.lock();
        if (!state) {
          Done(std::move(handler))(asio::error::operation_aborted, std::nullopt);
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        MutexLock lock(state->mutex);
        if (state->closed) {
          lock.unlock();
          Done(std::move(handler))(std::error_code{}, std::nullopt);
          return;
        }
        auto it = state->keys.try_emplace(name).first;
        // The fast path is checked again because the lock was let go after take_permit's check; a
        // key that has waiters of its own never lets a newcomer jump its queue.
        if (it->second.waiters.empty() && state->may_take(it->second)) {
          auto permit = state->grant(it);
          lock.unlock();
          Done(std::move(handler))(std::error_code{}, std::move(permit));
          return;
        }
        // ++arrivals orders this waiter after every waiter, of any key, queued before it.
        auto waiter = it->second.waiters.add(++state->arrivals, Done(std::move(handler)));
        if (slot.is_connected())
          slot.template emplace<CancelTake>(std::move(weak), it->first, waiter);
      },
      asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<FairPermits::Permit>> take_permit(std::shared_ptr<FairState> state,
                                                         std::string name) {
  {
    MutexLock lock(state->mutex);
    if (state->closed) co_return fail("permits closed");
    auto it = state->keys.try_emplace(name).first;
    if (it->second.waiters.empty() && state->may_take(it->second)) co_return state->grant(it);
    // The entry try_emplace made is dropped if unused, since the lock is let go before waiting;
    // wait_for_permit re-creates it.
    state->forget_if_unused(it);
  }
  // The waiter does not keep the permits alive: when they go, it is failed.
  std::weak_ptr<FairState> weak = std::exchange(state, nullptr);
  auto [ec, permit] = co_await wait_for_permit(std::move(weak), std::move(name));
  // Covers both a cancelled wait and permits destroyed while waiting.
  if (ec) co_return fail(cancelled_error());
  if (!permit) co_return fail("permits closed");
  co_return std::move(*permit);
}

}  // namespace

FairPermits::Permit& FairPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held before is returned first, so an assignment never holds two.
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void FairPermits::Permit::release() {
  if (!state_) return;
  // state_ is emptied first so that a repeated release() or the destructor does nothing; the local
  // pointer keeps State alive through the call.
  auto state = std::move(state_);
  state->release(key_);
}

FairPermits::FairPermits(size_t permits, size_t per_key, size_t reserve)
    : state_(std::make_shared<FairState>(permits, per_key, reserve)) {}

FairPermits::~FairPermits() { close(); }

asio::awaitable<Result<FairPermits::Permit>> FairPermits::take(std::string key) {
  return take_permit(state_, std::move(key));
}

void FairPermits::close() {
  std::vector<FairWaiters::Done> waiters;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    for (auto it = state_->keys.begin(); it != state_->keys.end();) {
      for (auto& done : it->second.waiters.take_all()) waiters.push_back(std::move(done));
      // Keys that still hold permits are kept so that their later release can find the entry and
      // count held down; the rest are erased.
      it = it->second.held == 0 ? state_->keys.erase(it) : std::next(it);
    }
  }
  // No error with an empty permit makes take() report "permits closed" rather than a Cancelled
  // error.
  for (auto& done : waiters) done(std::error_code{}, std::nullopt);
}

bool FairPermits::closed() const {
  MutexLock lock(state_->mutex);
  return state_->closed;
}

size_t FairPermits::capacity() const { return state_->capacity; }

size_t FairPermits::per_key() const { return state_->rule.cap; }

size_t FairPermits::reserve() const { return state_->rule.reserve; }

size_t FairPermits::available() const {
  MutexLock lock(state_->mutex);
  return state_->available;
}

// std::less<> lets find look up a string_view without building a string.
size_t FairPermits::held_by(std::string_view key) const {
  MutexLock lock(state_->mutex);
  auto it = state_->keys.find(key);
  return it == state_->keys.end() ? 0 : it->second.held;
}

size_t FairPermits::keys() const {
  MutexLock lock(state_->mutex);
  return state_->keys.size();
}

}  // namespace zodazador::async
