#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/nep/NepIO.h"
#include "platform/trus/TrusLib.h"
#include "platform/trus/TrusTestHooks.h"
#include "server/storage/FileOps.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// "obj" is a datastore on descriptor-backed object storage, "plainobj" one
// reached through the object library's file backend, "ds" an ordinary one.
class ObjectFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      root = rootTmp.Path();
      Path::SetVolumesRoot(root + "/");
      for (const char* ds : {"obj", "plainobj", "ds"}) {
         std::filesystem::create_directories(root + "/" + ds);
      }
      ResetObjectStorage();
      data.resize(600000);
      for (size_t i = 0; i < data.size(); ++i) {
         data[i] = static_cast<uint8_t>(i * 13 + i / 7);
      }
   }
   void TearDown() override { TrusTest_Reset(); }

   // Clears the call counts and injected failures.
   void ResetObjectStorage() const
   {
      TrusTest_Reset();
      TrusTest_SetObjectBacked((root + "/obj").c_str(), TRUSTEST_DESCRIPTOR);
      TrusTest_SetObjectBacked((root + "/plainobj").c_str(), TRUSTEST_PLAIN_BACKEND);
   }

   static FileOpenMode Mode(uint32_t access, uint32_t action, uint64_t size = 0)
   {
      FileOpenMode m;
      m.access = access;
      m.action = action;
      m.size = size;
      return m;
   }

   // A new object holding `data`, left open read-only.
   Kernix::Ref<FileOps> MakeSource(const Path& p)
   {
      Kernix::Ref<FileOps> f = FileOps::Create(p);
      EXPECT_OK(f->Open(Mode(0x2, 0x4, data.size())));
      EXPECT_OK(f->Write(data.data(), data.size()));
      EXPECT_OK(f->Close());
      EXPECT_OK(f->Open(Mode(0, 0)));
      return f;
   }

   std::vector<uint8_t> Contents(const std::string& ds, const std::string& name) const
   {
      std::ifstream in(root + "/" + ds + "/" + name, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
   }

   TavTest::TempDir rootTmp{"tavobj"};
   std::string root;
   std::vector<uint8_t> data;
};

TEST_F(ObjectFileTest, CreatePicksTheImplementationByPath)
{
   struct Case {
      const char* ds;
      const char* expectOpen; // the library call that opens it, or null for a plain file
   };
   for (const Case& c : {Case{"obj", "TrusDescLib_Open"}, Case{"plainobj", "TrusLib_Open"}, Case{"ds", nullptr}}) {
      ResetObjectStorage();
      Kernix::Ref<FileOps> f = FileOps::Create(Path(c.ds, "x"));
      ASSERT_OK(f->Open(Mode(0x2, 4))) << c.ds;
      uint32_t objectOpens = TrusTest_CallCount("TrusDescLib_Open") + TrusTest_CallCount("TrusLib_Open");
      if (c.expectOpen) {
         EXPECT_EQ(TrusTest_CallCount(c.expectOpen), 1u) << c.ds;
      } else {
         EXPECT_EQ(objectOpens, 0u) << c.ds;
      }
      EXPECT_OK(f->Close());
   }
}

TEST_F(ObjectFileTest, ReadOnlyOpenReadsUpToTheStoredSize)
{
   for (const char* ds : {"obj", "plainobj"}) {
      Kernix::Ref<FileOps> f = MakeSource(Path(ds, "src"));
      std::vector<uint8_t> back(data.size() + 100);
      uint64_t got = 0, n = 0;
      // Ask for more than is left: the read stops at the object's end, and the
      // next one answers 0 bytes.
      ASSERT_OK(f->Read(back.data(), 400000, n)) << ds;
      got += n;
      ASSERT_OK(f->Read(back.data() + got, 400000, n)) << ds;
      got += n;
      EXPECT_EQ(got, data.size()) << ds;
      ASSERT_OK(f->Read(back.data() + got, 100, n)) << ds;
      EXPECT_EQ(n, 0u) << ds;
      back.resize(got);
      EXPECT_EQ(back, data) << ds;
      EXPECT_ERR(f->Write(data.data(), 10)) << "a read-only object took a write";
   }
}

