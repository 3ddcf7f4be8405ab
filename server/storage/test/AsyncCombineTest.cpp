// The asynchronous combine driven by the in-process mirror driver: the
// driver asks for region bitmaps over the "tav" kernel channel, copies the
// delta's chunks into the parent and posts its end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernel/Hvk.h"
#include "platform/kernel/QmrDriver.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/trus/TrusTestHooks.h"
#include "server/storage/AsyncCombine.h"
#include "server/storage/AsyncCombineOptions.h"
#include "server/storage/AsyncCombineRegistry.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/HvkEventListener.h"
#include "shared/HostLayout.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "tests/support/ParvLibSync.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/ThreadRefusal.h"

using namespace TavServer;

namespace {

constexpr uint64_t kRegion = 0x400000; // chunks (sectors) per bitmap request

void WriteFill(ParvLibHandle h, uint64_t s, uint64_t n, uint8_t fill)
{
   std::vector<uint8_t> buf(n * PARVLIB_SECTOR_SIZE, fill);
   ASSERT_EQ(TavTest::ParvLibSyncIo(true, h, s, n, buf.data()), PARVLIB_SUCCESS);
}

// The distinct byte values of the sectors, as the handle reads them.
std::vector<uint8_t> Read(ParvLibHandle h, uint64_t s, uint64_t n)
{
   std::vector<uint8_t> buf(n * PARVLIB_SECTOR_SIZE, 0xee);
   EXPECT_EQ(TavTest::ParvLibSyncIo(false, h, s, n, buf.data()), PARVLIB_SUCCESS);
   return buf;
}

bool All(const std::vector<uint8_t>& v, uint8_t b)
{
   for (uint8_t x : v) {
      if (x != b) {
         return false;
      }
   }
   return true;
}

template <class F>
bool WaitUntil(F pred)
{
   for (int i = 0; i < 2000; ++i) {
      if (pred()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return pred();
}

// The server's fixed paths (the driver's control node) under the program's
// temporary host root. The root is read once per process, so it is set
// before the first test of the program runs, whichever that is.
class CombineHostRoot : public ::testing::Environment {
public:
   void SetUp() override { TavTest::UseTempHostRoot(); }
};

[[maybe_unused]] ::testing::Environment* const kCombineHostRoot =
   ::testing::AddGlobalTestEnvironment(new CombineHostRoot);

class AsyncCombineTest : public StorageTest::Env {
protected:
   void SetUp() override
   {
      StorageTest::Env::SetUp();
      static bool once = [] {
         if (TavShared::HostLayout::Root().empty()) {
            return false; // never the real host's device folder
         }
         std::filesystem::create_directories(TavShared::HostLayout::DevicesDir());
         EXPECT_EQ(QmrDriver_Load(TavShared::HostLayout::DevicesDir().c_str()), 0);
         EXPECT_OK(AsyncCombineRegistry::OpenControlNode());
         TavLogger::ConsolidateLog()->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
         return true;
      }();
      ASSERT_TRUE(once) << "no host root: the program's environment did not set one";
      ASSERT_GE(AsyncCombineRegistry::ControlNodeFd(), 0);
      if (!HvkEventListener::Get(0)) { // another test of this program cleaned it up
         ASSERT_OK(HvkEventListener::Create());
      }
   }

   // A base disk with a child, each holding data of its own; returns the
   // chain handle (child over base) through *chain.
   void MakeChain(uint64_t sectors, ParvLibHandle* chain)
   {
      base = DiskPath(ds1, "base.zimg");
      child = DiskPath(ds1, "child.zimg");
      big = sectors > kRegion + 100;
      CreateDisk(base, sectors * PARVLIB_SECTOR_SIZE);
      ParvLibHandle b = nullptr;
      ASSERT_EQ(ParvLib_Open(base.FullPath().c_str(), 0, &b), PARVLIB_SUCCESS);
      WriteFill(b, 0, 64, 0xa1);
      if (big) {
         WriteFill(b, kRegion + 64, 16, 0xa2);
      }
      ParvLibCreateParam* param = nullptr;
      ASSERT_EQ(ParvLib_CreateChildCreateParam(b, child.FullPath().c_str(), &param), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_CreateChild(b, param, nullptr, nullptr), PARVLIB_SUCCESS);
      ParvLib_FreeCreateParam(param);
      ASSERT_EQ(ParvLib_Close(b), PARVLIB_SUCCESS);

      ParvLibHandle c = nullptr;
      ASSERT_EQ(ParvLib_Open(child.FullPath().c_str(), 0, &c), PARVLIB_SUCCESS);
      WriteFill(c, 8, 16, 0xb1); // inside the base's first extent
      WriteFill(c, 4000, 100, 0xb2);
      if (big) {
         WriteFill(c, kRegion + 8, 8, 0xb3); // second bitmap region
      }
      ASSERT_EQ(ParvLib_Close(c), PARVLIB_SUCCESS);

      // As the disk-hierarchy operations attach a chain for a combine.
      ParvLibHandle h0 = nullptr, h1 = nullptr;
      ASSERT_EQ(ParvLib_Open(base.FullPath().c_str(), 8, &h0), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_Open(child.FullPath().c_str(), 8, &h1), PARVLIB_SUCCESS);
      ASSERT_EQ(ParvLib_Attach(h0, h1), PARVLIB_SUCCESS);
      *chain = h1;
   }

   // What the chain must read in every case: the child's data over the base's.
   void ExpectChainData(ParvLibHandle h)
   {
      EXPECT_TRUE(All(Read(h, 0, 8), 0xa1));
      EXPECT_TRUE(All(Read(h, 8, 16), 0xb1));
      EXPECT_TRUE(All(Read(h, 24, 40), 0xa1));
      EXPECT_TRUE(All(Read(h, 64, 8), 0));
      EXPECT_TRUE(All(Read(h, 4000, 100), 0xb2));
      if (big) {
         EXPECT_TRUE(All(Read(h, kRegion + 8, 8), 0xb3));
         EXPECT_TRUE(All(Read(h, kRegion + 64, 16), 0xa2));
      }
   }

   // Runs a combine of the chain and waits until it has left the registry.
   TavError Combine(ParvLibHandle chain, AsyncCombineProgressFn progress, int* calls)
   {
      StorageTest::Waiter w;
      StartAsyncCombine(base, chain, 2, std::move(progress), w.Fn());
      TavError err = w.Wait();
      EXPECT_TRUE(WaitUntil([] { return AsyncCombineRegistry::Get()->RunningCount() == 0; }));
      *calls = w.calls.load();
      return err;
   }

   bool CowNodesLeft()
   {
      for (const auto& e : std::filesystem::directory_iterator(root + "/" + ds1 + "/vm")) {
         if (e.path().filename().string().find("-cow") != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // A combine that completed: the child is gone and the base alone reads
   // what the chain read.
   void ExpectMergedIntoTheBase()
   {
      EXPECT_FALSE(std::filesystem::exists(child.FullPath()));
      ParvLibHandle b = nullptr;
      ASSERT_EQ(ParvLib_Open(base.FullPath().c_str(), 0, &b), PARVLIB_SUCCESS);
      ExpectChainData(b);
      ASSERT_EQ(ParvLib_Close(b), PARVLIB_SUCCESS);
   }

   // A combine that did not complete: its completion ran once, and it left
   // no device node, no copy-on-write node and the chain as it was. Closes
   // the chain.
   void ExpectChainLeftAsItWas(ParvLibHandle chain, int calls)
   {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(QmrDriver_NodeCount(), 0u);
      EXPECT_FALSE(CowNodesLeft());
      EXPECT_TRUE(std::filesystem::exists(child.FullPath()));
      ExpectChainData(chain);
      ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   }

   Path base, child;
   bool big = false;
};

TEST_F(AsyncCombineTest, DeltaChunksLandInTheParentRegionByRegionAndTheCompletionRunsOnce)
{
   ParvLibHandle chain = nullptr;
   // Two bitmap regions and a part of a third.
   ASSERT_NO_FATAL_FAILURE(MakeChain(2 * kRegion + 4096, &chain));
   std::mutex m;
   std::vector<int32_t> percents;
   int calls = 0;
   TavError err = Combine(
      chain,
      [&](int32_t& pct) {
         std::lock_guard<std::mutex> g(m);
         percents.push_back(pct);
         return true;
      },
      &calls);
   ASSERT_OK(err);
   EXPECT_EQ(calls, 1);
   // The n-th request covers chunks from (n - 1) * 0x400000 on; 100 comes
   // once the copy ended, before the descriptors change.
   ASSERT_EQ(percents.size(), 4u);
   EXPECT_EQ(percents[0], 0);
   EXPECT_EQ(percents[1], static_cast<int32_t>(kRegion * 100 / (2 * kRegion + 4096)));
   EXPECT_EQ(percents[2], 97); // capped while bitmaps are sent
   EXPECT_EQ(percents[3], 100);
   EXPECT_EQ(QmrDriver_NodeCount(), 0u);
   EXPECT_FALSE(CowNodesLeft());

   // The chain handle now refers to the merged base; the child is gone.
   ExpectChainData(chain);
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   ExpectMergedIntoTheBase();
}

// With the platform's disk chunk size switched on, a disk whose
// information gives less than a sector still gets bitmaps of one sector a
// chunk: regions advance and the combine completes.
TEST_F(AsyncCombineTest, DiskChunkSizeBelowASectorStaysOneSector)
{
   struct SwitchOn {
      SwitchOn() { FeatureSwitch_Set(kDiskChunkSizeFeature, 1); }
      ~SwitchOn() { FeatureSwitch_Set(kDiskChunkSizeFeature, 0); }
   } on;
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(2 * kRegion, &chain));
   std::vector<int32_t> percents;
   int calls = 0;
   TavError err = Combine(
      chain,
      [&](int32_t& pct) {
         percents.push_back(pct);
         return true;
      },
      &calls);
   ASSERT_OK(err);
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(percents, (std::vector<int32_t>{0, 50, 100}));
   ExpectChainData(chain);
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   ExpectMergedIntoTheBase();
}

TEST_F(AsyncCombineTest, ProgressFunctionCancelsWithError101AndLeavesTheChainAsItWas)
{
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(2 * kRegion, &chain));
   int calls = 0;
   int asked = 0;
   TavError err = Combine(
      chain, [&](int32_t&) { return ++asked < 2; }, // cancel at the second region
      &calls);
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   EXPECT_NE(err.Summarize().find("User consolidation cancel."), std::string::npos);
   EXPECT_EQ(asked, 2);
   ExpectChainLeftAsItWas(chain, calls);
}

TEST_F(AsyncCombineTest, EachFaultPointFailsItsStepAndCleansUp)
{
   struct Case {
      Kernix::Ref<Kernix::StressOption>* point;
      const char* comment;
   };
   const Case cases[] = {
      {&AsyncCombineOptions::errorsFailFDSMakeDev, "On making FDS device"},
      {&AsyncCombineOptions::errorsFailInstallMirrorDriver, "On installing mirror driver"},
      {&AsyncCombineOptions::errorsFailStartCombine, "On starting IOCTL"},
      {&AsyncCombineOptions::errorsFailGetAllocatedChunks, "On getting alloc info for consolidation"},
      {&AsyncCombineOptions::errorsFailSendRegionBitmap, "On sending bitmap for region starting at 0"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.comment);
      ASSERT_TRUE(*c.point);
      ParvLibHandle chain = nullptr;
      ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));
      (*c.point)->level = 1;
      int calls = 0;
      TavError err = Combine(chain, nullptr, &calls);
      (*c.point)->level = 0;
      ASSERT_ERR(err);
      const std::string text = err.Summarize();
      EXPECT_NE(text.find("STRESS: "), std::string::npos) << text;
      EXPECT_NE(text.find(c.comment), std::string::npos) << text;
      ASSERT_NO_FATAL_FAILURE(ExpectChainLeftAsItWas(chain, calls));
      for (const Path& p : {child, base}) {
         const std::string full = p.FullPath();
         ParvLibUnlinkParams u{full.c_str(), 0, 0, nullptr};
         ASSERT_EQ(ParvLib_UnlinkEx(&u), PARVLIB_SUCCESS);
      }
   }
}

TEST_F(AsyncCombineTest, EventNamingNoRunningCombineIsLoggedAndIgnored)
{
   std::mutex m;
   std::condition_variable cv;
   int ignored = 0;
   int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (r.text.find("no running combine has that cookie") != std::string_view::npos) {
         std::lock_guard<std::mutex> g(m);
         ++ignored;
         cv.notify_all();
      }
   });
   const uint64_t stray = 0xdeadbeef;
   ASSERT_EQ(Hvk_PostMessage("tav", QMR_EVENT_COPY_ENDED, &stray, sizeof stray), kHvkOk);
   ASSERT_EQ(Hvk_PostMessage("tav", QMR_EVENT_BITMAP_REQUEST, &stray, 4), kHvkOk); // too short for a cookie
   {
      std::unique_lock<std::mutex> l(m);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return ignored == 2; }));
   }
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   EXPECT_EQ(AsyncCombineRegistry::Get()->RunningCount(), 0u);
}

