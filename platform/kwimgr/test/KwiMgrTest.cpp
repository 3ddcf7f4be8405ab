/*
 * Exercises the manager library through its public calls, on real files in temporary directories
 * and with a hand-written manager. Waiter is the meeting point of the asynchronous tests: its
 * callback records each completion under a mutex, and the test thread blocks until the expected
 * total is reached. The fixture initialises the library before each of its tests, while the
 * lifecycle tests call init and cleanup themselves, since they check failure, restart and the
 * threaded mode.
 */
#include "platform/kwimgr/KwiMgr.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/nep/NepIO.h"

namespace {

// Must outlive the requests that carry its address as client data. Results are stored in order of
// completion, so an index identifies a request only when one is in flight at a time.
struct Waiter {
   std::mutex m;
   std::condition_variable cv;
   int done = 0;
   std::vector<uint64_t> bytes, results;
   std::thread::id thread;
   static void Cb(void* cd, uint32_t cookie, uint64_t bytes, KwiMgr_Result r)
   {
      auto* w = static_cast<Waiter*>(cd);
      std::lock_guard<std::mutex> g(w->m);
      w->bytes.push_back(bytes + cookie * 0);
      w->results.push_back(r);
      w->thread = std::this_thread::get_id();
      ++w->done;
      // Notifying under the lock keeps cv alive for this call: WaitFor needs the same mutex to
      // return, so the test cannot destroy the Waiter earlier.
      w->cv.notify_all();
   }
   // n is the total since construction, not a number of further completions, so successive waits
   // pass 1, 2, 3.
   void WaitFor(int n)
   {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return done >= n; });
   }
};

class KwiMgrTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(KwiMgr_Init());
      dir_ = dirTmp_.Path();
   }
   TavTest::TempDir dirTmp_{"kwimgr"};
   std::string dir_;
};

