// A temporary volumes root with datastores "ds1" and "ds2", for the tests of
// the disk layer and of the host object's disk operations. Datastore names
// are made unique per test, so that every test gets engines of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "platform/parvlib/ParvLib.h"
#include "server/core/TavWorkQueue.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "tests/support/TempDir.h"

namespace StorageTest {

class Env : public ::testing::Test {
protected:
   void SetUp() override
   {
      static bool once = [] {
         TavWorkQueue::CreateAll();
         ParvLib_Init();
         return true;
      }();
      (void)once;
      root = rootTmp.Path();
      Path::SetVolumesRoot(root + "/");
      static std::atomic<int> seq{0};
      const int n = seq++;
      ds1 = "ds" + std::to_string(getpid()) + "a" + std::to_string(n);
      ds2 = "ds" + std::to_string(getpid()) + "b" + std::to_string(n);
      std::filesystem::create_directories(root + "/" + ds1 + "/vm");
      std::filesystem::create_directories(root + "/" + ds2 + "/vm");
   }

   Path DiskPath(const std::string& ds, const std::string& name) { return Path(ds, "vm/" + name); }
   void CreateDisk(const Path& p, uint64_t bytes)
   {
      ASSERT_EQ(ParvLib_CreateDisk(p.FullPath().c_str(), bytes / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                PARVLIB_SUCCESS);
   }

   TavTest::TempDir rootTmp{"tav-storage"};
   std::string root, ds1, ds2;
};

// A temporary volumes root holding one empty datastore "ds1", for the tests
// of single files.
class Ds1Root : public ::testing::Test {
protected:
   void SetUp() override
   {
      root = rootTmp.Path();
      Path::SetVolumesRoot(root + "/");
      std::filesystem::create_directories(root + "/ds1");
   }
   TavTest::TempDir rootTmp{"tav-ds1"};
   std::string root;
};

// Aligned buffer for direct IO.
struct AlignedBuf {
   explicit AlignedBuf(size_t n, int fill = 0)
      : size(n)
   {
      if (posix_memalign(&p, 4096, n != 0 ? n : 512) != 0)
         std::abort();
      std::memset(p, fill, n);
   }
   ~AlignedBuf() { std::free(p); }
   AlignedBuf(const AlignedBuf&) = delete;
   AlignedBuf& operator=(const AlignedBuf&) = delete;
   uint8_t* data() const { return static_cast<uint8_t*>(p); }
   void* p = nullptr;
   size_t size;
};

// Waits for a completion that must run exactly once.
struct Waiter {
   std::promise<TavError> p;
   std::atomic<int> calls{0};
   std::function<void(const TavError&)> Fn()
   {
      return [this](const TavError& e) {
         if (calls++ == 0)
            p.set_value(e);
      };
   }
   TavError Wait() { return p.get_future().get(); }
};

} // namespace StorageTest
