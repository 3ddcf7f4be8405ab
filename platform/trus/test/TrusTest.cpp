#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/nep/NepIO.h"
#include "platform/trus/TrusDescLib.h"
#include "platform/trus/TrusDevice.h"
#include "platform/trus/TrusLib.h"
#include "platform/trus/TrusTestHooks.h"
#include "tests/support/TempDir.h"

namespace {

class TrusTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = dirTmp_.Path();
      TrusTest_Reset();
   }
   void TearDown() override { TrusTest_Reset(); }
   TavTest::TempDir dirTmp_{"trus"};
   std::string dir_;
};

TEST_F(TrusTest, NoPathIsObjectBackedUntilAFolderIsPresentedAsOne)
{
   std::string p = dir_ + "/a";
   EXPECT_FALSE(TrusDescLib_IsSupportedEx(p.c_str(), 0));
   EXPECT_FALSE(TrusDescLib_IsSupported(p.c_str()));
   EXPECT_EQ(TrusDescLib_Create(p.c_str(), nullptr, 1, 1, 0), TRUSLIB_ERR_NOT_SUPPORTED);
   TrusTest_SetObjectBacked(dir_.c_str(), TRUSTEST_PLAIN_BACKEND);
   EXPECT_TRUE(TrusDescLib_IsSupportedEx(p.c_str(), 0));
   EXPECT_FALSE(TrusDescLib_IsSupported(p.c_str()));
   // A sibling folder whose name extends the prefix is not covered.
   EXPECT_FALSE(TrusDescLib_IsSupportedEx((dir_ + "x/a").c_str(), 0));
   TrusTest_SetObjectBacked(dir_.c_str(), TRUSTEST_DESCRIPTOR);
   EXPECT_TRUE(TrusDescLib_IsSupported(p.c_str()));
}

TEST_F(TrusTest, PlainBackendObjectLifecycle)
{
   std::string p = dir_ + "/obj";
   TrusLibCreateRecord cr{p.c_str(), TRUSLIB_CREATE_NEW, 2, 0600, nullptr};
   ASSERT_EQ(TrusLib_Create(&cr), 0u);
   EXPECT_EQ(TrusLib_Create(&cr), TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_FILE_EXISTS));

   TrusLibHandle h = 0;
   TrusLibOpenRecord orw{p.c_str(), TRUSLIB_OPEN_READ_WRITE, 1, 0, 0};
   ASSERT_EQ(TrusLib_Open(&orw, &h), 0u);
   ASSERT_NE(h, 0u);
   ASSERT_EQ(TrusLib_Pwrite(h, "hello", 5, 3), 0u);
   uint64_t size = 0;
   ASSERT_EQ(TrusLib_GetSize(h, &size), 0u);
   EXPECT_EQ(size, 8u);
   char buf[5] = {};
   ASSERT_EQ(TrusLib_Pread(h, buf, 5, 3), 0u);
   EXPECT_EQ(std::string(buf, 5), "hello");
   EXPECT_EQ(TrusLib_Pread(h, buf, 5, 6), TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_EOF));

   // The data mover copies inside the storage.
   std::string q = dir_ + "/copy";
   TrusLibCreateRecord cq{q.c_str(), TRUSLIB_CREATE_REPLACE, 2, 0600, nullptr};
   ASSERT_EQ(TrusLib_Create(&cq), 0u);
   TrusLibHandle d = 0;
   TrusLibOpenRecord oq{q.c_str(), TRUSLIB_OPEN_READ_WRITE, 1, 0, 0};
   ASSERT_EQ(TrusLib_Open(&oq, &d), 0u);
   TrusLibExtent ext{0, 8, 0};
   ASSERT_EQ(TrusLib_MoveData(h, d, &ext, 1, 0, nullptr, 1), 0u);
   ASSERT_EQ(TrusLib_Pread(d, buf, 5, 3), 0u);
   EXPECT_EQ(std::string(buf, 5), "hello");

   ASSERT_EQ(TrusLib_Close(&h), 0u);
   EXPECT_EQ(h, 0u);
   TrusLibHandle stale = 1000;
   EXPECT_EQ(TrusLib_Close(&stale), static_cast<TrusLibError>(TRUSLIB_ERR_BAD_HANDLE));
   ASSERT_EQ(TrusLib_Close(&d), 0u);

   // Read-only handles refuse writes.
   TrusLibOpenRecord ro{p.c_str(), TRUSLIB_OPEN_READ, 1, 0, 0};
   ASSERT_EQ(TrusLib_Open(&ro, &h), 0u);
   EXPECT_EQ(TrusLib_Pwrite(h, "x", 1, 0), TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_READ_ONLY));
   ASSERT_EQ(TrusLib_Close(&h), 0u);

   ASSERT_EQ(TrusLib_Unlink(p.c_str(), 0, 0), 0u);
   EXPECT_EQ(TrusLib_Unlink(p.c_str(), 0, 0), TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_FILE_NOT_FOUND));
}

