// The configured-datastore references the recovery files hold, and a stop
// that drops the datastores: it waits for the references held, and takes
// none after. Each case runs in a child process of its own, since a stop's
// closing is for the life of the process.
#include "server/image/RecoveryFileWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace TavServer;

std::atomic<int> gHeld{0};
std::atomic<bool> gReleasedAfterDrop{false};
std::atomic<bool> gDropped{false};

void InstallCountingHooks()
{
   RecoveryStorageHooks hooks;
   hooks.addConfiguredDatastore = [](const std::string&) { ++gHeld; };
   hooks.removeConfiguredDatastore = [](const std::string&) {
      --gHeld;
      if (gDropped)
         gReleasedAfterDrop = true;
   };
   InstallRecoveryStorageHooks(hooks);
}

// A recovery file write on a worker holds its datastore while the stop
// drops every datastore: the stop waits for the write to let go, so that
// the release never finds its datastore gone.
TEST(DatastoreReferenceDeathTest, AStopWaitsForTheReferencesHeld)
{
   EXPECT_EXIT(
      {
         InstallCountingHooks();
         std::atomic<bool> holding{false};
         std::thread writer([&holding] {
            DatastoreReference reference("ds1");
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
         });
         while (!holding)
            std::this_thread::yield();
         const auto begun = std::chrono::steady_clock::now();
         const bool released = CloseStorageDatastoreReferences(std::chrono::seconds(10));
         const auto waited = std::chrono::steady_clock::now() - begun;
         gDropped = true;
         writer.join();
         // Taken after the stop closed them: no reference, no release.
         {
            DatastoreReference late("ds1");
            if (gHeld != 0)
               std::exit(3);
         }
         std::exit(released && waited >= std::chrono::milliseconds(200) && !gReleasedAfterDrop && gHeld == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A holder that outlives the wait does not keep the stop waiting for good.
TEST(DatastoreReferenceDeathTest, TheWaitEnds)
{
   EXPECT_EXIT(
      {
         InstallCountingHooks();
         auto reference = std::make_unique<DatastoreReference>("ds1");
         const bool released = CloseStorageDatastoreReferences(std::chrono::milliseconds(100));
         reference.reset();
         std::exit(!released && gHeld == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
