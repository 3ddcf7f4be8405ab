// A group database with one disk whose instances are real disk-library
// chains. Every instance writes sectors of its own and overwrites a shared
// sector, so a retained instance reads back exactly the data of its own
// point in time only when prunes merged, re-pointed and relinked correctly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/kernel/QmrDriver.h"
#include "server/lro/DiskPruneLro.h"
#include "server/storage/AsyncCombineRegistry.h"
#include "server/storage/GroupState.h"
#include "server/storage/HvkEventListener.h"
#include "tests/support/GroupDbTestEnv.h"
#include "shared/HostLayout.h"
#include "tests/support/ParvLibSync.h"
#include "tests/support/TavTestSupport.h"

namespace DiskChain {

using namespace TavServer;

constexpr uint64_t kSectors = 4096;
constexpr uint64_t kRun = 8; // sectors each instance writes of its own

// Sectors of an open handle read or written and waited for.
inline ParvLibError Io(bool write, ParvLibHandle h, uint64_t s, uint64_t n, void* buf)
{
   return TavTest::ParvLibSyncIo(write, h, s, n, buf);
}

struct Aligned {
   explicit Aligned(size_t n)
      : size(n),
        data(static_cast<uint8_t*>(std::aligned_alloc(4096, n)))
   {}
   ~Aligned() { std::free(data); }
   size_t size;
   uint8_t* data;
};

// Sectors [start, start + n) of the disk at p filled with `byte`.
inline void FillSectors(const Path& p, uint64_t start, uint64_t n, uint8_t byte)
{
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(p.FullPath().c_str(), 0, &h), PARVLIB_SUCCESS);
   Aligned buf(n * PARVLIB_SECTOR_SIZE);
   std::memset(buf.data, byte, buf.size);
   ASSERT_EQ(Io(true, h, start, n, buf.data), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
}

// The first n sectors of the disk at p.
inline std::vector<uint8_t> ReadSectors(const Path& p, uint64_t n)
{
   ParvLibHandle h = nullptr;
   EXPECT_EQ(ParvLib_Open(p.FullPath().c_str(), PARVLIB_OPEN_READ_ONLY, &h), PARVLIB_SUCCESS);
   Aligned buf(n * PARVLIB_SECTOR_SIZE);
   EXPECT_EQ(Io(false, h, 0, n, buf.data), PARVLIB_SUCCESS);
   ParvLib_Close(h);
   return {buf.data, buf.data + buf.size};
}

// What copies through the mirror driver need: the driver with its control
// node, loaded once per process, and the listener of its events.
inline void UseMirrorDriver()
{
   static bool driver = [] {
      std::filesystem::create_directories(TavShared::HostLayout::DevicesDir());
      EXPECT_EQ(QmrDriver_Load(TavShared::HostLayout::DevicesDir().c_str()), 0);
      EXPECT_OK(AsyncCombineRegistry::OpenControlNode());
      return true;
   }();
   ASSERT_TRUE(driver);
   if (!HvkEventListener::Get(0)) {
      ASSERT_OK(HvkEventListener::Create());
   }
}

// Runs the operation that `make` builds around the completion it is given
// and returns its result's error; `running` names it meanwhile, and
// `whileRunning` runs once it has started. Also checks that the finished
// operation is released: the completion holds a token that goes with it.
template <class Lro>
TavError RunReleased(std::atomic<Lro*>& running, const std::function<Kernix::Ref<Lro>(TavAsyncLro::DoneCallback)>& make,
                     const std::function<void(Lro*)>& whileRunning, const char* what)
{
   std::promise<TavError> done;
   auto token = std::make_shared<int>(0);
   std::weak_ptr<int> alive = token;
   Kernix::Ref<Lro> lro = make([&done, token](TavLro* l) { done.set_value(l->GetResult().error); });
   token.reset();
   running = lro.get();
   EXPECT_OK(lro->RunInt());
   if (whileRunning) {
      whileRunning(lro.get());
   }
   TavError err = done.get_future().get();
   running = nullptr;
   lro.Reset();
   for (int i = 0; i < 500 && !alive.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(alive.expired()) << "the finished " << what << " is never released";
   return err;
}

class DiskChainTest : public StorageTest::GroupDbTest {
protected:
   virtual std::string Tag() const { return "dc"; }
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup(Tag());
      group = Kernix::Ref<GroupState>(new GroupState(g));
   }
   void TearDown() override
   {
      group = nullptr;
      GroupDbTest::TearDown();
   }

   // Instance 0 is the base; every later one a redo log over the one before,
   // or a base disk of its own when listed in newBases.
   void MakeChain(int count, const std::set<int>& newBases = {})
   {
      ASSERT_OK(db.AddDisk(g, d, dir.Join("base.zimg"), "cid", false, 1, false, std::nullopt));
      ASSERT_EQ(ParvLib_CreateDisk(dir.Join("base.zimg").FullPath().c_str(), kSectors, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                PARVLIB_SUCCESS);
      WriteInstance(0, dir.Join("base.zimg"));
      for (int i = 1; i < count; ++i) {
         DbDiskInfo row = Row();
         DbDiskInstance cur;
         ASSERT_OK(db.GetDiskInstance(row.currentInstanceKey, cur));
         const bool base = newBases.count(i) > 0;
         ASSERT_OK(db.AddDiskInstance(d, false, cur.diskInstanceKey, base ? 0 : cur.depth + 1, std::nullopt, row));
         const std::string name = "inst" + std::to_string(i) + ".zimg";
         ASSERT_OK(db.SetDiskInstanceBasename(row.tempInstanceKey, name));
         const Path p = dir.Join(name);
         if (base) {
            ASSERT_EQ(ParvLib_CreateDisk(p.FullPath().c_str(), kSectors, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                      PARVLIB_SUCCESS);
            // A new base starts from the whole point in time before it.
            for (int j = 0; j < i; ++j) {
               WriteInstance(j, p);
            }
         } else {
            ParvLibHandle parent = nullptr;
            ASSERT_EQ(ParvLib_Open(dir.Join(cur.basename).FullPath().c_str(), 0, &parent), PARVLIB_SUCCESS);
            ParvLibCreateParam* param = nullptr;
            ASSERT_EQ(ParvLib_CreateChildCreateParam(parent, p.FullPath().c_str(), &param), PARVLIB_SUCCESS);
            ASSERT_EQ(ParvLib_CreateChild(parent, param, nullptr, nullptr), PARVLIB_SUCCESS);
            ParvLib_FreeCreateParam(param);
            ASSERT_EQ(ParvLib_Close(parent), PARVLIB_SUCCESS);
         }
         // The instance before is complete once the next one exists.
         ASSERT_OK(db.CommitDiskInstance(d, false, 1, 1 << 20, GroupInstanceFor(i - 1), 0, std::nullopt, std::nullopt));
         WriteInstance(i, p);
         keys.push_back(row.tempInstanceKey);
      }
      DbDiskInfo row = Row();
      keys.insert(keys.begin(), row.baseInstanceKey);
   }

   // The group instance that instance i completes (none by default).
   virtual DbKey GroupInstanceFor(int /*i*/) { return DbKey(); }

   // Starts group instance i ("pit<i>", 600 s after the one before) with the
   // protected machine's configuration file, whose one disk is source, and
   // with its NVRAM when asked; the caller adds what else it needs and ends
   // it with CompleteGroupInstance.
   DbKey StartInstanceWithConfig(int i, const Tav_DiskUUID& source, bool nvram)
   {
      DbKey key;
      const Timestamp start = InstanceStart(i);
      EXPECT_OK(db.StartNewInstance(g, "pit" + std::to_string(i), i + 1, 0, 1, start, "", key));
      const std::string qcf = "vm-" + std::to_string(i) + ".qcf";
      std::ofstream(dir.Join(qcf).FullPath(), std::ios::binary)
         << "displayName = \"vm\"\nscsi0:0.fileName = \"/protected/disk.kdisk\"\n"
         << "scsi0:0.tav_filter.rdid = \"" << ::ToString(source) << "\"\n";
      EXPECT_OK(db.AddFileWithInstance(g, key, 0, "vm.qcf", qcf, start, 0, "", true, start, 10));
      if (nvram) {
         const std::string name = "vm-" + std::to_string(i) + ".nvram";
         std::ofstream(dir.Join(name).FullPath(), std::ios::binary) << "nvram " << i;
         EXPECT_OK(db.AddFileWithInstance(g, key, 2, "vm.nvram", name, start, 0, "", true, start, 10));
      }
      return key;
   }
   void CompleteGroupInstance(const DbKey& key, int i)
   {
      const Timestamp start = InstanceStart(i);
      EXPECT_OK(db.CompleteInstance(g, key, 1 << 20, start, Timestamp(start.seconds + 60, 0), 60, 0, false, false));
   }
   static Timestamp InstanceStart(int i) { return Timestamp(1700000000 + 600 * i, 0); }

   // Sector 0 holds the writer's number; sectors [8(i+1), 8(i+2)) its own.
   void WriteInstance(int i, const Path& p)
   {
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(p.FullPath().c_str(), 0, &h), PARVLIB_SUCCESS);
      Aligned shared(PARVLIB_SECTOR_SIZE);
      std::memset(shared.data, 0x40 + i, shared.size);
      ASSERT_EQ(Io(true, h, 0, 1, shared.data), PARVLIB_SUCCESS);
      Aligned own(kRun * PARVLIB_SECTOR_SIZE);
      std::memset(own.data, 0x80 + i, own.size);
      ASSERT_EQ(Io(true, h, kRun * (i + 1), kRun, own.data), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
   }

   // The instance with that number reads back its own point in time.
   void ExpectPointInTime(int i, int count)
   {
      SCOPED_TRACE("instance " + std::to_string(i));
      DbDiskInstance inst;
      ASSERT_OK(db.GetDiskInstance(keys[i], inst));
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(dir.Join(inst.basename).FullPath().c_str(), 1, &h), PARVLIB_SUCCESS);
      const uint64_t n = kRun * (count + 2);
      Aligned buf(n * PARVLIB_SECTOR_SIZE);
      ASSERT_EQ(Io(false, h, 0, n, buf.data), PARVLIB_SUCCESS);
      ParvLib_Close(h);
      EXPECT_EQ(buf.data[0], 0x40 + i);
      for (int j = 0; j < count; ++j) {
         const uint8_t want = j <= i ? 0x80 + j : 0;
         const uint8_t* run = buf.data + kRun * (j + 1) * PARVLIB_SECTOR_SIZE;
         for (size_t b = 0; b < kRun * PARVLIB_SECTOR_SIZE; ++b) {
            ASSERT_EQ(run[b], want) << "run of instance " << j << " byte " << b;
         }
      }
   }

   DbDiskInstance Instance(int i)
   {
      DbDiskInstance inst;
      EXPECT_OK(db.GetDiskInstance(keys[i], inst));
      return inst;
   }

   bool RowExists(int i)
   {
      DbDiskInstance inst;
      return !db.GetDiskInstance(keys[i], inst);
   }

   TavError Prune(int i, PruneInstanceParams params = {})
   {
      Kernix::Ref<DiskPruneLro> lro =
         DiskPruneLro::Create(group, Instance(i), params, TavWorkQueue::ConsolidationWorkQueue, {}, true);
      return lro->Run();
   }

   // Names of the disk's files (descriptors and data) in the directory.
   std::set<std::string> Files()
   {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(dir.FullPath())) {
         const std::string n = e.path().filename().string();
         if (n.size() > 5 && n.substr(n.size() - 5) == ".zimg") {
            out.insert(n);
         }
      }
      return out;
   }

   Kernix::Ref<GroupState> group;
   std::vector<DbKey> keys;
};


} // namespace DiskChain
