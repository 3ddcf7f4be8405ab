// A disk prune racing the instances a session completes, over a real group
// (database rows and replica disks) served by a real session handler.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernix/Stress.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskPruneLro.h"
#include "server/lro/DiskPruneOptions.h"
#include "server/lro/LroStorageServices.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/LockRank.h"
#include "server/wire/test/HandlerOverGroup.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

constexpr uint32_t kBlock = 4096;

class DiskPruneSnapshotTest : public WireTest::HandlerOverGroup {
protected:
   DiskPruneSnapshotTest()
      : HandlerOverGroup("tav-dps")
   {}
   void SetUp() override
   {
      MakeGroup("dps", {"d1", "d2"});
      ASSERT_OK(StringToDiskID("d2", _d2));
      Connect();
   }
   void TearDown() override
   {
      LroStorageServices::Reset();
      ReleaseGroup();
   }
   void Connect()
   {
      uint64_t sid = 0;
      std::vector<TavWireInitSessionDisk> disks;
      ASSERT_OK(_handler->Connect(0, sid, _token, disks));
   }
   TavError Write(const Tav_DiskUUID& disk, uint64_t offset, uint8_t fill)
   {
      StorageTest::AlignedBuf buf(kBlock, fill);
      DiskUpdateBuffer ub(&disk, buf.data(), offset, kBlock, kBlock, 0, {});
      StorageTest::Waiter w;
      TavError err = _handler->UpdateDisk(_token, &ub, w.Fn());
      return err ? err : w.Wait();
   }
   // Instance i writes block 0 and a block of its own, i + 1, of each disk
   // (d2's bytes are d1's plus 50).
   void StartAndWrite(uint32_t i)
   {
      TavWireReplicaStartDisk e[2]{};
      std::memcpy(e[0].diskId, _d.id, sizeof(e[0].diskId));
      std::memcpy(e[1].diskId, _d2.id, sizeof(e[1].diskId));
      ASSERT_OK(_handler->StartInstance(_token, "pit" + std::to_string(i), true, i + 1, 0, 2, e));
      for (const auto& [disk, more] : {std::pair{_d, 0}, std::pair{_d2, 50}}) {
         ASSERT_OK(Write(disk, 0, uint8_t(i + more)));
         ASSERT_OK(Write(disk, uint64_t{i + 1} * kBlock, uint8_t(100 + i + more)));
      }
   }
   void Instance(uint32_t i)
   {
      StartAndWrite(i);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_OK(_handler->CompleteInstanceDisk(_token, _d, 0, std::nullopt));
      ASSERT_OK(_handler->CompleteInstanceDisk(_token, _d2, 0, std::nullopt));
   }
   DbDiskInstance BaseInstance()
   {
      DistDb db;
      EXPECT_OK(DistDb::Route(db, _g));
      DbDiskInfo row;
      EXPECT_OK(db.GetDiskInfo(_d, row));
      DbDiskInstance base;
      EXPECT_OK(db.GetDiskInstance(row.baseInstanceKey, base));
      return base;
   }
   int32_t PrunePhase(const DbKey& key)
   {
      DistDb db;
      DbDiskInstance row;
      if (DistDb::Route(db, _g) || db.GetDiskInstance(key, row)) {
         return -1;
      }
      return row.prunePhase;
   }
   bool WaitForPhase(const DbKey& key, int32_t phase)
   {
      for (int i = 0; i < 3000 && PrunePhase(key) != phase; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return PrunePhase(key) == phase;
   }
   // Every point in time of n instances reads back on both disks, and the
   // newest shows in block 0.
   void ExpectInstancesReadBack(uint32_t n)
   {
      for (const auto& [name, more] : {std::pair{"d1", 0}, std::pair{"d2", 50}}) {
         SCOPED_TRACE(name);
         EXPECT_EQ(_replicas->ReadDisk(name, 0, kBlock), std::vector<uint8_t>(kBlock, uint8_t(n - 1 + more)));
         for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(_replicas->ReadDisk(name, uint64_t{i + 1} * kBlock, kBlock),
                      std::vector<uint8_t>(kBlock, uint8_t(100 + i + more)))
               << "block of instance " << i;
         }
      }
   }
   Kernix::Ref<DiskPruneLro> Prune(const DbDiskInstance& x)
   {
      return DiskPruneLro::Create(_state, x, {false, false, false}, TavWorkQueue::ConsolidationWorkQueue, {}, true);
   }