// The disk-hierarchy consolidation hands a sparse chain to the mirror driver
// once its control node is open.
TEST_F(AsyncCombineTest, ConsolidationOfASparseChainGoesThroughTheMirrorDriver)
{
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   std::atomic<int> percents{0};
   std::atomic<int> last{-1};
   std::atomic<bool> childAtTheEnd{false};
   StorageTest::Waiter w;
   FileSystemDisk::ConsolidateLinks(base, child, w.Fn(), [&](int pct) {
      ++percents;
      last = pct;
      if (pct == 100) {
         childAtTheEnd = std::filesystem::exists(child.FullPath());
      }
      return true;
   });
   TavError err = w.Wait();
   ASSERT_OK(err);
   EXPECT_TRUE(WaitUntil([] { return AsyncCombineRegistry::Get()->RunningCount() == 0; }));
   // One bitmap region, asked once at 0%, then 100% once the copy ended.
   EXPECT_EQ(percents.load(), 2);
   EXPECT_EQ(last.load(), 100);
   EXPECT_TRUE(childAtTheEnd.load()) << "the chain changed before the end was reported";
   EXPECT_EQ(w.calls.load(), 1);
   ExpectMergedIntoTheBase();
}

// A copy fills a linked clone from its parent and leaves the parent and the
// clone's descriptor chain as they were.
TEST_F(AsyncCombineTest, CopyFillsTheTargetFromItsSourceAndFixesNoDescriptor)
{
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   // The clone: an empty child of the chain's top.
   const Path target = DiskPath(ds1, "clone.zimg");
   ParvLibHandle src = nullptr;
   ASSERT_EQ(ParvLib_Open(child.FullPath().c_str(), 0, &src), PARVLIB_SUCCESS);
   ParvLibCreateParam* param = nullptr;
   ASSERT_EQ(ParvLib_CreateChildCreateParam(src, target.FullPath().c_str(), &param), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_CreateChild(src, param, nullptr, nullptr), PARVLIB_SUCCESS);
   ParvLib_FreeCreateParam(param);

   StorageTest::Waiter w;
   StartAsyncCopy(child, src, target, nullptr, w.Fn());
   TavError err = w.Wait();
   ASSERT_OK(err);
   EXPECT_TRUE(WaitUntil([] { return AsyncCombineRegistry::Get()->RunningCount() == 0; }));
   EXPECT_EQ(w.calls.load(), 1);
   EXPECT_EQ(QmrDriver_NodeCount(), 0u);
   EXPECT_FALSE(CowNodesLeft());
   ExpectChainData(src);
   ASSERT_EQ(ParvLib_Close(src), PARVLIB_SUCCESS);

   // The clone's own link now holds the data; its parents are still there.
   EXPECT_TRUE(std::filesystem::exists(child.FullPath()));
   ParvLibHandle t = nullptr;
   ASSERT_EQ(ParvLib_Open(target.FullPath().c_str(), 0, &t), PARVLIB_SUCCESS);
   uint64_t count = 8192;
   Mirl_Vector* bits = nullptr;
   ASSERT_EQ(ParvLib_GetAllocatedChunks(t, 0, 0, 1, 0, PARVLIB_ALLOC_EXACT_LINKS, 0, 0, &count, &bits),
             PARVLIB_SUCCESS);
   EXPECT_TRUE(Mirl_Test(bits, 10));
   EXPECT_TRUE(Mirl_Test(bits, 4050));
   EXPECT_FALSE(Mirl_Test(bits, 200));
   Mirl_Free(bits);
   ExpectChainData(t);
   ASSERT_EQ(ParvLib_Close(t), PARVLIB_SUCCESS);
}

