// Local files and instance configuration files against a real group
// database in a temporary volumes root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/db/DistDb.h"
#include "server/storage/ConfigFile.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/storage/LocalFile.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

class ConfigFileTest : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      g = Gid("cfgroup-" + std::to_string(++counter));
      dir = Path("ds1", "cfg" + std::to_string(counter));
      std::filesystem::create_directories(dir.FullPath());
      ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
      maps->AddMapping(g, "svc", Path(), dir, kHostA, 30009);
      ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "", false, 30));
      ASSERT_OK(db.StartNewInstance(g, "L1", 1, 2, 0, Timestamp(1000, 0), "s", gik));
      clock = [this](Timestamp& t) {
         t = Timestamp(now, 0);
         return TavError::NONE;
      };
   }
   void TearDown() override
   {
      db.Release();
      DbEngineCache::Get().RemoveGroup(g);
      DbTest::TearDown();
   }
   DbFileInfo RowOf(uint32_t type, const std::string& id)
   {
      DbFileInfo row;
      EXPECT_OK(db.GetInstanceFileByIdentifier(gik, static_cast<int32_t>(type), id, row));
      return row;
   }
   static FileWrite Piece(uint64_t offset, const std::string& data, bool eof)
   {
      FileWrite w;
      w.offset = offset;
      w.length = static_cast<uint32_t>(data.size());
      w.data = reinterpret_cast<const uint8_t*>(data.data());
      w.endOfFile = eof;
      return w;
   }
   static std::string Contents(const Path& p)
   {
      std::ifstream in(p.FullPath(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }

   static inline int counter = 0;
   Tav_UUID g;
   Path dir;
   DistDb db;
   DbKey gik;
   int64_t now = 2000;
   ConfigFile::Clock clock;
};

TEST_F(ConfigFileTest, PiecesAreWrittenThenCompletedOnce)
{
   Kernix::Ref<ConfigFile> file;
   ASSERT_OK(ConfigFile::Create(db, g, gik, 0, "vm.qcf", dir, nullptr, clock, file));
   const std::string a(512, 'a'), b(512, 'b'), c(512, 'c');
   bool complete = true;
   ASSERT_OK(file->Write(g, Piece(0, a, false), clock, complete));
   EXPECT_FALSE(complete);
   ASSERT_OK(file->Write(g, Piece(512, b, false), clock, complete));
   EXPECT_FALSE(RowOf(0, "vm.qcf").isComplete);
   now += 7;
   ASSERT_OK(file->Write(g, Piece(1024, c, true), clock, complete));
   EXPECT_TRUE(complete);
   DbFileInfo row = RowOf(0, "vm.qcf");
   EXPECT_TRUE(row.isComplete);
   EXPECT_EQ(row.sizeBytes, 1536);
   EXPECT_EQ(Contents(file->GetPath()), a + b + c);
   EXPECT_EQ(file->GetPath(), dir.Join(row.basename));
   EXPECT_EQ(
      Scalar(dir.Join(DistDb::GroupDbFileName).FullPath(), "SELECT currentFilesRemaining FROM ReplicationGroup;"), "1");

   // A late piece is accepted and changes nothing.
   ASSERT_OK(file->Write(g, Piece(0, std::string(512, 'x'), true), clock, complete));
   EXPECT_FALSE(complete);
   EXPECT_EQ(Contents(file->GetPath()), a + b + c);
}

TEST_F(ConfigFileTest, ReloadResumesAnUnfinishedFileAndLeavesACompleteOneClosed)
{
   Kernix::Ref<ConfigFile> file;
   ASSERT_OK(ConfigFile::Create(db, g, gik, 2, "vm.nvram", dir, nullptr, clock, file));
   bool complete = false;
   ASSERT_OK(file->Write(g, Piece(0, "first", false), clock, complete));
   file = Kernix::Ref<ConfigFile>(); // the session ends

   Kernix::Ref<ConfigFile> again;
   ASSERT_OK(GenericConfigFileImpl::Open(RowOf(2, "vm.nvram"), dir, again));
   ASSERT_OK(again->Write(g, Piece(5, "second", true), clock, complete));
   EXPECT_TRUE(complete);
   EXPECT_EQ(Contents(again->GetPath()), "firstsecond");

   // A complete row is not opened: its file may even be gone.
   std::filesystem::remove(again->GetPath().FullPath());
   Kernix::Ref<ConfigFile> done;
   ASSERT_OK(GenericConfigFileImpl::Open(RowOf(2, "vm.nvram"), dir, done));
   EXPECT_FALSE(std::filesystem::exists(again->GetPath().FullPath()));
}

TEST_F(ConfigFileTest, CreateRefusesAFileThatIsAlreadyThere)
{
   Kernix::Ref<ConfigFile> file;
   ASSERT_OK(ConfigFile::Create(db, g, gik, 1, "vm.qcfx", dir, nullptr, clock, file));
   // The same identifier in the same instance is one row only.
   Kernix::Ref<ConfigFile> second;
   EXPECT_ERR(ConfigFile::Create(db, g, gik, 1, "vm.qcfx", dir, nullptr, clock, second));
   EXPECT_FALSE(second);
}

TEST(ConfigFileTypeNameTest, Names)
{
   const std::pair<uint32_t, const char*> cases[] = {
      {0, "qcf"}, {1, "qcfx"}, {2, "nvram"}, {3, "opaque"}, {7, "unknown"}};
   for (const auto& [type, name] : cases) {
      EXPECT_STREQ(ConfigFileTypeName(type), name);
   }
}

class LocalFileTest : public StorageTest::Ds1Root {};

TEST_F(LocalFileTest, OpenModesReadWriteAndClose)
{
   Kernix::Ref<LocalFile> f(new LocalFile(Path("ds1", "f.bin")));
   EXPECT_ERR(f->Open()); // missing
   ASSERT_OK(f->OpenCreate(false));
   TavError err = f->OpenCreate(true);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("is already opened"), std::string::npos);
   const std::string text = "hello world";
   ASSERT_OK(f->WriteBuffer(0, static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data())));
   ASSERT_OK(f->Close());
   EXPECT_OK(f->Close()); // closed already

   // A closed file is reopened as an existing one by a read or a write.
   uint8_t buf[5] = {};
   ASSERT_OK(f->Read(6, buf, 5));
   EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "world");
   EXPECT_EQ(f->GetCachedSize(), text.size());
   // Reading past the end fails and closes; the next read reopens.
   EXPECT_ERR(f->Read(8, buf, 5));
   EXPECT_EQ(f->GetCachedSize(), 0u);
   ASSERT_OK(f->Read(0, buf, 5));

   ASSERT_OK(f->Close());
   EXPECT_ERR(f->OpenCreate(false)); // create-safe refuses an existing file
   ASSERT_OK(f->OpenClear(0));
   EXPECT_EQ(f->GetCachedSize(), 0u);
}

