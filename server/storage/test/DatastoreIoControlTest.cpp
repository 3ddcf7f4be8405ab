/*
 * Drives the per-datastore asynchronous IO engine through the file manager interface and checks
 * what reaches the callbacks, the kernel and the disk. A typical test creates an engine, opens
 * files under that engine's manager name, queues requests that complete into a Tally or a Gate,
 * waits, and compares the file with a computed pattern. Buffers, tallies and gates live on the
 * test's stack, so completions have to arrive before the test returns. The depth option, fake IO,
 * stress points and statistics sink are shared by the whole process, and the tests that change
 * them put them back.
 */
#include "server/storage/DatastoreIoControl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernix/Stress.h"
#include "platform/kwimgr/KwiMgr.h"
#include "platform/nep/NepIO.h"
#include "platform/parvlib/ParvLib.h"
#include "server/core/StatsEvents.h"
#include "server/storage/DatastoreIoControlOptions.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/SysCallCheck.h"

namespace TavServer {
namespace {

using StorageTest::AlignedBuf;

// Counts completions, keeps the first failure and the order of the cookies.
struct Tally {
   std::mutex m;
   std::condition_variable cv;
   int done = 0;
   int failed = 0;
   // Stays 0 until a request fails, so tests print it along with the failure count.
   KwiMgr_Result firstError = 0;
   std::vector<uint32_t> cookies; // in the order of completion
   static void Cb(void* cd, uint32_t cookie, uint64_t, KwiMgr_Result r)
   {
      auto* t = static_cast<Tally*>(cd);
      std::lock_guard<std::mutex> g(t->m);
      t->cookies.push_back(cookie);
      // The old value of failed is 0 only for the first failure, so later ones are counted without
      // replacing firstError.
      if (r != 0 && t->failed++ == 0)
         t->firstError = r;
      ++t->done;
      // Notified with the mutex still held: a waiter cannot return from WaitFor, and let a Tally
      // on its stack go, while this callback is still using cv.
      t->cv.notify_all();
   }
   void WaitFor(int n)
   {
      std::unique_lock<std::mutex> g(m);
      // The predicate is tested before sleeping, so completions that came before the call count
      // too.
      cv.wait(g, [&] { return done >= n; });
   }
};

// Holds the IO thread inside the completion of one request until opened,
// so that what is queued meanwhile waits in the engine's queue.
struct Gate {
   std::mutex m;
   std::condition_variable cv;
   // Both flags go from false to true once and stay there, so an Open that comes before the wait
   // in Hold is not lost.
   bool entered = false, open = false;
   static void Hold(void* cd, uint32_t, uint64_t, KwiMgr_Result)
   {
      auto* g = static_cast<Gate*>(cd);
      std::unique_lock<std::mutex> l(g->m);
      g->entered = true;
      g->cv.notify_all();
      // This blocks the thread that delivers completions, so the engine makes no progress until
      // Open. The wait gives up the mutex, which lets WaitEntered and Open take it meanwhile.
      g->cv.wait(l, [&] { return g->open; });
   }
   void WaitEntered()
   {
      std::unique_lock<std::mutex> l(m);
      // Requests queued before this returns might still be taken by the IO thread; those queued
      // after it stay in the engine's queue until the gate opens.
      cv.wait(l, [&] { return entered; });
   }
   void Open()
   {
      std::lock_guard<std::mutex> l(m);
      open = true;
      cv.notify_all();
   }
};

class DatastoreIoControlTest : public StorageTest::Env {
protected:
   // The engine of ds1, made to keep at most `depth` requests in the kernel.
   // REQUIRES: no engine of ds1 is alive.
   Kernix::Ref<DatastoreIoControl> EngineWithDepth(unsigned depth)
   {
      // The depth is taken when the engine is created, so the option needs its new value only
      // around that call and later engines get the usual one. If an engine of ds1 were alive,
      // CreateForDatastore would hand that one back with the depth it already has.
      const unsigned saved = DatastoreIoControlOptions::datastoreMaxIo;
      DatastoreIoControlOptions::datastoreMaxIo = depth;
      auto e = DatastoreIoControl::CreateForDatastore(ds1);
      DatastoreIoControlOptions::datastoreMaxIo = saved;
      return e;
   }
   // The manager name ties the file to the engine: requests queued on the returned handle go
   // through e. The caller closes the handle. A failed open is recorded with EXPECT because ASSERT
   // cannot be used in a function that returns a value.
   KwiMgr_File* OpenThrough(DatastoreIoControl& e, const std::string& path)
   {
      KwiMgr_File* f = nullptr;
      KwiMgr_Result r = KwiMgr_OpenFile(e.GetManagerName().c_str(), path.c_str(),
                                        NEPIO_ACCESS_WRITE | NEPIO_ACCESS_UNBUFFERED, NEPIO_OPEN_CREATE, &f);
      EXPECT_EQ(r, 0u);
      return f;
   }
   // Fills each 512-byte sector with one value, block * 31 plus the sector's number in the block,
   // cut to a byte. Sector 2 of block 3 holds 95, for example. Neighbouring blocks start 31 apart,
   // so a 4 KiB block written in its neighbour's place, or with its sectors mixed up, does not
   // compare equal.
   static void Pattern(uint8_t* p, size_t n, uint64_t block)
   {
      for (size_t i = 0; i < n; ++i)
         p[i] = static_cast<uint8_t>(block * 31 + i / 512);
   }
   // Reads the file with plain IO and checks every block's pattern.
   static void Verify(const std::string& path, uint64_t blocks, size_t blockSize)
   {
      int fd = -1;
      ASSERT_SYS_OK(fd = ::open(path.c_str(), O_RDONLY), path);
      std::vector<uint8_t> got(blockSize), want(blockSize);
      for (uint64_t b = 0; b < blocks; ++b) {
         // Uses a descriptor of its own, so the check does not depend on the engine under test. A
         // short read fails here too, which catches a file that ends early.
         ASSERT_EQ(::pread(fd, got.data(), blockSize, b * blockSize), static_cast<ssize_t>(blockSize));
         Pattern(want.data(), blockSize, b);
         ASSERT_EQ(got, want) << path << " block " << b;
      }
      ::close(fd);
   }
};

TEST_F(DatastoreIoControlTest, ManyConcurrentWritesAcrossTwoDatastores)
{
   auto e1 = DatastoreIoControl::CreateForDatastore(ds1);
   auto e2 = DatastoreIoControl::CreateForDatastore(ds2);
   ASSERT_TRUE(e1 && e2);
   EXPECT_NE(e1.get(), e2.get());
   // While e1 is alive, asking for the same datastore gives the same engine, so all files of ds1
   // share one queue and one capacity.
   EXPECT_EQ(DatastoreIoControl::CreateForDatastore(ds1).get(), e1.get());
   constexpr size_t kBlock = 4096;
   constexpr uint64_t kBlocks = 1024;
   const std::string paths[4] = {root + "/" + ds1 + "/a", root + "/" + ds1 + "/b", root + "/" + ds2 + "/c",
                                 root + "/" + ds2 + "/d"};
   KwiMgr_File* files[4] = {OpenThrough(*e1, paths[0]), OpenThrough(*e1, paths[1]), OpenThrough(*e2, paths[2]),
                            OpenThrough(*e2, paths[3])};
   // One buffer serves all four writers. That works without a lock because it is filled before the
   // threads start and writes only read from it.
   AlignedBuf data(kBlock * kBlocks);
   for (uint64_t b = 0; b < kBlocks; ++b)
      Pattern(data.data() + b * kBlock, kBlock, b);
   Tally tally;
   std::vector<std::thread> writers;
   for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
         for (uint64_t b = 0; b < kBlocks; ++b) {
            struct iovec iov = {data.data() + b * kBlock, kBlock};
            // A request with a callback returns the "queued" result at once; its outcome arrives
            // later through the callback.
            ASSERT_EQ(KwiMgr_Queue(files[t], &iov, 1, KWIMGR_OP_WRITE, b * kBlock, kBlock, 0, Tally::Cb, &tally),
                      KWIMGR_MAKE_RESULT(KWIMGR_KIND_QUEUED, 0));
         }
      });
   }
   for (auto& w : writers)
      w.join();
   // Joining the writers only proves that everything was queued. The 4 * 1024 = 4096 completions
   // have to be awaited separately before the files are closed and read back.
   tally.WaitFor(4 * kBlocks);
   EXPECT_EQ(tally.failed, 0) << std::hex << tally.firstError;
   EXPECT_LE(e1->GetMaxInKernel(), e1->GetCapacity());
   for (int t = 0; t < 4; ++t) {
      EXPECT_FALSE(KwiMgr_SyncFile(files[t]));
      EXPECT_EQ(KwiMgr_CloseFile(files[t]), 0u);
      Verify(paths[t], kBlocks, kBlock);
   }
}

