// Disk prune and instance-disk removal against a real group database and
// real disk chains of the disk library. Every instance writes sectors of
// its own and overwrites a shared sector, so a retained instance reads back
// exactly the data of its own point in time only when the prune merged,
// re-pointed and relinked correctly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "server/lro/DiskPrune.h"
#include "server/lro/DiskPruneLro.h"
#include "server/lro/DiskPruneOptions.h"
#include "server/lro/LroStorageServices.h"
#include "server/storage/GroupState.h"
#include "tests/support/DiskChainFixture.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

using namespace DiskChain;

// The prune that stops, as a crashed server would, right after it has
// recorded its n-th phase.
class StoppingPrune : public DiskPruneLro {
public:
   StoppingPrune(const Kernix::Ref<GroupState>& g, const DbDiskInstance& inst, int stopAfter)
      : DiskPruneLro(g, inst, {}, TavWorkQueue::ConsolidationWorkQueue, {}, true),
        _left(stopAfter)
   {}
   std::vector<uint32_t> recorded;

protected:
   bool ContinueAfterPhase(uint32_t phase) override
   {
      recorded.push_back(phase);
      return --_left > 0;
   }

private:
   int _left;
};

class DiskPruneTest : public DiskChain::DiskChainTest {
protected:
   std::string Tag() const override { return "dp"; }
};

TEST_F(DiskPruneTest, PruningADeltaKeepsEveryOtherPointInTime)
{
   MakeChain(4);
   ASSERT_OK(Prune(1));
   EXPECT_FALSE(RowExists(1));
   for (int i : {0, 2, 3}) {
      ExpectPointInTime(i, 4);
   }
   DbDiskInfo row = Row();
   std::vector<DbDiskInstance> chain;
   ASSERT_OK(db.GetDiskInstancesForDisk(row, chain));
   ASSERT_OK(OrderInstancesByChain(row, chain));
   ASSERT_EQ(chain.size(), 3u);
   EXPECT_EQ(chain[1].diskInstanceKey, keys[2]);
   EXPECT_EQ(chain[1].basename, "inst1.zimg"); // the survivor took the pruned file
   EXPECT_EQ(Files().count("inst2.zimg"), 0u);
}

TEST_F(DiskPruneTest, PruningTheBaseMakesItsChildTheBase)
{
   MakeChain(4);
   ASSERT_OK(Prune(0));
   EXPECT_FALSE(RowExists(0));
   DbDiskInfo row = Row();
   EXPECT_EQ(row.baseInstanceKey, keys[1]);
   EXPECT_EQ(Instance(1).depth, 0);
   EXPECT_EQ(Instance(1).basename, "base.zimg");
   for (int i : {1, 2, 3}) {
      ExpectPointInTime(i, 4);
   }
}

TEST_F(DiskPruneTest, ABaseChildTakesTheBaseOnBasePath)
{
   MakeChain(4, {2});
   ASSERT_OK(Prune(0));
   ASSERT_OK(Prune(1));
   EXPECT_FALSE(RowExists(1));
   EXPECT_EQ(Row().baseInstanceKey, keys[2]);
   EXPECT_EQ(Instance(2).basename, "base.zimg");
   for (int i : {2, 3}) {
      ExpectPointInTime(i, 4);
   }
}

// An archival disk's running point is only a name until the next archive
// copies into it: with nothing to re-point onto the old base's name, the
// base on base still swaps the names and drops the old base, straight or
// resumed after the descriptor copy.
TEST_F(DiskPruneTest, ABaseOnBaseUnderARunningPointWithoutAFileFinishes)
{
   for (int stopAfter : {0, 2}) {
      SCOPED_TRACE("stopped after " + std::to_string(stopAfter) + " recorded phases");
      TearDown();
      keys.clear();
      SetUp();
      MakeChain(4, {2});
      ASSERT_OK(Prune(0));
      for (const char* f : {"inst3.zimg", "inst3-sparse.zimg", "inst3-map.zimg"}) {
         ASSERT_TRUE(std::filesystem::remove(dir.Join(f).FullPath())) << f;
      }
      if (stopAfter != 0) {
         Kernix::Ref<StoppingPrune> first(new StoppingPrune(group, Instance(1), stopAfter));
         ASSERT_OK(first->Run());
         ASSERT_EQ(first->recorded.back(), uint32_t(DiskPruneLro::DB_DISK_INSTANCE_PRUNE_BASE_REMOVED));
      }
      ASSERT_OK(Prune(1));
      EXPECT_FALSE(RowExists(1));
      EXPECT_EQ(Row().baseInstanceKey, keys[2]);
      EXPECT_EQ(Instance(2).basename, "base.zimg");
      EXPECT_EQ(Instance(3).basename, "inst3.zimg");
      ExpectPointInTime(2, 4);
      EXPECT_EQ(Files(), (std::set<std::string>{"base.zimg", "inst2-sparse.zimg", "inst2-map.zimg"}));
   }
}

