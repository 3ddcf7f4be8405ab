// The group state registry and the group-operation guards.
#include "server/storage/GroupState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/storage/ActiveGroup.h"
#include "server/storage/GroupStorageHandler.h"
#include "shared/TavErrorFlag.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Checks that a group id leads to one shared state object while that object is listed, and that
// handlers, disk mutexes, operation guards and fences all hang on it. A lookup with false as its
// second argument makes a missing state, while one with true only finds a listed one. The registry
// outlives a single test, so the tests use different ids and mostly end by releasing their state.
// The guard test uses real threads and bounded waits; the others run on one thread.
Tav_UUID Group(const std::string& s)
{
   Tav_UUID g{};
   // std::string::copy adds no terminator, so the text is ended by the zeros that g was filled
   // with; at most 63 bytes are taken.
   s.copy(g.id, 63);
   return g;
}

// Stands in for a group's handler and counts the prune reports it gets. The counters are atomic
// because guards on different threads raise them while the test reads them.
class CountingHandler : public Kernix::ObjectImpl, public GroupSessionHandler {
public:
   bool HasFailoverImage() const override { return false; }
   void BeginPrune() override { ++begins; }
   void EndPrune() override { ++ends; }
   Kernix::Ref<ActiveGroup> GetActiveGroup() const override { return nullptr; }
   std::atomic<int> begins{0}, ends{0};
};

TEST(GroupStateRegistry, LookupsShareListedStatesAndPurgeUnheldOnes)
{
   const Tav_UUID never = Group("gs-never-seen");
   const size_t before = ObjectRegistry<GroupState>::CountForTest();
   EXPECT_FALSE(ObjectRegistry<GroupState>::Get(never, true));

   const Tav_UUID a = Group("gs-held");
   Kernix::Ref<GroupState> held = ObjectRegistry<GroupState>::Get(a, false);
   ASSERT_TRUE(held);
   EXPECT_EQ(ObjectRegistry<GroupState>::Get(a, false).get(), held.get());
   EXPECT_EQ(ObjectRegistry<GroupState>::Get(a, true).get(), held.get());
   EXPECT_EQ(ToString(held->GetGroupId()), "gs-held");
   EXPECT_EQ(held->ToString(), "gs-held");

   // A state only the registry holds is gone after the purging lookups, with
   // what it held.
   const Tav_UUID b = Group("gs-unheld");
   // The reference is a temporary that dies with this statement, leaving the registry as the only
   // holder. The flag marks this very object, so that a later one under the same id can be told
   // from it.
   ObjectRegistry<GroupState>::Get(b, false)->SetDestroying(true);
   // Purging is a side effect of lookups, so these ask for another id and leave b itself alone
   // until the check below.
   for (int i = 0; i < 8; ++i) {
      (void)ObjectRegistry<GroupState>::Get(never, true);
   }
   EXPECT_FALSE(ObjectRegistry<GroupState>::Get(b, true));
   Kernix::Ref<GroupState> fresh = ObjectRegistry<GroupState>::Get(b, false);
   // A clear flag shows that this is a new object and not the one marked above.
   EXPECT_FALSE(fresh->IsDestroying());
   EXPECT_EQ(ObjectRegistry<GroupState>::Get(a, true).get(), held.get()); // a held state stays
   fresh = nullptr;
   held->Release();
   // fresh was dropped without a Release, so b may still be listed until a later lookup purges it;
   // hence one more than before is accepted.
   EXPECT_LE(ObjectRegistry<GroupState>::CountForTest(), before + 1);
}