TEST_F(DatastoreIoControlTest, FullKernelContextNeverFailsAWrite)
{
   auto e = EngineWithDepth(4);
   ASSERT_TRUE(e);
   EXPECT_EQ(e->GetCapacity(), 4u);
   const std::string path = root + "/" + ds1 + "/full";
   KwiMgr_File* f = OpenThrough(*e, path);
   constexpr uint64_t kBlocks = 600;
   AlignedBuf data(4096 * kBlocks);
   for (uint64_t b = 0; b < kBlocks; ++b)
      Pattern(data.data() + b * 4096, 4096, b);
   Tally tally;
   // 600 requests against a depth of 4: what does not fit has to wait in the engine's queue and be
   // submitted as completions make room. A full context must not show up as a failed write.
   for (uint64_t b = 0; b < kBlocks; ++b) {
      struct iovec iov = {data.data() + b * 4096, 4096};
      KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, b * 4096, 4096, 0, Tally::Cb, &tally);
   }
   tally.WaitFor(kBlocks);
   EXPECT_EQ(tally.failed, 0) << std::hex << tally.firstError;
   EXPECT_LE(e->GetMaxInKernel(), 4u);
   // A maximum of 0 would satisfy the upper bound as well, so this makes sure that the writes
   // really went through the kernel.
   EXPECT_GT(e->GetMaxInKernel(), 0u);
   KwiMgr_CloseFile(f);
   Verify(path, kBlocks, 4096);
}