// After a stop at every recorded phase, a new prune of the same instance
// finishes it and every retained instance still reads back byte-exact.
TEST_F(DiskPruneTest, AStoppedPruneResumesFromEveryRecordedPhase)
{
   struct Case {
      const char* name;
      int prune;
      std::set<int> newBases;
      std::vector<uint32_t> phases; // what a run records, in order
   };
   const Case cases[] = {
      {"delta", 1, {}, {1, 2, 3}},
      {"base", 0, {}, {1, 2, 3}},
      {"base on base", 1, {2}, {2, 4, 5}},
   };
   for (const Case& c : cases) {
      for (size_t stop = 1; stop <= c.phases.size(); ++stop) {
         SCOPED_TRACE(std::string(c.name) + ", stopped after phase " + std::to_string(c.phases[stop - 1]));
         TearDown();
         keys.clear();
         SetUp();
         MakeChain(4, c.newBases);
         if (c.newBases.count(2)) {
            ASSERT_OK(Prune(0));
         }
         Kernix::Ref<StoppingPrune> first(new StoppingPrune(group, Instance(c.prune), static_cast<int>(stop)));
         ASSERT_OK(first->Run());
         ASSERT_GE(first->recorded.size(), stop);
         EXPECT_EQ(first->recorded[stop - 1], c.phases[stop - 1]);
         ASSERT_TRUE(RowExists(c.prune));
         ASSERT_OK(Prune(c.prune));
         EXPECT_FALSE(RowExists(c.prune));
         for (int i = c.prune + 1; i < 4; ++i) {
            ExpectPointInTime(i, 4);
         }
      }
   }
}

// A kill while the combine dropped the merged child's files (descriptor
// first) leaves its data files behind; the resumed prune deletes them with
// the leftover instance, and only them.
TEST_F(DiskPruneTest, AResumedPruneDeletesTheDataFilesADroppedChildLeft)
{
   MakeChain(4);
   Kernix::Ref<StoppingPrune> first(new StoppingPrune(group, Instance(1), 1));
   ASSERT_OK(first->Run());
   ASSERT_EQ(first->recorded, std::vector<uint32_t>{1});
   ASSERT_EQ(Files().count("inst2.zimg"), 0u);
   for (const char* left : {"inst2-sparse.zimg", "inst2-map.zimg", "inst2-extend-sparse.zimg"}) {
      std::ofstream(dir.Join(left).FullPath()) << "left";
   }
   ASSERT_OK(Prune(1));
   EXPECT_FALSE(RowExists(1));
   const std::set<std::string> files = Files();
   EXPECT_EQ(files.count("inst2-sparse.zimg"), 0u);
   EXPECT_EQ(files.count("inst2-map.zimg"), 0u);
   EXPECT_EQ(files.count("inst2-extend-sparse.zimg"), 1u); // another disk's stem
   for (int i : {2, 3}) {
      ExpectPointInTime(i, 4);
   }
}