TEST_F(TrusTest, DescriptorCloneRefusesAnExistingDestination)
{
   TrusTest_SetObjectBacked(dir_.c_str(), TRUSTEST_DESCRIPTOR);
   std::string a = dir_ + "/a", b = dir_ + "/b";
   ASSERT_EQ(TrusDescLib_Create(a.c_str(), "policy", 1, 1, 4096), 0u);
   EXPECT_EQ(TrusDescLib_Create(a.c_str(), nullptr, 1, 1, 0),
             TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_FILE_EXISTS));
   ASSERT_EQ(TrusDescLib_Clone(a.c_str(), b.c_str(), 0, 1, 0), 0u);
   EXPECT_EQ(std::filesystem::file_size(b), 4096u);
   EXPECT_EQ(TrusDescLib_Clone(a.c_str(), b.c_str(), 0, 1, 0),
             TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_FILE_EXISTS));
   // A destination outside object storage has no native clone.
   EXPECT_EQ(TrusDescLib_Clone(a.c_str(), "/tmp/not-object-backed", 0, 1, 0), TRUSLIB_ERR_NOT_SUPPORTED);
   ASSERT_EQ(TrusDescLib_Unlink(b.c_str(), 1, 0), 0u);
   EXPECT_FALSE(std::filesystem::exists(b));
}

TEST_F(TrusTest, InjectedFailuresCountDownAndCallsAreCounted)
{
   TrusTest_FailCall("TrusLib_Unlink", TRUSLIB_ERR_LOCKED, 1);
   std::string p = dir_ + "/f";
   std::ofstream(p) << "x";
   EXPECT_EQ(TrusLib_Unlink(p.c_str(), 0, 0), static_cast<TrusLibError>(TRUSLIB_ERR_LOCKED));
   EXPECT_TRUE(std::filesystem::exists(p));
   EXPECT_EQ(TrusLib_Unlink(p.c_str(), 0, 0), 0u);
   EXPECT_EQ(TrusTest_CallCount("TrusLib_Unlink"), 2u);
}

struct FakeDriver {
   std::string opened;
   uint32_t lastCommand = 0;
   int closes = 0;
};

TrusLibError DevOpen(void* ctx, const char* path, void** node)
{
   auto* d = static_cast<FakeDriver*>(ctx);
   if (std::strstr(path, "refuse"))
      return TRUSLIB_ERR_NOT_FOUND;
   d->opened = path;
   *node = d;
   return 0;
}
TrusLibError DevIoctl(void*, void* node, TrusLibIoctlArgs* args)
{
   static_cast<FakeDriver*>(node)->lastCommand = args->command;
   *static_cast<uint32_t*>(args->function) = 77;
   return 0;
}
void DevClose(void* ctx, void*) { ++static_cast<FakeDriver*>(ctx)->closes; }

TEST_F(TrusTest, DeviceNodesReachTheirDriver)
{
   static_assert(sizeof(TrusLibIoctlArgs) == 48);
   static_assert(offsetof(TrusLibIoctlArgs, command) == 32 && offsetof(TrusLibIoctlArgs, function) == 40);
   FakeDriver drv;
   // The device folder of the program's host root: the driver's nodes are
   // found by prefix, and the file they stand for after the unregistration
   // is looked for there, not in the machine's /kvol.
   const std::string qmr = TavTest::ProcessHostRoot() + "/kvol/devices/qmr/";
   const std::string node = qmr + "1-2-consolidate";
   const std::string refusedNode = qmr + "refuse";
   static const TrusLibDeviceOps ops{DevOpen, DevIoctl, DevClose};
   ASSERT_EQ(TrusLib_RegisterDevice(qmr.c_str(), &ops, &drv), 0u);
   TrusLibHandle h = 0;
   TrusLibOpenRecord rec{node.c_str(), TRUSLIB_OPEN_READ_WRITE, 0, 0, 0};
   ASSERT_EQ(TrusLib_Open(&rec, &h), 0u);
   EXPECT_EQ(drv.opened, node);
   uint32_t fn = 0;
   TrusLibIoctlArgs args{};
   args.command = 3044;
   args.function = &fn;
   ASSERT_EQ(TrusLib_Ioctl(h, &args), 0u);
   EXPECT_EQ(drv.lastCommand, 3044u);
   EXPECT_EQ(fn, 77u);
   ASSERT_EQ(TrusLib_Close(&h), 0u);
   EXPECT_EQ(drv.closes, 1);

   TrusLibOpenRecord refused{refusedNode.c_str(), TRUSLIB_OPEN_READ_WRITE, 0, 0, 0};
   EXPECT_EQ(TrusLib_Open(&refused, &h), static_cast<TrusLibError>(TRUSLIB_ERR_NOT_FOUND));
   TrusLib_UnregisterDevice(qmr.c_str());
   EXPECT_NE(TrusLib_Open(&rec, &h), 0u);

   // An object is not a device.
   std::string p = dir_ + "/obj";
   std::ofstream(p) << "x";
   TrusLibOpenRecord obj{p.c_str(), TRUSLIB_OPEN_READ, 1, 0, 0};
   ASSERT_EQ(TrusLib_Open(&obj, &h), 0u);
   EXPECT_EQ(TrusLib_Ioctl(h, &args), static_cast<TrusLibError>(TRUSLIB_ERR_NOT_SUPPORTED));
   TrusLib_Close(&h);
}

} // namespace