// A copy into a sibling of the source (a child of the source's parent) reads
// the source, and writes made to the source during the copy, into regions
// already copied or not, reach the target.
TEST_F(AsyncCombineTest, CopyIntoASiblingMirrorsWritesMadeDuringTheCopy)
{
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(2 * kRegion, &chain));
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   const Path target = DiskPath(ds1, "sibling.zimg");
   ParvLibHandle b = nullptr;
   ASSERT_EQ(ParvLib_Open(base.FullPath().c_str(), PARVLIB_OPEN_READ_ONLY, &b), PARVLIB_SUCCESS);
   ParvLibCreateParam* param = nullptr;
   ASSERT_EQ(ParvLib_CreateChildCreateParam(b, target.FullPath().c_str(), &param), PARVLIB_SUCCESS);
   ASSERT_EQ(ParvLib_CreateChild(b, param, nullptr, nullptr), PARVLIB_SUCCESS);
   ParvLib_FreeCreateParam(param);
   ASSERT_EQ(ParvLib_Close(b), PARVLIB_SUCCESS);

   ParvLibHandle src = nullptr;
   ASSERT_EQ(ParvLib_Open(child.FullPath().c_str(), 0, &src), PARVLIB_SUCCESS);
   StorageTest::Waiter w;
   std::atomic<int> asked{0};
   StartAsyncCopy(
      child, src, target,
      [&](int32_t&) {
         if (++asked == 2) {                      // the first region is copied
            WriteFill(src, 4000, 8, 0xc1);        // over data copied already
            WriteFill(src, 200, 8, 0xc2);         // a grain the source did not hold
            WriteFill(src, kRegion + 8, 8, 0xc3); // in the region still to copy
         }
         return true;
      },
      w.Fn());
   ASSERT_OK(w.Wait());
   EXPECT_EQ(asked.load(), 2);
   EXPECT_TRUE(WaitUntil([] { return AsyncCombineRegistry::Get()->RunningCount() == 0; }));
   ASSERT_EQ(ParvLib_Close(src), PARVLIB_SUCCESS);

   ParvLibHandle t = nullptr;
   ASSERT_EQ(ParvLib_Open(target.FullPath().c_str(), 0, &t), PARVLIB_SUCCESS);
   EXPECT_TRUE(All(Read(t, 0, 8), 0xa1));
   EXPECT_TRUE(All(Read(t, 8, 16), 0xb1));
   EXPECT_TRUE(All(Read(t, 24, 40), 0xa1));
   EXPECT_TRUE(All(Read(t, 200, 8), 0xc2));
   EXPECT_TRUE(All(Read(t, 4000, 8), 0xc1));
   EXPECT_TRUE(All(Read(t, 4008, 92), 0xb2));
   EXPECT_TRUE(All(Read(t, kRegion + 8, 8), 0xc3));
   EXPECT_TRUE(All(Read(t, kRegion + 64, 16), 0xa2));
   ASSERT_EQ(ParvLib_Close(t), PARVLIB_SUCCESS);
}

