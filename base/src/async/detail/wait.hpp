#pragma once
// The one way the primitives of async/ suspend a coroutine.
//
// A waiter is a type-erased completion kept in a list guarded by the owning state's mutex, so it
// can be completed from any thread. Completing never runs the coroutine inline: the resumption is
// posted to the coroutine's own executor, which keeps locks and foreign threads out of it (or
// deferred, for wake-ups that continue the waker's work, see Handoff). Asio cancellation (a
// cancellation slot, `||` of the awaitable operators, a parallel group, an aborted task) takes
// the waiter out of its list and resumes the coroutine with operation_aborted.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/mutex.hpp"

namespace zodazador::async::detail {

// How a completion reaches its coroutine's executor.
enum class Handoff {
  // An ordinary post: the completer's work is not the waiter's.
  post,
  // The waiter continues the work of whoever completed it: on the completer's own runtime thread
  // it runs once the completer's handler returns, instead of costing a futex wake-up of an idle
  // thread (for the chunk-by-chunk wake-ups of streams, this was measured). From outside the
  // runtime it is an ordinary post.
  defer,
};

// A suspended operation's handler. Calling it posts the handler to its executor; until the
// handler has run there, the executor counts the operation as outstanding work, like any pending
// asio operation. The thread that completes (perhaps a foreign one) keeps no hold on the executor
// once it has posted, so the executor's owner may shut down as soon as the handler has run.
template <class... Args>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler handler, Handoff handoff = Handoff::post) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    fn_ = [handler = std::move(handler), work = std::move(work), handoff](Args... args) mutable {
      auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
      auto resume = [handler = std::move(handler), work = std::move(work),
                     ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
      };
      if (handoff == Handoff::defer) {
        asio::defer(target, std::move(resume));
      } else {
        asio::post(target, std::move(resume));
      }
    };
  }

  // A moved-from std::move_only_function is unspecified; these make it empty, so that a
  // completion can never run twice.
  Completion(Completion&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) fn_ = std::exchange(other.fn_, nullptr);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // Completes the operation; an empty Completion ignores the call.
  void operator()(Args... args) {
    auto fn = std::exchange(fn_, nullptr);
    if (fn) fn(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> fn_;
};

// A completion that whoever comes first (the work, a cancellation, a shutdown) completes;
// later calls do nothing. Thread-safe.
template <class... Args>
class OnceCompletion {
 public:
  explicit OnceCompletion(Completion<Args...> done) : done_(std::move(done)) {}
  void operator()(Args... args) {
    Completion<Args...> done;
    {
      MutexLock lock(mutex_);
      done = std::move(done_);
    }
    done(std::move(args)...);
  }

 private:
  Mutex mutex_;
  Completion<Args...> done_ ZZ_GUARDED_BY(mutex_);
};

// Waiters in (order, arrival) order; order is 0 for plain FIFO lists and a deadline for timers.
// Not thread-safe: the owner guards it with its mutex.
template <class... Args>
class WaitList {
 public:
  using Done = Completion<std::error_code, Args...>;
  using Key = std::pair<int64_t, uint64_t>;

  Key add(int64_t order, Done done) {
    Key key{order, ++arrivals_};
    waiters_.emplace(key, std::move(done));
    return key;
  }
  Done take(const Key& key) {
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return {};
    Done done = std::move(it->second);
    waiters_.erase(it);
    return done;
  }
  Done take_first() { return empty() ? Done{} : take(waiters_.begin()->first); }
  std::vector<Done> take_all() {
    std::vector<Done> all;
    all.reserve(waiters_.size());
    for (auto& [key, done] : waiters_) all.push_back(std::move(done));
    waiters_.clear();
    return all;
  }
  // Completes every waiter with operation_aborted (for a state that goes away).
  void abort_all() {
    for (auto& done : take_all()) done(asio::error::operation_aborted, Args{}...);
  }
  // The order of the first waiter; only when not empty.
  int64_t first_order() const { return waiters_.begin()->first.first; }
  bool empty() const { return waiters_.empty(); }
  size_t size() const { return waiters_.size(); }

 private:
  uint64_t arrivals_ = 0;
  std::map<Key, Done> waiters_;
};

// Completes each completion with success and the given value (after the owner's lock is gone).
template <class... Args>
void complete_all(std::vector<Completion<std::error_code, Args...>>& all, const Args&... args) {
  for (auto& done : all) done(std::error_code{}, args...);
}

// Installed on a waiter's cancellation slot. It holds the state weakly and touches nothing of its
// own after taking the waiter out, so a late or stale call (after the waiter was completed) is a
// harmless no-op.
template <class State, class... Args>
class CancelWaiter {
 public:
  using List = WaitList<Args...>;
  CancelWaiter(std::weak_ptr<State> state, List State::*list, typename List::Key key)
      : state_(std::move(state)), list_(list), key_(key) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto state = state_.lock();
    if (!state) return;
    auto list = list_;
    auto key = key_;
    typename List::Done done;
    {
      MutexLock lock(state->mutex);
      done = ((*state).*list).take(key);
    }
    done(asio::error::operation_aborted, Args{}...);
  }

 private:
  std::weak_ptr<State> state_;
  List State::*list_;
  typename List::Key key_;
};

// Suspends the calling coroutine on `((*state).*list)`. Under `state->mutex`, `ready(*state)` is
// asked first (the checker cannot follow the lock into it: it asserts the mutex held): a value
// means "complete now with these arguments", std::nullopt means "wait" (ordered by `order`). The
// result is that of `token` for void(std::error_code, Args...); with the default
// asio::use_awaitable, cancellation throws std::system_error(operation_aborted). A vanished state
// counts as cancelled.
template <class State, class... Args, class Ready, class Token = const asio::use_awaitable_t<>&>
auto suspend_on(std::weak_ptr<State> weak, WaitList<Args...> State::*list, int64_t order,
                Ready ready, Handoff handoff = Handoff::post, Token&& token = asio::use_awaitable) {
  return asio::async_initiate<Token, void(std::error_code, Args...)>(
      [weak = std::move(weak), list, order, ready = std::move(ready),
       handoff](auto handler) mutable {
        using Done = typename WaitList<Args...>::Done;
        auto state = weak.lock();
        if (!state) {
          Done(std::move(handler), handoff)(asio::error::operation_aborted, Args{}...);
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        MutexLock lock(state->mutex);
        std::optional<std::tuple<Args...>> now = ready(*state);
        if (now) {
          lock.unlock();
          Done done(std::move(handler), handoff);
          std::apply([&](auto&&... a) { done(std::error_code{}, std::move(a)...); },
                     std::move(*now));
          return;
        }
        auto key = ((*state).*list).add(order, Done(std::move(handler), handoff));
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter<State, Args...>>(std::move(weak), list, key);
        }
      },
      token);
}

}  // namespace zodazador::async::detail

namespace zodazador::async::detail {

// Returns without suspending when `ready(*state)` holds under the mutex; otherwise waits in
// `((*state).*list)` until a waker completes it. Only the holders of `state` keep it alive, not
// the waiter: when they are gone, the waiter is cancelled.
template <class State, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, WaitList<> State::*list,
                                 Ready ready) {
  {
    MutexLock lock(state->mutex);
    if (ready(*state)) co_return;
  }
  std::weak_ptr<State> weak = std::exchange(state, nullptr);
  co_await suspend_on(std::move(weak), list, 0, [ready](State& s) -> std::optional<std::tuple<>> {
    if (ready(s)) return std::tuple<>{};
    return std::nullopt;
  });
}

}  // namespace zodazador::async::detail
