// A disk prune racing the instances a session completes, over a real group
// (database rows and replica disks) served by a real session handler.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/kernix/Stress.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskPruneLro.h"
#include "server/lro/DiskPruneOptions.h"
#include "server/storage/UpdateBuffer.h"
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
      MakeGroup("dps");
      uint64_t sid = 0;
      std::vector<TavWireInitSessionDisk> disks;
      ASSERT_OK(_handler->Connect(0, sid, _token, disks));
   }
   void TearDown() override { ReleaseGroup(); }
   TavError Write(uint64_t offset, uint8_t fill)
   {
      StorageTest::AlignedBuf buf(kBlock, fill);
      DiskUpdateBuffer ub(&_d, buf.data(), offset, kBlock, kBlock, 0, {});
      StorageTest::Waiter w;
      TavError err = _handler->UpdateDisk(_token, &ub, w.Fn());
      return err ? err : w.Wait();
   }
   // Instance i writes block 0 and a block of its own, i + 1.
   void Instance(uint32_t i)
   {
      TavWireReplicaStartDisk e{};
      std::memcpy(e.diskId, _d.id, sizeof(e.diskId));
      ASSERT_OK(_handler->StartInstance(_token, "pit" + std::to_string(i), true, i + 1, 0, 1, &e));
      ASSERT_OK(Write(0, uint8_t(i)));
      ASSERT_OK(Write(uint64_t{i + 1} * kBlock, uint8_t(100 + i)));
      ASSERT_OK(_handler->CompleteInstanceDisk(_token, _d, 0, std::nullopt));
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

   uint64_t _token = 0;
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
   std::thread pruner([&] {
      pruned =
         DiskPruneLro::Create(_state, oldest, {false, false, false}, TavWorkQueue::ConsolidationWorkQueue, {}, true)
            ->Run();
   });
   for (int i = 0; i < 500 && PrunePhase(oldest.diskInstanceKey) != DiskPruneLro::DB_DISK_INSTANCE_PRUNE_CONSOLIDATED;
        ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_EQ(PrunePhase(oldest.diskInstanceKey), DiskPruneLro::DB_DISK_INSTANCE_PRUNE_CONSOLIDATED);
   const auto before = std::chrono::steady_clock::now();
   Instance(2);
   const auto waited = std::chrono::steady_clock::now() - before;
   pruner.join();
   delay->level = 0;
   ASSERT_FALSE(HasFatalFailure());
   EXPECT_OK(pruned);
   EXPECT_GE(waited, std::chrono::seconds(2)) << "the snapshot did not land in the prune's hold";
   EXPECT_EQ(_replicas->DiskInstances("d1").size(), 3u); // pit1, pit2 and the running point
   EXPECT_EQ(_replicas->ReadDisk("d1", 0, kBlock), std::vector<uint8_t>(kBlock, 2));
   for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(_replicas->ReadDisk("d1", uint64_t{i + 1} * kBlock, kBlock), std::vector<uint8_t>(kBlock, 100 + i))
         << "block of instance " << i;
   }
}

} // namespace
