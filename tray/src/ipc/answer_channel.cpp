/*
 * Implements the two ends of the answer channel over one shared queue guarded by a mutex. Closing
 * an end sets its gone flag under the lock. After that, send refuses once the receiver has closed,
 * and receive stops waiting once the sender has closed and the queue is empty. Move assignment
 * closes the replaced end first, and both destructors close.
 */
#include "tray/src/ipc/answer_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zodazador::ipc {
namespace detail {

// Each flag records that one end has closed. `lines` holds what was sent but not yet received.
struct AnswerQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WipedText> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

AnswerChannel answer_channel() {
  auto queue = std::make_shared<detail::AnswerQueue>();
  return {AnswerSender(queue), AnswerReceiver(queue)};
}

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this != &other) {
    // Closes the queue held until now, so its peer learns this end is gone, before taking over the
    // other's queue.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { close(); }

void AnswerSender::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  // notify_all wakes a receiver blocked in receive so it sees sender_gone.
  queue_->ready.notify_all();
  queue_.reset();
}

bool AnswerSender::send(WipedText line) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->lines.push_back(std::move(line));
  }
  queue_->ready.notify_one();
  return true;
}

AnswerReceiver& AnswerReceiver::operator=(AnswerReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AnswerReceiver::~AnswerReceiver() { close(); }

void AnswerReceiver::close() {
  if (!queue_) return;
  std::deque<WipedText> left;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    // Lines still queued are swapped into `left` and destroyed when close returns, outside the
    // lock.
    left.swap(queue_->lines);
  }
  queue_.reset();
}

std::optional<WipedText> AnswerReceiver::receive() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  // The predicate covers spurious wakeups.
  queue_->ready.wait(lock, [&] { return !queue_->lines.empty() || queue_->sender_gone; });
  // Lines queued before the sender closed are still delivered. Only an empty, closed queue gives
  // none.
  if (queue_->lines.empty()) return std::nullopt;
  WipedText line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

std::optional<WipedText> AnswerReceiver::try_receive() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  // Does not look at sender_gone: a queued line is returned either way.
  if (queue_->lines.empty()) return std::nullopt;
  WipedText line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

}  // namespace zodazador::ipc
