// The group-mapping database: owner rules and the shared connection.

#include <gtest/gtest.h>

#include <filesystem>

#include "server/db/DatastoreRootDir.h"
#include "server/db/MappingDb.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/FileEvents.h"
#include "tests/support/TavTestSupport.h"

namespace {

class MappingDbTest : public DbTest {
protected:
   void Add(MappingDb& mdb, const std::string& group, const std::string& owner)
   {
      ASSERT_OK(mdb.AddMapping(Gid(group), Path("ds1", "dir-" + group), owner, 30009, false));
   }
   std::string Owner(const std::string& group)
   {
      MappingDb mdb("ds1", "svc", false);
      MappingDb::GroupMapping row;
      TavError err = mdb.GetMapping(Gid(group), row);
      return err ? "<none>" : row.ownerId;
   }
};

TEST_F(MappingDbTest, OwnerRules)
{
   MappingDb mdb("ds1", "svc", true);
   Add(mdb, "mine", kHostA);
   Add(mdb, "free", "");
   Add(mdb, "theirs", kHostB);
   EXPECT_EQ(Scalar(DatastoreRootDir::Create("ds1", "svc", "")->GetMappingDbPath(), "PRAGMA user_version"), "16777217");

   TavError err = mdb.AddMapping(Gid("mine"), Path("ds1", "elsewhere"), kHostB, 1, false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
   EXPECT_EQ(Owner("mine"), kHostA);

   // Compare-and-set of the owner.
   EXPECT_OK(mdb.UpdateOwnerIfMatch(Gid("free"), "", kHostA));
   EXPECT_EQ(Owner("free"), kHostA);
   EXPECT_OK(mdb.UpdateOwnerIfMatch(Gid("free"), "", kHostA)); // already the new owner
   err = mdb.UpdateOwnerIfMatch(Gid("theirs"), "", kHostA);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasOwner);
   EXPECT_EQ(Owner("theirs"), kHostB);
   EXPECT_TAV_CODE(mdb.UpdateOwnerIfMatch(Gid("unmapped"), "", kHostA), TavErrorClass::Tav,
                   TavErrorCode::DbObjectNotFound);

   // Removal only of one's own or unowned rows.
   err = mdb.RemoveMapping(Gid("theirs"), kHostA);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   EXPECT_EQ(Owner("theirs"), kHostB);
   EXPECT_OK(mdb.RemoveMapping(Gid("mine"), kHostA));
   EXPECT_OK(mdb.RemoveMapping(Gid("unmapped"), kHostA));
   EXPECT_OK(mdb.ForceRemoveMapping(Gid("theirs")));
   EXPECT_EQ(Owner("theirs"), "<none>");

   err = mdb.UpdateMappingVersion(Gid("unmapped"), 30009);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   EXPECT_EQ(err.Summarize().find("Invalid group"), std::string::npos) << err.Summarize();
}

TEST_F(MappingDbTest, HandlesShareOneConnectionAndMissingFilesAreNotCreated)
{
   {
      MappingDb missing("ds1", "svc", false);
      MappingDb::GroupMapping row;
      TavError err = missing.GetMapping(Gid("x"), row);
      EXPECT_ERR(err);
      EXPECT_FALSE(std::filesystem::exists(DatastoreRootDir::Create("ds1", "svc", "")->GetMappingDbPath()));
   }
   MappingDb a("ds1", "svc", true);
   Add(a, "g1", kHostA);
   EXPECT_TRUE(a.Created());
   MappingDb b("ds1", "svc", false);
   std::vector<MappingDb::GroupMapping> rows(1);
   ASSERT_OK(b.ReadAllMappings(rows));
   ASSERT_EQ(rows.size(), 2u); // appended after what was there
   EXPECT_EQ(::ToString(rows[1].groupId), "g1");
   EXPECT_FALSE(b.Created());
   bool empty = true;
   ASSERT_OK(b.IsEmpty(empty));
   EXPECT_FALSE(empty);
}

// A deleted mapping database leaves nothing in the service folder, which is
// removed only when it holds no more than its stamp.
TEST_F(MappingDbTest, DeleteTakesTheKeptJournalWithTheFile)
{
   const std::string file = DatastoreRootDir::Create("ds1", "svc", "")->GetMappingDbPath();
   {
      MappingDb mdb("ds1", "svc", true);
      Add(mdb, "g1", kHostA);
   }
   MappingDb mdb("ds1", "svc", false);
   EXPECT_TRUE(std::filesystem::exists(file + "-journal"));
   ASSERT_OK(mdb.Delete());
   EXPECT_FALSE(std::filesystem::exists(file));
   EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
}

// Each flush of a mapping's commit in turn flushes and then reports EIO, as
// a disk may once the data is down. The mapping is then added and reported
// added, or reported failed and absent: a commit that landed is not done
// again, where the retry would meet its own row and call the group mapped
// already.
TEST_F(MappingDbTest, ACommitThatFailsOnceDurableIsNotDoneAgain)
{
   namespace FileEvents = TavTest::FileEvents;
   MappingDb mdb("ds1", "svc", true);
   Add(mdb, "first", kHostA);
   int flushes = 0;
   for (int nth = 1; nth < 20; ++nth) {
      SCOPED_TRACE("flush " + std::to_string(nth) + " of the commit fails");
      const std::string group = "g" + std::to_string(nth);
      FileEvents::FailFileFlushAfterwards(Full("ds1"), nth);
      TavError err = mdb.AddMapping(Gid(group), Path("ds1", "dir-" + group), kHostA, 30009, false);
      const bool failed = FileEvents::FileFlushesLeftToFail() == 0;
      FileEvents::FailFileFlushAfterwards("", 0);
      if (!failed) {
         // The commit made fewer flushes: every one of them was failed.
         EXPECT_OK(err);
         break;
      }
      ++flushes;
      if (err) {
         EXPECT_NE(err.GetBody()->code, static_cast<int>(TavErrorCode::GroupAlreadyExists)) << err.Summarize();
         EXPECT_EQ(Owner(group), "<none>") << "reported failed, yet mapped: " << err.Summarize();
      } else {
         EXPECT_EQ(Owner(group), kHostA);
      }
   }
   EXPECT_GE(flushes, 2);
}

// The same for the commit that makes a new mapping database: a creation
// whose copy of the schema landed before its flush failed goes on with the
// tables there, not with the statements that would make them again.
TEST_F(MappingDbTest, ACreationThatFailsOnceDurableIsNotDoneAgain)
{
   namespace FileEvents = TavTest::FileEvents;
   for (int nth = 1; nth < 20; ++nth) {
      SCOPED_TRACE("flush " + std::to_string(nth) + " of the creation fails");
      const std::string ds = "dsc" + std::to_string(nth);
      std::filesystem::create_directories(Full(ds));
      FileEvents::FailFileFlushAfterwards(Full(ds), nth);
      TavError err;
      {
         MappingDb mdb(ds, "svc", true);
         err = mdb.AddMapping(Gid("g"), Path(ds, "dir-g"), kHostA, 30009, false);
      }
      const bool failed = FileEvents::FileFlushesLeftToFail() == 0;
      FileEvents::FailFileFlushAfterwards("", 0);
      if (!failed) {
         EXPECT_OK(err);
         break;
      }
      if (err) {
         EXPECT_EQ(err.Summarize().find("already exists"), std::string::npos) << err.Summarize();
      }
      // Whatever the first attempt reported, the next one finds the group
      // mapped or maps it.
      MappingDb again(ds, "svc", true);
      MappingDb::GroupMapping row;
      if (again.GetMapping(Gid("g"), row)) {
         EXPECT_OK(again.AddMapping(Gid("g"), Path(ds, "dir-g"), kHostA, 30009, false));
      }
   }
}

} // namespace
