/*
 * Exercises the channel's order, its blocking send and its giving up, with a producer thread where
 * a handover is needed. The channel is declared before that thread, so the thread is joined before
 * the channel is destroyed.
 */
#include "platform/core/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandsValuesOverInOrder) {
  Channel<int> ch;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(ch.Send(Context::Background(), i));
    // The last Send has returned by now, so all values were taken and the receiving loop ends on
    // nullopt.
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Receive(Context::Background())) got.push_back(*v);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, SendWaitsForAReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent = false;
  std::jthread producer([&] {
    ch.Send(Context::Background(), 1);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  // Receive can return before the producer has stored sent, so join first.
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, BothEndsGiveUpWhenTheirContextEnds) {
  Channel<int> ch;
  auto send_ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ch.Send(send_ctx.ctx, 1));  // nobody receives
  auto recv_ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ch.Receive(recv_ctx.ctx).has_value());
  // A later receiver does not see the abandoned value.
  ch.Close();
  // Closing lets this return at once; a value still in the slot would come out first.
  EXPECT_FALSE(ch.Receive(Context::Background()).has_value());
  EXPECT_FALSE(ch.Send(Context::Background(), 2));
}

}  // namespace
}  // namespace platform::core
