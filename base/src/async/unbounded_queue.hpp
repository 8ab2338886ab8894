#pragma once
// A queue from any threads into one async receiver. Sending never waits.

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/async/detail/wait.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::async {

namespace detail {

template <class T>
struct QueueState {
  Mutex mutex;
  std::deque<T> items ZZ_GUARDED_BY(mutex);
  bool closed ZZ_GUARDED_BY(mutex) = false;
  // Counted only for a channel (UnboundedQueue::channel): the live Sender handles. At zero the
  // receiver, once it has drained the queue, hears that nobody can send any more.
  bool counted ZZ_GUARDED_BY(mutex) = false;
  size_t senders ZZ_GUARDED_BY(mutex) = 0;

  // Nothing more can arrive.
  bool ended() const ZZ_REQUIRES(mutex) { return closed || (counted && senders == 0); }
  // Woken without an item: a woken receiver takes the item itself when it runs, so a receiver
  // cancelled in between leaves the item queued.
  WaitList<> waiters ZZ_GUARDED_BY(mutex);

  void wake_next() ZZ_EXCLUDES(mutex) {
    WaitList<>::Done next;
    {
      MutexLock lock(mutex);
      if (!items.empty() || ended()) next = waiters.take_first();
    }
    next(std::error_code{});
  }

  ~QueueState() { waiters.abort_all(); }
};

template <class T>
asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<QueueState<T>> state) {
  for (;;) {
    {
      MutexLock lock(state->mutex);
      if (!state->items.empty()) {
        std::optional<T> item(std::move(state->items.front()));
        state->items.pop_front();
        co_return item;
      }
      if (state->ended()) co_return std::nullopt;
    }
    std::weak_ptr<QueueState<T>> weak = std::exchange(state, nullptr);
    co_await suspend_on(weak, &QueueState<T>::waiters, 0,
                        [](QueueState<T>& s) -> std::optional<std::tuple<>> {
                          s.mutex.assert_held();
                          if (!s.items.empty() || s.ended()) return std::tuple<>{};
                          return std::nullopt;
                        });
    state = weak.lock();
    if (!state) co_return std::nullopt;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      // Cancelled after the wake-up: leave the item for the next receiver.
      state->wake_next();
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace detail

// The queue object is the receiving end; Sender handles can be copied to other threads. Once
// the queue is closed or gone, send() fails. Items sent before close() can still be received.
// A queue made by channel() also ends for its receiver when every Sender is gone.
template <class T>
class UnboundedQueue {
 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        std::swap(state_, copy.state_);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop_sender();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop_sender(); }

    // Queues `item` and wakes the receiver; false (item dropped) once the receiver is closed.
    bool send(T item) const {
      WaitList::Done next;
      {
        MutexLock lock(state_->mutex);
        if (state_->closed) return false;
        state_->items.push_back(std::move(item));
        next = state_->waiters.take_first();
      }
      next(std::error_code{});
      return true;
    }
    bool closed() const {
      MutexLock lock(state_->mutex);
      return state_->closed;
    }

   private:
    friend class UnboundedQueue;
    using WaitList = detail::WaitList<>;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
      add_sender();
    }
    void add_sender() {
      if (!state_) return;
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
    void drop_sender() {
      if (!state_) return;
      std::vector<detail::WaitList<>::Done> all;
      {
        MutexLock lock(state_->mutex);
        if (--state_->senders == 0 && state_->counted) all = state_->waiters.take_all();
      }
      detail::complete_all(all);
      state_.reset();
    }
    std::shared_ptr<detail::QueueState<T>> state_;
  };

  UnboundedQueue() : state_(std::make_shared<detail::QueueState<T>>()) {}

  // A queue whose receiver also learns that every sender is gone: once the last Sender handle
  // (the one returned and all its copies) is released and the queue is drained, receive() gives
  // none.
  static std::pair<UnboundedQueue, Sender> channel() {
    UnboundedQueue queue;
    {
      MutexLock lock(queue.state_->mutex);
      queue.state_->counted = true;
    }
    Sender first(queue.state_);
    return {std::move(queue), std::move(first)};
  }
  UnboundedQueue(UnboundedQueue&&) noexcept = default;
  UnboundedQueue& operator=(UnboundedQueue&&) = delete;
  ~UnboundedQueue() {
    if (state_) close();
  }

  Sender sender() const { return Sender(state_); }
  bool send(T item) const { return sender().send(std::move(item)); }

  // The next item; waits while the queue is empty; std::nullopt once closed (or, for a channel,
  // left by every sender) and drained. A
  // cancelled receive leaves with std::system_error(operation_aborted) and takes no item.
  asio::awaitable<std::optional<T>> receive() { return detail::receive_from(state_); }
  std::optional<T> try_receive() {
    MutexLock lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // Senders fail from now on; waiting receivers are woken.
  void close() {
    std::vector<detail::WaitList<>::Done> all;
    {
      MutexLock lock(state_->mutex);
      state_->closed = true;
      all = state_->waiters.take_all();
    }
    detail::complete_all(all);
  }

  size_t size() const {
    MutexLock lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

}  // namespace zodazador::async