// An event type the combine does not know stops it with error 134; the
// first error stays.
TEST_F(AsyncCombineTest, UnexpectedEventTypeStopsTheCombineWith134)
{
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));
   int calls = 0;
   TavError err = Combine(
      chain,
      [](int32_t&) {
         // Posted before the bitmap is sent, so it is read before the end.
         uint64_t cookie = 0;
         EXPECT_EQ(QmrDriver_NodeCookies(&cookie, 1), 1u);
         EXPECT_EQ(Hvk_PostMessage("tav", 0x999, &cookie, sizeof cookie), kHvkOk);
         return true;
      },
      &calls);
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::StorageOpNotSupported);
   EXPECT_NE(err.Summarize().find("Unexpected HVK event: 2457"), std::string::npos) << err.Summarize();
   ExpectChainLeftAsItWas(chain, calls);
}

// A stop the driver does not take ends the combine at once; the completion
// still runs once and nothing is left behind.
TEST_F(AsyncCombineTest, FailedStopRequestFinishesAtOnce)
{
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));
   int calls = 0;
   TavError err = Combine(
      chain,
      [](int32_t&) {
         TrusTest_FailCall("TrusLib_Ioctl", TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_GENERIC, 0), 1); // the stop
         return false;
      },
      &calls);
   TrusTest_Reset();
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   ExpectChainLeftAsItWas(chain, calls);
}

} // namespace

