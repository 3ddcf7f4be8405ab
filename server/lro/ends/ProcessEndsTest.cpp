// The ends of the process that the main thread takes (its run loop
// returning, a maintenance mode's end) with every row that the modules up to
// the long-running operations register: each waits for the database
// transactions and the cleanup index work under way before the process ends.
//
// The gates close for good, so each end runs in a process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "server/core/CommandLine.h"
#include "server/core/MaintenanceModes.h"
#include "server/core/ServerLifecycle.h"
#include "server/db/CleanupIndexGate.h"
#include "server/db/DbTransactionGate.h"

namespace {

using namespace std::chrono_literals;
using namespace TavServer;

// Runs `end` while a statement sequence and a stretch of index work are
// under way on threads of their own, each for its time; 0 when it returned
// only after both.
int EndAfter(std::chrono::milliseconds sequenceTime, std::chrono::milliseconds indexTime,
             const std::function<void()>& end)
{
   std::atomic<bool> sequenceDone{false}, indexDone{false};
   std::promise<void> sequenceIn, indexIn;
   std::thread sequence([&] {
      DbTransactionGate::Pass pass(DbTransactionGate::Get());
      sequenceIn.set_value();
      std::this_thread::sleep_for(sequenceTime);
      sequenceDone = true;
   });
   std::thread index([&] {
      CleanupIndexGate::Pass pass;
      const bool entered = !CleanupIndexGate::Get().Enter(pass);
      indexIn.set_value();
      std::this_thread::sleep_for(indexTime);
      indexDone = entered;
   });
   sequenceIn.get_future().wait();
   indexIn.get_future().wait();
   end();
   const bool waited = sequenceDone && indexDone;
   sequence.join();
   index.join();
   return waited ? 0 : 1;
}

class ProcessEndsDeathTest : public ::testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

   // Either kind of work outlasting the other, so that the wait for one
   // never covers the other; a process for each.
   static void ExpectTheEndWaits(const std::function<void()>& end)
   {
      const struct {
         const char* what;
         std::chrono::milliseconds sequence, index;
      } cases[] = {
         {"the transaction outlasts the index work", 600ms, 300ms},
         {"the index work outlasts the transaction", 300ms, 600ms},
      };
      for (const auto& c : cases) {
         SCOPED_TRACE(c.what);
         EXPECT_EXIT(_exit(EndAfter(c.sequence, c.index, end)), ::testing::ExitedWithCode(0), "");
      }
   }
};

TEST_F(ProcessEndsDeathTest, TheRunLoopsReturnWaitsForTheWorkUnderWay)
{
   ExpectTheEndWaits([] { MainShutdown(); });
}

TEST_F(ProcessEndsDeathTest, AMaintenanceModesEndWaitsForTheWorkUnderWay)
{
   ExpectTheEndWaits([] {
      CommandLineSettings s;
      s.updateGroupOwner = true;
      s.maintenanceValues = {"not-a-group", "owner"};
      if (MaintenanceModes::Run(s) != 33) {
         _exit(2);
      }
   });
}

} // namespace
