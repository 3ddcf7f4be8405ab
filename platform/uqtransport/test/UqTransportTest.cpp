// The transport library stand-in as a provider and its driver see it: extent
// sets, metadata lists, UUID text, and the rule that no callback runs inside
// the call that started it.
#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LumoTestThreads.h"
#include "tests/support/TempDir.h"

namespace {


thread_local bool tInsideCall = false;

// A provider that records what the library hands it.
struct Provider {
   std::mutex lock;
   std::condition_variable changed;
   UqSyncData* started = nullptr;
   uint32_t syncType = 99;
   std::map<std::string, std::string> options;
   bool startedInsideCall = true;
   int cancels = 0;

   static void OnStart(void* ctx, UqSyncData* sync, const UqTransportSyncSpec* spec)
   {
      auto* self = static_cast<Provider*>(ctx);
      std::lock_guard<std::mutex> g(self->lock);
      self->started = sync;
      self->startedInsideCall = tInsideCall;
      self->syncType = UqTransportSyncSpec_GetSyncType(spec);
      const UqTransportMetadata* list = UqTransportSyncSpec_GetOptions(spec);
      for (auto it = UqTransportMetadata_Begin(list); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
         self->options[UqTransportMetadata_GetKey(&it)] = UqTransportMetadata_GetValue(&it);
      }
      self->changed.notify_all();
   }
   static int OnCancel(void* ctx, UqSyncData* sync, int)
   {
      auto* self = static_cast<Provider*>(ctx);
      std::lock_guard<std::mutex> g(self->lock);
      ++self->cancels;
      return UqTransport_GetSyncConsumerData(sync) != nullptr ? 0 : 2;
   }
   UqSyncData* WaitStarted()
   {
      std::unique_lock<std::mutex> g(lock);
      changed.wait_for(g, std::chrono::seconds(10), [this] { return started != nullptr; });
      return started;
   }
};

class UqTransportTest : public TavTest::TempDirTest {
protected:
   static void SetUpTestSuite() { Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread); }

   void SetUp() override
   {
      TavTest::TempDirTest::SetUp();
      UqTransportCallbacks cbs{nullptr, nullptr, nullptr, Provider::OnStart, Provider::OnCancel};
      ASSERT_EQ(UqTransport_Create(&cbs, "TestProvider", &_provider, &TavTest::kLumoWorkers, 0, 1, &_transport), 0);
   }
   void TearDown() override
   {
      if (_transport != nullptr) {
         EXPECT_EQ(UqTransport_Destroy(_transport), 0);
      }
   }

   Provider _provider;
   UqTransport* _transport = nullptr;
};

UqUuid Uuid(uint8_t fill)
{
   UqUuid u;
   std::memset(u.bytes, fill, sizeof(u.bytes));
   return u;
}

TEST(UqExtentSet, RangesCardinalityAndIterators)
{
   UqExtentSetData* set = UqTransportExtentSet_Create(10, 20);
   EXPECT_EQ(UqTransportExtentSet_GetRangeMin(set), 10u);
   EXPECT_EQ(UqTransportExtentSet_GetRangeMax(set), 20u);
   EXPECT_EQ(UqTransportExtentSet_Add(set, 12), 0);
   EXPECT_EQ(UqTransportExtentSet_AddClosedRange(set, 15, 18), 0);
   EXPECT_EQ(UqTransportExtentSet_Add(set, 12), 0); // already held: no change
   // Outside the creation range: refused and nothing added.
   EXPECT_EQ(UqTransportExtentSet_Add(set, 9), UQ_STATUS_INVALID_ARGUMENT);
   EXPECT_EQ(UqTransportExtentSet_AddClosedRange(set, 19, 21), UQ_STATUS_INVALID_ARGUMENT);
   EXPECT_EQ(UqTransportExtentSet_GetCardinality(set), 5u);
   EXPECT_EQ(UqTransportExtentSet_RemoveClosedRange(set, 16, 17), 0);
   EXPECT_EQ(UqTransportExtentSet_RemoveClosedRange(set, 1, 5), 0);

   std::vector<uint64_t> seen;
   UqExtentSetIterator* it = UqTransportExtentSet_Begin(set);
   for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
      seen.push_back(UqTransportExtentSet_GetCurrentExtent(it));
   }
   UqTransportExtentSet_DestroyIterator(it);
   EXPECT_EQ(seen, (std::vector<uint64_t>{12, 15, 18}));

   it = UqTransportExtentSet_BeginAt(set, 13);
   ASSERT_FALSE(UqTransportExtentSet_IsEnd(it));
   EXPECT_EQ(UqTransportExtentSet_GetCurrentExtent(it), 15u);
   UqTransportExtentSet_DestroyIterator(it);
   it = UqTransportExtentSet_BeginAt(set, 19);
   EXPECT_TRUE(UqTransportExtentSet_IsEnd(it));
   UqTransportExtentSet_DestroyIterator(it);
   UqTransportExtentSet_Destroy(set);
}