// A kernel that takes nothing with none of the engine's requests in it
// (EAGAIN) gives no completion to wait for: the engine asks again after
// pauses, rather than failing the requests or asking without pause.
TEST_F(DatastoreIoControlTest, AKernelThatTakesNothingIsAskedAgainAfterPauses)
{
   auto& point = DatastoreIoControlOptions::errorsIoSubmitAgain;
   ASSERT_TRUE(point);
   struct Restore {
      Kernix::Ref<Kernix::StressOption> p;
      // The stress point outlives the test, so its level goes back to 0 on every way out of the
      // scope; left on, it would disturb the engines of later tests.
      ~Restore() { p->level = 0; }
   } restore{point};
   auto e = EngineWithDepth(4);
   ASSERT_TRUE(e);
   const std::string path = root + "/" + ds1 + "/again";
   KwiMgr_File* f = OpenThrough(*e, path);
   constexpr uint64_t kBlocks = 20;
   AlignedBuf data(4096 * kBlocks);
   for (uint64_t b = 0; b < kBlocks; ++b)
      Pattern(data.data() + b * 4096, 4096, b);
   // The counter is cleared before the point is switched on, so it holds only the hits of this
   // test.
   point->hitCount = 0;
   point->level = 1;
   Tally tally;
   for (uint64_t b = 0; b < kBlocks; ++b) {
      struct iovec iov = {data.data() + b * 4096, 4096};
      KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, b * 4096, 4096, 0, Tally::Cb, &tally);
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   {
      std::lock_guard<std::mutex> g(tally.m);
      EXPECT_EQ(tally.done, 0) << "none fails while the kernel takes nothing";
   }
   // More than one hit in the 300 ms shows that the engine asks again by itself, with no
   // completion to wake it. Fewer than 40 shows that it sleeps in between, as a busy loop would
   // reach far more.
   EXPECT_GT(point->hitCount.load(), 1);
   EXPECT_LT(point->hitCount.load(), 40) << "asked again only after pauses";
   // This has to come before the wait: while the point is on, no request completes and WaitFor
   // would never return.
   point->level = 0;
   tally.WaitFor(kBlocks);
   EXPECT_EQ(tally.failed, 0) << std::hex << tally.firstError;
   KwiMgr_CloseFile(f);
   Verify(path, kBlocks, 4096);
}