TEST(GroupStateRegistry, ReleaseUnlistsWhileOldHoldersKeepTheirState)
{
   const Tav_UUID g = Group("gs-released");
   Kernix::Ref<GroupState> old = ObjectRegistry<GroupState>::Get(g, false);
   Kernix::Ref<CountingHandler> handler(new CountingHandler());
   old->SetObjects(handler, nullptr, nullptr, nullptr, nullptr, nullptr);
   old->SetImageKey(DbKey(7));
   // The address is kept to show that a disk's mutex stays the same one across lookups and across
   // the Release below.
   std::mutex& m = old->GetDiskMutex(RequestLock::DiskIdOf("d1"));
   EXPECT_EQ(&old->GetDiskMutex(RequestLock::DiskIdOf("d1")), &m);
   EXPECT_NE(&old->GetDiskMutex(RequestLock::DiskIdOf("d2")), &m);

   old->Release();
   EXPECT_FALSE(ObjectRegistry<GroupState>::Get(g, true));
   EXPECT_FALSE(old->GetHandler());
   EXPECT_FALSE(old->GetImageKey().Valid());
   EXPECT_EQ(&old->GetDiskMutex(RequestLock::DiskIdOf("d1")), &m); // still usable by old holders
   Kernix::Ref<GroupState> second = ObjectRegistry<GroupState>::Get(g, false);
   // old is still alive, so a differing address does prove a second object.
   EXPECT_NE(second.get(), old.get());
   second->Release();
}

TEST(GroupOperationGuards, MarkedGuardReportsPruneWhileWaitingAndSharedWaitsForExclusive)
{
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(Group("gs-guards"), false);
   Kernix::Ref<CountingHandler> handler(new CountingHandler());
   state->SetObjects(handler, nullptr, nullptr, nullptr, nullptr, nullptr);
   std::promise<void> release;
   std::atomic<bool> secondIn{false}, readerIn{false};
   {
      // Held by pointer so that the test can end this guard at a chosen moment, while the other
      // two are waiting.
      auto first = std::make_unique<GroupOperationGuard>(state, true);
      EXPECT_EQ(handler->begins.load(), 1);
      auto second = std::async(std::launch::async, [&] {
         GroupOperationGuard g(state, true);
         secondIn = true;
      });
      auto reader = std::async(std::launch::async, [&] {
         GroupOperationReadGuard g(state);
         readerIn = true;
      });
      // Waits at least five seconds at most for the second guard's report, so a guard that reports
      // only after getting in fails the check instead of hanging the test.
      for (int i = 0; i < 5000 && handler->begins.load() < 2; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(handler->begins.load(), 2); // the waiting guard already reports the prune
      EXPECT_EQ(second.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
      EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      EXPECT_FALSE(secondIn);
      EXPECT_FALSE(readerIn);
      first.reset();
      // At least one, not exactly one: the second guard may already have come in and ended by now.
      EXPECT_GE(handler->ends.load(), 1);
      second.get();
      reader.get();
   }
   EXPECT_TRUE(secondIn);
   EXPECT_TRUE(readerIn);
   // Two marked guards give two ends; the read guard reports nothing to the handler.
   EXPECT_EQ(handler->ends.load(), 2);
   state->Release();
}

} // namespace

// A fenced group answers with a retriable fault naming the record while its
// probe is refused, and goes on once the probe's write is taken.
TEST(GroupFence, FaultNamesTheRecordUntilItsWriteIsTakenAgain)
{
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(Group("gs-fenced"), false);
   EXPECT_OK(state->CheckFence());
   int probes = 0;
   bool refuse = true;
   // The probe captures both locals by reference, so the test steers later answers through refuse
   // and sees each run in probes.
   TavError fault = state->Fence("the prune phase 3 of disk instance 7", TavError::New().Comment("injected"), [&] {
      ++probes;
      return refuse ? TavError::New().Comment("still refused") : TavError::NONE;
   });
   for (const TavError& err : {fault, state->CheckFence()}) {
      ASSERT_ERR(err);
      EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
      EXPECT_NE(err.Summarize().find("its record of the prune phase 3 of disk instance 7 could not be written"),
                std::string::npos)
         << err.Summarize();
   }
   // The fault carries the probe's latest error, not only the one the fence was set with.
   EXPECT_NE(state->CheckFence().Summarize().find("still refused"), std::string::npos);
   EXPECT_TRUE(state->IsFenced());
   refuse = false;
   EXPECT_OK(state->CheckFence());
   EXPECT_FALSE(state->IsFenced());
   // Once the fence is lifted the probe must not run again, so the count has to stay as it is
   // here.
   const int after = probes;
   EXPECT_OK(state->CheckFence());
   EXPECT_EQ(probes, after);
   state->Release();
}