TEST(UqMetadata, KeepsOrderAndDuplicates)
{
   UqTransportMetadata* list = UqTransport_CreateMetadata();
   EXPECT_EQ(UqTransport_AddMetadataItem(list, "b", "2"), 0);
   EXPECT_EQ(UqTransport_AddMetadataItem(list, "a", "1"), 0);
   EXPECT_EQ(UqTransport_AddMetadataItem(list, "b", "3"), 0);
   EXPECT_EQ(UqTransport_AddMetadataItem(list, nullptr, "x"), UQ_STATUS_INVALID_ARGUMENT);
   std::vector<std::string> items;
   for (auto it = UqTransportMetadata_Begin(list); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
      items.push_back(std::string(UqTransportMetadata_GetKey(&it)) + "=" + UqTransportMetadata_GetValue(&it));
   }
   EXPECT_EQ(items, (std::vector<std::string>{"b=2", "a=1", "b=3"}));
   UqTransport_DestroyMetadata(list);
   auto empty = UqTransportMetadata_Begin(nullptr);
   EXPECT_TRUE(UqTransportMetadata_IsEnd(&empty));
}

TEST(UqUuid, TextRoundTripAndRefusals)
{
   UqUuid u;
   ASSERT_EQ(UqUuid_FromString("0123ABCD-4567-89ab-cdef-0011223344FF", &u), 1);
   char text[37];
   UqUuid_ToString(&u, text);
   EXPECT_STREQ(text, "0123abcd-4567-89ab-cdef-0011223344ff");
   UqUuid before = u;
   for (const char* bad : {"", "0123abcd-4567-89ab-cdef-0011223344f", "0123abcd+4567-89ab-cdef-0011223344ff",
                           "0123abcg-4567-89ab-cdef-0011223344ff", "0123abcd-4567-89ab-cdef-0011223344ff0"}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(UqUuid_FromString(bad, &u), 0);
      EXPECT_EQ(std::memcmp(&u, &before, sizeof(u)), 0);
   }
}

TEST_F(UqTransportTest, SecondProviderOfOneNameIsRefused)
{
   UqTransportCallbacks cbs{nullptr, nullptr, nullptr, Provider::OnStart, Provider::OnCancel};
   UqTransport* second = reinterpret_cast<UqTransport*>(1);
   EXPECT_EQ(UqTransport_Create(&cbs, "TestProvider", &_provider, &TavTest::kLumoWorkers, 0, 1, &second),
             UQ_STATUS_ALREADY_REGISTERED);
   EXPECT_EQ(second, nullptr);
   UqTransportDriverSync req{};
   req.providerName = "NoSuchProvider";
   EXPECT_EQ(UqTransportDriver_StartSync(&req), nullptr);
}