// A wait for completions that keeps failing is tried again after pauses,
// then the requests in the kernel fail (once the kernel let go of them) and
// the engine goes on with a new context.
TEST_F(DatastoreIoControlTest, AWaitForCompletionsThatKeepsFailingFailsTheRequestsInTheKernel)
{
   auto& point = DatastoreIoControlOptions::errorsIoGetEvents;
   ASSERT_TRUE(point);
   struct Restore {
      Kernix::Ref<Kernix::StressOption> p;
      ~Restore() { p->level = 0; }
   } restore{point};
   auto e = EngineWithDepth(4);
   ASSERT_TRUE(e);
   const std::string path = root + "/" + ds1 + "/reap";
   KwiMgr_File* f = OpenThrough(*e, path);
   constexpr uint64_t kBlocks = 4;
   AlignedBuf data(4096 * kBlocks);
   for (uint64_t b = 0; b < kBlocks; ++b)
      Pattern(data.data() + b * 4096, 4096, b);
   // Queues one write for each of the four blocks and returns once all have completed, whether
   // they failed or not. With a depth of 4 the whole batch fits in the kernel together.
   auto writeAll = [&](Tally& tally) {
      for (uint64_t b = 0; b < kBlocks; ++b) {
         struct iovec iov = {data.data() + b * 4096, 4096};
         KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, b * 4096, 4096, 0, Tally::Cb, &tally);
      }
      tally.WaitFor(kBlocks);
   };
   point->hitCount = 0;
   point->level = 1;
   Tally failing;
   const auto t0 = std::chrono::steady_clock::now();
   writeAll(failing);
   const auto waited = std::chrono::steady_clock::now() - t0;
   point->level = 0;
   EXPECT_EQ(failing.failed, static_cast<int>(kBlocks));
   EXPECT_EQ(failing.firstError, KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, EIO)) << std::hex << failing.firstError;
   // The clock covers the whole batch up to its last failure, so an engine that gave up at the
   // first failed wait would fall short of this bound.
   EXPECT_GE(waited, std::chrono::milliseconds(250)) << "failed only after pauses";
   EXPECT_LE(point->hitCount.load(), 2 * 6) << "a few waits, not one per turn of a busy loop";
   // Nothing may still be counted as in the kernel after the failures, or the next batch would
   // find less room.
   EXPECT_EQ(e->GetInKernel(), 0u);

   Tally working;
   // The same engine and file handle are used again, which shows that the failure was not final.
   // This batch writes every block anew, so Verify does not depend on what the failed one left
   // behind.
   writeAll(working);
   EXPECT_EQ(working.failed, 0) << std::hex << working.firstError;
   KwiMgr_CloseFile(f);
   Verify(path, kBlocks, 4096);
}

TEST_F(DatastoreIoControlTest, FakeIoCompletesWithoutTouchingTheFile)
{
   // The mode is read when the engine is created: e stays fake although the flag is cleared right
   // after, and engines created later do real IO.
   DatastoreIoControl::SetFakeIo(true);
   auto e = DatastoreIoControl::CreateForDatastore(ds1);
   DatastoreIoControl::SetFakeIo(false);
   ASSERT_TRUE(e);
   EXPECT_EQ(e->GetCapacity(), 65536u);
   const std::string path = root + "/" + ds1 + "/fake";
   KwiMgr_File* f = OpenThrough(*e, path);
   AlignedBuf data(8192, 'x');
   // A promise in place of a Tally, because this test also checks the byte count, which Tally
   // drops. It can be set only once, so it serves a single request.
   struct Done {
      std::promise<std::pair<uint64_t, KwiMgr_Result>> p;
      static void Cb(void* cd, uint32_t, uint64_t bytes, KwiMgr_Result r)
      {
         static_cast<Done*>(cd)->p.set_value({bytes, r});
      }
   } done;
   struct iovec iov[2] = {{data.data(), 4096}, {data.data() + 4096, 4096}};
   ASSERT_EQ(KwiMgr_Queue(f, iov, 2, KWIMGR_OP_WRITE, 0, 8192, 0, Done::Cb, &done),
             KWIMGR_MAKE_RESULT(KWIMGR_KIND_QUEUED, 0));
   auto [bytes, result] = done.p.get_future().get();
   // Success is reported with the full length, 2 * 4096, just as a real write would report it.
   EXPECT_EQ(bytes, 8192u);
   EXPECT_EQ(result, 0u);
   EXPECT_EQ(e->GetMaxInKernel(), 0u) << "nothing reached the kernel";
   KwiMgr_CloseFile(f);
   // Opening created the file, but no write extended it.
   EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(DatastoreIoControlTest, SynchronousCallsRunOnTheCallingThread)
{
   auto e = DatastoreIoControl::CreateForDatastore(ds1);
   KwiMgr_File* f = OpenThrough(*e, root + "/" + ds1 + "/sync");
   AlignedBuf data(8192);
   Pattern(data.data(), 8192, 3);
   struct iovec whole = {data.data(), 8192};
   // Without a callback the call does the IO before it returns and gives the final result, 0, in
   // place of the "queued" one. With an iovec count of 0 the first base is taken as one plain
   // buffer and the length comes from the size argument.
   ASSERT_EQ(KwiMgr_Queue(f, &whole, 0, KWIMGR_OP_WRITE, 4096, 8192, 0, nullptr, nullptr), 0u);
   uint64_t size = 0;
   ASSERT_EQ(KwiMgr_GetFileSize(f, &size), 0u);
   // The write began at 4096 and was 8192 long, so the file ends at 12288.
   EXPECT_EQ(size, 12288u);

   // Two iovecs, one iovec and none (straight into the first base) read the
   // same bytes.
   for (uint32_t count : {2u, 1u, 0u}) {
      // The data holds the values 93 to 108 (3 * 31 plus sectors 0 to 15), so any byte left at
      // 0xee (238) shows up in the comparison.
      AlignedBuf a(4096, 0xee), b(4096, 0xee);
      struct iovec iov[2] = {{a.data(), 4096}, {b.data(), 4096}};
      AlignedBuf both(8192, 0xee);
      struct iovec one = {both.data(), 8192};
      const struct iovec* v = count == 2 ? iov : &one;
      ASSERT_EQ(KwiMgr_Queue(f, v, count, KWIMGR_OP_READ, 4096, 8192, 0, nullptr, nullptr), 0u) << count;
      if (count == 2) {
         EXPECT_EQ(std::memcmp(a.data(), data.data(), 4096), 0);
         EXPECT_EQ(std::memcmp(b.data(), data.data() + 4096, 4096), 0);
      } else {
         EXPECT_EQ(std::memcmp(both.data(), data.data(), 8192), 0) << count;
      }
   }
   EXPECT_FALSE(KwiMgr_SyncFile(f)) << "nothing was queued";
   int avail = -1;
   EXPECT_EQ(KwiMgr_Ioctl(f, FIONREAD, &avail), 0u);
   // A request code the file does not know comes back as an errno result, not as success.
   EXPECT_EQ(KwiMgr_Ioctl(f, 0x7fff, nullptr), KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ENOTTY));
   ASSERT_EQ(KwiMgr_TruncateFile(f, 4096), 0u);
   ASSERT_EQ(KwiMgr_GetFileSize(f, &size), 0u);
   EXPECT_EQ(size, 4096u);
   KwiMgr_CloseFile(f);
}

