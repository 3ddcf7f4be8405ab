// A copy through the mirror driver, driven by hand as the server drives it:
// the target ends showing what the source shows, unmapped ranges included,
// and changes made to the source while the copy is installed, through the
// copy's own handle or another one, reach the target.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/kernel/Hvk.h"
#include "platform/kernel/HvkDevice.h"
#include "platform/kernel/QmrDriver.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/trus/TrusLib.h"
#include "tests/support/TempDir.h"
#include "tests/support/SysCallCheck.h"

namespace {

constexpr uint64_t kS = PARVLIB_SECTOR_SIZE;
constexpr uint64_t kSectors = 512; // 64 grains of 8 sectors

ParvLibError Io(ParvLibHandle h, bool write, uint64_t s, uint64_t n, void* buf, bool unmap = false)
{
   std::promise<ParvLibError> p;
   auto cb = [](void* ctx, ParvLibError st) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(st); };
   ParvLibError st = unmap   ? ParvLib_Unmap(h, s, n, 0, 0, cb, &p)
                     : write ? ParvLib_Write(h, s, n, buf, cb, &p)
                             : ParvLib_Read(h, s, n, buf, cb, &p);
   return st == PARVLIB_ASYNC ? p.get_future().get() : st;
}

void Fill(ParvLibHandle h, uint64_t s, uint64_t n, char c)
{
   std::vector<char> b(n * kS, c);
   ASSERT_EQ(Io(h, true, s, n, b.data()), PARVLIB_SUCCESS);
}

void Unmap(ParvLibHandle h, uint64_t s, uint64_t n) { ASSERT_EQ(Io(h, false, s, n, nullptr, true), PARVLIB_SUCCESS); }

// One character per grain: its first byte, '0' for a zero byte.
std::string Grains(ParvLibHandle h)
{
   std::vector<char> b(kSectors * kS, 'X');
   EXPECT_EQ(Io(h, false, 0, kSectors, b.data()), PARVLIB_SUCCESS);
   std::string out;
   for (uint64_t s = 0; s < kSectors; s += 8)
      out += b[s * kS] == 0 ? '0' : b[s * kS];
   return out;
}

TrusLibError Call(TrusLibHandle h, uint32_t fn, void* data, uint32_t len)
{
   QmrFunctionRecord rec{fn, len, reinterpret_cast<uintptr_t>(data)};
   TrusLibIoctlArgs args{};
   args.command = QMR_CONTROL_COMMAND;
   args.function = &rec;
   return TrusLib_Ioctl(h, &args);
}

class ParvLibMirrorTest : public ::testing::TestWithParam<bool> {
protected:
   // The driver is loaded once per process, on one folder: it is removed
   // when the program ends.
   static TavTest::TempDir& Devices()
   {
      static TavTest::TempDir d("parvlib-qmr");
      return d;
   }
   void SetUp() override
   {
      ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
      ASSERT_EQ(QmrDriver_Load(Devices().Path().c_str()), 0);
      int32_t err = 0;
      ASSERT_EQ(Hvk_RegisterChannel("parvlib-mirror", 0, 64, 8, &chan, &err), kHvkOk);
      // A base with data everywhere, and two children of it: the source,
      // which the test run writes, and the copy's target.
      ASSERT_EQ(ParvLib_CreateDisk(P("base.zimg").c_str(), kSectors, 0, 0, 8), PARVLIB_SUCCESS);
      ParvLibHandle b = nullptr;
      ASSERT_EQ(ParvLib_Open(P("base.zimg").c_str(), 0, &b), PARVLIB_SUCCESS);
      Fill(b, 0, kSectors, 'a');
      for (const char* child : {"src.zimg", "dst.zimg"}) {
         ParvLibCreateParam* cp = nullptr;
         ASSERT_EQ(ParvLib_CreateChildCreateParam(b, P(child).c_str(), &cp), PARVLIB_SUCCESS);
         ASSERT_EQ(ParvLib_CreateChild(b, cp, nullptr, nullptr), PARVLIB_SUCCESS);
         ParvLib_FreeCreateParam(cp);
      }
      ASSERT_EQ(ParvLib_Close(b), PARVLIB_SUCCESS);
   }
   void TearDown() override { ::close(chan); }
   std::string P(const std::string& name) const { return dir.Path() + "/" + name; }