// Every failed open or read reaches the storage manager with its error and
// the file's path, so that it can choose another host for the folder.
TEST_F(LocalFileTest, FailuresAreReportedToTheStorageManager)
{
   std::vector<std::pair<std::string, std::string>> reported;
   StorageManagerHooks hooks;
   hooks.forgetHostAffinityOnError = [&](const TavError& err, const Path& path) {
      reported.emplace_back(err.Summarize(), path.FullPath());
   };
   StorageManagerHooks::Install(hooks);
   const Path missing("ds1", "none/f.bin");
   Kernix::Ref<LocalFile> f(new LocalFile(missing));
   EXPECT_ERR(f->Open());
   uint8_t buf[4] = {};
   EXPECT_ERR(f->Read(0, buf, 4));
   StorageManagerHooks::Install({});
   ASSERT_EQ(reported.size(), 2u);
   for (const auto& [text, path] : reported) {
      EXPECT_EQ(path, missing.FullPath());
      EXPECT_NE(text.find("While opening"), std::string::npos) << text;
   }
   // A file that works reports nothing.
   reported.clear();
   Kernix::Ref<LocalFile> ok(new LocalFile(Path("ds1", "fine.bin")));
   StorageManagerHooks::Install(hooks);
   EXPECT_OK(ok->OpenCreate(true));
   EXPECT_OK(ok->Close());
   StorageManagerHooks::Install({});
   EXPECT_TRUE(reported.empty());
}

TEST_F(LocalFileTest, AWriteTheFileSystemCutsShortIsAnError)
{
   // The file-size limit makes the kernel store only part of the write and
   // refuse the rest; done in a child so the limit binds nothing else.
   const std::string file = "ds1/limited.bin";
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      Kernix::Ref<LocalFile> f(new LocalFile(Path("ds1", "limited.bin")));
      std::vector<uint8_t> data(8192, 7);
      if (f->OpenCreate(true)) {
         _exit(2);
      }
      TavError err = f->WriteBuffer(0, static_cast<uint32_t>(data.size()), data.data());
      _exit(err ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as success";
   EXPECT_EQ(std::filesystem::file_size(root + "/" + file), 4096u);
}

// A replace that cannot finish leaves the destination as it was and no
// aside copy; one that finishes leaves the source's bytes and no aside copy.
TEST_F(LocalFileTest, AReplaceByCopyIsWholeOrNotAtAll)
{
   const Path dest("ds1", "desc.zimg"), source("ds1", "new.zimg");
   std::ofstream(dest.FullPath()) << "old descriptor";
   auto read = [](const Path& p) {
      std::ifstream in(p.FullPath());
      return std::string(std::istreambuf_iterator<char>(in), {});
   };
   TavError err = LocalFile::ReplaceWithCopy(Path("ds1", "missing.zimg"), dest);
   EXPECT_ERR(err);
   EXPECT_EQ(read(dest), "old descriptor");
   // The folder cannot take the aside copy: the rename never happens.
   std::filesystem::create_directory(root + "/ds1/desc.zimg.tmp");
   std::ofstream(source.FullPath()) << "new descriptor, longer than the old one";
   EXPECT_ERR(LocalFile::ReplaceWithCopy(source, dest));
   EXPECT_EQ(read(dest), "old descriptor");
   std::filesystem::remove(root + "/ds1/desc.zimg.tmp");
   ASSERT_OK(LocalFile::ReplaceWithCopy(source, dest));
   EXPECT_EQ(read(dest), "new descriptor, longer than the old one");
   EXPECT_FALSE(std::filesystem::exists(dest.FullPath() + ".tmp"));
   EXPECT_EQ(read(source), "new descriptor, longer than the old one");
}

} // namespace
