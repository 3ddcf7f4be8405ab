// tavd-bin --testmode-dscontrol: writes through the datastore IO engines of
// the named disks and exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "platform/parvlib/ParvLib.h"
#include "tests/support/ParvLibSync.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"

namespace {

using TavTest::ParvLibSyncIo;
using TavTest::RunTavd;
using TavTest::TempHostLayout;

// 2 MiB is 256 blocks of 8 KiB. Keep it a multiple of 8192: WrittenBlocks scans whole blocks of a
// buffer of exactly this size.
constexpr uint64_t kCapacity = 2 * 1024 * 1024;

// Returns the host path for ParvLib, while the server is given the same disk as "[ds] vm/name", so
// the "vm" folder must match the test's arguments. A failed step is recorded, but the path is
// still returned.
std::string MakeDisk(const TempHostLayout& host, const std::string& ds, const std::string& name)
{
   const std::string dir = host.AddDatastore(ds) + "/vm";
   std::string cmd = "mkdir -p '" + dir + "'";
   EXPECT_EQ(std::system(cmd.c_str()), 0);
   const std::string path = dir + "/" + name;
   EXPECT_EQ(ParvLib_CreateDisk(path.c_str(), kCapacity / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
             PARVLIB_SUCCESS);
   return path;
}

// Which 8 KiB blocks of the disk hold anything but zeros, as "0"/"1".
std::string WrittenBlocks(const std::string& path)
{
   ParvLibHandle h = nullptr;
   // Failures come back as text that can never equal a string of 0s and 1s, so the caller's
   // comparison fails and shows the reason.
   if (ParvLib_Open(path.c_str(), 1, &h) != PARVLIB_SUCCESS)
      return "<cannot open>";
   void* buf = nullptr;
   if (posix_memalign(&buf, 4096, kCapacity) != 0)
      std::abort();
   const ParvLibError st = ParvLibSyncIo(false, h, 0, kCapacity / PARVLIB_SECTOR_SIZE, buf);
   ParvLib_Close(h);
   std::string out;
   // After a failed read the loop is skipped, so the buffer's unset bytes are never examined.
   for (uint64_t off = 0; st == PARVLIB_SUCCESS && off < kCapacity; off += 8192) {
      const uint8_t* p = static_cast<uint8_t*>(buf) + off;
      bool any = false;
      for (size_t i = 0; i < 8192 && !any; ++i)
         any = p[i] != 0;
      out += any ? '1' : '0';
   }
   std::free(buf);
   return st == PARVLIB_SUCCESS ? out : "<cannot read>";
}

TEST(StorageIoE2E, DatastoreIoTestModeWritesEveryOtherBlockAndExits)
{
   // The static runs the library's initialisation once per process, even if the test is repeated.
   static bool once = [] { return ParvLib_Init() == PARVLIB_SUCCESS; }();
   ASSERT_TRUE(once);
   TempHostLayout host;
   const std::string a = MakeDisk(host, "ds1", "a.zimg");
   const std::string b = MakeDisk(host, "ds1", "b.zimg");
   const std::string c = MakeDisk(host, "ds2", "c.zimg");
   auto run = RunTavd(host, {"--testmode-dscontrol", "[ds1] vm/a.zimg,[ds1] vm/b.zimg,[ds2] vm/c.zimg"});
   ASSERT_TRUE(run.status.exited) << run.err;
   EXPECT_EQ(run.status.code, 0) << run.err;
   EXPECT_NE(run.err.find("Waiting for disk '[ds2] vm/c.zimg' to complete."), std::string::npos) << run.err;
   std::string want;
   // Offsets 0, 8192, 16384 and 24576 give "0101": the odd-numbered blocks are written, the others
   // still read as zeros.
   for (uint64_t off = 0; off < kCapacity; off += 8192)
      want += off % 16384 == 8192 ? '1' : '0';
   for (const std::string& p : {a, b, c})
      EXPECT_EQ(WrittenBlocks(p), want) << p;

   // A disk that is not there ends the mode with an error.
   auto missing = RunTavd(host, {"--testmode-dscontrol", "[ds1] vm/a.zimg,[ds1] vm/none.zimg"});
   // The first disk exists, so only the second can be the missing one.
   ASSERT_TRUE(missing.status.exited) << missing.err;
   EXPECT_EQ(missing.status.code, 33) << missing.err;
}

} // namespace
