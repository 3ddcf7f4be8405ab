/*
 * Runs whole disk moves against a real group database and real chain files, then checks the rows,
 * the files on both sides and the bytes read back. The fixture installs a copy hook that records
 * the source name of each disk copied and then hands over to the real disk copy. Tests plug a
 * callback into that hook to act in the middle of a move: cancel it, grow the chain, or take an
 * instance away again. The hook and the size limit are process-wide state, so setup installs or
 * saves them and teardown puts them back.
 */
#include "server/lro/DiskMoveLro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <sqlite3.h>

#include "server/lro/DiskMoveOptions.h"
#include "server/lro/LroStorageServices.h"
#include "tests/support/DiskChainFixture.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavServer;

class DiskMoveLroTest : public DiskChain::DiskChainTest {
protected:
   std::string Tag() const override { return "dm"; }

   void SetUp() override
   {
      DiskChainTest::SetUp();
      target = dir.Dirname().Join(dir.Basename() + "-moved");
      std::filesystem::create_directories(target.FullPath());
      // Every copy goes through the disk layer, counted by source name.
      LroStorageServices::Hooks h;
      // Specs are copied in the order given, and the first error ends the loop, so names after a
      // failed one are not recorded.
      h.copy = [this](const std::vector<std::string>&, const std::vector<Olt::CopySpec>& specs,
                      const LroStorageServices::CopyProgressFn& progress, bool) {
         for (const Olt::CopySpec& spec : specs) {
            copied.push_back(Path(spec.source.datastorePath).Basename());
            // Runs after the name is recorded but before its data is copied. A callback that sees
            // copied.size() == 2 therefore runs with the first disk already copied and the second
            // not yet begun. The check is needed because calling an empty std::function throws.
            if (onCopy) {
               onCopy();
            }
            if (TavError err = FileSystemDisk::CopyDisk(spec, progress)) {
               return err;
            }
         }
         return TavError::NONE;
      };
      LroStorageServices::Install(h);
      savedMax = DiskMoveOptions::maxSizeOfActiveInstanceToMove;
   }
   void TearDown() override
   {
      // Restored here and not in the test that changes it, since a failed ASSERT leaves the test
      // body early while TearDown still runs.
      DiskMoveOptions::maxSizeOfActiveInstanceToMove = savedMax;
      // The installed hook captures this fixture, so it must be gone before the fixture is
      // destroyed.
      LroStorageServices::Reset();
      DiskChainTest::TearDown();
   }

   Kernix::Ref<DiskMoveLro> Move()
   {
      return DiskMoveLro::Create(group, d, dir.Join("base.zimg"), target.Join("moved.zimg"), false, false,
                                 std::nullopt);
   }

   // Returns the first kRun * 8 sectors as seen through the given file. Opening the newest
   // instance also shows the data of its parents, so comparing two such reads compares the merged
   // content of the chain, not just one file.
   std::vector<uint8_t> Read(const Path& p)
   {
      const uint64_t n = DiskChain::kRun * 8;
      ParvLibHandle h = nullptr;
      EXPECT_EQ(ParvLib_Open(p.FullPath().c_str(), 1, &h), PARVLIB_SUCCESS) << p.FullPath();
      DiskChain::Aligned buf(n * PARVLIB_SECTOR_SIZE);
      EXPECT_EQ(DiskChain::Io(false, h, 0, n, buf.data), PARVLIB_SUCCESS);
      ParvLib_Close(h);
      return std::vector<uint8_t>(buf.data, buf.data + buf.size);
   }

   // Every instance of the disk, in chain order, with its phases.
   std::vector<DbDiskInstance> Chain()
   {
      DbDiskInfo row = Row();
      std::vector<DbDiskInstance> list;
      EXPECT_OK(db.GetDiskInstancesForDisk(row, list));
      // The tests index the list by position (chain[0], chain.back()), which only means base and
      // newest after this ordering.
      EXPECT_OK(OrderInstancesByChain(row, list));
      return list;
   }

   Path target;
   std::vector<std::string> copied;
   // Returns void so that callbacks can use the ASSERT macros; a failed one leaves the callback
   // only, and the move carries on.
   std::function<void()> onCopy;
   long savedMax = 0;
};

TEST_F(DiskMoveLroTest, ChainMovesWholeAndTheSourceGoes)
{
   MakeChain(3);
   const std::vector<uint8_t> before = Read(dir.Join("inst2.zimg"));
   Kernix::Ref<DiskMoveLro> move = Move();
   ASSERT_OK(move->Run());
   DbDiskInfo row = Row();
   EXPECT_EQ(Path(row.dsPath, row.relPath).FullPath(), target.FullPath());
   EXPECT_TRUE(row.moveDsPath.empty());
   std::vector<DbDiskInstance> chain = Chain();
   ASSERT_EQ(chain.size(), 3u);
   // Only the base takes the file name passed to Create; the later instances keep their own
   // basenames in the new directory.
   EXPECT_EQ(chain[0].basename, "moved.zimg");
   for (const DbDiskInstance& i : chain) {
      EXPECT_EQ(i.movePhase, 0) << i.basename;
   }
   EXPECT_EQ(copied, (std::vector<std::string>{"base.zimg", "inst1.zimg", "inst2.zimg"}));
   EXPECT_EQ(Read(target.Join("inst2.zimg")), before);
   EXPECT_EQ(Files(), std::set<std::string>{}) << "the source files are removed";
   EXPECT_EQ(move->HelpersCreated(), 0u);
}

