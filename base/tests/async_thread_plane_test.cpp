#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/src/async/thread_plane.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;

// A bound that only keeps a regression from hanging the run.
constexpr auto kHangGuard = 60s;

TEST(BlockingChannel, ItemsInOrderThenTheEndAndNoSendToAGoneReceiver) {
  auto [sender, receiver] = blocking_channel<std::string>();
  ASSERT_TRUE(sender.send("one"));
  ASSERT_TRUE(sender.send("two"));
  EXPECT_FALSE(receiver.closed());
  EXPECT_EQ(receiver.receive_for(0s), "one");
  { ChannelSender<std::string> gone = std::move(sender); }
  // What was sent before the sender went is still taken, then the channel is at its end.
  EXPECT_FALSE(receiver.closed());
  EXPECT_EQ(receiver.receive(), "two");
  EXPECT_TRUE(receiver.closed());
  EXPECT_EQ(receiver.receive(), std::nullopt);

  auto [other_sender, other_receiver] = blocking_channel<std::string>();
  ASSERT_TRUE(other_sender.send("left behind"));
  EXPECT_EQ(other_receiver.receive_for(0s), "left behind");
  EXPECT_EQ(other_receiver.receive_for(0s), std::nullopt);  // empty, sender still there
  { ChannelReceiver<std::string> gone = std::move(other_receiver); }
  EXPECT_FALSE(other_sender.send("nobody"));
}

// The body runs on a thread of its own, which hands its result back through a channel.
TEST(StartDetached, RunsTheBodyOnAnotherThread) {
  auto [sender, receiver] = blocking_channel<std::thread::id>();
  start_detached([sender = std::make_shared<ChannelSender<std::thread::id>>(std::move(sender))] {
    sender->send(std::this_thread::get_id());
  });
  auto ran_on = receiver.receive_for(kHangGuard);
  ASSERT_TRUE(ran_on);
  EXPECT_NE(*ran_on, std::this_thread::get_id());
  // The worker's end went with its body: the channel is at its end.
  EXPECT_EQ(receiver.receive_for(kHangGuard), std::nullopt);
  EXPECT_TRUE(receiver.closed());
}

}  // namespace
}  // namespace zodazador::async