TEST_F(ObjectFileTest, CreateOfAnExistingObjectReplacesOnlyWithBit4)
{
   // Descriptor-backed: refused without bit 0x4; with it the old descriptor is
   // removed and the object made once more.
   ASSERT_OK(FileOps::Create(Path("obj", "o"))->Open(Mode(0x2, 0x4, 4096)));
   TavError err = FileOps::Create(Path("obj", "o"))->Open(Mode(0x2, 0x2));
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to create descriptor; Cannot create object descriptor"), std::string::npos)
      << err.Summarize();
   ResetObjectStorage();
   Kernix::Ref<FileOps> f = FileOps::Create(Path("obj", "o"));
   ASSERT_OK(f->Open(Mode(0x2, 0x4, 100)));
   EXPECT_EQ(TrusTest_CallCount("TrusDescLib_Create"), 2u);
   EXPECT_EQ(TrusTest_CallCount("TrusDescLib_Unlink"), 1u);
   EXPECT_EQ(std::filesystem::file_size(root + "/obj/o"), 100u);

   // Plain backend: a create-new of an existing object fails.
   ASSERT_OK(FileOps::Create(Path("plainobj", "p"))->Open(Mode(0x2, 0x4)));
   err = FileOps::Create(Path("plainobj", "p"))->Open(Mode(0x2, 0x1));
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to create file; Cannot create object descriptor"), std::string::npos)
      << err.Summarize();
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::TrusLibError));

   // Open without create of a missing object.
   err = FileOps::Create(Path("plainobj", "missing"))->Open(Mode(0, 0));
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to open object; Cannot open object file"), std::string::npos);
}

TEST_F(ObjectFileTest, CloseFailures)
{
   Kernix::Ref<FileOps> f = FileOps::Create(Path("plainobj", "c"));
   ASSERT_OK(f->Open(Mode(0x2, 4)));
   // A handle the library no longer knows counts as closed.
   TrusTest_FailCall("TrusLib_Close", TRUSLIB_ERR_BAD_HANDLE, 1);
   EXPECT_OK(f->Close());
   EXPECT_OK(f->Close());

   ASSERT_OK(f->Open(Mode(0x2, 0)));
   TrusTest_FailCall("TrusLib_Close", TRUSLIB_ERR_LOCKED, 1);
   TavError err = f->Close();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to close object handle"), std::string::npos);
   // The handle was kept, so the next close releases it.
   uint32_t before = TrusTest_CallCount("TrusLib_Close");
   EXPECT_OK(f->Close());
   EXPECT_EQ(TrusTest_CallCount("TrusLib_Close"), before + 1);
}

