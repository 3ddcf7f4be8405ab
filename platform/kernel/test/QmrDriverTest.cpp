// The in-process mirror driver's protocol, driven by hand: device requests,
// control calls on its nodes and on its control node, and its events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/Hvk.h"
#include "platform/kernel/HvkDevice.h"
#include "platform/kernel/QmrDriver.h"
#include "platform/trus/TrusLib.h"
#include "tests/support/TempDir.h"
#include "tests/support/SysCallCheck.h"

namespace {

// Stands in for the mirror's disk and records the copy calls it gets. The mutex is there because
// the calls need not come on the test's thread.
struct Copies {
   std::mutex m;
   std::vector<std::pair<uint64_t, uint64_t>> calls;
   // Starts at a value no request here uses, so the check for 1 proves that Copy was called with
   // it.
   uint32_t position = ~0u;
   static uint32_t Copy(void* ctx, uint32_t position, uint64_t s, uint64_t n)
   {
      auto* c = static_cast<Copies*>(ctx);
      std::lock_guard<std::mutex> g(c->m);
      c->position = position;
      c->calls.emplace_back(s, n);
      return 0;
   }
};

// Drives the driver as a client would: Make creates a node, Open and Call reach it through
// TrusLib, NextEvent reads what the driver posts to the channel, and Remove deletes the node
// through the control node. Each test registers the channel anew, but the nodes share one folder,
// so the tests use different names.
class QmrDriverTest : public ::testing::Test {
protected:
   // One device folder for the suite: the driver is loaded once per process.
   static std::unique_ptr<TavTest::TempDir>& Folder()
   {
      static std::unique_ptr<TavTest::TempDir> d;
      return d;
   }
   static const std::string& Dir() { return Folder()->Path(); }
   static void SetUpTestSuite()
   {
      // The folder must exist before the driver puts its nodes there and stays until the last test
      // of the suite is done.
      Folder() = std::make_unique<TavTest::TempDir>("tav-qmr");
      ASSERT_EQ(QmrDriver_Load(Dir().c_str()), 0);
      ASSERT_EQ(QmrDriver_Load(Dir().c_str()), 0); // again: nothing more
   }
   static void TearDownTestSuite() { Folder().reset(); }

   void SetUp() override
   {
      int32_t err = 0;
      ASSERT_EQ(Hvk_RegisterChannel("qmr-test", 0, 64, 8, &chan, &err), kHvkOk);
   }
   void TearDown() override { ::close(chan); }

   HVK_ReturnStatus Make(const std::string& name, uint64_t capacityBytes, uint64_t cookie)
   {
      // Zero filling ends the copied node name and leaves the field blank for an empty name, the
      // case the last test expects to be refused.
      std::vector<uint8_t> r(QMR_DEVICE_REQUEST_SIZE, 0);
      std::memcpy(r.data() + QMR_REQ_NODE_NAME, name.data(), name.size());
      std::memcpy(r.data() + QMR_REQ_CAPACITY_BYTES, &capacityBytes, 8);
      uint32_t position = 1, timeout = 20000;
      std::memcpy(r.data() + QMR_REQ_LINK_POSITION, &position, 4);
      std::memcpy(r.data() + QMR_REQ_BITMAP_TIMEOUT_MS, &timeout, 4);
      std::memcpy(r.data() + QMR_REQ_CHANNEL, "qmr-test", 8);
      std::memcpy(r.data() + QMR_REQ_COOKIE, &cookie, 8);
      int32_t err = 0;
      return Hvk_MakeDevice(QMR_DEVICE_CLASS, r.data(), static_cast<uint32_t>(r.size()), &err);
   }

   TrusLibHandle Open(const std::string& name)
   {
      const std::string path = Dir() + "/qmr/" + name;
      // The record keeps a bare pointer into path, so path must outlive the open call.
      TrusLibOpenRecord rec{path.c_str(), TRUSLIB_OPEN_READ_WRITE, 0, 0, 0};
      TrusLibHandle h = 0;
      EXPECT_EQ(TrusLib_Open(&rec, &h), TRUSLIB_SUCCESS);
      return h;
   }

   static TrusLibError Call(TrusLibHandle h, uint32_t fn, void* data, uint32_t len)
   {
      // The records live on this stack frame, so they are valid for the length of the call only.
      QmrFunctionRecord rec{fn, len, reinterpret_cast<uintptr_t>(data)};
      TrusLibIoctlArgs args{};
      args.command = QMR_CONTROL_COMMAND;
      args.function = &rec;
      return TrusLib_Ioctl(h, &args);
   }