TEST_F(KwiMgrTest, DefaultManagerAsyncDirectIoWithUnalignedBuffers)
{
   std::string path = dir_ + "/d";
   KwiMgr_File* f = nullptr;
   ASSERT_EQ(
      KwiMgr_OpenFile(nullptr, path.c_str(), NEPIO_ACCESS_WRITE | NEPIO_ACCESS_UNBUFFERED, NEPIO_OPEN_CREATE, &f), 0u);
   EXPECT_STREQ(KwiMgr_GetManagerName(f), KWIMGR_DEFAULT_MANAGER);

   // Two iovecs at odd addresses: the manager must bounce them for O_DIRECT.
   std::vector<char> a(513), b(1536);
   // Starting one byte into the vector makes the address odd, so it can never be a multiple of
   // 512.
   std::memset(a.data() + 1, 'a', 512);
   std::memset(b.data(), 'b', 1536);
   struct iovec w[2] = {{a.data() + 1, 512}, {b.data(), 1536}};
   Waiter waiter;
   // The two buffers supply 512 + 1536 = 2048 bytes for offsets 4096 to 6143, which gives the file
   // size of 6144 checked below.
   EXPECT_EQ(KwiMgr_Queue(f, w, 2, KWIMGR_OP_WRITE, 4096, 2048, 7, &Waiter::Cb, &waiter),
             KWIMGR_MAKE_RESULT(KWIMGR_KIND_QUEUED, 0));
   waiter.WaitFor(1);
   EXPECT_EQ(waiter.results[0], 0u);
   EXPECT_EQ(waiter.bytes[0], 2048u);
   // Completions must come from another thread, not from inside the queue call.
   EXPECT_NE(waiter.thread, std::this_thread::get_id());

   std::vector<char> r1(1025), r2(1024);
   // Split differently from the write, so the scatter is tested across a boundary: the first
   // buffer gets the 512 'a' bytes and 512 'b' bytes, the second gets the remaining 1024 'b'
   // bytes.
   struct iovec rv[2] = {{r1.data() + 1, 1024}, {r2.data(), 1024}};
   EXPECT_EQ(KWIMGR_RESULT_KIND(KwiMgr_Queue(f, rv, 2, KWIMGR_OP_READ, 4096, 2048, 0, &Waiter::Cb, &waiter)), 1u);
   waiter.WaitFor(2);
   EXPECT_EQ(waiter.results[1], 0u);
   EXPECT_EQ(std::string(r1.data() + 1, 512), std::string(512, 'a'));
   EXPECT_EQ(std::string(r1.data() + 513, 512), std::string(512, 'b'));
   EXPECT_EQ(std::string(r2.data(), 1024), std::string(1024, 'b'));

   // Misaligned offsets cannot be done with O_DIRECT: refused, no completion.
   EXPECT_EQ(KwiMgr_Queue(f, rv, 1, KWIMGR_OP_READ, 100, 512, 0, &Waiter::Cb, &waiter),
             KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, EINVAL));
   // A read past the end completes with fewer bytes.
   EXPECT_EQ(KWIMGR_RESULT_KIND(KwiMgr_Queue(f, rv, 1, KWIMGR_OP_READ, 5632, 1024, 0, &Waiter::Cb, &waiter)), 1u);
   waiter.WaitFor(3);
   EXPECT_EQ(waiter.results[2], 0u);
   EXPECT_EQ(waiter.bytes[2], 512u);
   // Synchronous (no completion function) on the calling thread.
   std::memset(r2.data(), 0, 1024);
   // The zero iov_len is deliberate: with a count of 0 the manager takes the size from the length
   // argument. Offset 4608 is 512 bytes into the written range, where the 'b' bytes begin.
   struct iovec one = {r2.data(), 0};
   EXPECT_EQ(KwiMgr_Queue(f, &one, 0, KWIMGR_OP_READ, 4608, 512, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(r2[0], 'b');
   // All requests have completed by now, so none was waiting to be handed over.
   EXPECT_FALSE(KwiMgr_SyncFile(f));
   uint64_t size = 0;
   EXPECT_EQ(KwiMgr_GetFileSize(f, &size), 0u);
   EXPECT_EQ(size, 6144u);
   EXPECT_EQ(KwiMgr_CloseFile(f), 0u);

   KwiMgr_Result r = KwiMgr_OpenFile("", (dir_ + "/missing").c_str(), NEPIO_ACCESS_READ, NEPIO_OPEN, &f);
   EXPECT_EQ(r, KWIMGR_MAKE_RESULT(KWIMGR_KIND_NEPIO, NEPIO_ERROR_FILE_NOT_FOUND));
   // A failed open must leave the handle null, even though f held the closed file's pointer before
   // the call.
   EXPECT_EQ(f, nullptr);
}

TEST_F(KwiMgrTest, ManyConcurrentRequestsAllCompleteOnce)
{
   std::string path = dir_ + "/many";
   KwiMgr_File* f = nullptr;
   ASSERT_EQ(KwiMgr_OpenFile(nullptr, path.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE, &f), 0u);
   constexpr int kN = 600; // more than the kernel context holds at once
   std::vector<std::vector<char>> bufs(kN, std::vector<char>(512));
   Waiter waiter;
   for (int i = 0; i < kN; ++i) {
      std::memset(bufs[i].data(), 'A' + i % 26, 512);
      // The iovec dies with each iteration, which works because the manager copies the array while
      // queuing. The data buffers are not copied here and must last until WaitFor returns.
      struct iovec v = {bufs[i].data(), 512};
      ASSERT_EQ(
         KWIMGR_RESULT_KIND(KwiMgr_Queue(f, &v, 1, KWIMGR_OP_WRITE, uint64_t(i) * 512, 512, i, &Waiter::Cb, &waiter)),
         1u);
   }
   // Returns once the requests have been handed over; only the WaitFor after it guarantees that
   // they have completed.
   KwiMgr_SyncFile(f);
   waiter.WaitFor(kN);
   for (auto r : waiter.results)
      ASSERT_EQ(r, 0u);
   char c;
   struct iovec v = {&c, 1};
   // The file was opened without NEPIO_ACCESS_UNBUFFERED, so a one-byte read into an unaligned
   // variable is accepted. Block 599 was filled with 'A' + 599 % 26, which is 'A' + 1 or 'B'.
   ASSERT_EQ(KwiMgr_Queue(f, &v, 1, KWIMGR_OP_READ, 599 * 512, 1, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(c, 'A' + 599 % 26);
   KwiMgr_CloseFile(f);
   // Checked again after the close: a request completed twice would push the count above 600.
   EXPECT_EQ(waiter.done, kN);
}

// A program's manager: records the calls the library routes to it.
struct Custom {
   static inline std::thread::id initThread;
   static inline int opens = 0, queues = 0;
   static inline void* bound = nullptr;
   static int Init(KwiMgr_Context* c)
   {
      initThread = std::this_thread::get_id();
      *c->privateWord = &bound;
      return 1;
   }
   static void Exit(KwiMgr_Context*) {}
   static KwiMgr_Result Open(KwiMgr_Context* m, KwiMgr_Context* f, const char*, uint32_t, uint32_t action)
   {
      EXPECT_EQ(*m->privateWord, &bound) << "the manager context keeps what init stored";
      // An agreed action value that forces a failure, so the test can see the manager's own error
      // reach the caller. It returns before opens is counted.
      if (action == 9)
         return KWIMGR_MAKE_RESULT(KWIMGR_KIND_NEPIO, 7);
      ++opens;
      *f->privateWord = &opens;
      return 0;
   }
   static KwiMgr_Result Close(KwiMgr_Context*) { return 0; }
   static KwiMgr_Result Queue(KwiMgr_Context* f, const struct iovec*, uint32_t, KwiMgrOpType, uint64_t, uint64_t len,
                              uint32_t cookie, KwiMgr_CompletionFn fn, void* cd)
   {
      EXPECT_EQ(*f->privateWord, &opens);
      ++queues;
      if (!fn)
         return 0;
      // Captures by value because the detached thread outlives this call; the test waits for the
      // completion before its Waiter goes away.
      std::thread([=] { fn(cd, cookie, len, 0); }).detach();
      return KWIMGR_MAKE_RESULT(KWIMGR_KIND_QUEUED, 0);
   }
   static KwiMgr_Result Ioctl(KwiMgr_Context*, uint32_t, void*, uint32_t, KwiMgr_CompletionFn, void*)
   {
      return KWIMGR_MAKE_RESULT(0, 5);
   }
   static int Sync(KwiMgr_Context*) { return 0; }
   static KwiMgr_Result Size(KwiMgr_Context*, uint64_t* s)
   {
      *s = 42;
      return 0;
   }
   static KwiMgr_Result Trunc(KwiMgr_Context*, uint64_t) { return 0; }
   static int Supports(KwiMgr_Context*, uint64_t) { return 1; }
   static KwiMgr_Result Alloc(KwiMgr_Context*, uint64_t*, uint64_t*) { return 0; }
   static KwiMgr_Result Flags(KwiMgr_Context*, uint32_t* f)
   {
      *f = 0x1000;
      return 0;
   }
   static KwiMgr_Result Fd(KwiMgr_Context*, uint32_t* f)
   {
      *f = 3;
      return 0;
   }
};

TEST_F(KwiMgrTest, NamedManagerGetsTheCalls)
{
   // Value initialisation leaves the callbacks that are not assigned below null.
   KwiMgr_Ops ops{};
   ops.name = "DSControl-ds1";
   ops.init = Custom::Init;
   ops.exit = Custom::Exit;
   ops.open = Custom::Open;
   ops.close = Custom::Close;
   ops.queue = Custom::Queue;
   ops.ioctl = Custom::Ioctl;
   ops.sync = Custom::Sync;
   ops.getSize = Custom::Size;
   ops.truncate = Custom::Trunc;
   ops.supportsFileSize = Custom::Supports;
   ops.getAllocSize = Custom::Alloc;
   ops.getFlags = Custom::Flags;
   ops.getFd = Custom::Fd;
   ASSERT_TRUE(KwiMgr_AddMgr(&ops));
   EXPECT_EQ(Custom::initThread, std::this_thread::get_id()) << "init runs inside AddMgr";
   EXPECT_FALSE(KwiMgr_AddMgr(&ops)) << "names are unique";

   KwiMgr_File* f = nullptr;
   // Registration alone is not enough: opening by name fails with ENODEV until the manager is
   // enabled, and again after it is removed.
   EXPECT_EQ(KwiMgr_OpenFile("DSControl-ds1", "/x", 2, 0, &f), KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ENODEV))
      << "disabled until enabled";
   ASSERT_TRUE(KwiMgr_EnableMgr(&ops, 1));
   EXPECT_EQ(KwiMgr_OpenFile("DSControl-ds1", "/x", 2, 9, &f), KWIMGR_MAKE_RESULT(KWIMGR_KIND_NEPIO, 7));
   ASSERT_EQ(KwiMgr_OpenFile("DSControl-ds1", "/x", 2, 0, &f), 0u);
   char buf[512];
   struct iovec v = {buf, 512};
   Waiter w;
   EXPECT_EQ(KWIMGR_RESULT_KIND(KwiMgr_Queue(f, &v, 1, KWIMGR_OP_WRITE, 0, 512, 1, &Waiter::Cb, &w)), 1u);
   w.WaitFor(1);
   uint64_t s = 0;
   KwiMgr_GetFileSize(f, &s);
   EXPECT_EQ(s, 42u);
   EXPECT_EQ(KwiMgr_Ioctl(f, 1, nullptr), KWIMGR_MAKE_RESULT(0, 5));
   uint32_t flags = 0;
   KwiMgr_GetFlags(f, &flags);
   EXPECT_EQ(flags, 0x1000u);
   KwiMgr_CloseFile(f);
   KwiMgr_DelMgr(&ops);
   EXPECT_EQ(KwiMgr_OpenFile("DSControl-ds1", "/x", 2, 0, &f), KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ENODEV));
   // The size, ioctl and flags calls must not pass through Queue, so the single write is the only
   // one counted.
   EXPECT_EQ(Custom::queues, 1);
}

} // namespace