   // Installs a copy of src into dst and runs the driver's copy to its end,
   // answering its bitmap requests as the server does.
   void CopyToTheEnd(ParvLibHandle src, ParvLibHandle dst, TrusLibHandle* node, uint32_t* id, uint64_t* value)
   {
      std::vector<uint8_t> r(QMR_DEVICE_REQUEST_SIZE, 0);
      const std::string name = "mirror-" + std::to_string(++seq);
      std::memcpy(r.data() + QMR_REQ_NODE_NAME, name.data(), name.size());
      const uint64_t bytes = kSectors * kS, cookie = 0x5eed;
      const uint32_t timeout = 20000;
      std::memcpy(r.data() + QMR_REQ_CAPACITY_BYTES, &bytes, 8);
      std::memcpy(r.data() + QMR_REQ_BITMAP_TIMEOUT_MS, &timeout, 4);
      std::memcpy(r.data() + QMR_REQ_CHANNEL, "parvlib-mirror", 14);
      std::memcpy(r.data() + QMR_REQ_COOKIE, &cookie, 8);
      int32_t err = 0;
      ASSERT_EQ(Hvk_MakeDevice(QMR_DEVICE_CLASS, r.data(), static_cast<uint32_t>(r.size()), &err), kHvkOk);
      nodeName = name;
      const std::string path = Devices().Path() + "/qmr/" + name;
      ASSERT_EQ(ParvLib_InstallMirrorDriver(dst, path.c_str(), 1, id, value, node, src, PARVLIB_MIRROR_COPY_SOURCE),
                PARVLIB_SUCCESS);
      ASSERT_EQ(Call(*node, QMR_FN_START_COPY, nullptr, 0), TRUSLIB_SUCCESS);
      for (int i = 0; i < 4000; ++i) {
         uint32_t header[3];
         uint8_t data[512];
         uint32_t len = sizeof data;
         if (Hvk_ReceiveMessage(chan, header, data, &len, &err) != kHvkOk) {
            usleep(2000);
            continue;
         }
         if (header[1] == QMR_EVENT_COPY_ENDED)
            return;
         ASSERT_EQ(header[1], uint32_t(QMR_EVENT_BITMAP_REQUEST));
         uint64_t count = kSectors;
         Mirl_Vector* bits = nullptr;
         ASSERT_EQ(ParvLib_GetAllocatedChunks(src, 0, 0, 1, 0, 2, 0, 0, &count, &bits), PARVLIB_SUCCESS);
         QmrRegionBitmapData region{static_cast<uint32_t>(kS), static_cast<uint32_t>(count), 0,
                                    reinterpret_cast<uintptr_t>(Mirl_Storage(bits))};
         ASSERT_EQ(Call(*node, QMR_FN_REGION_BITMAP, &region, sizeof region), TRUSLIB_SUCCESS);
         Mirl_Free(bits);
      }
      FAIL() << "the copy did not end";
   }
   void Detach(ParvLibHandle dst, TrusLibHandle* node, uint32_t id, uint64_t value)
   {
      EXPECT_EQ(ParvLib_DetachMirrorDriver(dst, id, value, 1), PARVLIB_SUCCESS);
      EXPECT_EQ(TrusLib_Close(node), TRUSLIB_SUCCESS);
      int fd = -1;
      ASSERT_SYS_OK(fd = ::open((Devices().Path() + "/qmr/control").c_str(), O_RDWR),
                    Devices().Path() + "/qmr/control");
      QmrRemoveNodeData data{static_cast<uint32_t>(nodeName.size() + 1), reinterpret_cast<uintptr_t>(nodeName.c_str()),
                             ~0u};
      QmrFunctionRecord rec{QMR_FN_REMOVE_NODE, sizeof data, reinterpret_cast<uintptr_t>(&data)};
      EXPECT_EQ(Hvk_DeviceIoctl(fd, QMR_CONTROL_COMMAND, &rec), 0);
      ::close(fd);
   }

   TavTest::TempDir dir{"parvlib-mirror"};
   int32_t chan = -1;
   int seq = 0;
   std::string nodeName;
};

// The run writes the source through the copy's own handle, or through a
// handle of its own while the copy reads the source through a read-only one
// (a link has one writing handle at a time, see ParvLib.h).
TEST_P(ParvLibMirrorTest, TheTargetShowsTheSourceWithItsUnmapsAndTheChangesMadeDuringTheCopy)
{
   const bool ownHandle = GetParam();
   ParvLibHandle run = nullptr, src = nullptr, dst = nullptr;
   ASSERT_EQ(ParvLib_Open(P("src.zimg").c_str(), 0, &run), PARVLIB_SUCCESS);
   // Before the copy the run unmaps grain 2 and writes grains 5 and 9.
   Unmap(run, 16, 8);
   Fill(run, 40, 8, 'b');
   Fill(run, 72, 8, 'b');
   if (ownHandle) {
      src = run;
   } else {
      ASSERT_EQ(ParvLib_Open(P("src.zimg").c_str(), PARVLIB_OPEN_READ_ONLY, &src), PARVLIB_SUCCESS);
   }
   ASSERT_EQ(ParvLib_Open(P("dst.zimg").c_str(), 0, &dst), PARVLIB_SUCCESS);
   TrusLibHandle node = 0;
   uint32_t id = 0;
   uint64_t value = 0;
   ASSERT_NO_FATAL_FAILURE(CopyToTheEnd(src, dst, &node, &id, &value));

   // While the copy is installed the run unmaps grains it wrote (5) and the
   // base holds (6), rewrites one it holds (9), takes a new grain (20) and
   // unmaps another (0).
   Unmap(run, 40, 16);
   Fill(run, 72, 8, 'c');
   Fill(run, 160, 8, 'd');
   Unmap(run, 0, 8);
   const std::string want = "0a0aa00aac" + std::string(10, 'a') + "d" + std::string(43, 'a');
   // Each change is in the target as soon as it completed, before the detach.
   EXPECT_EQ(Grains(dst), want);
   if (!ownHandle) {
      ASSERT_EQ(ParvLib_Close(run), PARVLIB_SUCCESS);
   }
   Detach(dst, &node, id, value);
   ASSERT_EQ(ParvLib_Close(src), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_Close(dst), PARVLIB_SUCCESS);

   ASSERT_EQ(ParvLib_Open(P("src.zimg").c_str(), PARVLIB_OPEN_READ_ONLY, &src), PARVLIB_SUCCESS);
   EXPECT_EQ(Grains(src), want);
   ASSERT_EQ(ParvLib_Close(src), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_Open(P("dst.zimg").c_str(), PARVLIB_OPEN_READ_ONLY, &dst), PARVLIB_SUCCESS);
   EXPECT_EQ(Grains(dst), want);
   ASSERT_EQ(ParvLib_Close(dst), PARVLIB_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Writers, ParvLibMirrorTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                            return info.param ? "ThroughTheCopysHandle" : "ThroughAHandleOfItsOwn";
                         });

} // namespace