   Tav_DiskUUID _d2{};
   uint64_t _token = 0;
};

// Records the lock-order violations of the threads while it lives.
class LockOrderRecorder {
public:
   LockOrderRecorder()
      : _was(LockRank::IsChecking())
   {
      LockRank::SetViolationHandler([this](LockRank::LockRankNum held, LockRank::LockRankNum taking) {
         std::lock_guard<std::mutex> g(_m);
         _seen.push_back(std::string(LockRank::ToString(taking)) + " taken under " + LockRank::ToString(held));
         std::fprintf(stderr, "lock order: %s\n", _seen.back().c_str());
      });
      LockRank::SetChecking(true);
   }
   ~LockOrderRecorder()
   {
      LockRank::SetChecking(_was);
      LockRank::SetViolationHandler({});
   }
   std::vector<std::string> Seen()
   {
      std::lock_guard<std::mutex> g(_m);
      return _seen;
   }

private:
   const bool _was;
   std::mutex _m;
   std::vector<std::string> _seen;
};

// The prune of the oldest instance combines its child into it (dropping the
// child's file) and only then re-points the running point, which still names
// the child, at it. A snapshot in between waits for the re-pointing: it
// succeeds the first time, and every point in time reads back.
TEST_F(DiskPruneSnapshotTest, ASnapshotBetweenCombineAndReparentWaitsForTheReparent)
{
   Instance(0);
   Instance(1);
   ASSERT_FALSE(HasFatalFailure());
   const DbDiskInstance oldest = BaseInstance();
   // The prune holds 5 s right after its combine is recorded.
   Kernix::Ref<Kernix::StressOption> delay = DiskPruneOptions::stressDelayPruneReparent;
   delay->level = 1;
   TavError pruned;
   std::thread pruner([&] { pruned = Prune(oldest)->Run(); });
   EXPECT_TRUE(WaitForPhase(oldest.diskInstanceKey, DiskPruneLro::DB_DISK_INSTANCE_PRUNE_CONSOLIDATED));
   const auto before = std::chrono::steady_clock::now();
   Instance(2);
   const auto waited = std::chrono::steady_clock::now() - before;
   pruner.join();
   delay->level = 0;
   ASSERT_FALSE(HasFatalFailure());
   EXPECT_OK(pruned);
   EXPECT_GE(waited, std::chrono::seconds(2)) << "the snapshot did not land in the prune's hold";
   EXPECT_EQ(_replicas->DiskInstances("d1").size(), 3u); // pit1, pit2 and the running point
   ExpectInstancesReadBack(3);
}

