#pragma once
// A one-shot reply from an async task to a plain thread that waits for it with a time limit.
//
// Answering never blocks the task: the value is stored and the waiter woken. A waiter that gave
// up (or is gone) makes a later answer a harmless no-op; an answering side released without an
// answer wakes the waiter at once instead of letting it sit out its limit.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/src/mutex.hpp"

namespace zodazador::async {

namespace detail {

template <class T>
struct ReplyState {
  Mutex mutex;
  CondVar changed;
  std::optional<T> value ZZ_GUARDED_BY(mutex);
  bool sender_gone ZZ_GUARDED_BY(mutex) = false;
  bool receiver_gone ZZ_GUARDED_BY(mutex) = false;
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { release(); }

  // Stores the answer and wakes the waiter; false when nobody waits for it any more. Only the
  // first answer counts; later ones return false.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::exchange(state_, nullptr);
    MutexLock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      state->changed.notify_all();
      return false;
    }
    state->value.emplace(std::move(value));
    state->changed.notify_all();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    MutexLock lock(state->mutex);
    state->sender_gone = true;
    state->changed.notify_all();
  }
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Blocks until the answer came, the sender was released without one, or `limit` passed: the
  // answer, or none.
  std::optional<T> wait_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(state_->mutex);
    while (!state_->value.has_value() && !state_->sender_gone &&
           state_->changed.wait_until(state_->mutex, deadline) != std::cv_status::timeout) {
    }
    return std::exchange(state_->value, std::nullopt);
  }
  // The answering side was released (after answering or without an answer).
  bool sender_gone() const {
    MutexLock lock(state_->mutex);
    return state_->sender_gone;
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace zodazador::async
