#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "server/db/CleanupIndex.h"
#include "server/db/CleanupIndexGate.h"
#include "server/db/DatastoreRootDir.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TavTestSupport.h"

class CleanupIndexTest : public DbTest {
protected:
   Kernix::Ref<CleanupIndex> OwnIndex(const std::string& host)
   {
      Kernix::Ref<CleanupIndex> idx(new CleanupIndex("ds1", "svc", "", host, true));
      EXPECT_OK(idx->Open());
      return idx;
   }
   std::string IndexFile(const std::string& host)
   {
      return DatastoreRootDir::Create("ds1", "svc", "")->GetCleanupIndexPath(host);
   }
   // A second folder stamped with the same service id, holding host A's
   // index with `group` listed; returns the index file.
   std::string Duplicate(const std::string& folder, const std::string& group)
   {
      const std::string dir = Full("ds1/" + folder);
      std::filesystem::create_directories(dir);
      {
         std::ofstream(dir + "/serviceId.dat") << "svc";
      }
      Kernix::Ref<CleanupIndex> alt(new CleanupIndex("ds1", "svc", dir, kHostA, true));
      int64_t t = 0;
      EXPECT_OK(alt->Open());
      EXPECT_OK(alt->AcquireLease(43200, false, t));
      EXPECT_OK(alt->AddGroup(Gid(group), t));
      EXPECT_OK(alt->Close());
      return dir + "/" + DatastoreRootDir::CleanupIndexName(kHostA);
   }
   // Ages the lease of an index as if its term had run out long ago.
   void Expire(const std::string& host)
   {
      Scalar(IndexFile(host), "UPDATE CleanupIndexHeader SET leaseStart = '1000 0';");
   }
};

TEST_F(CleanupIndexTest, NewIndexHasOneFreeHeaderRow)
{
   Kernix::Ref<CleanupIndex> idx = OwnIndex(kHostA);
   EXPECT_EQ(Scalar(IndexFile(kHostA), "SELECT COUNT(*) || ':' || IFNULL(leaseHolder, 'null') || ':' || "
                                       "IFNULL(leaseStart, 'null') || ':' || leaseTerm || leaseToken || tripwire FROM "
                                       "CleanupIndexHeader;"),
             "1:null:null:000");
   EXPECT_EQ(Scalar(IndexFile(kHostA), "PRAGMA user_version;"), std::to_string((2 << 24) + 1));
   EXPECT_TRUE(std::filesystem::exists(DatastoreRootDir::Create("ds1", "svc", "")->GetServiceIdFilePath()));
}

// A crash between the creation's schema and its header row: the next open,
// whether it may create or not, gives the index the header of a free lease.
TEST_F(CleanupIndexTest, AnIndexWhoseCreationWasCutShortGetsItsHeaderAtTheNextOpen)
{
   for (bool create : {false, true}) {
      SCOPED_TRACE(create ? "open-or-create" : "open-existing");
      ASSERT_OK(OwnIndex(kHostA)->Close());
      Scalar(IndexFile(kHostA), "DELETE FROM CleanupIndexHeader;");
      CleanupIndex idx("ds1", "svc", "", kHostA, create);
      ASSERT_OK(idx.Open());
      int64_t t = 0;
      ASSERT_OK(idx.AcquireLease(43200, false, t));
      EXPECT_EQ(t, 1);
      ASSERT_OK(idx.Close());
      EXPECT_EQ(Scalar(IndexFile(kHostA), "SELECT COUNT(*) || ':' || leaseToken FROM CleanupIndexHeader;"), "1:1");
      ASSERT_OK(idx.Delete());
   }
}