TEST_F(UqTransportTest, SyncStartSnapshotReadsAndRetires)
{
   // A 3.5-extent image of 4 KiB extents, each extent filled with its number.
   std::string image = Join("disk.img");
   {
      std::ofstream out(image, std::ios::binary);
      for (int e = 0; e < 3; ++e) {
         out << std::string(4096, static_cast<char>('0' + e));
      }
      out << std::string(2048, '3');
   }
   uint64_t changed[] = {1, 3};
   UqTransportDriverDisk disk{Uuid(7), "disk-a", image.c_str(), 4096, changed, 2, 0, 0};
   std::string vmx = "config text";
   UqTransportDriverFile file{2, 0, vmx.data(), vmx.size()};
   UqTransportMetadata* options = UqTransport_CreateMetadata();
   UqTransport_AddMetadataItem(options, "tav.group.id", "g-1");
   UqTransportDriverSync req{"TestProvider", UQ_SYNC_TYPE_DELTA, Uuid(1), options, &disk, 1, &file, 1};
   tInsideCall = true;
   UqSyncData* sync = UqTransportDriver_StartSync(&req);
   tInsideCall = false;
   UqTransport_DestroyMetadata(options); // the library made its own copy
   ASSERT_NE(sync, nullptr);
   ASSERT_EQ(_provider.WaitStarted(), sync);
   EXPECT_FALSE(_provider.startedInsideCall);
   EXPECT_EQ(_provider.syncType, 1u);
   EXPECT_EQ(_provider.options["tav.group.id"], "g-1");

   uint32_t count = 0;
   const UqTransportDiskId* ids = nullptr;
   ASSERT_EQ(UqTransport_GetDiskIds(sync, &count, &ids), 0);
   ASSERT_EQ(count, 1u);
   EXPECT_STREQ(ids[0].diskId, "disk-a");

   UqSnapshotHandle* h = nullptr;
   UqUuid other = Uuid(9);
   EXPECT_EQ(UqTransport_GetSnapshotHandle(sync, &other, &h), UQ_STATUS_NOT_FOUND);
   ASSERT_EQ(UqTransport_GetSnapshotHandle(sync, &disk.diskKey, &h), 0);
   UqSnapshotHandle* second = nullptr;
   EXPECT_EQ(UqTransport_GetSnapshotHandle(sync, &disk.diskKey, &second), UQ_STATUS_BUSY);
   EXPECT_EQ(UqTransport_GetExtentSize(h), 4096u);
   EXPECT_EQ(UqTransport_GetDiskSizeInExtents(h), 4u);

   // Each asynchronous call: its callback never inside the call, exactly once.
   struct Calls {
      std::mutex lock;
      std::condition_variable cv;
      int done = 0;
      bool inside = false;
      std::vector<uint64_t> extents;
      uint64_t next = 99;
      uint64_t read = 0;
      uint64_t size = 0;
      void Done()
      {
         std::lock_guard<std::mutex> g(lock);
         inside = inside || tInsideCall;
         ++done;
         cv.notify_all();
      }
      void Wait(int n)
      {
         std::unique_lock<std::mutex> g(lock);
         ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return done >= n; }));
      }
   } calls;
   tInsideCall = true;
   ASSERT_EQ(UqTransport_GetSnapshotSize(
                h,
                [](void* c, int st, uint64_t size) {
                   EXPECT_EQ(st, 0);
                   static_cast<Calls*>(c)->size = size;
                   static_cast<Calls*>(c)->Done();
                },
                &calls),
             0);
   ASSERT_EQ(UqTransport_GetSnapshotExtents(
                h, 0, 3,
                [](void* c, int st, UqExtentSetData* set, uint64_t next) {
                   EXPECT_EQ(st, 0);
                   auto* self = static_cast<Calls*>(c);
                   UqExtentSetIterator* it = UqTransportExtentSet_Begin(set);
                   for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
                      self->extents.push_back(UqTransportExtentSet_GetCurrentExtent(it));
                   }
                   UqTransportExtentSet_DestroyIterator(it);
                   UqTransportExtentSet_Destroy(set);
                   self->next = next;
                   self->Done();
                },
                &calls),
             0);
   tInsideCall = false;
   calls.Wait(2);
   EXPECT_EQ(calls.size, 2u); // changed extents
   EXPECT_EQ(calls.extents, (std::vector<uint64_t>{1, 3}));
   EXPECT_EQ(calls.next, 0u);
   EXPECT_EQ(UqTransport_GetSnapshotExtents(
                h, 2, 4, [](void*, int, UqExtentSetData*, uint64_t) {}, nullptr),
             UQ_STATUS_INVALID_ARGUMENT);

   UqExtentSetData* want = UqTransportExtentSet_Create(0, 3);
   UqTransportExtentSet_Add(want, 1);
   UqTransportExtentSet_Add(want, 3);
   std::vector<uint8_t> buf(2 * 4096, 0xee);
   EXPECT_EQ(UqTransport_ReadSnapshotExtents(
                h, want, buf.data(), 4096, [](void*, int, uint64_t) {}, nullptr),
             UQ_STATUS_INVALID_ARGUMENT);
   tInsideCall = true;
   ASSERT_EQ(UqTransport_ReadSnapshotExtents(
                h, want, buf.data(), buf.size(),
                [](void* c, int st, uint64_t n) {
                   EXPECT_EQ(st, 0);
                   static_cast<Calls*>(c)->read = n;
                   static_cast<Calls*>(c)->Done();
                },
                &calls),
             0);
   tInsideCall = false;
   UqTransportExtentSet_Destroy(want);
   calls.Wait(3);
   EXPECT_EQ(calls.read, 8192u);
   EXPECT_EQ(buf[0], '1');
   EXPECT_EQ(buf[4095], '1');
   EXPECT_EQ(buf[4096], '3');
   EXPECT_EQ(buf[4096 + 2047], '3');
   EXPECT_EQ(buf[4096 + 2048], 0); // past the disk's end

   tInsideCall = true;
   ASSERT_EQ(UqTransport_RetireSnapshotExtents(
                h, 1, 1,
                [](void* c, int st) {
                   EXPECT_EQ(st, 0);
                   static_cast<Calls*>(c)->Done();
                },
                &calls),
             0);
   tInsideCall = false;
   calls.Wait(4);
   EXPECT_TRUE(UqTransportDriver_IsRetired(sync, &disk.diskKey, 1, 1));
   EXPECT_FALSE(UqTransportDriver_IsRetired(sync, &disk.diskKey, 1, 3));
   // A retired extent is no longer changed.
   calls.extents.clear();
   ASSERT_EQ(UqTransport_GetSnapshotExtents(
                h, 0, 3,
                [](void* c, int, UqExtentSetData* set, uint64_t) {
                   auto* self = static_cast<Calls*>(c);
                   self->extents.push_back(UqTransportExtentSet_GetCardinality(set));
                   UqTransportExtentSet_Destroy(set);
                   self->Done();
                },
                &calls),
             0);
   calls.Wait(5);
   EXPECT_EQ(calls.extents, (std::vector<uint64_t>{1}));
   EXPECT_FALSE(calls.inside);
   UqTransport_ReleaseSnapshotHandle(h);
   ASSERT_EQ(UqTransport_GetSnapshotHandle(sync, &disk.diskKey, &h), 0);
   UqTransport_ReleaseSnapshotHandle(h);

   // The entity's files.
   UqUuid pe = Uuid(1);
   EXPECT_EQ(UqTransport_GetPeFileMetadataCount(sync, &pe, 2), 1u);
   EXPECT_EQ(UqTransport_GetPeFileMetadataCount(sync, &pe, 4), 0u);
   EXPECT_EQ(UqTransport_GetPeFileMetadataCount(sync, &other, 2), 0u);
   EXPECT_EQ(UqTransport_GetPeFileMetadataSize(
                sync, &pe, 2, 1, [](void*, int, const UqUuid*, uint32_t, uint32_t, uint64_t) {}, nullptr),
             UQ_STATUS_NOT_FOUND);
   char fileBuf[6] = {};
   ASSERT_EQ(UqTransport_ReadPeFileMetadata(
                sync, &pe, 2, 0, 7, fileBuf, sizeof(fileBuf),
                [](void* c, int st, const UqUuid*, uint32_t key, uint32_t, uint64_t off, void*, uint64_t n) {
                   EXPECT_EQ(st, 0);
                   EXPECT_EQ(key, 2u);
                   EXPECT_EQ(off, 7u);
                   static_cast<Calls*>(c)->read = n;
                   static_cast<Calls*>(c)->Done();
                },
                &calls),
             0);
   calls.Wait(6);
   EXPECT_EQ(calls.read, 4u);
   EXPECT_EQ(std::string(fileBuf, 4), "text");

   // Progress, completion, cancel after completion.
   UqTransport_SetSyncConsumerData(sync, &_provider);
   EXPECT_EQ(UqTransportDriver_CancelSync(sync, 1), 0);
   EXPECT_EQ(UqTransport_SyncSetProgress(sync, 40), 0);
   EXPECT_EQ(UqTransportDriver_GetProgress(sync), 40u);
   UqTransport_SetSyncConsumerData(sync, nullptr);
   UqTransportMetadata* results = UqTransport_CreateMetadata();
   UqTransport_AddMetadataItem(results, "tav.error.detailed", "");
   EXPECT_EQ(UqTransport_SyncComplete(sync, 0, results), 0);
   EXPECT_EQ(UqTransport_SyncComplete(sync, 2, nullptr), UQ_STATUS_INVALID_ARGUMENT);
   int status = -1;
   ASSERT_EQ(UqTransportDriver_WaitComplete(sync, 1000, &status), 1);
   EXPECT_EQ(status, 0);
   EXPECT_EQ(UqTransportDriver_CompleteCount(sync), 2u);
   auto it = UqTransportMetadata_Begin(UqTransportDriver_GetResults(sync));
   ASSERT_FALSE(UqTransportMetadata_IsEnd(&it));
   EXPECT_STREQ(UqTransportMetadata_GetKey(&it), "tav.error.detailed");
   EXPECT_EQ(UqTransportDriver_CancelSync(sync, 1), 2);
   UqTransportDriver_Release(sync);
}

} // namespace
