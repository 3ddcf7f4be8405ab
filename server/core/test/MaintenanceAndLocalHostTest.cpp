#include "server/core/LocalHostConnection.h"
#include "server/core/MaintenanceModes.h"
#include "server/core/RetryHelperOptions.h"
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest.h>

using namespace TavServer;

namespace {

const char* kGroup = "1234567890abcdef1234567890abcdef";

// The runners and the probe are process-wide and capture the test's locals:
// each test starts without any and leaves none behind.
struct NoRunners {
   NoRunners() { Clear(); }
   ~NoRunners() { Clear(); }
   NoRunners(const NoRunners&) = delete;
   NoRunners& operator=(const NoRunners&) = delete;
   static void Clear()
   {
      MaintenanceModes::SetDatastoreIoTest(nullptr);
      MaintenanceModes::SetRemoteStorageTest(nullptr);
      MaintenanceModes::SetUpdateMappingOwner(nullptr);
      MaintenanceModes::SetUpdateGroupOwner(nullptr);
      LocalHostConnection::SetProbe(nullptr);
   }
};

TEST(MaintenanceModes, OwnerUpdates)
{
   NoRunners clean;
   int calls = 0;
   std::string owner;
   MaintenanceModes::SetUpdateGroupOwner([&](const Tav_UUID&, const std::string& o) {
      ++calls;
      owner = o;
      return TavError::NONE;
   });
   MaintenanceModes::SetUpdateMappingOwner([&](const Tav_UUID&, const std::string&) {
      ++calls;
      return TavError::New().Comment("mapping database is locked");
   });
   struct Case {
      bool mapping;
      std::vector<std::string> values;
      int code;
      int calls;
   } cases[] = {
      {false, {kGroup, "host-b"}, 0, 1},
      {false, {"not a group id!", "host-b"}, 33, 0}, // no database touched
      {false, {kGroup}, 33, 0},
      {true, {kGroup, "host-b"}, 33, 1}, // the update failed
   };
   for (const auto& c : cases) {
      CommandLineSettings s;
      (c.mapping ? s.updateMappingOwner : s.updateGroupOwner) = true;
      s.maintenanceValues = c.values;
      calls = 0;
      EXPECT_EQ(MaintenanceModes::Run(s), c.code);
      EXPECT_EQ(calls, c.calls);
   }
   EXPECT_EQ(owner, "host-b");
   EXPECT_EQ(MaintenanceModes::Run(CommandLineSettings()), std::nullopt);
}

TEST(MaintenanceModes, ModeWithoutItsRunnerFailsClearly)
{
   NoRunners clean;
   CommandLineSettings s;
   s.testStorage = true;
   s.testStorageConfig = "storage.cfg";
   EXPECT_EQ(MaintenanceModes::Run(s), 33);
   std::string seen;
   MaintenanceModes::SetRemoteStorageTest([&](const std::string& f) { seen = f; });
   EXPECT_EQ(MaintenanceModes::Run(s), 0);
   EXPECT_EQ(seen, "storage.cfg");

   s.testDsControl = true; // runs first
   s.testDsControlDisks = "d1,d2";
   MaintenanceModes::SetDatastoreIoTest([](const std::string& disks) { return disks == "d1,d2" ? 7 : 1; });
   EXPECT_EQ(MaintenanceModes::Run(s), 7);
}

// The waits stay registered for the rest of the program: they only record.
TEST(MaintenanceModes, AModesEndWaitsInOrderOnceItsWorkIsDone)
{
   NoRunners clean;
   static std::vector<std::string> seen;
   MaintenanceModes::AddEndWait(20, [] { seen.push_back("later"); });
   MaintenanceModes::AddEndWait(10, [] { seen.push_back("first"); });
   EXPECT_EQ(MaintenanceModes::Run(CommandLineSettings()), std::nullopt);
   EXPECT_TRUE(seen.empty()) << "a start without a mode waited";

   MaintenanceModes::SetUpdateGroupOwner([](const Tav_UUID&, const std::string&) {
      seen.push_back("mode");
      return TavError::NONE;
   });
   CommandLineSettings s;
   s.updateGroupOwner = true;
   s.maintenanceValues = {kGroup, "host-b"};
   EXPECT_EQ(MaintenanceModes::Run(s), 0);
   EXPECT_EQ(seen, (std::vector<std::string>{"mode", "first", "later"}));
}

TEST(LocalHostConnection, GivesUpAfterTheCriticalTries)
{
   NoRunners clean;
   struct RestoreDelay {
      int saved = RetryHelperOptions::hostCriticalOpRetryDelayMS;
      ~RestoreDelay() { RetryHelperOptions::hostCriticalOpRetryDelayMS = saved; }
   } restore;
   RetryHelperOptions::hostCriticalOpRetryDelayMS = 0;
   int probes = 0;
   LocalHostConnection::SetProbe([&] { return ++probes < 0; });
   EXPECT_EQ(LocalHostConnection::WaitForLocalHost(), 31);
   EXPECT_EQ(probes, 8);

   probes = 0;
   LocalHostConnection::SetProbe([&] { return ++probes == 3; });
   EXPECT_EQ(LocalHostConnection::WaitForLocalHost(), 0);
   EXPECT_EQ(probes, 3);
}

} // namespace