// Each clone path leaves the same bytes at the destination.
TEST_F(ObjectFileTest, CloneTriesNativeThenDataMoverThenSlowCopy)
{
   struct Case {
      const char* name;
      const char* srcDs;
      const char* dstDs;
      const char* failCall;           // injected failure, or null
      uint32_t moverCalls, slowReads; // slowReads: reads of the source through memory (0 or more)
   };
   const Case cases[] = {
      {"native clone", "obj", "obj", nullptr, 0, 0},
      {"no native clone off descriptor storage: data mover", "plainobj", "plainobj", nullptr, 1, 0},
      {"failing native clone: data mover", "obj", "obj", "TrusDescLib_Clone", 1, 0},
      {"failing data mover: slow copy", "plainobj", "obj", "TrusLib_MoveData", 1, 1},
      {"failing truncate of the destination: slow copy", "obj", "plainobj", "TrusLib_Truncate", 0, 1},
      {"plain-file destination: slow copy", "obj", "ds", nullptr, 0, 1},
   };
   int i = 0;
   for (const Case& c : cases) {
      std::string dst = "dst" + std::to_string(i++);
      Kernix::Ref<FileOps> src = MakeSource(Path(c.srcDs, "src" + dst));
      // Read part of the source first: a clone still copies all of it.
      uint8_t head[10];
      uint64_t n = 0;
      ASSERT_OK(src->Read(head, sizeof head, n));
      if (c.failCall) {
         TrusTest_FailCall(c.failCall, TRUSLIB_ERR_GENERIC, 1);
      }
      uint32_t movers = TrusTest_CallCount("TrusLib_MoveData");
      uint32_t reads = TrusTest_CallCount("TrusLib_Pread");
      ASSERT_OK(src->Clone(Path(c.dstDs, dst), 0x4)) << c.name;
      EXPECT_EQ(TrusTest_CallCount("TrusLib_MoveData") - movers, c.moverCalls) << c.name;
      EXPECT_EQ(TrusTest_CallCount("TrusLib_Pread") - reads > 0, c.slowReads > 0) << c.name;
      EXPECT_EQ(Contents(c.dstDs, dst), data) << c.name;
      ASSERT_OK(src->Close());
   }
}

// An object opened for writing with a smaller size (0 here) still reads
// and clones everything written to it.
TEST_F(ObjectFileTest, WritesPastTheOpenSizeAreKept)
{
   for (const char* dstDs : {"obj", "ds"}) {
      Kernix::Ref<FileOps> f = FileOps::Create(Path("plainobj", std::string("grown-") + dstDs));
      ASSERT_OK(f->Open(Mode(0x2, 0x4)));
      ASSERT_OK(f->Write(data.data(), data.size()));
      uint8_t b[16];
      uint64_t n = 1;
      ASSERT_OK(f->Read(b, sizeof b, n));
      EXPECT_EQ(n, 0u) << "read past the end of the written data";
      ASSERT_OK(f->Clone(Path(dstDs, "copy"), 0x4));
      EXPECT_EQ(Contents(dstDs, "copy"), data) << dstDs;
   }
}

TEST_F(ObjectFileTest, CloneFailsOnlyWhenTheDestinationOrTheSlowCopyFails)
{
   Kernix::Ref<FileOps> src = MakeSource(Path("plainobj", "s"));
   // The destination exists and the action does not replace it.
   ASSERT_OK(FileOps::Create(Path("plainobj", "taken"))->Open(Mode(0x2, 4)));
   TavError err = src->Clone(Path("plainobj", "taken"), 0x1);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to open destination file for cloning"), std::string::npos);

   TrusTest_FailCall("TrusLib_MoveData", TRUSLIB_ERR_GENERIC, 1);
   TrusTest_FailCall("TrusLib_Pwrite", TRUSLIB_ERR_GENERIC, 1);
   err = src->Clone(Path("plainobj", "d"), 0x4);
   ASSERT_ERR(err);
   const std::string s = err.Summarize();
   EXPECT_NE(s.find("Could not write 262144 bytes to destination file while cloning source file"), std::string::npos)
      << s;
   EXPECT_NE(s.find("Failed to clone file to destination"), std::string::npos) << s;
}

TEST_F(ObjectFileTest, DeleteClosesAndRemoves)
{
   for (const char* ds : {"obj", "plainobj"}) {
      Kernix::Ref<FileOps> f = MakeSource(Path(ds, "gone"));
      ASSERT_OK(f->Delete()) << ds;
      EXPECT_FALSE(std::filesystem::exists(root + "/" + ds + "/gone")) << ds;
      TavError err = f->Delete();
      ASSERT_ERR(err) << ds;
      EXPECT_NE(err.Summarize().find("On delete"), std::string::npos);
   }
   EXPECT_EQ(TrusTest_CallCount("TrusDescLib_Unlink"), 2u);
   EXPECT_EQ(TrusTest_CallCount("TrusLib_Unlink"), 2u);
}

} // namespace