   // Waits for the next event (the driver posts from its own thread).
   std::pair<uint32_t, uint64_t> NextEvent()
   {
      // 4000 tries 5 ms apart give about 20 seconds, so a missing event fails the test and does
      // not hang it.
      for (int i = 0; i < 4000; ++i) {
         uint32_t header[3];
         uint8_t data[512];
         uint32_t len = sizeof data;
         int32_t err = 0;
         if (Hvk_ReceiveMessage(chan, header, data, &len, &err) == kHvkOk) {
            uint64_t cookie = 0;
            std::memcpy(&cookie, data, 8);
            EXPECT_EQ(len, 8u);
            return {header[1], cookie};
         }
         usleep(5000);
      }
      ADD_FAILURE() << "no event";
      return {0, 0};
   }

   uint32_t Remove(const std::string& name)
   {
      int fd = -1;
      EXPECT_SYS_OK(fd = ::open((Dir() + "/qmr/control").c_str(), O_RDWR), Dir() + "/qmr/control");
      // The length counts the ending zero byte. Status starts with all bits set, so a removal that
      // never wrote it cannot pass for success.
      QmrRemoveNodeData data{static_cast<uint32_t>(name.size() + 1), reinterpret_cast<uintptr_t>(name.c_str()), ~0u};
      QmrFunctionRecord rec{QMR_FN_REMOVE_NODE, sizeof data, reinterpret_cast<uintptr_t>(&data)};
      // The ioctl returns 0 even for a name that is not there; the outcome is in data.status.
      EXPECT_EQ(Hvk_DeviceIoctl(fd, QMR_CONTROL_COMMAND, &rec), 0);
      ::close(fd);
      return data.status;
   }

   int32_t chan = -1;
};

TEST_F(QmrDriverTest, CopiesTheSetChunksRegionByRegionAndReportsTheEnd)
{
   // Six chunks of 512 bytes, so the second region of four bits reaches two chunks past the end.
   ASSERT_EQ(Make("n1", 6 * 512, 0xc0ffee), kHvkOk);
   EXPECT_NE(Make("n1", 512, 1), kHvkOk); // the name is taken
   TrusLibHandle h = Open("n1");
   EXPECT_EQ(Call(h, QMR_FN_START_COPY, nullptr, 0), TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_BAD_PARAMETER, 0)); // no disk
   Copies copies;
   QmrMirrorDisk disk{&copies, &Copies::Copy};
   // The call's argument is a pointer to the disk pointer, hence the size of a pointer and not of
   // the structure.
   const QmrMirrorDisk* dp = &disk;
   ASSERT_EQ(Call(h, QMR_FN_ATTACH_MIRROR, &dp, sizeof dp), TRUSLIB_SUCCESS);
   ASSERT_EQ(Call(h, QMR_FN_START_COPY, nullptr, 0), TRUSLIB_SUCCESS);
   EXPECT_NE(Call(h, QMR_FN_START_COPY, nullptr, 0), TRUSLIB_SUCCESS); // once

   // Region one: chunks 0..3, bits 1 and 2 set. A bitmap for another start
   // is refused.
   EXPECT_EQ(NextEvent(), std::make_pair(uint32_t(QMR_EVENT_BITMAP_REQUEST), uint64_t(0xc0ffee)));
   uint8_t bits = 0x06;
   QmrRegionBitmapData wrong{512, 4, 4, reinterpret_cast<uintptr_t>(&bits)};
   EXPECT_NE(Call(h, QMR_FN_REGION_BITMAP, &wrong, sizeof wrong), TRUSLIB_SUCCESS);
   QmrRegionBitmapData first{512, 4, 0, reinterpret_cast<uintptr_t>(&bits)};
   ASSERT_EQ(Call(h, QMR_FN_REGION_BITMAP, &first, sizeof first), TRUSLIB_SUCCESS);
   // Region two starts after the bits sent; bits past the capacity are not copied.
   EXPECT_EQ(NextEvent().first, uint32_t(QMR_EVENT_BITMAP_REQUEST));
   // bits may change only now: the request for the next region shows that the driver is done with
   // the first.
   bits = 0x0f;
   QmrRegionBitmapData second{512, 4, 4, reinterpret_cast<uintptr_t>(&bits)};
   ASSERT_EQ(Call(h, QMR_FN_REGION_BITMAP, &second, sizeof second), TRUSLIB_SUCCESS);
   EXPECT_EQ(NextEvent(), std::make_pair(uint32_t(QMR_EVENT_COPY_ENDED), uint64_t(0xc0ffee)));