TEST_F(DatastoreIoControlTest, ExitDrainsIoInFlight)
{
   auto e = DatastoreIoControl::CreateForDatastore(ds1);
   ASSERT_TRUE(e);
   const std::string path = root + "/" + ds1 + "/drain";
   KwiMgr_File* f = OpenThrough(*e, path);
   constexpr uint64_t kBlocks = 2000;
   AlignedBuf data(4096 * kBlocks);
   for (uint64_t b = 0; b < kBlocks; ++b)
      Pattern(data.data() + b * 4096, 4096, b);
   Tally tally;
   for (uint64_t b = 0; b < kBlocks; ++b) {
      struct iovec iov = {data.data() + b * 4096, 4096};
      KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, b * 4096, 4096, 0, Tally::Cb, &tally);
   }
   // Exit returns only when every queued request has completed. The check below relies on that: it
   // reads the tally without waiting, so an early return would show as fewer than 2000.
   e->Exit();
   {
      std::lock_guard<std::mutex> g(tally.m);
      EXPECT_EQ(tally.done, static_cast<int>(kBlocks));
      EXPECT_EQ(tally.failed, 0);
   }
   EXPECT_EQ(e->GetInKernel(), 0u);
   // After the thread has ended a request is refused, not left hanging.
   Tally late;
   struct iovec iov = {data.data(), 4096};
   // The refusal still goes through the callback, so a caller that waits for its completion is
   // released even though the engine has ended.
   KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, 0, 4096, 0, Tally::Cb, &late);
   late.WaitFor(1);
   EXPECT_EQ(late.firstError, KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ECANCELED));
   KwiMgr_CloseFile(f);
   Verify(path, kBlocks, 4096);
}

// The IO thread is held inside a completion while requests queue up, so
// that they are certainly not in the kernel when they are cancelled.
TEST_F(DatastoreIoControlTest, CancelledRequestsCompleteWithECANCELED)
{
   auto e = DatastoreIoControl::CreateForDatastore(ds1);
   KwiMgr_File* f = OpenThrough(*e, root + "/" + ds1 + "/cancel");
   AlignedBuf data(4096);
   Gate gate;
   struct iovec iov = {data.data(), 4096};
   KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, 0, 4096, 0, Gate::Hold, &gate);
   gate.WaitEntered();
   // Queued requests of every file are cancelled.
   KwiMgr_File* f2 = OpenThrough(*e, root + "/" + ds1 + "/cancel-2");
   Tally tally;
   // Even numbers go to f and odd ones to f2, five each, so cancelling the requests of one file
   // only would leave the count at 5.
   for (int i = 0; i < 10; ++i)
      KwiMgr_Queue(i % 2 == 0 ? f : f2, &iov, 1, KWIMGR_OP_WRITE, 4096, 4096, 0, Tally::Cb, &tally);
   // Called while the IO thread is still held, so it must not wait for that thread. The gate opens
   // afterwards, and the wait for the ten completions follows.
   e->CancelDeferredIos();
   gate.Open();
   tally.WaitFor(10);
   EXPECT_EQ(tally.failed, 10);
   // A result carries its code in the upper 16 bits and its kind in the lower ones; 125 is
   // ECANCELED on Linux.
   EXPECT_EQ(tally.firstError, (125u << 16) | 2u);
   KwiMgr_CloseFile(f);
   KwiMgr_CloseFile(f2);
}