// Every disk change of a prune is the storage manager's: one it refuses
// (the local host in maintenance mode) ends the prune at its recorded phase
// with nothing changed, and the prune finishes once it is allowed.
TEST_F(DiskPruneTest, AStorageOperationRefusedLeavesThePruneAtItsRecordedPhase)
{
   struct Case {
      const char* name;
      int prune;
      std::set<int> newBases;
      std::function<void(LroStorageServices::Hooks&, TavError)> refuse;
      int32_t phaseLeft;
   };
   const Case cases[] = {
      {"combine",
       1,
       {},
       [](LroStorageServices::Hooks& h, TavError e) {
          h.combine = [e](const Path&, const Path&, std::function<void(TavError)> done, FileSystemDisk::ProgressFn) {
             done(e);
          };
       },
       0},
      {"re-parent",
       1,
       {},
       [](LroStorageServices::Hooks& h, TavError e) { h.reparent = [e](auto&&...) { return e; }; },
       1},
      {"descriptor replace",
       1,
       {2},
       [](LroStorageServices::Hooks& h, TavError e) { h.replaceFile = [e](auto&&...) { return e; }; },
       4},
      {"disk delete",
       1,
       {},
       [](LroStorageServices::Hooks& h, TavError e) { h.deleteDisk = [e](auto&&...) { return e; }; },
       3},
   };
   TavError maintenance = TavError::NewTav(TavErrorCode::NoCapableHost);
   maintenance.SetFlag(TavErrorFlag::Retriable).Comment("Local host is in maintenance mode");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      keys.clear();
      SetUp();
      MakeChain(4, c.newBases);
      if (!c.newBases.empty()) {
         ASSERT_OK(Prune(0));
      }
      LroStorageServices::Hooks refusing;
      c.refuse(refusing, maintenance);
      LroStorageServices::Install(refusing);
      TavError err = Prune(c.prune);
      LroStorageServices::Reset();
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoCapableHost);
      ASSERT_TRUE(RowExists(c.prune));
      EXPECT_EQ(Instance(c.prune).prunePhase, c.phaseLeft);
      ASSERT_OK(Prune(c.prune));
      EXPECT_FALSE(RowExists(c.prune));
      for (int i = c.prune + 1; i < 4; ++i) {
         ExpectPointInTime(i, 4);
      }
      for (const auto& e : std::filesystem::directory_iterator(dir.FullPath())) {
         EXPECT_NE(e.path().extension(), ".tmp") << "an aside copy is left: " << e.path();
      }
   }
}

TEST_F(DiskPruneTest, StartStepRefusals)
{
   MakeChain(2);
   TavError err = Prune(1);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Can't remove top level redo log"), std::string::npos) << err.Summarize();

   // The newest instance as child: no grandchild comes, so the prune goes
   // synchronous and collapses it.
   DiskPruneOptions::maxWaitGrandChildDiskRetries = 0;
   ASSERT_OK(Prune(0));
   DiskPruneOptions::maxWaitGrandChildDiskRetries = 15;
   ExpectPointInTime(1, 2);
   EXPECT_EQ(Row().baseInstanceKey, keys[1]);
}

TEST_F(DiskPruneTest, PhaseProgressTable)
{
   EXPECT_EQ(DiskPruneLro::PhaseProgress(0, 50), 45u);
   EXPECT_EQ(DiskPruneLro::PhaseProgress(1, 50), 92u);
   EXPECT_EQ(DiskPruneLro::PhaseProgress(2, 0), 94u);
   EXPECT_EQ(DiskPruneLro::PhaseProgress(2, 100), 98u);
   EXPECT_EQ(DiskPruneLro::PhaseProgress(3, 100), 100u);
   EXPECT_EQ(DiskPruneLro::PhaseProgress(4, 100), 0u);
}

TEST_F(DiskPruneTest, RangeSelection)
{
   std::vector<DbDiskInstance> list(5);
   const int depths[] = {0, 1, 2, 0, 1};
   for (int i = 0; i < 5; ++i) {
      list[i].diskInstanceKey = DbKey(10 + i);
      list[i].depth = depths[i];
   }
   struct Case {
      std::optional<int64_t> key;
      bool inclusive, stop;
      size_t begin, end;
   };
   const Case cases[] = {
      {std::nullopt, false, false, 1, 5},
      {11, false, false, 2, 5},
      {11, true, false, 1, 5},
      {11, true, true, 1, 3},
      {13, true, true, 3, 5},
      {10, true, true, 0, 3},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key ? std::to_string(*c.key) : "null");
      size_t b = 0, e = 0;
      ASSERT_OK(DiskPrune::SelectRange(list, c.key ? DbKey(*c.key) : DbKey(), c.inclusive, c.stop, b, e));
      EXPECT_EQ(b, c.begin);
      EXPECT_EQ(e, c.end);
   }
   size_t b = 0, e = 0;
   TavError err = DiskPrune::SelectRange(list, DbKey(99), true, false, b, e);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("No such instance: '99'"), std::string::npos);
}