#include "platform/helpers/PlatformInit.h"

namespace {

TEST(KwiMgrLifecycle, InitCanFailOnDemandAndCleanupRestarts)
{
   Plat_SetInitFailure("KwiMgr_Init", 1);
   EXPECT_FALSE(KwiMgr_Init());
   // The forced failure stays set until it is cleared, and the next init has to succeed.
   Plat_SetInitFailure("KwiMgr_Init", 0);
   ASSERT_TRUE(KwiMgr_Init());
   KwiMgr_Cleanup();
   // The library comes back on the next use, with its built-in manager.
   const TavTest::TempDir tmp("kwimgr-life");
   std::string dir = tmp.Path();
   KwiMgr_File* f = nullptr;
   ASSERT_EQ(KwiMgr_OpenFile(nullptr, (dir + "/f").c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE, &f), 0u);
   char b[512] = {'q'};
   struct iovec v = {b, sizeof b};
   Waiter w;
   ASSERT_EQ(KWIMGR_RESULT_KIND(KwiMgr_Queue(f, &v, 1, KWIMGR_OP_WRITE, 0, 512, 0, &Waiter::Cb, &w)), 1u);
   // The stack buffer b is handed to the manager without a copy, so it must stay in scope until
   // this returns.
   w.WaitFor(1);
   EXPECT_EQ(w.results[0], 0u);
   KwiMgr_CloseFile(f);
}

} // namespace