TEST_F(DiskMoveLroTest, SamePathAndUnexpectedPrunePhase)
{
   MakeChain(2);
   // With source and destination equal, the run succeeds without copying.
   ASSERT_OK(
      DiskMoveLro::Create(group, d, dir.Join("base.zimg"), dir.Join("base.zimg"), false, false, std::nullopt)->Run());
   EXPECT_TRUE(copied.empty());

   ASSERT_OK(db.SetDiskInstancePrunePhase(keys[0], 1));
   TavError err = Move()->Run();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Unexpected prunePhase value 1 in database"), std::string::npos);
   EXPECT_TRUE(Row().moveDsPath.empty()) << "nothing was recorded";
   EXPECT_TRUE(copied.empty());
}

TEST_F(DiskMoveLroTest, CancelUndoesEveryCopyAndKeepsTheSource)
{
   MakeChain(3);
   const std::set<std::string> sourceFiles = Files();
   Kernix::Ref<DiskMoveLro> move = Move();
   onCopy = [&] {
      // The base is already at the target by now, so the cancel has a finished copy to undo, not
      // only an unstarted one.
      if (copied.size() == 2) {
         move->Cancel();
      }
   };
   TavError err = move->Run();
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_NE(err.Summarize().find("On disk " + ::ToString(d) + " move from"), std::string::npos);
   DbDiskInfo row = Row();
   EXPECT_EQ(Path(row.dsPath, row.relPath).FullPath(), dir.FullPath());
   EXPECT_TRUE(row.moveDsPath.empty());
   for (const DbDiskInstance& i : Chain()) {
      EXPECT_EQ(i.movePhase, 0) << i.basename;
   }
   EXPECT_EQ(Files(), sourceFiles);
   for (const auto& e : std::filesystem::directory_iterator(target.FullPath())) {
      ADD_FAILURE() << "left at the target: " << e.path();
   }
}

TEST_F(DiskMoveLroTest, ARepeatedMoveSkipsWhatIsCopied)
{
   MakeChain(3);
   // As a move cut short after copying the base left it.
   ASSERT_OK(db.SetDiskInstanceMovePhase(keys[0], 2));
   {
      Kernix::Ref<DiskCopyLro> base;
      DiskCopyLro::Params p;
      p.groupId = g;
      p.diskId = d;
      p.srcPath = dir.Join("base.zimg");
      p.dstPath = target.Join("moved.zimg");
      base = DiskCopyLro::Create(p);
      ASSERT_OK(base->CheckValid());
      ASSERT_OK(base->Run());
   }
   // Forgets what the preparing copy recorded, so that the list compared below holds the move's
   // own copies only.
   copied.clear();
   const std::vector<uint8_t> before = Read(dir.Join("inst2.zimg"));
   ASSERT_OK(Move()->Run());
   EXPECT_EQ(copied, (std::vector<std::string>{"inst1.zimg", "inst2.zimg"}));
   EXPECT_EQ(Read(target.Join("inst2.zimg")), before);
}

TEST_F(DiskMoveLroTest, AnInstanceCompletedDuringAPassIsMovedInTheNext)
{
   MakeChain(3);
   // While the base is copied, the source completes inst2 and writes into a
   // new running instance on top of it.
   onCopy = [&] {
      // Later copies must not add a further instance, so only the first one gets past this check.
      if (copied.size() != 1) {
         return;
      }
      DbDiskInfo row = Row();
      DbDiskInstance cur;
      ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, cur));
      // The call refreshes row, whose tempInstanceKey then names the new instance until the commit
      // makes it the current one.
      ASSERT_OK(db.AddDiskInstance(d, false, cur.diskInstanceKey, cur.depth + 1, std::nullopt, row));
      ASSERT_OK(db.SetDiskInstanceBasename(row.tempInstanceKey, "inst3.zimg"));
      ParvLibHandle parent = nullptr;
      ASSERT_EQ(ParvLib_Open(dir.Join(cur.basename).FullPath().c_str(), 0, &parent), PARVLIB_SUCCESS);
      ParvLibCreateParam* param = nullptr;
      ASSERT_EQ(ParvLib_CreateChildCreateParam(parent, dir.Join("inst3.zimg").FullPath().c_str(), &param),
                PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_CreateChild(parent, param, nullptr, nullptr), PARVLIB_SUCCESS);
      ParvLib_FreeCreateParam(param);
      ASSERT_EQ(ParvLib_Close(parent), PARVLIB_SUCCESS);
      ASSERT_OK(db.CommitDiskInstance(d, false, 1, 1 << 20, DbKey(), 0, std::nullopt, std::nullopt));
      WriteInstance(3, dir.Join("inst3.zimg"));
   };
   Kernix::Ref<DiskMoveLro> move = Move();
   ASSERT_OK(move->Run());
   EXPECT_EQ(move->Passes(), 2u);
   EXPECT_EQ(copied, (std::vector<std::string>{"base.zimg", "inst1.zimg", "inst2.zimg", "inst3.zimg"}));
   std::vector<DbDiskInstance> chain = Chain();
   ASSERT_EQ(chain.size(), 4u);
   EXPECT_EQ(chain.back().basename, "inst3.zimg");
   const std::vector<uint8_t> moved = Read(target.Join("inst3.zimg"));
   EXPECT_EQ(moved[0], 0x40 + 3) << "the newest write reached the target";
   for (int j = 0; j <= 3; ++j) {
      // Instance j has a run of its own starting at sector kRun * (j + 1), filled with 0x80 + j.
      // For j = 2 that is sector 3 * kRun and the value 0x82; the last, at 4 * kRun, still lies
      // within the range Read returns.
      EXPECT_EQ(moved[DiskChain::kRun * (j + 1) * PARVLIB_SECTOR_SIZE], 0x80 + j) << "run of instance " << j;
   }
}

