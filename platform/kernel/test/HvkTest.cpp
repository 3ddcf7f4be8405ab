/*
 * Checks a channel registered with two buffers: messages come out in the order posted, a full
 * queue refuses more, and the descriptor polls readable until the last message is taken.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/kernel/Hvk.h"

namespace {

TEST(HvkTest, ChannelQueuesMessagesAndPollsReadableWhileAnyWait)
{
   int32_t fd = -1, sysErr = 0;
   ASSERT_EQ(Hvk_RegisterChannel("hvk-test", 0, 2, 8, &fd, &sysErr), kHvkOk);
   uint32_t header[3];
   uint8_t data[512];
   uint32_t len = sizeof data;
   EXPECT_EQ(Hvk_ReceiveMessage(fd, header, data, &len, &sysErr), kHvkNoMessage);
   const char a[] = "abc";
   ASSERT_EQ(Hvk_PostMessage("hvk-test", 7, a, 3), kHvkOk);
   ASSERT_EQ(Hvk_PostMessage("hvk-test", 8, a, 1), kHvkOk);
   EXPECT_EQ(Hvk_PostMessage("hvk-test", 9, a, 1), kHvkNoResources); // two buffers
   // The queue is still full here, so the oversize error takes precedence over kHvkNoResources.
   EXPECT_EQ(Hvk_PostMessage("hvk-test", 9, a, 513), kHvkBadParam);
   pollfd p = {fd, POLLIN, 0};
   ASSERT_EQ(::poll(&p, 1, 0), 1);
   len = sizeof data;
   ASSERT_EQ(Hvk_ReceiveMessage(fd, header, data, &len, &sysErr), kHvkOk);
   EXPECT_EQ(header[1], 7u);
   EXPECT_EQ(len, 3u);
   // The receive above left the message's size in len, so it is set back to the buffer's capacity.
   len = sizeof data;
   ASSERT_EQ(Hvk_ReceiveMessage(fd, header, data, &len, &sysErr), kHvkOk);
   EXPECT_EQ(header[1], 8u);
   EXPECT_EQ(::poll(&p, 1, 0), 0);
   ::close(fd);
}

} // namespace