   uint8_t progress[QMR_PROGRESS_SIZE] = {};
   ASSERT_EQ(Call(h, QMR_FN_PROGRESS, progress, sizeof progress), TRUSLIB_SUCCESS);
   uint64_t total = 0, copied = 0;
   uint32_t status = ~0u;
   std::memcpy(&total, progress + QMR_PROGRESS_TOTAL, 8);
   std::memcpy(&copied, progress + QMR_PROGRESS_COPIED, 8);
   std::memcpy(&status, progress + QMR_PROGRESS_STATUS, 4);
   EXPECT_EQ(total, 6u * 512);
   // Four chunks, 2048 bytes, are really copied, yet the figure reaches 3072: chunks whose bit is
   // clear count as done.
   EXPECT_EQ(copied, total);
   EXPECT_EQ(progress[QMR_PROGRESS_EXIT], 0);
   EXPECT_EQ(status, 0u);
   {
      std::lock_guard<std::mutex> g(copies.m);
      EXPECT_EQ(copies.position, 1u);
      // Bits 0x06 give one run, start 1 and length 2. Bits 0x0f from chunk 4 would give 4 to 7,
      // cut to 4 and 5 by the capacity of 6.
      std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 2}, {4, 2}};
      EXPECT_EQ(copies.calls, want);
   }
   EXPECT_EQ(Call(h, QMR_FN_STOP_COPY, nullptr, 0), TRUSLIB_SUCCESS); // not running: nothing
   ASSERT_EQ(Call(h, QMR_FN_DETACH_MIRROR, nullptr, 0), TRUSLIB_SUCCESS);
   EXPECT_EQ(TrusLib_Close(&h), TRUSLIB_SUCCESS);
   EXPECT_EQ(Remove("n1"), 0u);
   EXPECT_FALSE(QmrDriver_NodeExists("n1"));
   EXPECT_EQ(Remove("n1"), static_cast<uint32_t>(kHvkNotFound));
}

// Leaves the bitmap request unanswered, so the stop reaches a copy that is waiting for its bitmap.
// The end event still comes, with the cookie 7, and the exit flag reads 1 where a finished copy
// has 0.
TEST_F(QmrDriverTest, StopEndsTheCopyWithTheExitFlag)
{
   ASSERT_EQ(Make("n2", 1024 * 512, 7), kHvkOk);
   TrusLibHandle h = Open("n2");
   Copies copies;
   QmrMirrorDisk disk{&copies, &Copies::Copy};
   const QmrMirrorDisk* dp = &disk;
   ASSERT_EQ(Call(h, QMR_FN_ATTACH_MIRROR, &dp, sizeof dp), TRUSLIB_SUCCESS);
   ASSERT_EQ(Call(h, QMR_FN_START_COPY, nullptr, 0), TRUSLIB_SUCCESS);
   EXPECT_EQ(NextEvent().first, uint32_t(QMR_EVENT_BITMAP_REQUEST));
   ASSERT_EQ(Call(h, QMR_FN_STOP_COPY, nullptr, 0), TRUSLIB_SUCCESS);
   EXPECT_EQ(NextEvent(), std::make_pair(uint32_t(QMR_EVENT_COPY_ENDED), uint64_t(7)));
   uint8_t progress[QMR_PROGRESS_SIZE] = {};
   ASSERT_EQ(Call(h, QMR_FN_PROGRESS, progress, sizeof progress), TRUSLIB_SUCCESS);
   EXPECT_EQ(progress[QMR_PROGRESS_EXIT], 1);
   ASSERT_EQ(Call(h, QMR_FN_DETACH_MIRROR, nullptr, 0), TRUSLIB_SUCCESS);
   EXPECT_EQ(TrusLib_Close(&h), TRUSLIB_SUCCESS);
   EXPECT_EQ(Remove("n2"), 0u);
   // A request without a node name is refused; a class without a driver is unknown.
   EXPECT_EQ(Make("", 512, 1), kHvkBadParam);
   int32_t err = 0;
   EXPECT_EQ(Hvk_MakeDevice("nosuch", nullptr, 0, &err), kHvkNotFound);
}

} // namespace