TEST_F(DatastoreIoControlTest, FilesWithQueuedRequestsTakeTurns)
{
   // One request in the kernel at a time, so that completions come in the
   // order the IO thread takes requests from the queue.
   auto e = EngineWithDepth(1);
   ASSERT_TRUE(e);
   KwiMgr_File* files[3] = {OpenThrough(*e, root + "/" + ds1 + "/turn-a"),
                            OpenThrough(*e, root + "/" + ds1 + "/turn-b"),
                            OpenThrough(*e, root + "/" + ds1 + "/turn-c")};
   AlignedBuf data(4096);
   // Completions in order; the first request holds the IO thread until the
   // rest are queued.
   Gate gate;
   struct iovec iov = {data.data(), 4096};
   // This request is not tallied; it only occupies the IO thread, so that all six counted ones are
   // queued before the first of them is taken.
   KwiMgr_Queue(files[0], &iov, 1, KWIMGR_OP_WRITE, 0, 4096, 0, Gate::Hold, &gate);
   gate.WaitEntered();
   // Cookies: file * 10 + the request's number within its file.
   Tally tally;
   const int perFile[3] = {3, 2, 1};
   for (int f = 0; f < 3; ++f)
      for (int i = 0; i < perFile[f]; ++i)
         KwiMgr_Queue(files[f], &iov, 1, KWIMGR_OP_WRITE, 4096 * static_cast<uint64_t>(i), 4096,
                      static_cast<uint32_t>(f * 10 + i), Tally::Cb, &tally);
   gate.Open();
   tally.WaitFor(6);
   EXPECT_EQ(tally.failed, 0);
   // Each round takes one request from every file that still has any: 0, 10, 20, then 1, 11, then
   // 2. Serving in order of arrival would give 0, 1, 2, 10, 11, 20, and a file with a long queue
   // would hold up the others.
   EXPECT_EQ(tally.cookies, (std::vector<uint32_t>{0, 10, 20, 1, 11, 2}));
   for (KwiMgr_File* f : files) {
      EXPECT_FALSE(KwiMgr_SyncFile(f));
      EXPECT_EQ(KwiMgr_CloseFile(f), 0u);
   }
}

TEST_F(DatastoreIoControlTest, VectoredReadsAreScattered)
{
   auto e = DatastoreIoControl::CreateForDatastore(ds1);
   const std::string path = root + "/" + ds1 + "/vec";
   KwiMgr_File* f = OpenThrough(*e, path);
   AlignedBuf data(17 * 4096);
   for (uint64_t b = 0; b < 17; ++b)
      Pattern(data.data() + b * 4096, 4096, b);
   struct iovec one = {data.data(), data.size};
   ASSERT_EQ(KwiMgr_Queue(f, &one, 1, KWIMGR_OP_WRITE, 0, data.size, 0, nullptr, nullptr), 0u);
   for (uint32_t n : {1u, 2u, 16u, 17u}) {
      // Splits the 69632 bytes into n equal parts, rounded down to whole sectors. For 16 parts
      // that is 4352 cut to 4096, so the read covers 65536 bytes; 17 parts of 4096 cover
      // everything.
      std::vector<std::vector<uint8_t>> parts(n, std::vector<uint8_t>(17 * 4096 / n / 512 * 512));
      const size_t each = parts[0].size();
      std::vector<struct iovec> iov;
      for (auto& p : parts)
         iov.push_back({p.data(), each});
      Tally tally;
      if (n == 1) {
         // One iovec through a synchronous call: an allocated buffer, then copied out.
         ASSERT_EQ(KwiMgr_Queue(f, iov.data(), 1, KWIMGR_OP_READ, 0, each, 0, nullptr, nullptr), 0u);
      } else {
         KwiMgr_Queue(f, iov.data(), n, KWIMGR_OP_READ, 0, each * n, 0, Tally::Cb, &tally);
         tally.WaitFor(1);
         EXPECT_EQ(tally.failed, 0) << n;
      }
      for (uint32_t i = 0; i < n; ++i) {
         // Part i must hold the bytes that start at i * each, so parts filled in the wrong order
         // fail as well.
         EXPECT_EQ(std::memcmp(parts[i].data(), data.data() + i * each, each), 0) << n << " iovecs, part " << i;
      }
   }
   KwiMgr_CloseFile(f);
}

