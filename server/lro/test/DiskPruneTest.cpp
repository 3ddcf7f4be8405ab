// Disk prune and instance-disk removal against a real group database and
// real disk chains of the disk library. Every instance writes sectors of
// its own and overwrites a shared sector, so a retained instance reads back
// exactly the data of its own point in time only when the prune merged,
// re-pointed and relinked correctly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>

#include "server/lro/DiskPrune.h"
#include "server/lro/DiskPruneLro.h"
#include "server/lro/DiskPruneOptions.h"
#include "server/storage/GroupState.h"
#include "server/storage/test/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

constexpr uint64_t kSectors = 4096;
constexpr uint64_t kRun = 8; // sectors each instance writes of its own

ParvLibError Io(bool write, ParvLibHandle h, uint64_t s, uint64_t n, void* buf)
{
   auto* p = new std::promise<ParvLibError>();
   auto f = p->get_future();
   auto cb = [](void* ctx, ParvLibError st) {
      auto* pp = static_cast<std::promise<ParvLibError>*>(ctx);
      pp->set_value(st);
      delete pp;
   };
   ParvLibError st = write ? ParvLib_Write(h, s, n, buf, cb, p) : ParvLib_Read(h, s, n, buf, cb, p);
   if (st != PARVLIB_ASYNC) {
      p->set_value(st);
      delete p;
   }
   return f.get();
}

struct Aligned {
   explicit Aligned(size_t n)
      : size(n),
        data(static_cast<uint8_t*>(std::aligned_alloc(4096, n)))
   {}
   ~Aligned() { std::free(data); }
   size_t size;
   uint8_t* data;
};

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

class DiskPruneTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("dp");
      group = Kernix::Ref<GroupState>(new GroupState(g));
   }
   void TearDown() override
   {
      group = nullptr;
      GroupDbTest::TearDown();
   }

   // Instance 0 is the base; every later one a redo log over the one before,
   // or a base disk of its own when listed in newBases.
   void MakeChain(int count, const std::set<int>& newBases = {})
   {
      ASSERT_OK(db.AddDisk(g, d, dir.Join("base.zimg"), "cid", false, 1, false, std::nullopt));
      ASSERT_EQ(ParvLib_CreateDisk(dir.Join("base.zimg").FullPath().c_str(), kSectors, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                PARVLIB_SUCCESS);
      WriteInstance(0, dir.Join("base.zimg"));
      for (int i = 1; i < count; ++i) {
         DbDiskInfo row = Row();
         DbDiskInstance cur;
         ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, cur));
         const bool base = newBases.count(i) > 0;
         ASSERT_OK(db.AddDiskInstance(d, false, cur.diskInstanceKey, base ? 0 : cur.depth + 1, std::nullopt, row));
         const std::string name = "inst" + std::to_string(i) + ".zimg";
         ASSERT_OK(db.SetDiskInstanceBasename(row.tempInstanceKey, name));
         const Path p = dir.Join(name);
         if (base) {
            ASSERT_EQ(ParvLib_CreateDisk(p.FullPath().c_str(), kSectors, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                      PARVLIB_SUCCESS);
            // A new base starts from the whole point in time before it.
            for (int j = 0; j < i; ++j) {
               WriteInstance(j, p);
            }
         } else {
            ParvLibHandle parent = nullptr;
            ASSERT_EQ(ParvLib_Open(dir.Join(cur.basename).FullPath().c_str(), 0, &parent), PARVLIB_SUCCESS);
            ParvLibCreateParam* param = nullptr;
            ASSERT_EQ(ParvLib_CreateChildCreateParam(parent, p.FullPath().c_str(), &param), PARVLIB_SUCCESS);
            ASSERT_EQ(ParvLib_CreateChild(parent, param, nullptr, nullptr), PARVLIB_SUCCESS);
            ParvLib_FreeCreateParam(param);
            ASSERT_EQ(ParvLib_Close(parent), PARVLIB_SUCCESS);
         }
         // The instance before is complete once the next one exists.
         ASSERT_OK(db.CommitDiskInstance(d, false, 1, 1 << 20, DbKey(), 0, std::nullopt, std::nullopt));
         WriteInstance(i, p);
         keys.push_back(row.tempInstanceKey);
      }
      DbDiskInfo row = Row();
      keys.insert(keys.begin(), row.baseInstanceKey);
   }

   // Sector 0 holds the writer's number; sectors [8(i+1), 8(i+2)) its own.
   void WriteInstance(int i, const Path& p)
   {
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(p.FullPath().c_str(), 0, &h), PARVLIB_SUCCESS);
      Aligned shared(PARVLIB_SECTOR_SIZE);
      std::memset(shared.data, 0x40 + i, shared.size);
      ASSERT_EQ(Io(true, h, 0, 1, shared.data), PARVLIB_SUCCESS);
      Aligned own(kRun * PARVLIB_SECTOR_SIZE);
      std::memset(own.data, 0x80 + i, own.size);
      ASSERT_EQ(Io(true, h, kRun * (i + 1), kRun, own.data), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
   }

   // The instance with that number reads back its own point in time.
   void ExpectPointInTime(int i, int count)
   {
      SCOPED_TRACE("instance " + std::to_string(i));
      DbDiskInstance inst;
      ASSERT_OK(db.GetDiskInstance(keys[i], inst));
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(dir.Join(inst.basename).FullPath().c_str(), 1, &h), PARVLIB_SUCCESS);
      const uint64_t n = kRun * (count + 2);
      Aligned buf(n * PARVLIB_SECTOR_SIZE);
      ASSERT_EQ(Io(false, h, 0, n, buf.data), PARVLIB_SUCCESS);
      ParvLib_Close(h);
      EXPECT_EQ(buf.data[0], 0x40 + i);
      for (int j = 0; j < count; ++j) {
         const uint8_t want = j <= i ? 0x80 + j : 0;
         const uint8_t* run = buf.data + kRun * (j + 1) * PARVLIB_SECTOR_SIZE;
         for (size_t b = 0; b < kRun * PARVLIB_SECTOR_SIZE; ++b) {
            ASSERT_EQ(run[b], want) << "run of instance " << j << " byte " << b;
         }
      }
   }

   DbDiskInstance Instance(int i)
   {
      DbDiskInstance inst;
      EXPECT_OK(db.GetDiskInstance(keys[i], inst));
      return inst;
   }

   bool RowExists(int i)
   {
      DbDiskInstance inst;
      return !db.GetDiskInstance(keys[i], inst);
   }

   TavError Prune(int i, PruneInstanceParams params = {})
   {
      Kernix::Ref<DiskPruneLro> lro =
         DiskPruneLro::Create(group, Instance(i), params, TavWorkQueue::ConsolidationWorkQueue, {}, true);
      return lro->Run();
   }

   // Names of the disk's files (descriptors and data) in the directory.
   std::set<std::string> Files()
   {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(dir.FullPath())) {
         const std::string n = e.path().filename().string();
         if (n.size() > 5 && n.substr(n.size() - 5) == ".zimg") {
            out.insert(n);
         }
      }
      return out;
   }

   Kernix::Ref<GroupState> group;
   std::vector<DbKey> keys;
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

TEST_F(DiskPruneTest, StartStepRefusals)
{
   MakeChain(2);
   TavError err = Prune(1);
   ASSERT_TRUE(err);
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
   ASSERT_TRUE(err);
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
   ASSERT_TRUE(err);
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
   ASSERT_TRUE(err);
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
   EXPECT_TRUE(DiskPrune::FindHierarchyTip(Row(), DbKey(), tip));
}

} // namespace
