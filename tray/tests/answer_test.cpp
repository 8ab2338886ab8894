/*
 * Checks the channel that carries page answers to a conversation thread: lines come out in send
 * order, dropping the sender ends the stream only after the queued lines, a blocked receiver wakes
 * on that drop, and sending fails once the receiver is gone.
 */
#include "tray/src/core/app/answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tray/src/app/start.hpp"

namespace zodazador::app {
namespace {

using namespace std::chrono_literals;

// Both lines are queued before the sender dies, so closed() is already true while queued lines are
// still handed out; receive_for returns empty only after them.
TEST(AnswerChannel, LinesArriveInOrderThenTheEndOnceTheSenderIsGone) {
  auto [sender, receiver] = answer_channel();
  ASSERT_TRUE(sender.send(WipedText("{\"code\":\"123456\"}\n")));
  ASSERT_TRUE(sender.send(WipedText("{\"cancel\":true}\n")));
  {
    // Moving into a scoped variable destroys the sender at the closing brace, which closes the
    // channel.
    AnswerSender gone = std::move(sender);
  }
  auto first = receiver.receive_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view(), "{\"code\":\"123456\"}\n");
  auto second = receiver.receive_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view(), "{\"cancel\":true}\n");
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(receiver.receive_for(5s));
}

TEST(AnswerChannel, AWaitingReceiverWakesWhenTheSenderIsDropped) {
  auto [sender, receiver] = answer_channel();
  // The optional lets the other thread destroy the sender at a chosen moment through reset().
  std::optional<AnswerSender> held(std::move(sender));
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  // The conversation's thread waits without limit in the product; here a deadline keeps a
  // regression from hanging the run.
  EXPECT_FALSE(receiver.receive_for(10s));
  dropper.join();
  EXPECT_TRUE(receiver.closed());
}

TEST(AnswerChannel, SendingAfterTheConversationEndedFails) {
  auto [sender, receiver] = answer_channel();
  {
    AnswerReceiver gone = std::move(receiver);
  }
  EXPECT_FALSE(sender.send(WipedText("{\"cancel\":true}\n")));
}

}  // namespace
}  // namespace zodazador::app