TEST_F(CleanupIndexTest, LeaseIsRenewedLazilyAndRefusedToOthers)
{
   Kernix::Ref<CleanupIndex> idx = OwnIndex(kHostA);
   int64_t t = 0;
   ASSERT_OK(idx->AcquireLease(43200, false, t));
   EXPECT_EQ(t, 1);
   ASSERT_OK(idx->AcquireLease(43200, false, t));
   EXPECT_EQ(t, 1);
   ASSERT_OK(idx->AcquireLease(43200, true, t));
   EXPECT_EQ(t, 2);
   ASSERT_OK(idx->AcquireLease(2, true, t));
   EXPECT_EQ(t, 3);
   ASSERT_OK(idx->AcquireLease(2, false, t)); // a term not above the window always renews
   EXPECT_EQ(t, 4);
   DbServices::SetDurableHostId(kHostB);
   int64_t other = 0;
   TavError err = idx->AcquireLease(43200, true, other);
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("lease still active"), std::string::npos);
   Expire(kHostA);
   ASSERT_OK(idx->AcquireLease(43200, false, other));
   EXPECT_EQ(other, 5);
   // The old holder's token is superseded: its writes change nothing.
   DbServices::SetDurableHostId(kHostA);
   err = idx->AddGroup(Gid("g1"), t);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidToken);
   std::vector<Tav_UUID> groups;
   ASSERT_OK(idx->ReadAllGroups(groups));
   EXPECT_TRUE(groups.empty());
   EXPECT_OK(idx->TerminateLease(t)); // already superseded: reported as done
   EXPECT_EQ(Scalar(IndexFile(kHostA), "SELECT leaseToken FROM CleanupIndexHeader;"), "5");
}

TEST_F(CleanupIndexTest, GuardedWrites)
{
   Kernix::Ref<CleanupIndex> idx = OwnIndex(kHostA);
   int64_t t = 0;
   ASSERT_OK(idx->AcquireLease(43200, false, t));
   ASSERT_OK(idx->AddGroup(Gid("g1"), t));
   TavError err = idx->AddGroup(Gid("g1"), t);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
   ASSERT_OK(idx->BulkAddGroup({Gid("g1"), Gid("g2"), Gid("it's")}, t));
   ASSERT_OK(idx->BulkAddGroup({}, t));
   ASSERT_OK(idx->RemoveGroup(Gid("g2"), t));
   ASSERT_OK(idx->RemoveGroup(Gid("never"), t));
   std::vector<Tav_UUID> groups;
   ASSERT_OK(idx->ReadAllGroups(groups));
   ASSERT_EQ(groups.size(), 2u);
   ASSERT_OK(idx->TerminateLease(t));
   EXPECT_TAV_CODE(idx->RemoveGroup(Gid("g1"), t), TavErrorClass::Tav, TavErrorCode::InvalidToken);
   EXPECT_TAV_CODE(idx->BulkAddGroup({}, t), TavErrorClass::Tav, TavErrorCode::InvalidToken);
   ASSERT_OK(idx->CloseWithRetries());
   EXPECT_FALSE(idx->IsOpen());
   EXPECT_TRUE(std::filesystem::exists(IndexFile(kHostA) + "-journal"));
   ASSERT_OK(idx->Delete());
   EXPECT_FALSE(std::filesystem::exists(IndexFile(kHostA)));
   EXPECT_FALSE(std::filesystem::exists(IndexFile(kHostA) + "-journal"));
}

// Two hosts share a service directory: B takes over A's expired index; A,
// coming back with its old token, can no longer change it.
TEST_F(CleanupIndexTest, TakeOverOfAnExpiredForeignIndex)
{
   Kernix::Ref<CleanupIndex> a = OwnIndex(kHostA);
   int64_t ta = 0;
   ASSERT_OK(a->AcquireLease(43200, false, ta));
   ASSERT_OK(a->BulkAddGroup({Gid("g1"), Gid("g2")}, ta));

   DbServices::SetDurableHostId(kHostB);
   Kernix::Ref<CleanupIndex> b = OwnIndex(kHostB);
   uint32_t moved = 0;
   ASSERT_OK(CleanupIndex::TakeOverForeignIndices("ds1", "svc", *b, moved));
   EXPECT_EQ(moved, 0u); // A still renews its lease: not eligible
   Expire(kHostA);
   ASSERT_OK(CleanupIndex::TakeOverForeignIndices("ds1", "svc", *b, moved));
   EXPECT_EQ(moved, 2u);
   std::vector<Tav_UUID> groups;
   ASSERT_OK(b->ReadAllGroups(groups));
   EXPECT_EQ(groups.size(), 2u);
   EXPECT_EQ(Scalar(IndexFile(kHostA), "SELECT COUNT(*) FROM CleanupIndex;"), "0");
   EXPECT_TRUE(std::filesystem::exists(IndexFile(kHostA)));

   DbServices::SetDurableHostId(kHostA);
   EXPECT_TAV_CODE(a->AddGroup(Gid("g3"), ta), TavErrorClass::Tav, TavErrorCode::InvalidToken);
   EXPECT_EQ(Scalar(IndexFile(kHostA), "SELECT COUNT(*) FROM CleanupIndex;"), "0");
}

