// Local disk over a real sparse disk and a real group database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "server/core/ProcessSwitches.h"
#include "server/core/StatsEvents.h"
#include "server/db/DbSettings.h"
#include "server/storage/DiskSpaceTracker.h"
#include "server/storage/LocalDisk.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Drives a local disk from its opening to its close and compares three places that must agree: the
// disk file, the content id in its descriptor and the content id in the group's database. IO is
// accepted or refused by the call itself, and accepted IO answers later through a callback, which
// the tests wait for. Tests that check the bytes close the disk first and then read the file
// through a separate FileSystemDisk. Some tests lock the database from a second connection to hold
// back the store of a content id.
constexpr uint64_t kMiB = 1024 * 1024;

// SetUp leaves a 4 MiB sparse disk on file and its real content id in actualCid, but no database
// row and no LocalDisk. Each test adds those itself, so that it can choose the id to expect.
class LocalDiskTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("ld");
      diskPath = dir.Join("base.zimg");
      // The capacity is given in sectors, hence the division.
      ASSERT_EQ(
         ParvLib_CreateDisk(diskPath.FullPath().c_str(), 4 * kMiB / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
         PARVLIB_SUCCESS);
      ASSERT_OK(FileSystemDisk::GetDdbKey(diskPath, "longContentID", "", actualCid));
      ASSERT_FALSE(actualCid.empty());
   }
   void TearDown() override
   {
      // The disk object goes before the base class takes down the database it stores to.
      disk = Kernix::Ref<LocalDisk>();
      GroupDbTest::TearDown();
   }
   // The same id goes into the row and into the object. Passing anything but actualCid sets up a
   // mismatch with the descriptor.
   void Make(const std::string& expectedCid)
   {
      ASSERT_OK(db.AddDisk(g, d, diskPath, expectedCid, false, 1, false, std::nullopt));
      disk = Kernix::Ref<LocalDisk>(new LocalDisk(g, d, diskPath, expectedCid, false));
   }
   TavError Write(uint64_t offset, StorageTest::AlignedBuf& buf)
   {
      UpdateBuffer ub;
      ub.Set(offset, static_cast<uint32_t>(buf.size), buf.data());
      StorageTest::Waiter w;
      TavError err = disk->AddWrite(&ub, w.Fn());
      // A refused write never runs its callback, so waiting for it would hang. An accepted one is
      // waited for here, which also keeps ub and w alive until it completes.
      return err ? err : w.Wait();
   }
   std::string RowCid() { return Row().longContentId; }
   // Another connection holds the group database, so that a store of the
   // disk's content id waits (retrying) until LetGroupDbGo.
   void HoldGroupDb()
   {
      // 500 retries 20 ms apart give a blocked store about ten seconds, longer than the five
      // seconds for which a test watches the writes.
      DbSettings::OverrideForTest("dbRetrySleepUs", 20000);
      DbSettings::OverrideForTest("dbExecRetryCount", 500);
      const std::string file = dir.Join(DistDb::GroupDbFileName).FullPath();
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      // EXCLUSIVE takes the lock at once instead of at the first write, so the database is held as
      // soon as this returns.
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
   }
   void LetGroupDbGo()
   {
      ASSERT_EQ(sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(holder);
      holder = nullptr;
   }

   Path diskPath;
   std::string actualCid;
   Kernix::Ref<LocalDisk> disk;
   sqlite3* holder = nullptr;
};

TEST_F(LocalDiskTest, WriteReachesTheDiskAndStoresTheContentIdOnce)
{
   Make(actualCid);
   StorageTest::AlignedBuf buf(64 * 1024, 0x5a);
   ASSERT_OK(Write(8192, buf));
   EXPECT_EQ(disk->BytesWritten(), buf.size);
   ASSERT_OK(disk->Close());
   std::string now;
   // The write renewed the id, so it is read from the descriptor again; the row must match this
   // one and not actualCid.
   ASSERT_OK(FileSystemDisk::GetDdbKey(diskPath, "longContentID", "", now));
   EXPECT_EQ(RowCid(), now);

   Kernix::Ref<FileSystemDisk> fs;
   ASSERT_OK(FileSystemDisk::Open(diskPath, 0x8008, fs));
   StorageTest::AlignedBuf back(64 * 1024);
   StorageTest::Waiter w;
   fs->AsyncRead(8192, static_cast<uint32_t>(back.size), back.data(), w.Fn());
   ASSERT_OK(w.Wait());
   EXPECT_EQ(std::memcmp(back.data(), buf.data(), buf.size), 0);
   ASSERT_OK(fs->Close());
}

