/*
 * Tests the process-wide App, from InitApp to ShutdownApp, and the named channels that carry
 * posted objects to readers. Small object types stand in for real payloads; one of them counts its
 * destructions, which shows when the registry lets go of a reference. The channel test attaches a
 * synchronous and an asynchronous reader to one name and compares what each has seen.
 */
#include "platform/kernix/App.h"
#include "platform/kernix/Channel.h"
#include "platform/kernix/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Kernix;
using namespace Kernix::Service;

namespace {
// Adds one to the caller's counter when destroyed, so the counter must outlive the object.
struct Named : ObjectImpl {
   explicit Named(int* deaths)
      : deaths(deaths)
   {}
   ~Named() override { ++*deaths; }
   int* deaths;
};
struct Other : ObjectImpl {};

struct OwnerChange : ObjectImpl {
   explicit OwnerChange(int g)
      : generation(g)
   {}
   int generation;
};
struct Maintenance : ObjectImpl {};
} // namespace

TEST(KernixApp, RegistryRunLoopAndLoggerLevelsFromConfig)
{
   // The app is global to the process, so this test needs to start before anything else has
   // initialized it and shuts it down at the end.
   ASSERT_FALSE(IsAppInitialized());
   EXPECT_THROW(GetApp(), InvalidStateException);
   SetAppInfo("tavd-test", "1.0", "42");
   Ref<Config> cfg = CreateXmlStringConfig(
      "<config><log><level>info</level></log><level id=\"Db\"><logLevel>trace</logLevel></level></config>");
   InitApp(cfg.get());
   ASSERT_TRUE(IsAppInitialized());
   App* app = GetApp();
   EXPECT_EQ(app->GetLogger()->GetName(), "tavd-test");
   EXPECT_EQ(app->GetLogger()->GetLevel(), Logger::LEVEL_INFO); // "info" is 5
   // The element with id "Db" overrides the general level for that logger alone: trace is 7, while
   // "Main" falls back to info.
   EXPECT_EQ(app->GetLogger()->CreateLogger("Db")->GetLevel(), 7);
   EXPECT_EQ(app->GetLogger()->CreateLogger("Main")->GetLevel(), Logger::LEVEL_INFO);
   EXPECT_EQ(app->GetConfig(), cfg.get());

   int deaths = 0;
   app->RegisterObject("tav-initialization", new Named(&deaths));
   EXPECT_THROW(app->RegisterObject("tav-initialization", new Named(&deaths)), AlreadyExistsException);
   EXPECT_EQ(deaths, 1); // the refused object is not kept
   EXPECT_TRUE(app->GetObject<Named>("tav-initialization"));
   EXPECT_THROW(app->GetObject<Other>("tav-initialization"), TypeMismatchException);
   try {
      app->LookupObject("TavServer");
      ADD_FAILURE();
   } catch (const NotFoundException& e) {
      EXPECT_STREQ(e.what(), "id: TavServer");
   }
   EXPECT_TRUE(app->RemoveObject("tav-initialization"));
   EXPECT_EQ(deaths, 2); // removal dropped the last reference
   EXPECT_FALSE(app->RemoveObject("tav-initialization"));

   // RequestEnd may run before Run has begun, so the request has to be remembered. The second Run
   // below depends on the same thing: it returns although nobody asks again.
   std::thread stopper([&] { app->RequestEnd(); });
   app->Run(); // returns once told to end, whichever comes first
   stopper.join();
   app->Run();

   app->RegisterObject("kept", new Named(&deaths));
   ShutdownApp();
   // Shutdown drops the registry's reference to "kept", the third object to die.
   EXPECT_EQ(deaths, 3);
   EXPECT_FALSE(IsAppInitialized());
}

TEST(KernixChannel, SynchronousAndAsynchronousReaders)
{
   // Needs no lock, because the synchronous callback runs inside Post on this thread.
   std::vector<int> syncSeen;
   int ignored = 0;
   Ref<ChannelReader> sync(new ChannelReader("/tavd/ReplicationManager", [&](Object* m) {
      if (auto* oc = dynamic_cast<OwnerChange*>(m))
         syncSeen.push_back(oc->generation);
      else
         ++ignored;
   }));

   // Guards asyncSeen and asyncThread, which the asynchronous callback writes on another thread.
   std::mutex mu;
   std::condition_variable cv;
   std::vector<int> asyncSeen;
   std::thread::id asyncThread;
   Ref<ChannelReader> async(new ChannelReader(
      "/tavd/ReplicationManager",
      [&](Object* m) {
         std::lock_guard<std::mutex> g(mu);
         if (auto* oc = dynamic_cast<OwnerChange*>(m))
            asyncSeen.push_back(oc->generation);
         asyncThread = std::this_thread::get_id();
         cv.notify_all();
      },
      ChannelReader::kAsynchronous));

   Ref<Channel> ch = GetChannel("/tavd/ReplicationManager");
   EXPECT_EQ(ch.get(), GetChannel("/tavd/ReplicationManager").get());
   EXPECT_EQ(ch->GetReaderCount(), 2u);
   for (int i = 1; i <= 50; ++i)
      ch->Post(Ref<Object>(new OwnerChange(i)));
   // Not an OwnerChange, so the synchronous reader counts it as ignored and the asynchronous one
   // adds nothing to its list.
   ChannelWriter("/tavd/ReplicationManager").Post(new Maintenance());
   // Synchronous: all seen before Post returned.
   ASSERT_EQ(syncSeen.size(), 50u);
   EXPECT_EQ(syncSeen.front(), 1);
   EXPECT_EQ(syncSeen.back(), 50);
   EXPECT_EQ(ignored, 1);
   {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return asyncSeen.size() == 50; });
      for (int i = 0; i < 50; ++i)
         EXPECT_EQ(asyncSeen[i], i + 1);
      EXPECT_NE(asyncThread, std::this_thread::get_id());
   }

   sync->Close();
   EXPECT_TRUE(sync->IsClosed());
   // The synchronous reader is closed by now, so its list must stay at 50 entries.
   ch->Post(Ref<Object>(new OwnerChange(99)));
   EXPECT_EQ(syncSeen.size(), 50u);
   async->Close();
   async.Reset();
   sync.Reset();
   EXPECT_EQ(ch->GetReaderCount(), 0u);

   // A reader may close itself from its own callback.
   Ref<ChannelReader> self;
   int calls = 0;
   // The lambda captures self by reference. The assignment is complete before the first Post, so
   // the callback finds the reader there and can close it; the second Post then reaches nobody.
   self = new ChannelReader("kernix-test-self", [&](Object*) {
      ++calls;
      self->Close();
   });
   GetChannel("kernix-test-self")->Post(Ref<Object>(new Maintenance()));
   GetChannel("kernix-test-self")->Post(Ref<Object>(new Maintenance()));
   EXPECT_EQ(calls, 1);
}
