#pragma once
// The page's answers to a running conversation: an unbounded channel of lines for the service
// (a second-factor code, a database, a replace choice, a cancel), from the event loop to the
// conversation's thread. The lines may hold one-time codes, so they travel as WipedText.
//
// The sending end stays in the event loop while the conversation runs; dropping it closes the
// channel, which the conversation reads as a cancel.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/secret.hpp"

namespace zodazador::ipc {

namespace detail {
struct AnswerQueue;
}

class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(std::shared_ptr<detail::AnswerQueue> queue) : queue_(std::move(queue)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept;
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender();

  // Queues one complete line (line feed included). False when the receiving end is gone.
  bool send(WipedText line) const;
  bool send(std::string_view line) const { return send(WipedText(line)); }

 private:
  void close();
  std::shared_ptr<detail::AnswerQueue> queue_;
};

class AnswerReceiver {
 public:
  AnswerReceiver() = default;
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerQueue> queue) : queue_(std::move(queue)) {}
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&& other) noexcept;
  AnswerReceiver(const AnswerReceiver&) = delete;
  AnswerReceiver& operator=(const AnswerReceiver&) = delete;
  ~AnswerReceiver();

  // Waits for the next line; none once the channel is closed and empty.
  std::optional<WipedText> receive();
  // The next line if one is queued, without waiting.
  std::optional<WipedText> try_receive();

 private:
  void close();
  std::shared_ptr<detail::AnswerQueue> queue_;
};

struct AnswerChannel {
  AnswerSender sender;
  AnswerReceiver receiver;
};
AnswerChannel answer_channel();

}  // namespace zodazador::ipc