// While the prune's combine copies, the chain still opens: a snapshot of the
// pruned disk goes on, and so does one of another disk of the group, which
// would otherwise wait behind it for the group's instance lock.
TEST_F(DiskPruneSnapshotTest, SnapshotsOfTheGroupGoOnWhileACombineCopies)
{
   Instance(0);
   Instance(1);
   StartAndWrite(2);
   ASSERT_FALSE(HasFatalFailure());
   const DbDiskInstance oldest = BaseInstance();
   // The combine stops once its data is copied, before it reports so and
   // changes the chain, until the snapshots are done.
   std::mutex m;
   std::condition_variable cv;
   bool copied = false, release = false;
   LroStorageServices::Hooks hooks;
   hooks.combine = [&](const Path& child, const Path& parent, std::function<void(TavError)> done,
                       FileSystemDisk::ProgressFn progress) {
      FileSystemDisk::ConsolidateLinks(parent, child, std::move(done), [&, progress](int p) {
         if (p >= 100) {
            std::unique_lock<std::mutex> g(m);
            copied = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(60), [&] { return release; });
         }
         return progress ? progress(p) : true;
      });
   };
   LroStorageServices::Install(hooks);
   TavError pruned;
   std::thread pruner([&] { pruned = Prune(oldest)->Run(); });
   {
      std::unique_lock<std::mutex> g(m);
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return copied; })) << "the combine never copied";
   }
   auto first = std::async(std::launch::async, [&] { return _handler->CompleteInstanceDisk(_token, _d, 0, {}); });
   // The first snapshot is under way (or done) before the second asks.
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   auto second = std::async(std::launch::async, [&] { return _handler->CompleteInstanceDisk(_token, _d2, 0, {}); });
   const bool secondDuringCombine = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   const bool firstDuringCombine = first.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
   const int32_t phaseMeanwhile = PrunePhase(oldest.diskInstanceKey);
   {
      std::lock_guard<std::mutex> g(m);
      release = true;
      cv.notify_all();
   }
   pruner.join();
   EXPECT_OK(first.get());
   EXPECT_OK(second.get());
   EXPECT_OK(pruned);
   EXPECT_TRUE(secondDuringCombine) << "the other disk's snapshot waited for the combine";
   EXPECT_TRUE(firstDuringCombine) << "the pruned disk's snapshot waited for the combine";
   EXPECT_EQ(phaseMeanwhile, DiskPruneLro::DB_DISK_INSTANCE_PRUNE_NONE);
   EXPECT_EQ(_replicas->DiskInstances("d1").size(), 3u); // pit1, pit2 and the running point
   Instance(3);
   ASSERT_FALSE(HasFatalFailure());
   ExpectInstancesReadBack(4);
}

// A prune pass holds the group-operation lock (a publication's pass, or any
// other group operation's) while its disk prune waits between combine and
// re-parent. A session that connects then finds the disk's chain broken and
// finishes the interrupted prune first: it must do that without holding the
// request lock, which the waiting prune's re-parent drains, or the two wait
// on each other for ever.
TEST_F(DiskPruneSnapshotTest, AConnectThatFinishesAPruneDoesNotWaitForItUnderTheRequestLock)
{
   Instance(0);
   Instance(1);
   ASSERT_FALSE(HasFatalFailure());
   const DbDiskInstance oldest = BaseInstance();
   {
      DistDb db;
      ASSERT_OK(DistDb::Route(db, _g));
      ASSERT_OK(db.MarkInstancePruned(oldest.groupInstanceKey)); // as the pass does before its disk prunes
   }
   LockOrderRecorder order;
   Kernix::Ref<Kernix::StressOption> delay = DiskPruneOptions::stressDelayPruneReparent;
   delay->level = 1;
   TavError pruned;
   std::thread pass([&] {
      GroupOperationGuard guard(_state, false);
      std::lock_guard<std::recursive_mutex> pruning(_state->PruneLock());
      pruned = Prune(oldest)->Run();
   });
   EXPECT_TRUE(WaitForPhase(oldest.diskInstanceKey, DiskPruneLro::DB_DISK_INSTANCE_PRUNE_CONSOLIDATED));
   _handler->Disconnect(_token);
   auto connected = std::async(std::launch::async, [&] {
      uint64_t sid = 0;
      std::vector<TavWireInitSessionDisk> disks;
      return _handler->Connect(0, sid, _token, disks);
   });
   if (connected.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      std::fprintf(stderr, "the connect and the prune wait on each other\n");
      ADD_FAILURE() << "the connect and the prune wait on each other";
      std::_Exit(1);
   }
   pass.join();
   delay->level = 0;
   EXPECT_OK(connected.get());
   EXPECT_OK(pruned);
   EXPECT_EQ(_group->prunes.load(), 1);
   EXPECT_EQ(order.Seen(), std::vector<std::string>{});
   Instance(2);
   ASSERT_FALSE(HasFatalFailure());
   ExpectInstancesReadBack(3);
}

} // namespace
