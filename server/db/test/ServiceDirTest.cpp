/*
 * Checks how a service's root directory is named, stamped with the service id, listed and removed,
 * and how a group database creation is undone when it is not committed. The directory tests work
 * on real folders below the test's volumes root and compare what DatastoreRootDir reports with
 * what is on disk. For object-store datastores a fake replaces the installed DbServices hooks, so
 * that listings and deletions can be scripted and recorded. The rollback tests let a
 * DistDbCreateRollback go out of scope and then look at the files, the mapping database, the
 * mapping cache and the engine cache together.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "server/db/DatastoreRootDir.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DbServices.h"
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
   // The prefix is 9 characters long and is followed by 64 lowercase hex digits, hence the offset
   // 9 in the checks below.
   EXPECT_EQ(name.rfind(".tavroot_", 0), 0u);
   EXPECT_EQ(name.size(), 9u + 64u);
   EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos);
   EXPECT_EQ(name, a->MakeRootDirPath("svc-a").Basename());
   EXPECT_NE(name, b->MakeRootDirPath("svc-b").Basename());
   // When an existing directory is passed as the third argument, its own name is used and nothing
   // is derived from the service id.
   auto dup = DatastoreRootDir::Create("ds1", "svc-a", Full("ds1/.tavroot_other"));
   EXPECT_EQ(dup->MakeRootDirPath("svc-a").Basename(), ".tavroot_other");
}

TEST_F(ServiceDirTest, CreateChecksThenMakesDirectoryAndStamp)
{
   auto dir = DatastoreRootDir::Create("ds1", "svc", "");
   // With false the call only checks, so a missing directory is an error. With true it makes the
   // directory and writes the stamp.
   TavError err = dir->CreateRootDir(false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   EXPECT_NE(err.Summarize().find("does not exist or is not a directory"), std::string::npos);
   ASSERT_OK(dir->CreateRootDir(true));
   std::ifstream stamp(dir->GetServiceIdFilePath(), std::ios::binary);
   std::string content((std::istreambuf_iterator<char>(stamp)), std::istreambuf_iterator<char>());
   EXPECT_EQ(content, "svc");
   // An unchanged modification time shows that a second creation finds the matching stamp and
   // leaves the file alone.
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
      // The temporary stream is destroyed at the end of this statement, so the stamp is on disk
      // before CreateRootDir reads it.
      std::ofstream(dir->GetServiceIdFilePath()) << "someone-else";
   }
   // Even with permission to create, a directory that carries another service's stamp is refused,
   // with the same code as a missing one.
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
      // The path exists but is not a directory, so creation has to fail rather than take the
      // existing entry as its own.
      std::ofstream(dir->GetRootDirPath()) << "x";
   }
   EXPECT_TAV_CODE(dir->CreateRootDir(true), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
}

TEST_F(ServiceDirTest, LongStampIsReadAsItsFirst64Bytes)
{
   // The id is 70 characters and the read stops at 64, so the text read back no longer equals the
   // id and VerifyServiceId answers false even for the service that wrote the stamp.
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
      // The dot file does not count as content. Once the mapping database is gone, the unforced
      // cleanup below succeeds with this file still inside and removes it along with the
      // directory.
      std::ofstream(dir->GetRootDirPath() + "/.hidden") << "x";
   }
   {
      // The mapping database does count as content, so it alone makes the unforced cleanup fail.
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
   // The folder has the right name prefix but no stamp file, so there is no service id to report
   // for it.
   fs::create_directories(Full("ds1/.tavroot_nostamp"));
   std::vector<std::pair<std::string, std::string>> ids;
   ASSERT_OK(DatastoreRootDir::EnumerateServiceIds("ds1", ids));
   // Collecting the ids in a set keeps the check independent of the order in which the folders are
   // found.
   std::set<std::string> names;
   for (const auto& p : ids)
      names.insert(p.first);
   EXPECT_EQ(names, (std::set<std::string>{"svc1", "svc2"}));
   // A datastore that does not exist is reported as an error and not as one without duplicates.
   EXPECT_ERR(DatastoreRootDir::CheckDuplicateServiceDirs({"missing-ds"}, false));
}

namespace {

// The object-store clients as the storage layer installs them, answering
// from a table; each deletion is recorded.
class FakeObjectStore {
public:
   using Delete = std::tuple<std::string, std::string, bool, bool>;
   // Starts from a copy of the installed hooks and replaces three of them, so the others keep
   // working. The new hooks capture this object, so it has to stay alive while they are installed;
   // the destructor puts the saved set back.
   FakeObjectStore()
      : _saved(DbServices::Get())
   {
      DbServices::Hooks hooks = _saved;
      auto list = [this](const std::string& container, std::map<std::string, std::string>& out) {
         if (failListing) {
            return TavError::New().Comment("listing refused by the test");
         }
         // Indexing the map adds an empty entry for an unknown container, so a datastore that was
         // never filled in lists successfully as empty.
         out = objects[container];
         return TavError::NONE;
      };
      hooks.findClusterObjects = list;
      hooks.queryConfigNBoxs = list;
      hooks.deleteNamespaceObject = [this](const std::string& c, const std::string& n, bool uuid, bool force) {
         // The call is recorded before the result is returned, so a refused deletion shows up in
         // the list too.
         deletes.emplace_back(c, n, uuid, force);
         return deleteResult;
      };
      DbServices::Install(hooks);
   }
   ~FakeObjectStore() { DbServices::Install(_saved); }

   std::map<std::string, std::map<std::string, std::string>> objects;
   bool failListing = false;
   TavError deleteResult;
   std::vector<Delete> deletes;

private:
   DbServices::Hooks _saved;
};

const std::string kQarn = "qarn:0011223344556677-8899aabbccddeeff";
const std::string kNbox = "nbox:0102030405060708-1112131415161718";

} // namespace

// On object-store datastores the service folders are the namespace objects
// the storage lists, whatever a folder scan would show; a failed listing
// falls back to the scan.
TEST_F(ServiceDirTest, ObjectStoreServiceFoldersAreListedNamespaceObjects)
{
   FakeObjectStore store;
   for (const std::string& ds : {kQarn, kNbox}) {
      SCOPED_TRACE(ds);
      store.failListing = false;
      // The second object lacks the service folder prefix and must be left out of the result.
      store.objects[ds] = {{"id-1", ".tavroot_listed"}, {"id-2", "not-a-service-folder"}};
      // This folder is on disk but not in the listing, so the result tells which of the two
      // sources was used.
      fs::create_directories(Full(ds + "/.tavroot_scanned"));
      std::vector<std::string> folders;
      ASSERT_OK(DatastoreRootDir::FindServiceFolders(Path(ds, std::string()), folders));
      EXPECT_EQ(folders, std::vector<std::string>{Path(ds, ".tavroot_listed").FullPath()});
      store.failListing = true;
      // Emptied first, so that the folder found by the listing cannot be mistaken for a result of
      // the scan.
      folders.clear();
      ASSERT_OK(DatastoreRootDir::FindServiceFolders(Path(ds, std::string()), folders));
      EXPECT_EQ(folders, std::vector<std::string>{Full(ds + "/.tavroot_scanned")});
   }
}

// A service directory on object storage is removed by deleting its
// namespace object: a virtual volume by its name, a distributed-storage
// object by the id the listing gives; a folder the listing does not name is
// removed as a directory.
TEST_F(ServiceDirTest, ObjectStoreServiceDirectoryGoesWithItsNamespaceObject)
{
   FakeObjectStore store;
   fs::create_directories(Full(kNbox));
   fs::create_directories(Full(kQarn));
   auto nbox = DatastoreRootDir::Create(kNbox, "svc", "");
   ASSERT_OK(nbox->CreateRootDir(true));
   const std::string nboxName = nbox->MakeRootDirPath("svc").Basename();
   // Nothing was put in the listing for this datastore, which shows that the deletion goes by the
   // directory's name alone. The force flag is handed on as the last field of the recorded call.
   ASSERT_OK(nbox->CleanupServiceDir(true));
   store.deleteResult = TavError::New().Comment("refused by the test");
   TavError err = nbox->CleanupServiceDir(true);
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("While deleting nbox namespace '" + nbox->GetRootDirPath() + "'"), std::string::npos)
      << err.Summarize();
   // Two entries are expected because the refused second attempt also reached the hook.
   EXPECT_EQ(store.deletes,
             (std::vector<FakeObjectStore::Delete>{{kNbox, nboxName, true, true}, {kNbox, nboxName, true, true}}));
   store.deletes.clear();
   store.deleteResult = TavError::NONE;

   auto qarn = DatastoreRootDir::Create(kQarn, "svc", "");
   ASSERT_OK(qarn->CreateRootDir(true));
   const std::string qarnName = qarn->MakeRootDirPath("svc").Basename();
   // The directory's name belongs to the second object, so the id ending in 2 has to be chosen and
   // the first object left alone.
   store.objects[kQarn] = {{"0f0f0f0f-0000-0000-0000-000000000001", "other"},
                           {"0f0f0f0f-0000-0000-0000-000000000002", qarnName}};
   ASSERT_OK(qarn->CleanupServiceDir(false));
   EXPECT_EQ(store.deletes,
             (std::vector<FakeObjectStore::Delete>{{kQarn, "0f0f0f0f-0000-0000-0000-000000000002", true, false}}));
   EXPECT_TRUE(fs::exists(qarn->GetRootDirPath())); // the fake deletes nothing
   store.deletes.clear();
   // With an empty listing no object matches the name, so the cleanup falls back to removing the
   // directory itself.
   store.objects[kQarn].clear();
   ASSERT_OK(qarn->CleanupServiceDir(false));
   EXPECT_TRUE(store.deletes.empty());
   EXPECT_FALSE(fs::exists(qarn->GetRootDirPath()));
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
      // The engine cache is shared by the whole process. The group is dropped from it before the
      // base class tears down the environment, so that no engine is carried into the next test.
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
};

TEST_F(CreateRollbackTest, UncommittedCreationIsUndone)
{
   {
      // The inner block matters: leaving it without a Commit runs the destructor, which does the
      // undoing that is checked afterwards.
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
   // The folders it made for the database go with it; the datastore stays.
   EXPECT_FALSE(fs::exists(Full("ds1/groups")));
   EXPECT_TRUE(fs::exists(Full("ds1")));
   // The mapping database was also made by this creation, so it has to go again, and not just the
   // group's row in it.
   EXPECT_FALSE(fs::exists(DatastoreRootDir::Create("ds1", "svc", "")->GetMappingDbPath()));
   GroupMapCache::Mapping cached;
   EXPECT_ERR(maps->Lookup(g, cached));
   EXPECT_EQ(DbEngineCache::Get().HoldersForTest(g), 0u);
}

// A creation whose database cannot be opened (SQLite's own system-call seam
// fails every open of the file) leaves none of the folders it made for it; a
// folder that was there stays.
static int RefuseGroupDbOpen(const char* path, int flags, int mode)
{
   // The test is on a part of the path, so a journal named after the database is refused as well.
   // Other paths go to the real open, which keeps the mapping database usable.
   if (std::strstr(path, "groupdb.db") != nullptr) {
      errno = EIO;
      return -1;
   }
   return ::open(path, flags, mode);
}

TEST_F(CreateRollbackTest, AFailedCreationLeavesNoFolderItMade)
{
   fs::create_directories(Full("ds1/kept"));
   groupDir = Path("ds1", "kept/made/for/g1");
   sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
   ASSERT_NE(unixVfs, nullptr);
   // The replacement applies to every connection of the process that uses this VFS, so it must be
   // taken out again before other tests run.
   ASSERT_EQ(unixVfs->xSetSystemCall(unixVfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&RefuseGroupDbOpen)),
             SQLITE_OK);
   {
      DistDbCreateRollback create(g, "svc", groupDir, nullptr);
      EXPECT_TAV_CODE(create.error, TavErrorClass::SQLite, SQLITE_CANTOPEN);
      EXPECT_FALSE(create.bound);
   }
   // A null pointer brings back SQLite's default call. This comes after the block, so the undo
   // also ran while opens of the group database were still being refused.
   unixVfs->xSetSystemCall(unixVfs, "open", nullptr);
   EXPECT_FALSE(fs::exists(Full("ds1/kept/made")));
   EXPECT_TRUE(fs::exists(Full("ds1/kept")));
   GroupMapCache::Mapping cached;
   EXPECT_ERR(maps->Lookup(g, cached));
}

TEST_F(CreateRollbackTest, CommittedCreationStaysAndRoutesAgain)
{
   {
      DistDbCreateRollback create(g, "svc", groupDir, nullptr);
      ASSERT_OK(create.error);
      create.Commit();
   }
   EXPECT_TRUE(fs::exists(groupDir.Join("groupdb.db").FullPath()));
   // Creating the same group in the same place again finds the committed database and binds to it
   // without an error.
   DistDbCreateRollback again(g, "svc", groupDir, nullptr);
   EXPECT_TRUE(again.bound);
   EXPECT_OK(again.error);
}

TEST_F(CreateRollbackTest, UndoPutsBackTheMappingItReplaced)
{
   const Path oldDir("ds2", "old/place");
   {
      // Puts in a mapping that points to another datastore and another owner. The block closes the
      // database before the creation starts.
      MappingDb mdb("ds1", "svc", true);
      ASSERT_OK(mdb.AddMappingNoForce(g, oldDir, kHostB, 30008));
   }
   {
      DistDbCreateRollback create(g, "svc", groupDir, nullptr);
      ASSERT_OK(create.error);
      MappingDb mdb("ds1", "svc", false);
      MappingDb::GroupMapping row;
      ASSERT_OK(mdb.GetMapping(g, row));
      // While the creation is alive, the row already points to the new directory, so the old
      // values seen after the block must have been restored.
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
