#pragma once
// The page's answers for a running conversation: lines for the service (a second-factor code, a
// database, a replace decision, a cancel), each one JSON object ended by a line feed. The event
// loop holds the one sending end while the conversation runs; the conversation's thread holds
// the receiving end. The channel is the thread plane's blocking channel, unbounded: the loop
// never waits on it.
//
// A code typed in the page is a secret, so every line travels as WipedText.

#include <utility>

#include "base/src/async/thread_plane.hpp"
#include "base/src/secret.hpp"

namespace zodazador::app {

using AnswerSender = async::ChannelSender<WipedText>;
using AnswerReceiver = async::ChannelReceiver<WipedText>;

// A new channel: its sending end for the loop, its receiving end for the conversation's thread.
inline std::pair<AnswerSender, AnswerReceiver> answer_channel() {
  return async::blocking_channel<WipedText>();
}

}  // namespace zodazador::app
