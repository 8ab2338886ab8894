/*
 * Implements the answer channel as one shared AnswerState: a deque of lines guarded by a mutex,
 * plus one flag per end. answer_channel creates one state and gives it to both ends. Each end's
 * close sets its own flag and releases its share. Destruction or move-assignment closes an end
 * first. send appends a line and wakes waiters unless the receiver is gone. receive blocks until a
 * line is queued or the sender is gone, and it hands out the queued lines before reporting the
 * end.
 */
#include "tray/src/core/answer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zodazador::app {

namespace detail {
// Both flags only ever go from false to true. The state is freed once both ends have released
// their shared_ptr.
struct AnswerState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WipedText> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

AnswerSender::AnswerSender(std::shared_ptr<detail::AnswerState> state) : state_(std::move(state)) {}

// The end being replaced is closed first, so its peer sees it gone instead of waiting forever. The
// defaulted move constructor leaves the source with a null state, and every method treats that as
// already closed.
AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { close(); }

// Notifying after the lock is released wakes a receiver blocked in receive. It finds sender_gone
// set and returns nothing once the deque is empty.
void AnswerSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool AnswerSender::send(WipedText line) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->lines.push_back(std::move(line));
  }
  state_->ready.notify_all();
  return true;
}

AnswerReceiver::AnswerReceiver(std::shared_ptr<detail::AnswerState> state)
    : state_(std::move(state)) {}

AnswerReceiver& AnswerReceiver::operator=(AnswerReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

AnswerReceiver::~AnswerReceiver() { close(); }

// No notify is needed here, since only the receiving end ever waits on the condition variable.
void AnswerReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    // Lines nobody will read are wiped now rather than when the loop lets go of its end.
    state_->lines.clear();
  }
  state_.reset();
}

std::optional<WipedText> AnswerReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The predicate is checked again after spurious wakes, and queued lines are handed out first.
  // With two lines queued and the sender gone, two calls return them and a third returns nothing.
  state_->ready.wait(lock, [&] { return !state_->lines.empty() || state_->sender_gone; });
  if (state_->lines.empty()) return std::nullopt;
  WipedText line = std::move(state_->lines.front());
  state_->lines.pop_front();
  return line;
}

std::optional<WipedText> AnswerReceiver::receive_for(std::chrono::steady_clock::duration timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // wait_for is false only when the predicate still fails at the deadline. A timeout and a
  // drained, closed channel both yield nullopt; closed() tells them apart.
  if (!state_->ready.wait_for(lock, timeout,
                              [&] { return !state_->lines.empty() || state_->sender_gone; })) {
    return std::nullopt;
  }
  if (state_->lines.empty()) return std::nullopt;
  WipedText line = std::move(state_->lines.front());
  state_->lines.pop_front();
  return line;
}

// A default-constructed or moved-from receiver counts as closed.
bool AnswerReceiver::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->sender_gone && state_->lines.empty();
}

std::pair<AnswerSender, AnswerReceiver> answer_channel() {
  auto state = std::make_shared<detail::AnswerState>();
  return {AnswerSender(state), AnswerReceiver(state)};
}

}  // namespace zodazador::app