TEST_F(DiskPruneTest, RemovingInstanceDisksGoesNewestFirstAndKeepsTheBase)
{
   MakeChain(4);
   DbDiskInfo row = Row();
   std::vector<DbDiskInstance> sorted;
   ASSERT_OK(DiskPrune::GetSortedInstances(row, sorted));
   std::vector<std::string> order;
   std::vector<int> percents;
   DiskPrune::Deleter inner = DiskPrune::PersistentCleanupDeleter(row, {}, false, [&](int p) {
      percents.push_back(p);
      return true;
   });
   DiskPrune::Deleter recording = [&](const Path& p, size_t n, size_t i, const std::optional<std::string>& cookie,
                                      bool& keepGoing) {
      order.push_back(std::filesystem::path(p.FullPath()).filename().string());
      return inner(p, n, i, cookie, keepGoing);
   };
   TavError err = DiskPrune::RemoveBackingDisks(row, sorted, keys[0], true, false, recording);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Cannot remove base disk"), std::string::npos);

   ASSERT_OK(DiskPrune::RemoveBackingDisks(row, sorted, keys[0], false, false, recording));
   EXPECT_EQ(order, (std::vector<std::string>{"inst3.zimg", "inst2.zimg", "inst1.zimg"}));
   EXPECT_EQ(percents, (std::vector<int>{33, 67, 100}));
   EXPECT_EQ(Files(), (std::set<std::string>{"base.zimg", "base-sparse.zimg", "base-map.zimg"}));
   std::vector<DbPersistentCleanup> left;
   ASSERT_OK(db.GetCleanups("", left));
   EXPECT_TRUE(left.empty());
}

TEST_F(DiskPruneTest, FinalizeExtendDeletesTheReplacedFile)
{
   MakeChain(1);
   // Extension: the base was copied to "-extend" and the row renamed.
   ASSERT_OK(DiskPrune::FinalizeExtendDisk(Row(), false)); // no suffix: nothing
   ASSERT_TRUE(std::filesystem::exists(dir.Join("base.zimg").FullPath()));
   ASSERT_OK(db.SetDiskInstanceBasename(keys[0], "base-extend.zimg"));
   TavError err = DiskPrune::FinalizeExtendDisk(Row(), false);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Base disk preceding the extended disk"), std::string::npos);
}

TEST_F(DiskPruneTest, FinalizeExtendOfARedoLogDeletesTheFileItReplaced)
{
   MakeChain(2);
   ASSERT_EQ(
      ParvLib_CreateDisk(dir.Join("inst1-extend.zimg").FullPath().c_str(), 2 * kSectors, PARVLIB_DISKTYPE_SPARSE, 0, 0),
      PARVLIB_SUCCESS);
   ASSERT_OK(db.SetDiskInstanceBasename(keys[1], "inst1-extend.zimg"));
   for (int round = 0; round < 2; ++round) { // a repeated removal finds nothing and succeeds
      ASSERT_OK(DiskPrune::FinalizeExtendDisk(Row(), false));
   }
   EXPECT_FALSE(std::filesystem::exists(dir.Join("inst1.zimg").FullPath()));
   EXPECT_FALSE(std::filesystem::exists(dir.Join("inst1-sparse.zimg").FullPath()));
   EXPECT_TRUE(std::filesystem::exists(dir.Join("inst1-extend.zimg").FullPath()));
   EXPECT_TRUE(std::filesystem::exists(dir.Join("base.zimg").FullPath()));
}

TEST_F(DiskPruneTest, HierarchyTip)
{
   MakeChain(5, {3});
   DbDiskInstance tip;
   ASSERT_OK(DiskPrune::FindHierarchyTip(Row(), keys[1], tip));
   EXPECT_EQ(tip.diskInstanceKey, keys[2]);
   ASSERT_OK(DiskPrune::FindHierarchyTip(Row(), keys[3], tip));
   EXPECT_EQ(tip.diskInstanceKey, keys[4]);
   EXPECT_ERR(DiskPrune::FindHierarchyTip(Row(), DbKey(), tip));
}

} // namespace