// A host out of threads when the driver would start its copy: the combine
// completes with the refusal and leaves the chain as it was, and once
// threads can be made again the same chain combines.
TEST_F(AsyncCombineTest, CombineThatFindsNoThreadCompletesWithTheRefusal)
{
   // What the combine path makes once (workers, queues) is made before the
   // host refuses threads.
   ParvLibHandle chain = nullptr;
   ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));
   int calls = 0;
   ASSERT_OK(Combine(chain, nullptr, &calls));
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
   const std::string full = base.FullPath();
   ParvLibUnlinkParams u{full.c_str(), 0, 0, nullptr};
   ASSERT_EQ(ParvLib_UnlinkEx(&u), PARVLIB_SUCCESS);
   ASSERT_NO_FATAL_FAILURE(MakeChain(8192, &chain));

   TavTest::ThreadRefusal::InProcessWithoutThreads([&] {
      int refusedCalls = 0;
      TavError err = Combine(chain, nullptr, &refusedCalls);
      const std::string text = err.Summarize();
      if (!err.IsError() || text.find("On starting IOCTL") == std::string::npos) {
         std::fprintf(stderr, "refused combine: %s\n", text.c_str());
         return 20;
      }
      ExpectChainLeftAsItWas(chain, refusedCalls);
      if (HasFailure())
         return 21;
      if (!TavTest::ThreadRefusal::Lift())
         return 22;
      ParvLibHandle h0 = nullptr, h1 = nullptr;
      if (ParvLib_Open(base.FullPath().c_str(), 8, &h0) != PARVLIB_SUCCESS ||
          ParvLib_Open(child.FullPath().c_str(), 8, &h1) != PARVLIB_SUCCESS ||
          ParvLib_Attach(h0, h1) != PARVLIB_SUCCESS)
         return 23;
      err = Combine(h1, nullptr, &refusedCalls);
      if (err.IsError()) {
         std::fprintf(stderr, "combine after the refusal: %s\n", err.Summarize().c_str());
         return 24;
      }
      ParvLib_Close(h1);
      ExpectMergedIntoTheBase();
      return HasFailure() ? 25 : 0;
   });
   ASSERT_EQ(ParvLib_Close(chain), PARVLIB_SUCCESS);
}