TEST_F(DatastoreIoControlTest, StatisticsArePostedAfterTheNextCompletion)
{
   std::mutex m;
   std::condition_variable cv;
   std::vector<StatsEvent> events;
   // The sink may be called from another thread, so the events are collected under m. It captures
   // locals of this test and has to be removed before they go away.
   StatsEvents::SetSink([&](const StatsEvent& ev) {
      std::lock_guard<std::mutex> g(m);
      events.push_back(ev);
      cv.notify_all();
   });
   auto e = DatastoreIoControl::CreateForDatastore(ds1);
   KwiMgr_File* f = OpenThrough(*e, root + "/" + ds1 + "/stats");
   AlignedBuf data(4096);
   struct iovec iov = {data.data(), 4096};
   auto writeOnce = [&] {
      Tally t;
      KwiMgr_Queue(f, &iov, 1, KWIMGR_OP_WRITE, 0, 4096, 0, Tally::Cb, &t);
      t.WaitFor(1);
   };
   writeOnce();
   DatastoreIoControl::LogAllStats();
   // The first write supplies a latency to report and LogAllStats asks for the report; this
   // further completion is what gets it posted.
   writeOnce();
   std::unique_lock<std::mutex> g(m);
   // Events of other datastores may arrive too, so the wait goes on until one names ds1.
   cv.wait(g, [&] {
      for (auto& ev : events)
         if (ev.Text("datastoreId") == ds1)
            return true;
      return false;
   });
   for (auto& ev : events) {
      if (ev.Text("datastoreId") != ds1)
         continue;
      EXPECT_EQ(ev.Text("eventID"), "datastoreIoControl");
      EXPECT_NE(ev.Find("StorageLatency.WRITE.max"), nullptr);
      EXPECT_NE(ev.Find("oio.max"), nullptr);
      // Only writes were made, and an operation with no samples is left out of the event rather
      // than reported as 0.
      EXPECT_EQ(ev.Find("StorageLatency.READ.max"), nullptr);
   }
   // Released before the sink is taken away, so that a sink call still under way can get the mutex
   // and finish.
   g.unlock();
   StatsEvents::SetSink(nullptr);
   KwiMgr_CloseFile(f);
}

TEST_F(DatastoreIoControlTest, ExerciseModeWritesEveryOtherBlockOfEachDisk)
{
   std::mutex m;
   std::vector<std::string> statsOf;
   StatsEvents::SetSink([&](const StatsEvent& ev) {
      std::lock_guard<std::mutex> g(m);
      if (ev.Text("eventID") == "datastoreIoControl" && ev.Find("StorageLatency.WRITE.max") != nullptr) {
         statsOf.push_back(ev.Text("datastoreId"));
      }
   });
   // Two disks on one datastore, one on another; the last write is short.
   const uint64_t capacity = 1024 * 1024 + 4096;
   const Path disks[] = {DiskPath(ds1, "t1.zimg"), DiskPath(ds1, "t2.zimg"), DiskPath(ds2, "t3.zimg")};
   // The list starts with a comma and has two after each disk, so the empty entries must be
   // skipped rather than taken for invalid paths.
   std::string list = ",";
   for (const Path& p : disks) {
      CreateDisk(p, capacity);
      list += std::string("[") + p.Datastore() + "] " + p.RelPath() + ",,";
   }
   EXPECT_EQ(DatastoreIoControl::UNIT_TESTS(list), 0);
   StatsEvents::SetSink(nullptr);
   {
      std::lock_guard<std::mutex> g(m);
      EXPECT_NE(std::find(statsOf.begin(), statsOf.end(), ds1), statsOf.end());
      EXPECT_NE(std::find(statsOf.begin(), statsOf.end(), ds2), statsOf.end());
   }

   // What the mode writes: 8 KiB at 8192 + 16 KiB * n, taken from its
   // pattern at n sectors, zeros between the writes.
   std::vector<uint8_t> pattern(0x40000);
   for (uint32_t i = 0; i < pattern.size(); ++i)
      pattern[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
   for (const Path& p : disks) {
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(p.FullPath().c_str(), 1, &h), PARVLIB_SUCCESS);
      AlignedBuf got(capacity);
      std::promise<ParvLibError> done;
      // The read takes a count of sectors, 1052672 / 512 = 2056, and completes through the
      // promise; got must not be looked at before that.
      ASSERT_EQ(ParvLib_Read(
                   h, 0, capacity / 512, got.data(),
                   [](void* ctx, ParvLibError st) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(st); },
                   &done),
                PARVLIB_ASYNC);
      ASSERT_EQ(done.get_future().get(), PARVLIB_SUCCESS);
      ParvLib_Close(h);
      std::vector<uint8_t> want(capacity, 0);
      uint64_t n = 0;
      for (uint64_t off = 8192; off < capacity; off += 16384, ++n) {
         const uint64_t len = std::min<uint64_t>(8192, capacity - off);
         // Write n takes its bytes from the pattern at n * 512: the one at 8192 from 0, the one at
         // 24576 from 512. The modulus keeps the source inside the pattern, as 0x3e000 + 8192 is
         // exactly its size, 0x40000.
         std::memcpy(want.data() + off, pattern.data() + (n * 512) % 0x3e000, len);
      }
      EXPECT_EQ(std::memcmp(got.data(), want.data(), capacity), 0) << p.Basename();
   }
}