TEST_F(DiskMoveLroTest, AMoveThatNeverCommittedFailsAndKeepsTheSource)
{
   MakeChain(3);
   // Set in the callback's first call and used in its third, so it has to outlive both.
   DbKey added;
   onCopy = [&] {
      if (copied.size() == 1) {
         // The source completes inst2 and starts inst3 on top.
         DbDiskInfo row = Row();
         ASSERT_OK(db.AddDiskInstance(d, false, row.currentInstanceKey, 3, std::nullopt, row));
         added = row.tempInstanceKey;
         ASSERT_OK(db.SetDiskInstanceBasename(added, "inst3.zimg"));
         ASSERT_OK(db.CommitDiskInstance(d, false, 1, 1 << 20, DbKey(), 0, std::nullopt, std::nullopt));
      } else if (copied.size() == 3) {
         // ... and inst3 is gone again before the next pass looks: inst2
         // was copied as a finished instance, yet nothing after it is left
         // to copy with the writes held.
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(dir.Join(DistDb::GroupDbFileName).FullPath().c_str(), &raw), SQLITE_OK);
         const std::string k = std::to_string(added.value);
         // Both references to the added row, its parent's child key and the disk's current key,
         // are changed before the row is deleted, which leaves inst2 as the end of the chain
         // again.
         const std::string sql = "UPDATE DiskInstance SET childInstanceKey = NULL WHERE childInstanceKey = " + k +
                                 "; UPDATE ReplicatedDisk SET currentInstanceKey = " + std::to_string(keys[2].value) +
                                 "; DELETE FROM DiskInstance WHERE diskInstanceKey = " + k + ";";
         EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
         sqlite3_close(raw);
      }
   };
   const std::set<std::string> sourceFiles = Files();
   TavError err = Move()->Run();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("found no instance to copy before it committed"), std::string::npos)
      << err.Summarize();
   DbDiskInfo row = Row();
   EXPECT_EQ(Path(row.dsPath, row.relPath).FullPath(), dir.FullPath());
   EXPECT_TRUE(row.moveDsPath.empty());
   EXPECT_EQ(Files(), sourceFiles) << "no source file was handed to a cleanup";
}

TEST_F(DiskMoveLroTest, LargeRunningInstancesGetHelpersUpToTheLimit)
{
   MakeChain(2);
   DiskMoveOptions::maxSizeOfActiveInstanceToMove = 0; // every running instance is large
   const std::vector<uint8_t> before = Read(dir.Join("inst1.zimg"));
   Kernix::Ref<DiskMoveLro> move = Move();
   ASSERT_OK(move->Run());
   const uint32_t limit = static_cast<uint32_t>(DiskMoveOptions::maxDiskMoveHelperInstancesCreated);
   EXPECT_EQ(move->HelpersCreated(), limit);
   // With a limit of 2, for example, there would be 3 passes and a chain of 4 rows: the two
   // original instances plus two helpers.
   EXPECT_EQ(move->Passes(), limit + 1) << "each helper is copied in a pass of its own";
   std::vector<DbDiskInstance> chain = Chain();
   ASSERT_EQ(chain.size(), 2u + limit);
   uint32_t helpers = 0;
   for (const DbDiskInstance& i : chain) {
      helpers += i.isDiskMoveHelper ? 1 : 0;
      EXPECT_TRUE(std::filesystem::exists(target.Join(i.depth == 0 ? "moved.zimg" : i.basename).FullPath()))
         << i.basename;
   }
   EXPECT_EQ(helpers, limit);
   // The helpers add no data of their own, so the new end of the chain must read the same as inst1
   // did before the move.
   EXPECT_EQ(Read(target.Join(chain.back().basename)), before);
}

} // namespace
