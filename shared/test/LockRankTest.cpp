/*
 * Checks the deadlock detector that gives locks a numeric rank and expects each thread to take
 * them in non-decreasing order. Ranked lock objects record themselves per thread when locked and
 * unlocked; a blocking lock ranked below one already held is reported to the violation handler,
 * and the lock is still taken. The fixture switches checking on, collects the reports, and at the
 * end demands that the test thread holds no recorded rank.
 */
#include "shared/LockRank.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/RankRWLockableNotifiedObjectImpl.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/RankWaitableObjectImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using LockRank::LockRankNum;

TEST(LockRank, Names)
{
   // Both ends of the named range, 500 and 541, are tried with their outer neighbours 499 and 542.
   // Of the negative values, -1 has a name of its own while -2 is unknown.
   const std::vector<std::pair<int, std::string>> cases = {
      {500, "NETWORK_LISTENER"}, {541, "LEAF"},       {-1, "UNRANKED"},        {499, "UNKNOWN"},
      {542, "UNKNOWN"},          {-2, "UNKNOWN"},     {506, "REQUESTLOCK"},    {522, "TAVZWCONNECTIONLOCK"},
      {540, "TRANSPORTSERVICE"}, {504, "GROUPSTATE"}, {505, "PROMOTIONSETTLE"}};
   for (const auto& [rank, name] : cases) {
      EXPECT_EQ(LockRank::ToString(LockRankNum(rank)), name) << rank;
   }
   EXPECT_TRUE(LockRank::Unranked(LockRank::UNRANKED));
   EXPECT_FALSE(LockRank::Unranked(LockRank::LEAF));
}

class RankOrder : public testing::Test {
protected:
   void SetUp() override
   {
      LockRank::SetChecking(true);
      LockRank::SetViolationHandler(
         [this](LockRankNum held, LockRankNum taking) { violations.emplace_back(held, taking); });
   }
   void TearDown() override
   {
      // The handler captures this fixture, so it has to be cleared before the fixture is
      // destroyed. A rank left behind would also disturb the next test on this thread.
      LockRank::SetViolationHandler(nullptr);
      EXPECT_TRUE(LockRank::HeldRanks().empty());
   }
   // Each report as a pair: the rank held, then the rank being taken.
   std::vector<std::pair<LockRankNum, LockRankNum>> violations;
};

TEST_F(RankOrder, IncreasingOrderAndEqualRanksPass)
{
   Kernix::Ref<RankLockableObjectImpl> group(new RankLockableObjectImpl(LockRank::GROUPSTATE));
   Kernix::Ref<RankRWLockableObjectImpl> request(new RankRWLockableObjectImpl(LockRank::REQUESTLOCK));
   Kernix::Ref<RankWaitableObjectImpl> disk1(new RankWaitableObjectImpl(LockRank::ACTIVEDISK));
   Kernix::Ref<RankWaitableObjectImpl> disk2(new RankWaitableObjectImpl(LockRank::ACTIVEDISK));
   group->Lock();
   request->ReadLock();
   disk1->Lock();
   disk2->Lock();
   disk1->Lock(); // recursive
   // Four locks give five entries, because the recursive lock of disk1 is recorded a second time.
   // The two disks share a rank, and only a strictly lower rank is a violation.
   EXPECT_EQ(LockRank::HeldRanks().size(), 5u);
   // Each unlock must remove one entry only: disk1 is still held once after this line.
   disk1->Unlock();
   disk2->Unlock();
   disk1->Unlock();
   request->Unlock();
   group->Unlock();
   EXPECT_TRUE(violations.empty());
}