namespace {

// The manager without kernel AIO does the same work on its own thread.
TEST(KwiMgrLifecycle, ThreadFallbackKeepsTheContract)
{
   // The engine reads the variable only when it starts, and starting a running engine does
   // nothing, so the library is shut down before the variable is set.
   KwiMgr_Cleanup();
   setenv("TAVD_KWIMGR_THREAD_IO", "1", 1);
   ASSERT_TRUE(KwiMgr_Init());
   const TavTest::TempDir tmp("kwimgr-fb");
   std::string dir = tmp.Path();
   KwiMgr_File* f = nullptr;
   ASSERT_EQ(KwiMgr_OpenFile(nullptr, (dir + "/f").c_str(), NEPIO_ACCESS_WRITE | NEPIO_ACCESS_UNBUFFERED,
                             NEPIO_OPEN_CREATE, &f),
             0u);
   constexpr int kN = 50;
   std::vector<std::vector<char>> bufs(kN, std::vector<char>(513));
   Waiter w;
   for (int i = 0; i < kN; ++i) {
      std::memset(bufs[i].data() + 1, 'a' + i % 26, 512); // unaligned: bounced
      struct iovec v = {bufs[i].data() + 1, 512};
      ASSERT_EQ(KWIMGR_RESULT_KIND(KwiMgr_Queue(f, &v, 1, KWIMGR_OP_WRITE, uint64_t(i) * 512, 512, 0, &Waiter::Cb, &w)),
                1u);
   }
   // Also needed for the read below, which runs on this thread and is not ordered against queued
   // writes.
   w.WaitFor(kN);
   for (auto r : w.results)
      ASSERT_EQ(r, 0u);
   EXPECT_NE(w.thread, std::this_thread::get_id());
   std::vector<char> back(513);
   struct iovec v = {back.data() + 1, 512};
   // Reads the last of the 50 blocks, at 49 * 512 = 25088, filled with 'a' + 49 % 26 = 'a' + 23,
   // which is 'x'.
   ASSERT_EQ(KwiMgr_Queue(f, &v, 1, KWIMGR_OP_READ, 49 * 512, 512, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(back[1], 'a' + 49 % 26);
   KwiMgr_CloseFile(f);
   // Shut down before the variable is removed and init is called again, so that later tests do not
   // inherit the threaded mode.
   KwiMgr_Cleanup();
   unsetenv("TAVD_KWIMGR_THREAD_IO");
   ASSERT_TRUE(KwiMgr_Init());
}

} // namespace
