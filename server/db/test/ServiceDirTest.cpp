#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/db/DatastoreRootDir.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DistDbCreateRollback.h"
#include "server/db/MappingDb.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace fs = std::filesystem;

class ServiceDirTest : public DbTest {};

TEST_F(ServiceDirTest, DirectoryNameIsDerivedFromTheServiceId)
{
   auto a = DatastoreRootDir::Create("ds1", "svc-a", "");
   auto b = DatastoreRootDir::Create("ds1", "svc-b", "");
   std::string name = a->MakeRootDirPath("svc-a").Basename();
   EXPECT_EQ(name.rfind(".tavroot_", 0), 0u);
   EXPECT_EQ(name.size(), 9u + 64u);
   EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos);
   EXPECT_EQ(name, a->MakeRootDirPath("svc-a").Basename());
   EXPECT_NE(name, b->MakeRootDirPath("svc-b").Basename());
   auto dup = DatastoreRootDir::Create("ds1", "svc-a", Full("ds1/.tavroot_other"));
   EXPECT_EQ(dup->MakeRootDirPath("svc-a").Basename(), ".tavroot_other");
}

TEST_F(ServiceDirTest, CreateChecksThenMakesDirectoryAndStamp)
{
   auto dir = DatastoreRootDir::Create("ds1", "svc", "");
   TavError err = dir->CreateRootDir(false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   EXPECT_NE(err.Summarize().find("does not exist or is not a directory"), std::string::npos);
   ASSERT_OK(dir->CreateRootDir(true));
   std::ifstream stamp(dir->GetServiceIdFilePath(), std::ios::binary);
   std::string content((std::istreambuf_iterator<char>(stamp)), std::istreambuf_iterator<char>());
   EXPECT_EQ(content, "svc");
   auto before = fs::last_write_time(dir->GetServiceIdFilePath());
   ASSERT_OK(dir->CreateRootDir(true));
   EXPECT_EQ(before, fs::last_write_time(dir->GetServiceIdFilePath()));
   ASSERT_OK(dir->CreateRootDir(false));
}

TEST_F(ServiceDirTest, StampOfAnotherServiceIsReportedNotOverwritten)
{
   auto dir = DatastoreRootDir::Create("ds1", "svc", "");
   fs::create_directories(dir->GetRootDirPath());
   {
      std::ofstream(dir->GetServiceIdFilePath()) << "someone-else";
   }
   TavError err = dir->CreateRootDir(true);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   std::ifstream stamp(dir->GetServiceIdFilePath());
   std::string content;
   stamp >> content;
   EXPECT_EQ(content, "someone-else");
}

TEST_F(ServiceDirTest, PlainFileInPlaceOfTheDirectoryCountsAsMissing)
{
   auto dir = DatastoreRootDir::Create("ds1", "svc", "");
   {
      std::ofstream(dir->GetRootDirPath()) << "x";
   }
   EXPECT_TAV_CODE(dir->CreateRootDir(true), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
}

TEST_F(ServiceDirTest, LongStampIsReadAsItsFirst64Bytes)
{
   std::string longId(70, 'x');
   auto dir = DatastoreRootDir::Create("ds1", longId, "");
   fs::create_directories(dir->GetRootDirPath());
   ASSERT_OK(dir->StampServiceId(longId, dir->GetRootDirPath()));
   std::string read;
   ASSERT_OK(DatastoreRootDir::ReadServiceId(dir->GetRootDirPath(), read));
   EXPECT_EQ(read, std::string(64, 'x'));
   EXPECT_FALSE(dir->VerifyServiceId(dir->GetRootDirPath()));
}

TEST_F(ServiceDirTest, CleanupOnlyRemovesEmptyDirectoriesUnlessForced)
{
   auto dir = DatastoreRootDir::Create("ds1", "svc", "");
   EXPECT_OK(dir->CleanupServiceDir(false)); // missing: nothing to do
   ASSERT_OK(dir->CreateRootDir(true));
   {
      std::ofstream(dir->GetRootDirPath() + "/.hidden") << "x";
   }
   {
      std::ofstream(dir->GetMappingDbPath()) << "x";
   }
   TavError err = dir->CleanupServiceDir(false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   EXPECT_NE(err.Summarize().find("is not empty"), std::string::npos);
   fs::remove(dir->GetMappingDbPath());
   ASSERT_OK(dir->CleanupServiceDir(false));
   EXPECT_FALSE(fs::exists(dir->GetRootDirPath()));
}

TEST_F(ServiceDirTest, EnumerationSkipsFoldersWithoutStamp)
{
   ASSERT_OK(DatastoreRootDir::Create("ds1", "svc1", "")->CreateRootDir(true));
   ASSERT_OK(DatastoreRootDir::Create("ds1", "svc2", "")->CreateRootDir(true));
   fs::create_directories(Full("ds1/.tavroot_nostamp"));
   std::vector<std::pair<std::string, std::string>> ids;
   ASSERT_OK(DatastoreRootDir::EnumerateServiceIds("ds1", ids));
   std::set<std::string> names;
   for (const auto& p : ids)
      names.insert(p.first);
   EXPECT_EQ(names, (std::set<std::string>{"svc1", "svc2"}));
   EXPECT_ERR(DatastoreRootDir::CheckDuplicateServiceDirs({"missing-ds"}, false));
}

class CreateRollbackTest : public DbTest {
protected:
   Tav_UUID g = Gid("created-group");
   Path groupDir;
   void SetUp() override
   {
      DbTest::SetUp();
      groupDir = Path("ds1", "groups/g1"); // after the volumes root is set
   }
   void TearDown() override
   {
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
};

TEST_F(CreateRollbackTest, UncommittedCreationIsUndone)
{
   {
      DistDbCreateRollback create(g, "svc", groupDir, nullptr);
      ASSERT_OK(create.error);
      EXPECT_TRUE(create.bound);
      EXPECT_EQ(create.distDb.ReadOwnerId(), kHostA);
      MappingDb mdb("ds1", "svc", false);
      MappingDb::GroupMapping row;
      ASSERT_OK(mdb.GetMapping(g, row));
      EXPECT_EQ(row.ownerId, kHostA);
      EXPECT_EQ(row.version, 30009);
      GroupMapCache::Mapping cached;
      EXPECT_OK(maps->Lookup(g, cached));
   }
   EXPECT_FALSE(fs::exists(groupDir.Join("groupdb.db").FullPath()));
   EXPECT_FALSE(fs::exists(DatastoreRootDir::Create("ds1", "svc", "")->GetMappingDbPath()));
   GroupMapCache::Mapping cached;
   EXPECT_ERR(maps->Lookup(g, cached));
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 0u);
}

TEST_F(CreateRollbackTest, CommittedCreationStaysAndRoutesAgain)
{
   {
      DistDbCreateRollback create(g, "svc", groupDir, nullptr);
      ASSERT_OK(create.error);
      create.Commit();
   }
   EXPECT_TRUE(fs::exists(groupDir.Join("groupdb.db").FullPath()));
   DistDbCreateRollback again(g, "svc", groupDir, nullptr);
   EXPECT_TRUE(again.bound);
   EXPECT_OK(again.error);
}

TEST_F(CreateRollbackTest, UndoPutsBackTheMappingItReplaced)
{
   const Path oldDir("ds2", "old/place");
   {
      MappingDb mdb("ds1", "svc", true);
      ASSERT_OK(mdb.AddMappingNoForce(g, oldDir, kHostB, 30008));
   }
   {
      DistDbCreateRollback create(g, "svc", groupDir, nullptr);
      ASSERT_OK(create.error);
      MappingDb mdb("ds1", "svc", false);
      MappingDb::GroupMapping row;
      ASSERT_OK(mdb.GetMapping(g, row));
      EXPECT_EQ(row.groupDirRelPath, "groups/g1");
   }
   MappingDb mdb("ds1", "svc", false);
   MappingDb::GroupMapping row;
   ASSERT_OK(mdb.GetMapping(g, row));
   EXPECT_EQ(row.groupDirDsPath, "ds2");
   EXPECT_EQ(row.groupDirRelPath, "old/place");
   EXPECT_EQ(row.ownerId, kHostB);
   EXPECT_FALSE(fs::exists(groupDir.Join("groupdb.db").FullPath()));
}
