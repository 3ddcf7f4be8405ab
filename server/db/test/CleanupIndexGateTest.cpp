#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/db/CleanupIndexGate.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Takes a pass on a thread of its own; the pass comes back to the caller.
CleanupIndexGate::Pass EnterOnOtherThread(CleanupIndexGate& gate, TavError& err)
{
   CleanupIndexGate::Pass pass;
   std::thread([&] { err = gate.Enter(pass); }).join();
   return pass;
}

TEST(CleanupIndexGateTest, TheCloseWaitsForThePassesOutAndRefusesThreadsWithoutOne)
{
   CleanupIndexGate gate;
   TavError err;
   CleanupIndexGate::Pass other = EnterOnOtherThread(gate, err);
   ASSERT_OK(err);
   CleanupIndexGate::Pass mine;
   ASSERT_OK(gate.Enter(mine));

   auto closed = std::async(std::launch::async, [&gate] { return gate.Close(20s); });
   EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "the close did not wait for the passes";

   // Closed: a thread inside is let on with its stretch, one outside is not.
   CleanupIndexGate::Pass nested;
   EXPECT_OK(gate.Enter(nested));
   CleanupIndexGate::Pass refused = EnterOnOtherThread(gate, err);
   EXPECT_FALSE(refused.Held());
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("stopping"), std::string::npos) << err.Summarize();

   // The other thread's pass comes back from here, as an index closed on
   // another thread than it was opened on gives its pass back.
   other.Release();
   nested.Release();
   EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "the close did not wait for the outer pass";
   mine.Release();
   ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
   EXPECT_TRUE(closed.get());
   EXPECT_ERR(gate.Enter(mine)) << "a thread whose stretch ended is refused as any other";
   EXPECT_FALSE(mine.Held());
}

TEST(CleanupIndexGateTest, TheCloseGivesUpOnAPassNeverGivenBack)
{
   CleanupIndexGate gate;
   CleanupIndexGate::Pass stuck;
   ASSERT_OK(gate.Enter(stuck));
   const auto start = std::chrono::steady_clock::now();
   EXPECT_FALSE(gate.Close(100ms));
   EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
   // A moved pass is one pass: giving back the moved-from one gives back nothing.
   CleanupIndexGate::Pass moved = std::move(stuck);
   stuck.Release();
   EXPECT_FALSE(gate.Close(10ms));
   moved.Release();
   EXPECT_TRUE(gate.Close(10ms));
}

} // namespace
