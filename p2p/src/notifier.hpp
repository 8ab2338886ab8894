#pragma once
// A wake-up point for coroutines that wait on state guarded elsewhere.
//
// The waiter reads `generation()` under the same lock under which it found the state not ready,
// lets go of the lock and awaits `wait(seen)`; the changer updates the state and then calls
// `notify_all()`. Because the generation moved, a waiter that arrives after the change returns at
// once, so no wake-up is lost between the check and the wait. Safe from any thread; waits honour
// per-operation cancellation (they then yield asio::error::operation_aborted).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace zodazador::p2p {

class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() { notify_all(); }

  uint64_t generation() const {
    std::lock_guard lock(state_->mu);
    return state_->gen;
  }

  void notify_all() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(state_->mu);
      ++state_->gen;
      woken.swap(state_->waiters);
      for (auto& w : woken) w->pending = false;
    }
    for (auto& w : woken) w->complete({});
  }

  // Completes with no error once the generation differs from `seen`.
  template <class Token = asio::use_awaitable_t<>>
  auto wait(uint64_t seen, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [st = state_, seen](auto handler) { start(st, seen, std::move(handler)); }, token);
  }

  // Returns once the generation differs from `seen`; an error when the wait was cancelled.
  asio::awaitable<std::error_code> changed(uint64_t seen) {
    auto [ec] = co_await wait(seen, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
    bool pending = true;  // guarded by State::mu
  };
  struct State {
    std::mutex mu;
    uint64_t gen = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    using Work =
        std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                           asio::execution::outstanding_work.tracked))>;
    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    // A wake-up continues the work of whoever changed the state: deferred, the waiter runs on
    // the changer's runtime thread once its handler returns, rather than costing a futex wake-up
    // of an idle thread for every chunk. From outside the runtime it is an ordinary post.
    void complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
        (void)w;
        std::move(h)(ec);
      });
    }
    Handler handler;
    Work work;
  };

  template <class Handler>
  static void start(const std::shared_ptr<State>& st, uint64_t seen, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(st->mu);
    if (st->gen != seen) {
      lock.unlock();
      WaiterFor<Handler>(std::move(handler)).complete({});
      return;
    }
    auto w = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    st->waiters.push_back(w);
    if (slot.is_connected()) {
      slot.assign([weak_state = std::weak_ptr<State>(st),
                   weak_waiter = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto s = weak_state.lock();
        auto me = weak_waiter.lock();
        if (!s || !me) return;
        {
          std::lock_guard l(s->mu);
          if (!me->pending) return;
          me->pending = false;
          s->waiters.remove(me);
        }
        me->complete(asio::error::operation_aborted);
      });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace zodazador::p2p