TEST_F(CleanupIndexTest, MergeOfADuplicateServiceFolder)
{
   Kernix::Ref<CleanupIndex> canonical = OwnIndex(kHostA);
   const std::string dup = Duplicate(".tavroot_duplicate", "dupgroup");
   EXPECT_OK(CleanupIndex::MergeAlternate(*canonical, *canonical));
   ASSERT_OK(CleanupIndex::MoveIndices("other-service", {"ds1"}));
   EXPECT_TRUE(std::filesystem::exists(dup));
   ASSERT_OK(CleanupIndex::MoveIndices("", {"ds1"}));
   EXPECT_FALSE(std::filesystem::exists(dup));
   std::vector<Tav_UUID> groups;
   ASSERT_OK(canonical->ReadAllGroups(groups));
   ASSERT_EQ(groups.size(), 1u);
   EXPECT_EQ(ToString(groups[0]), "dupgroup");
}

// The storage manager's duplicate check merges on a timer of its own, which
// the stop does not wait for: the stop's closed gate lets the merge under way
// finish and keeps the next one from touching either index.
TEST_F(CleanupIndexTest, TheStopLetsTheMergeUnderWayFinishAndRefusesTheNext)
{
   // The stop is once per process: it runs in a child of its own.
   TavTest::InFreshProcess([this] {
      {
         Kernix::Ref<CleanupIndex> canonical = OwnIndex(kHostA);
         ASSERT_OK(canonical->Close());
      }
      const std::vector<std::string> dups = {Duplicate(".tavroot_dup1", "g1"), Duplicate(".tavroot_dup2", "g2")};
      // Another host's connection holds the canonical index: the merge
      // retries on it (as a server does, for seconds) until it is let go.
      DbSettings::OverrideForTest("dbRetrySleepUs", 20000);
      DbSettings::OverrideForTest("dbOpenRetryCount", 100);
      DbSettings::OverrideForTest("dbExecRetryCount", 100);
      sqlite3* holder = nullptr;
      ASSERT_EQ(sqlite3_open_v2(IndexFile(kHostA).c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
      auto merge = std::async(std::launch::async, [] { return CleanupIndex::MoveIndices("", {"ds1"}); });
      ASSERT_EQ(merge.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

      auto stop =
         std::async(std::launch::async, [] { return CleanupIndexGate::Get().Close(std::chrono::seconds(20)); });
      EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
         << "the stop did not wait for the merge";
      ASSERT_EQ(sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(holder);
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_TRUE(stop.get());
      TavError err = merge.get();
      EXPECT_NE(err.Summarize().find("stopping"), std::string::npos) << err.Summarize();

      // One folder was merged whole, the other is as it was.
      const bool firstMerged = !std::filesystem::exists(dups[0]);
      EXPECT_NE(firstMerged, !std::filesystem::exists(dups[1]));
      const std::string kept = firstMerged ? dups[1] : dups[0];
      EXPECT_EQ(Scalar(kept, "SELECT group_concat(groupID) FROM CleanupIndex;"), firstMerged ? "g2" : "g1");
      EXPECT_EQ(Scalar(IndexFile(kHostA), "SELECT group_concat(groupID) FROM CleanupIndex;"),
                firstMerged ? "g1" : "g2");
      EXPECT_FALSE(TavTest::IsHotJournal(IndexFile(kHostA) + "-journal"));
      EXPECT_FALSE(TavTest::IsHotJournal(kept + "-journal"));
   });
}
