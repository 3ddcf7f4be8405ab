#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/db/DbTransactionGate.h"

namespace {

using namespace std::chrono_literals;

TEST(DbTransactionGateTest, TheCloseWaitsForTheSequenceUnderWayAndLaterOnesWaitForTheEnd)
{
   // Never freed: a parked thread waits on it until the test program ends.
   auto* gate = new DbTransactionGate();
   std::promise<void> inside, finish;
   std::atomic<bool> nestedDone{false};
   std::thread underWay([&] {
      DbTransactionGate::Pass pass(*gate);
      inside.set_value();
      finish.get_future().wait();
      // Work nested in the sequence under way goes on through a closed gate.
      DbTransactionGate::Pass nested(*gate);
      nestedDone = true;
   });
   inside.get_future().wait();

   auto closed = std::async(std::launch::async, [gate] {
      const bool allBack = gate->Close(20s);
      // The stopping thread itself is never held back.
      DbTransactionGate::Pass own(*gate);
      return allBack;
   });
   EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "the close did not wait";

   std::atomic<bool> lateEntered{false};
   std::thread([gate, &lateEntered] {
      DbTransactionGate::Pass late(*gate);
      lateEntered = true;
   }).detach();

   finish.set_value();
   underWay.join();
   EXPECT_TRUE(nestedDone);
   ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
   EXPECT_TRUE(closed.get());
   std::this_thread::sleep_for(200ms);
   EXPECT_FALSE(lateEntered) << "a sequence asked for after the close was let through";
}

TEST(DbTransactionGateTest, TheCloseGivesUpAfterItsBound)
{
   DbTransactionGate gate;
   std::promise<void> inside, finish;
   std::thread underWay([&] {
      DbTransactionGate::Pass pass(gate);
      inside.set_value();
      finish.get_future().wait();
   });
   inside.get_future().wait();
   EXPECT_FALSE(gate.Close(100ms));
   finish.set_value();
   underWay.join();
}

} // namespace
