#pragma once
// The thread plane's kit, and the rule where the two planes meet.
//
// The system runs on two concurrency planes. The data plane is coroutines on async::Runtime: the
// endpoints, the tunnels, the supervisors and the run loop, none of which ever blocks. The thread
// plane is blocking calls on threads of their own: the link pipe's server and its watchdog, the
// enrolments and portal calls of a pipe conversation, and the whole window. The thread plane
// reaches the data plane only through three doors, never by touching its objects:
//   - the command queue (agent/src/run/command.hpp: an UnboundedQueue whose sender never waits),
//   - reply channels (reply.hpp: a task answers once, the thread waits with a limit),
//   - the blocking pool (blocking_pool.hpp: the data plane hands a blocking call to a thread and
//     awaits its result).
// Between threads of the thread plane, values travel through a blocking channel (below), and a
// thread is started by start_detached, which never fails quietly.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/src/mutex.hpp"

namespace zodazador::async {

namespace detail {
template <class T>
struct ChannelState {
  Mutex mutex;
  CondVar ready;
  std::deque<T> items ZZ_GUARDED_BY(mutex);
  bool sender_gone ZZ_GUARDED_BY(mutex) = false;
  bool receiver_gone ZZ_GUARDED_BY(mutex) = false;
};
}  // namespace detail

// The sending end of a blocking channel: one owner, never waits (the channel is unbounded).
// Dropping it closes the channel: a receiver waiting on it wakes with nothing.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // False when the receiving end is gone; the item is then dropped.
  bool send(T item) {
    if (!state_) return false;
    {
      MutexLock lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_all();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end: one owner, whose thread waits for the items in the order they were sent.
// Dropping it destroys the items nobody will take at once (a secret among them is wiped now
// rather than when the sender lets go) and makes every later send fail.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item, waiting without limit; none once the sending end is gone and every item sent
  // before was taken.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    while (state_->items.empty() && !state_->sender_gone) state_->ready.wait(state_->mutex);
    return take();
  }
  // The same, waiting at most `timeout`; none also when it passed.
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(state_->mutex);
    bool timed_out = false;
    while (state_->items.empty() && !state_->sender_gone && !timed_out)
      timed_out = state_->ready.wait_until(state_->mutex, deadline) == std::cv_status::timeout;
    if (state_->items.empty() && !state_->sender_gone) return std::nullopt;
    return take();
  }
  // Whether the sending end is gone and nothing is left to take.
  bool closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->sender_gone && state_->items.empty();
  }

 private:
  std::optional<T> take() ZZ_REQUIRES(state_->mutex) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }
  void close() {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new blocking channel: its sending end and its receiving end, each for one thread at a time.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> blocking_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// Runs `body` on a thread of its own that nobody joins. A thread that cannot be started ends the
// process with a line on the standard error: the caller would otherwise wait for a worker that
// never comes.
void start_detached(std::function<void()> body);

}  // namespace zodazador::async