// The first write to complete after an open stores the disk's new content
// id; the disk's other writes do not wait for that store, here held back by
// another connection's lock on the group database.
TEST_F(LocalDiskTest, WritesGoOnWhileTheContentIdIsStored)
{
   Make(actualCid);
   // Opened while the database is still free, so that only the store after the first write meets
   // the lock.
   ASSERT_OK(disk->Open(false, true, true));
   ASSERT_NO_FATAL_FAILURE(HoldGroupDb());

   StorageTest::AlignedBuf bufs[2] = {StorageTest::AlignedBuf(4096, 0x11), StorageTest::AlignedBuf(4096, 0x22)};
   UpdateBuffer ubs[2];
   StorageTest::Waiter done[2];
   // Taken before any write is issued, because the polling below starts while the other thread may
   // still be issuing.
   std::future<TavError> answers[2] = {done[0].p.get_future(), done[1].p.get_future()};
   // Issued from a thread of their own: a write that waited for the disk's
   // lock must not keep this thread from letting the database go.
   auto issued = std::async(std::launch::async, [&] {
      for (int i = 0; i < 2; ++i) {
         // The writes cover 0 to 4096 and 8192 to 12288, so neither has to wait for an overlap
         // with the other.
         ubs[i].Set(static_cast<uint64_t>(i) * 8192, static_cast<uint32_t>(bufs[i].size), bufs[i].data());
         TavError err = disk->AddWrite(&ubs[i], done[i].Fn());
         if (err) {
            return err;
         }
      }
      return TavError::NONE;
   });
   // Whichever completes first waits for its store; the other must be
   // answered meanwhile.
   int answered = 0;
   for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        answered == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (auto& a : answers) {
         // A ready future stays ready, but the outer loop ends after the first round that finds
         // one, so no answer is counted twice.
         answered += a.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
      }
   }
   // Zero would mean that both writes waited for the store, and two that the store held up
   // neither.
   EXPECT_EQ(answered, 1) << "a write waited for the other one's content-id store";

   LetGroupDbGo();
   EXPECT_OK(issued.get());
   for (auto& a : answers) {
      EXPECT_OK(a.get());
   }
   ASSERT_OK(disk->Close());
   std::string now;
   ASSERT_OK(FileSystemDisk::GetDdbKey(diskPath, "longContentID", "", now));
   EXPECT_NE(now, actualCid);
   EXPECT_EQ(RowCid(), now);
}

// An unmap that renews the content id while a write's store of the id before
// it still runs: the row ends with the disk's id, whichever store the
// database takes first.
TEST_F(LocalDiskTest, TheRowEndsWithTheIdAnUnmapRenewedDuringAWritesStore)
{
   Make(actualCid);
   ASSERT_OK(disk->Open(false, true, true));
   ASSERT_NO_FATAL_FAILURE(HoldGroupDb());
   // The id the descriptor holds once it differs from `from`, or `from`.
   auto changedFrom = [&](const std::string& from) {
      std::string id = from;
      // Polls for at least five seconds before giving up. It reads the descriptor because the row
      // cannot change while the database is held.
      for (int i = 0; i < 500 && id == from; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
         EXPECT_OK(FileSystemDisk::GetDdbKey(diskPath, "longContentID", "", id));
      }
      return id;
   };

   StorageTest::AlignedBuf buf(4096, 0x33);
   UpdateBuffer ub;
   ub.Set(0, static_cast<uint32_t>(buf.size), buf.data());
   StorageTest::Waiter wrote, unmapped;
   auto issued = std::async(std::launch::async, [&] {
      TavError err = disk->AddWrite(&ub, wrote.Fn());
      if (err) {
         return err;
      }
      const std::string afterWrite = changedFrom(actualCid);
      // The write's completion is on its way to its store.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_NE(afterWrite, actualCid);
      // The unmap covers 64 KiB to 128 KiB, clear of the 4 KiB written at 0, so the two meet only
      // in the content id.
      return disk->AddUnmap(64 * 1024, 64 * 1024, unmapped.Fn());
   });
   ASSERT_OK(issued.get());
   std::string afterWrite;
   ASSERT_OK(FileSystemDisk::GetDdbKey(diskPath, "longContentID", "", afterWrite));
   const std::string afterUnmap = changedFrom(afterWrite);
   if (afterUnmap == afterWrite) {
      // Both callbacks use waiters on this test's stack, and the write's store is blocked by the
      // lock. The database is let go and both answers are awaited before the skip leaves the test.
      LetGroupDbGo();
      EXPECT_OK(wrote.Wait());
      EXPECT_OK(unmapped.Wait());
      GTEST_SKIP() << "this file system takes no unmap, so an unmap renews no id";
   }
   LetGroupDbGo();
   EXPECT_OK(wrote.Wait());
   EXPECT_OK(unmapped.Wait());
   ASSERT_OK(disk->Close());
   // If the write's older id were stored last, the row would keep it and the next open would find
   // a mismatch.
   EXPECT_EQ(RowCid(), afterUnmap);
}

