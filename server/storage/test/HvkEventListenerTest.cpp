// Kernel events reach "/tavd/HvkEvent" through the listener.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "platform/kernel/Hvk.h"
#include "server/storage/HvkEventListener.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// The listener is one per process: a listener other tests of the program
// rely on (the combine tests start one) is there again after each test.
class HvkEventListenerTest : public ::testing::Test {
protected:
   void SetUp() override { _hadListener = static_cast<bool>(HvkEventListener::Get(0)); }
   void TearDown() override
   {
      if (_hadListener && !HvkEventListener::Get(0)) {
         EXPECT_OK(HvkEventListener::Create());
      }
   }

private:
   bool _hadListener = false;
};

TEST_F(HvkEventListenerTest, MessagesArePublishedInOrderWithTheirLength)
{
   ASSERT_OK(HvkEventListener::Create());
   auto listener = HvkEventListener::Get(0);
   ASSERT_TRUE(listener);
   EXPECT_EQ(listener->GetChannelName(), "tav");
   EXPECT_FALSE(HvkEventListener::Get(5));

   std::mutex m;
   std::condition_variable cv;
   std::vector<std::pair<uint32_t, uint64_t>> got;
   std::vector<uint32_t> lengths;
   Kernix::Ref<Kernix::Service::ChannelReader> reader(
      new Kernix::Service::ChannelReader(HvkEventListener::kPublishChannel, [&](Kernix::Object* o) {
         auto* msg = dynamic_cast<HvkEventMessage*>(o);
         ASSERT_NE(msg, nullptr);
         uint64_t cookie = 0;
         std::memcpy(&cookie, msg->Data(), sizeof cookie);
         std::lock_guard<std::mutex> l(m);
         got.emplace_back(msg->Type(), cookie);
         lengths.push_back(msg->Length());
         cv.notify_all();
      }));

   for (uint64_t cookie = 1; cookie <= 3; ++cookie) {
      ASSERT_EQ(Hvk_PostMessage("tav", cookie == 3 ? 0x80b : 0x80a, &cookie, sizeof cookie), kHvkOk);
   }
   EXPECT_EQ(Hvk_PostMessage("nosuch", 1, nullptr, 0), kHvkNotFound);
   {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return got.size() == 3; });
   }
   EXPECT_EQ(got[0], std::make_pair(0x80au, uint64_t(1)));
   EXPECT_EQ(got[1], std::make_pair(0x80au, uint64_t(2)));
   EXPECT_EQ(got[2], std::make_pair(0x80bu, uint64_t(3)));
   for (uint32_t len : lengths) {
      EXPECT_EQ(len, 8u);
   }
   reader->Close();
   HvkEventListener::CleanupAll();
   EXPECT_FALSE(HvkEventListener::Get(0));
   // With the listener gone the channel has no reader; posts stay queued
   // until the channel is registered again.
}

// The kernel dropping the channel makes the next receive fail; the listener
// registers it again from the thread pool and is back on the poll loop.
TEST_F(HvkEventListenerTest, ReceiveFailureReregistersTheChannel)
{
   ASSERT_OK(HvkEventListener::Create());
   std::mutex m;
   std::condition_variable cv;
   int received = 0;
   Kernix::Ref<Kernix::Service::ChannelReader> reader(
      new Kernix::Service::ChannelReader(HvkEventListener::kPublishChannel, [&](Kernix::Object* o) {
         if (dynamic_cast<HvkEventMessage*>(o) != nullptr) {
            std::lock_guard<std::mutex> l(m);
            ++received;
            cv.notify_all();
         }
      }));
   // Replacing the registration leaves the listener's descriptor at its
   // end: it polls readable, and the receive on it fails.
   int32_t fd = -1, sysErr = 0;
   ASSERT_EQ(Hvk_RegisterChannel("tav", 0, 4, 8, &fd, &sysErr), kHvkOk);
   // Posts reach the listener once its own registration replaced ours.
   bool back = false;
   for (int i = 0; i < 2000 && !back; ++i) {
      uint64_t cookie = 7;
      (void)Hvk_PostMessage("tav", 0x80a, &cookie, sizeof cookie);
      std::unique_lock<std::mutex> l(m);
      back = cv.wait_for(l, std::chrono::milliseconds(10), [&] { return received > 0; });
   }
   EXPECT_TRUE(back);
   ::close(fd);
   reader->Close();
   HvkEventListener::CleanupAll();
}

} // namespace