TEST_F(RankOrder, LowerRankAfterHigherIsReported)
{
   Kernix::Ref<RankLockableObjectImpl> manager(new RankLockableObjectImpl(LockRank::REPLICATIONMANAGER));
   Kernix::Ref<RankRWLockableNotifiedObjectImpl> group(new RankRWLockableNotifiedObjectImpl(LockRank::REPLICAGROUP));
   Kernix::Ref<RankLockableObjectImpl> leaf(new RankLockableObjectImpl(LockRank::LEAF));
   Kernix::Ref<RankLockableObjectImpl> plain(new RankLockableObjectImpl());

   manager->Lock();
   leaf->Lock();
   plain->Lock(); // unranked: never checked
   // The unranked lock taken last does not hide the leaf beneath it, so the report names LEAF as
   // the held rank.
   group->WriteLock();
   ASSERT_EQ(violations.size(), 1u);
   EXPECT_EQ(violations[0], std::make_pair(LockRank::LEAF, LockRank::REPLICAGROUP));
   // Released out of order: the bookkeeping follows.
   leaf->Unlock();
   group->Unlock();
   plain->Unlock();
   EXPECT_EQ(LockRank::HeldRanks(), std::vector<LockRankNum>{LockRank::REPLICATIONMANAGER});

   // A try-lock cannot deadlock, so it is not reported, but it is held.
   Kernix::Ref<RankLockableObjectImpl> map(new RankLockableObjectImpl(LockRank::STORAGEMAP));
   EXPECT_TRUE(map->TryLock());
   EXPECT_EQ(violations.size(), 1u);
   Kernix::Ref<RankLockableObjectImpl> task(new RankLockableObjectImpl(LockRank::REPLICATASK));
   // A blocking lock is checked against ranks gained through TryLock too, so the count goes from 1
   // to 2.
   task->Lock(); // 535 < 538 held
   EXPECT_EQ(violations.size(), 2u);
   task->Unlock();
   map->Unlock();
   manager->Unlock();
}

TEST_F(RankOrder, RanksArePerThread)
{
   Kernix::Ref<RankLockableObjectImpl> leaf(new RankLockableObjectImpl(LockRank::LEAF));
   Kernix::Ref<RankLockableObjectImpl> listener(new RankLockableObjectImpl(LockRank::NETWORK_LISTENER));
   leaf->Lock();
   // On one thread, taking 500 while holding 541 would be reported. Here the two ranks belong to
   // different threads, so neither counts against the other.
   std::thread other([&] {
      listener->Lock();
      listener->Unlock();
   });
   // Joining first also means that a report made on the other thread would be complete before
   // violations is read.
   other.join();
   leaf->Unlock();
   EXPECT_TRUE(violations.empty());
}

// A server built for release runs without the bookkeeping: nothing is
// recorded, so nothing can be reported.
TEST_F(RankOrder, CheckingOffRecordsNothing)
{
   // Checking goes off before the first Lock and comes back after the last Unlock, so no lock is
   // taken in one mode and released in the other.
   LockRank::SetChecking(false);
   Kernix::Ref<RankLockableObjectImpl> leaf(new RankLockableObjectImpl(LockRank::LEAF));
   Kernix::Ref<RankLockableObjectImpl> listener(new RankLockableObjectImpl(LockRank::NETWORK_LISTENER));
   leaf->Lock();
   listener->Lock();
   EXPECT_TRUE(LockRank::HeldRanks().empty());
   listener->Unlock();
   leaf->Unlock();
   LockRank::SetChecking(true);
   EXPECT_TRUE(violations.empty());
}

TEST_F(RankOrder, WaitKeepsTheRank)
{
   Kernix::Ref<RankWaitableObjectImpl> w(new RankWaitableObjectImpl(LockRank::WATCHDOG));
   w->Lock();
   // Nothing signals the object, so the wait times out and gives false. The thread owns the lock
   // again on return, so exactly one entry must remain: a missing one would switch off later order
   // checks, and an extra one would outlive the Unlock and fail TearDown.
   EXPECT_FALSE(w->TimedWait(1000));
   EXPECT_EQ(LockRank::HeldRanks(), std::vector<LockRankNum>{LockRank::WATCHDOG});
   w->Unlock();
}

} // namespace