TEST_F(LocalDiskTest, ContentIdMismatchRefusesIoUntilReset)
{
   // The descriptor holds actualCid, so the first write finds that the ids differ.
   Make("not-the-disk's-id");
   StorageTest::AlignedBuf buf(4096, 1);
   TavError err = Write(0, buf);
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskNeedsFullSync);
   EXPECT_TRUE(disk->HasCidMismatch());
   uint64_t cap = 0;
   // Only IO is refused: the capacity can still be asked while the ids differ.
   ASSERT_OK(disk->QueryDiskCapacity(cap));
   EXPECT_EQ(cap, 4 * kMiB);
   // The reset takes the disk's own id as the right one and stores it in the row, after which
   // writes are accepted again.
   ASSERT_OK(disk->ResetCidMismatch());
   EXPECT_FALSE(disk->HasCidMismatch());
   EXPECT_EQ(RowCid(), actualCid);
   ASSERT_OK(Write(0, buf));
}

// The range and the count of a checksum come from the peer: a range off the
// disk, or an answer larger than any reply may be, is refused before the
// digest buffer is allocated, and the disk still answers what fits.
TEST_F(LocalDiskTest, ChecksumRangeAndSizeAreCheckedBeforeTheBufferIsMade)
{
   // The fixture's 4 MiB disk is too small here: the largest answer allowed below covers 65536
   // chunks of 512 bytes, which is 32 MiB.
   const Path big = dir.Join("big.zimg");
   ASSERT_EQ(ParvLib_CreateDisk(big.FullPath().c_str(), 64 * kMiB / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
             PARVLIB_SUCCESS);
   std::string cid;
   ASSERT_OK(FileSystemDisk::GetDdbKey(big, "longContentID", "", cid));
   ASSERT_OK(db.AddDisk(g, d, big, cid, false, 1, false, std::nullopt));
   disk = Kernix::Ref<LocalDisk>(new LocalDisk(g, d, big, cid, false));
   struct Case {
      const char* name;
      uint64_t offset;
      uint32_t chunkSize;
      uint32_t count;
      uint32_t type;
      const char* message;
   };
   // The second case is 16385 chunks of 4096 bytes, one chunk over 64 MiB. In the third, 65536 *
   // 65536 is 2^32, which is 0 in 32 bits and would pass as an empty range. The last covers 32 MiB
   // + 512 bytes and so fits the disk, but its 65537 digests of 64 bytes make 4194368 bytes, 64
   // over the 4 MiB limit.
   const Case cases[] = {
      {"at the disk's end", 64 * kMiB, 512, 1, 1, "Offset too large for disk"},
      {"a chunk past the end", 0, 4096, 64 * kMiB / 4096 + 1, 1, "Operation length over the length of the disk"},
      {"a count whose length wraps in 32 bits", 0, 65536, 65536, 1, "Operation length over the length of the disk"},
      {"an answer over the reply limit", 0, 512, 65537, 2,
       "Unable to allocate checksum buffer (4194368 bytes, SHA512)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A refusal comes back as the return value alone; the callback must not run as well.
      TavError err =
         disk->Checksum(c.offset, c.chunkSize, c.count, Tav_DigestType(c.type),
                        [](TavError, std::vector<uint8_t>) { ADD_FAILURE() << "a refused call completed"; });
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find(c.message), std::string::npos) << err.Summarize();
   }
   // The largest answer that fits: 65536 SHA-512 digests, 4 MiB.
   std::promise<std::pair<TavError, size_t>> sums;
   // One digest fewer than in the refused case: 65536 * 64 bytes is exactly 4 MiB, so the limit
   // itself is allowed.
   ASSERT_OK(disk->Checksum(0, 512, 65536, Tav_DigestType(2), [&](TavError err, std::vector<uint8_t> digests) {
      sums.set_value({err, digests.size()});
   }));
   auto [err, size] = sums.get_future().get();
   EXPECT_OK(err);
   EXPECT_EQ(size, 4 * kMiB);
   ASSERT_OK(disk->Close());
}

TEST_F(LocalDiskTest, StoppedDiskRefusesIoAndChildNeedsAClosedDisk)
{
   Make(actualCid);
   StorageTest::AlignedBuf buf(4096, 1);
   disk->Stop();
   UpdateBuffer ub;
   ub.Set(0, 4096, buf.data());
   TavError err = disk->AddWrite(&ub, [](TavError) { ADD_FAILURE() << "callback of a refused write"; });
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Disk is stopped on check."), std::string::npos);
   ASSERT_OK(disk->TryStop()); // nests
   // Stops are counted, so the Stop and the TryStop above need a Resume each before IO is
   // accepted.
   disk->Resume();
   disk->Resume();
   ASSERT_OK(Write(0, buf));

   std::optional<std::string> uri;
   const Path child = dir.Join("child.zimg");
   // The write above left the disk open, so the child is refused and the disk's path must stay as
   // it was.
   EXPECT_ERR(disk->CreateChildDisk(child, ChildDiskParams(), uri));
   EXPECT_EQ(disk->GetPath(), diskPath);
   ASSERT_OK(disk->Close());
   EXPECT_OK(disk->Close()); // closed already
   ASSERT_OK(disk->CreateChildDisk(child, ChildDiskParams(), uri));
   // After a success the object stands for the child, and its path has moved there from the
   // parent.
   EXPECT_EQ(disk->GetPath(), child);
   EXPECT_TRUE(std::filesystem::exists(child.FullPath()));
}

TEST_F(LocalDiskTest, UnmapCompletesOnceAndLeavesZeros)
{
   Make(actualCid);
   StorageTest::AlignedBuf buf(128 * 1024, 0x77);
   ASSERT_OK(Write(0, buf));
   StorageTest::Waiter w;
   ASSERT_OK(disk->AddUnmap(0, 128 * 1024, w.Fn()));
   ASSERT_OK(w.Wait());
   EXPECT_EQ(w.calls.load(), 1);
   ASSERT_OK(disk->Close());

   Kernix::Ref<FileSystemDisk> fs;
   ASSERT_OK(FileSystemDisk::Open(diskPath, 0x8008, fs));
   // Filled with 0xff so that zeros found later must come from the read and not from the buffer.
   StorageTest::AlignedBuf back(128 * 1024, 0xff);
   StorageTest::Waiter r;
   fs->AsyncRead(0, static_cast<uint32_t>(back.size), back.data(), r.Fn());
   ASSERT_OK(r.Wait());
   StorageTest::AlignedBuf zeros(128 * 1024, 0);
   EXPECT_EQ(std::memcmp(back.data(), zeros.data(), zeros.size), 0);
   ASSERT_OK(fs->Close());
}

TEST_F(LocalDiskTest, OpenAndCloseArePostedAndWrittenBytesCounted)
{
   std::mutex m;
   std::vector<std::string> events;
   std::vector<StatsEvent> ioStats;
   // The sink captures locals of this test, so it has to be removed before they go. The lock is
   // there because events may arrive from other threads.
   StatsEvents::SetSink([&](const StatsEvent& e) {
      std::lock_guard<std::mutex> g(m);
      // rfind with position 0 matches only at the start, so this takes the events whose name
      // begins with "disk".
      if (e.Text("eventID").rfind("disk", 0) == 0) {
         events.push_back(e.Text("eventID") + " " + e.Text("diskID"));
      } else if (e.Text("eventID") == "ioStats") {
         ioStats.push_back(e);
      }
   });
   // Done by hand instead of through Make, since the space used must be set between adding the row
   // and creating the tracker, and the tracker must exist before the disk writes.
   ASSERT_OK(db.AddDisk(g, d, diskPath, actualCid, false, 1, false, std::nullopt));
   ASSERT_OK(db.SetDiskSpaceUsed(d, 4096)); // known: no measurement runs
   auto tracker = DiskSpaceTracker::Create(g, d, DiskSpaceTracker::UsageCallback());
   disk = Kernix::Ref<LocalDisk>(new LocalDisk(g, d, diskPath, actualCid, false));
   StorageTest::AlignedBuf buf(64 * 1024, 0x5a);
   ASSERT_OK(Write(0, buf));
   ASSERT_OK(Write(64 * 1024, buf));
   ASSERT_OK(disk->Close());
   // Closing again with nothing written tells no IO statistics.
   ASSERT_OK(disk->Open(false, true, false));
   ASSERT_OK(disk->Close());
   // With the sink gone, events and ioStats can be read below without the lock.
   StatsEvents::SetSink(nullptr);
   tracker->Unregister();
   // Two writes of 65536 bytes leave 131072 pending; with the 4096 stored before, the space used
   // comes to 135168.
   EXPECT_EQ(tracker->pendingBytes.load(), 2 * buf.size);
   EXPECT_EQ(tracker->GetSpaceUsed(), 4096 + 2 * buf.size);
   const std::string id = ToString(d);
   EXPECT_EQ(events,
             (std::vector<std::string>{"diskOpen " + id, "diskClose " + id, "diskOpen " + id, "diskClose " + id}));
   // The first close tells what the disk's own IO statistics collected of
   // the two writes.
   ASSERT_EQ(ioStats.size(), 1u);
   EXPECT_EQ(ioStats[0].Text("diskID"), id);
   EXPECT_EQ(ioStats[0].Int("StorageLatency.count"), 2);
   EXPECT_EQ(ioStats[0].Int("BlocksUncompressed.sum"), int64_t{2} * 64 * 1024);
}

TEST_F(LocalDiskTest, FakeDiskOpsCompleteWithoutTouchingTheDisk)
{
   // The switch holds for the whole process, so it is set in one of its own, where it cannot reach
   // other tests.
   TavTest::InFreshProcess([this] {
      ProcessSwitches::SetFakeDiskOps();
      Make(actualCid);
      StorageTest::AlignedBuf buf(64 * 1024, 0x5a);
      ASSERT_OK(Write(0, buf));
      // The write is answered as a success but counts no bytes.
      EXPECT_EQ(disk->BytesWritten(), 0u);

      std::promise<std::pair<TavError, std::vector<uint8_t>>> sums;
      ASSERT_OK(disk->Checksum(0, 64 * 1024, 2, Tav_DigestType(1), [&](TavError err, std::vector<uint8_t> digests) {
         sums.set_value({err, std::move(digests)});
      }));
      auto [sumErr, digests] = sums.get_future().get();
      EXPECT_OK(sumErr);
      // Two chunks at 16 bytes a digest give 32 bytes, all zero because nothing was read.
      EXPECT_EQ(digests, std::vector<uint8_t>(32, 0));

      Mirl_Vector* bits = Mirl_Alloc(4);
      // One bit is set beforehand, so a count of zero shows that the call cleared the vector and
      // did not just leave it alone.
      Mirl_Set(bits, 1);
      StorageTest::Waiter alloc;
      ASSERT_OK(disk->GetAllocatedBlocks(0, 64 * 1024, 4, bits, alloc.Fn()));
      EXPECT_OK(alloc.Wait());
      EXPECT_EQ(Mirl_Count(bits), 0u);
      Mirl_Free(bits);

      StorageTest::Waiter unmap;
      ASSERT_OK(disk->AddUnmap(0, 4096, unmap.Fn()));
      EXPECT_OK(unmap.Wait());
      ASSERT_OK(disk->Close());

      // Nothing reached the disk.
      Kernix::Ref<FileSystemDisk> fs;
      ASSERT_OK(FileSystemDisk::Open(diskPath, 0x8008, fs));
      StorageTest::AlignedBuf back(64 * 1024, 0xff);
      StorageTest::Waiter r;
      fs->AsyncRead(0, static_cast<uint32_t>(back.size), back.data(), r.Fn());
      ASSERT_OK(r.Wait());
      StorageTest::AlignedBuf zeros(64 * 1024, 0);
      EXPECT_EQ(std::memcmp(back.data(), zeros.data(), zeros.size), 0);
      ASSERT_OK(fs->Close());
   });
}

TEST_F(LocalDiskTest, ExtendGrowsTheDisk)
{
   Make(actualCid);
   // The new size is given in KiB: 8 * 1024 of them make 8 MiB, twice the size the disk was
   // created with.
   ASSERT_OK(disk->Extend(8 * 1024, false));
   uint64_t cap = 0;
   ASSERT_OK(disk->QueryDiskCapacity(cap));
   EXPECT_EQ(cap, 8 * kMiB);
}

} // namespace
