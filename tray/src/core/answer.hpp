#pragma once
// The page's answers for a running conversation: lines for the service (a second-factor code, a
// database, a replace decision, a cancel), each one JSON object ended by a line feed. The event
// loop holds the one sending end while the conversation runs; the conversation's thread holds
// the receiving end. The channel is unbounded: the loop never waits on it.
//
// A code typed in the page is a secret, so every line travels as WipedText.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/src/secret.hpp"

namespace zodazador::app {

namespace detail {
struct AnswerState;
}

class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(std::shared_ptr<detail::AnswerState> state);
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept;
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  // Dropping the sending end closes the channel: a receiver waiting on it wakes with nothing.
  ~AnswerSender();

  // False when the receiving end is gone (the conversation has ended); the line is then dropped.
  bool send(WipedText line);

 private:
  void close();
  std::shared_ptr<detail::AnswerState> state_;
};

class AnswerReceiver {
 public:
  AnswerReceiver() = default;
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerState> state);
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&& other) noexcept;
  AnswerReceiver(const AnswerReceiver&) = delete;
  AnswerReceiver& operator=(const AnswerReceiver&) = delete;
  ~AnswerReceiver();

  // The next line, waiting without limit; none once the sending end is gone and every line sent
  // before was taken.
  std::optional<WipedText> receive();
  // The same, waiting at most `timeout`; none also when it passed.
  std::optional<WipedText> receive_for(std::chrono::steady_clock::duration timeout);
  // Whether the sending end is gone and nothing is left to take.
  bool closed() const;

 private:
  void close();
  std::shared_ptr<detail::AnswerState> state_;
};

// A new channel: its sending end for the loop, its receiving end for the conversation's thread.
std::pair<AnswerSender, AnswerReceiver> answer_channel();

}  // namespace zodazador::app
