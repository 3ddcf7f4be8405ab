/*
 * Checks a registry that keeps actions under a datastore name until that datastore is resumed.
 * PauseConnection stores an action, and ResumeConnections takes out those of the named datastores
 * and runs them in the calling thread. The tests cover the order of the actions, an action that
 * pauses itself again, and use by a caller that already holds a ranked lock.
 */
#include "server/wire/PausedConnections.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/LockRank.h"
#include "shared/RankLockableObjectImpl.h"

namespace {

using TavServer::PausedConnections;

TEST(PausedConnections, ResumesOnlyTheNamedDatastoresOnceInPauseOrder)
{
   PausedConnections paused;
   std::vector<std::string> ran;
   paused.PauseConnection("ds1", [&] { ran.push_back("a"); });
   paused.PauseConnection("ds2", [&] { ran.push_back("b"); });
   paused.PauseConnection("ds1", [&] { ran.push_back("c"); });
   paused.PauseConnection("ds3", [&] { ran.push_back("d"); });

   // The repeated name finds nothing left the second time, and the unknown one is passed over.
   paused.ResumeConnections({"ds1", "unknown", "ds1"});
   EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
   EXPECT_EQ(paused.GetPausedCount("ds1"), 0u);
   EXPECT_EQ(paused.GetPausedCount("ds2"), 1u);

   ran.clear();
   paused.ResumeConnections({"ds1"});
   EXPECT_TRUE(ran.empty());

   // b was paused before d, yet d runs first: between datastores the order of the names counts,
   // and pause order holds only within one.
   paused.ResumeConnections({"ds3", "ds2"});
   EXPECT_EQ(ran, (std::vector<std::string>{"d", "b"}));
   EXPECT_EQ(paused.GetPausedCount("ds2"), 0u);
   EXPECT_EQ(paused.GetPausedCount("ds3"), 0u);
}

// A replayed read that meets the datastore still inaccessible pauses again;
// the action must run without the registry's lock, or it would deadlock.
TEST(PausedConnections, ActionRunsUnlockedAndMayPauseAgain)
{
   PausedConnections paused;
   int runs = 0;
   std::vector<LockRank::LockRankNum> heldInAction;
   std::function<void()> replay = [&] {
      ++runs;
      heldInAction = LockRank::HeldRanks();
      // Only the first run pauses again, so the second resume can leave the registry empty.
      if (runs == 1)
         paused.PauseConnection("ds", replay);
   };
   paused.PauseConnection("ds", replay);

   paused.ResumeConnections({"ds"});
   // The action stored during the resume waits for the next one; otherwise an action that always
   // pauses again would keep this call from ending.
   EXPECT_EQ(runs, 1);
   EXPECT_TRUE(heldInAction.empty());
   EXPECT_EQ(paused.GetPausedCount("ds"), 1u);

   paused.ResumeConnections({"ds"});
   EXPECT_EQ(runs, 2);
   EXPECT_EQ(paused.GetPausedCount("ds"), 0u);
}

// The host resumes connections from its own callbacks, holding its lock.
TEST(PausedConnections, TakenUnderAnyRankedLockWithoutViolation)
{
   int violations = 0;
   LockRank::SetChecking(true);
   LockRank::SetViolationHandler([&](LockRank::LockRankNum, LockRank::LockRankNum) { ++violations; });
   Kernix::Ref<RankLockableObjectImpl> host(new RankLockableObjectImpl(LockRank::HOSTIMPL));
   host->Lock();
   PausedConnections::Get().PauseConnection("held", [] {});
   PausedConnections::Get().ResumeConnections({"held"});
   host->Unlock();
   // The handler refers to the local counter, so it must be taken out before the test returns.
   LockRank::SetViolationHandler({});
   EXPECT_EQ(violations, 0);
   EXPECT_EQ(PausedConnections::Get().GetPausedCount("held"), 0u);
}

} // namespace