TEST_F(DatastoreIoControlTest, ExerciseModeFailures)
{
   const Path good = DiskPath(ds1, "good.zimg");
   CreateDisk(good, 65536);
   const std::string goodText = std::string("[") + good.Datastore() + "] " + good.RelPath();
   EXPECT_EQ(DatastoreIoControl::UNIT_TESTS(""), 33) << "no disk";
   EXPECT_EQ(DatastoreIoControl::UNIT_TESTS(",,"), 33) << "no disk";
   // One bad entry fails the whole run, even next to a good disk. The last check runs the good
   // disk alone, so the failures above cannot be due to it.
   EXPECT_EQ(DatastoreIoControl::UNIT_TESTS(goodText + ",[" + ds1 + "] vm/missing.zimg"), 33) << "a missing disk";
   EXPECT_EQ(DatastoreIoControl::UNIT_TESTS(goodText + ",not a path"), 33) << "an invalid path";
   EXPECT_EQ(DatastoreIoControl::UNIT_TESTS(goodText), 0);
}

TEST(DatastoreIoControlSplit, SplitStringKeepsRunsWithoutDelimiters)
{
   struct Case {
      std::string text, delimiters;
      std::vector<std::string> parts;
   } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {",,a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"a b;c", " ;", {"a", "b", "c"}},
      {"[ds] vm/a.zimg", ",", {"[ds] vm/a.zimg"}},
   };
   for (const Case& c : cases) {
      // The entry already in the vector shows that parts are appended, not put in place of the old
      // contents, while the returned count covers only the new ones.
      std::vector<std::string> out{"kept"};
      EXPECT_EQ(DatastoreIoControl::SplitString(c.text, c.delimiters, out), c.parts.size()) << c.text;
      std::vector<std::string> want{"kept"};
      want.insert(want.end(), c.parts.begin(), c.parts.end());
      EXPECT_EQ(out, want) << c.text;
   }
}

TEST(TavAioManagerResults, FileLibraryResultsConvert)
{
   // NEPIO_ERROR takes its code from errno, so errno is set before each such conversion. With
   // errno 0 there is no code to pass on and the result falls back to EIO, so an error never looks
   // like success.
   errno = 0;
   EXPECT_EQ(TavAioManager::ConvertNepIoResult(NEPIO_SUCCESS), 0u);
   EXPECT_EQ(TavAioManager::ConvertNepIoResult(NEPIO_ERROR), KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, EIO));
   errno = ENOSPC;
   EXPECT_EQ(TavAioManager::ConvertNepIoResult(NEPIO_ERROR), KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ENOSPC));
   EXPECT_EQ(TavAioManager::ConvertNepIoResult(NEPIO_ERROR_EOF), 9u);
   // Other codes keep their own number in the upper 16 bits: 7 becomes 0x70003.
   EXPECT_EQ(TavAioManager::ConvertNepIoResult(7), (7u << 16) | 3u);
   // By the same layout this is 12, ENOMEM on Linux, above the kind 2 that the cancelled requests
   // carry.
   EXPECT_EQ(TavAioManager::kOutOfMemory, 0xc0002u);
}

} // namespace
} // namespace TavServer
