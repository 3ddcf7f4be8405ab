// The built-in storage test (--testmode-storage) against the host-agent
// simulator: it makes a group and a base disk per directory, runs full
// syncs, base-disk unmaps and instances on child disks, removes what it made
// and ends the process with 0, every disk operation accounted for.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/parvlib/ParvLib.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/ParvLibSync.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"

using namespace TavTest;

namespace {

const char* kInventory =
   R"({"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}]})";

size_t Count(const std::string& text, const std::string& what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
   return n;
}

struct TestRun {
   bool exitedZero = false;
   std::string log;
};

TestRun RunStorageTest(TempHostLayout& host, const std::string& config, const std::string& inventory = kInventory)
{
   KelpdSim sim(host, inventory);
   const std::string file = host.Path("/etc/korvan/storage-test.cfg");
   std::ofstream(file) << config;
   TavdProcess tavd(host, {"--testmode-storage", file}, {"TAVD_LOCAL_PORTS=" + sim.LocalPorts()});
   auto status = tavd.Wait(std::chrono::seconds(100));
   TestRun run;
   run.exitedZero = status && status->exited && status->code == 0;
   run.log = tavd.Stderr() + tavd.Stdout();
   return run;
}

TEST(StorageTestModeE2E, TwoDirectoriesRunToTheEndWithNothingUnfinished)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   const TestRun run = RunStorageTest(host, "directories ds1 rst 2\n"
                                            "disk-size 8192\n"
                                            "instance-size 1024\n"
                                            "instances 2\n"
                                            "full-syncs 2\n"
                                            "unmap 0 64K 1M 128K\n"
                                            "base-unmap 2M 64K\n");
   ASSERT_TRUE(run.exitedZero) << run.log;
   const std::string& log = run.log;
   EXPECT_NE(log.find("Done (0 unfinished operations) in "), std::string::npos) << log;
   EXPECT_EQ(Count(log, "Created replication group for "), 2u) << log;
   EXPECT_EQ(log.find("aborting run"), std::string::npos) << log;
   EXPECT_EQ(log.find("could not"), std::string::npos) << log;
   // Every step of both runs, the instances without an error; the averages
   // twice (before and after the clean-up).
   EXPECT_EQ(Count(log, "Average time for 'Full sync: data transfer': "), 2u) << log;
   EXPECT_EQ(Count(log, "seconds  (4 data points)"), 2u * 6u) << log; // two runs of two syncs / instances
   EXPECT_EQ(Count(log, "seconds  (2 data points)"), 2u * 2u) << log; // base unmap, test run
   EXPECT_EQ(Count(log, "Status: SUCCESS"), 2u) << log;
   EXPECT_EQ(Count(log, "operation 'Instance: disk prune' completed"), 4u) << log;
   EXPECT_EQ(Count(log, "0 errors so far."), 8u) << log; // disk prune and files prune of four instances
   // The full sync of an 8 MiB disk writes all four regions: the map after
   // consolidation is full, and an instance's child shows its writes.
   EXPECT_NE(log.find("AllocInfo: |" + std::string(50, '1') + "|, (after consolidation, mode: write, base.zimg)"),
             std::string::npos)
      << log;
   // The groups are removed, and the directories are gone with everything
   // in them.
   EXPECT_EQ(log.find("On removing group"), std::string::npos) << log;
   EXPECT_FALSE(std::filesystem::exists(host.Path("/kvol/volumes/ds1/rst-1"))) << log;
   EXPECT_FALSE(std::filesystem::exists(host.Path("/kvol/volumes/ds1/rst-2"))) << log;
}

TEST(StorageTestModeE2E, NoDeleteKeepsTheDirectoriesAndTheirFiles)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   const TestRun run = RunStorageTest(host, "directories ds1 keep 1\n"
                                            "disk-size 4096\n"
                                            "instance-size 2048\n" // half the disk: the shuffle picks the blocks
                                            "no-delete\n"
                                            "no-checksum\n");
   ASSERT_TRUE(run.exitedZero) << run.log;
   EXPECT_NE(run.log.find("Done (0 unfinished operations) in "), std::string::npos) << run.log;
   const std::string dir = host.Path("/kvol/volumes/ds1/keep-1");
   ASSERT_TRUE(std::filesystem::is_directory(dir)) << run.log;
   size_t files = 0, children = 0;
   bool base = false;
   for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 36) // a configuration file named by a uuid
         ++files;
      else if (name == "base.zimg")
         base = true;
      else if (name.size() == 36 + 5 && name.substr(36) == ".zimg")
         ++children;
   }
   EXPECT_EQ(files, 3u) << run.log;
   EXPECT_TRUE(base) << run.log;
   EXPECT_EQ(children, 1u) << run.log; // the instance's new child, re-parented onto the base
   // Without checksums a full sync writes nothing, and is still timed.
   EXPECT_NE(run.log.find("operation 'Full sync: data transfer' completed"), std::string::npos) << run.log;
}

TEST(StorageTestModeE2E, ALeftOverBaseDiskIsReplacedAndAMissingDatastoreStopsTheSetUp)
{
   {
      TempHostLayout host;
      host.AddDatastore("ds1");
      std::filesystem::create_directories(host.Path("/kvol/volumes/ds1/old-1"));
      const std::string old = host.Path("/kvol/volumes/ds1/old-1/base.zimg");
      ASSERT_EQ(ParvLib_CreateDisk(old.c_str(), 1024, PARVLIB_DISKTYPE_SPARSE, 0, 0), PARVLIB_SUCCESS);
      const TestRun run =
         RunStorageTest(host, "directories ds1 old 1\ndisk-size 2048\ninstance-size 1024\ninstances 0\nno-delete\n");
      ASSERT_TRUE(run.exitedZero) << run.log;
      EXPECT_NE(run.log.find("Created replication group for "), std::string::npos) << run.log;
      // The base disk was made again, with the size the file asks for.
      ParvLibHandle disk = nullptr;
      ASSERT_EQ(ParvLib_Open(old.c_str(), PARVLIB_OPEN_READ_ONLY, &disk), PARVLIB_SUCCESS);
      ParvLibInfo* info = nullptr;
      ASSERT_EQ(ParvLib_GetInfo(disk, &info), PARVLIB_SUCCESS);
      EXPECT_EQ(info->capacity, 2048u * 1024 / PARVLIB_SECTOR_SIZE);
      ParvLib_FreeInfo(info);
      ParvLib_Close(disk);
      EXPECT_NE(run.log.find("Done (0 unfinished operations) in "), std::string::npos) << run.log;
   }
   {
      // The agent does not know the datastore: the directory cannot be
      // made, the base disk neither, and the test ends before any run.
      TempHostLayout host;
      const TestRun run = RunStorageTest(host, "directories nods x 1\ndisk-size 2048\ninstance-size 1024\n");
      ASSERT_TRUE(run.exitedZero) << run.log;
      EXPECT_NE(run.log.find("Failed to create disk "), std::string::npos) << run.log;
      EXPECT_NE(run.log.find("nods/x-1/base.zimg"), std::string::npos) << run.log;
      EXPECT_EQ(run.log.find("Starting test"), std::string::npos) << run.log;
   }
}

} // namespace

namespace {

TEST(StorageTestModeE2E, TheDefaultFullSyncWritesEveryRegionOfTheThickBaseDisk)
{
   TempHostLayout host;
   host.AddDatastore("ds1");
   const TestRun run =
      RunStorageTest(host, "directories ds1 full 1\ndisk-size 4096\ninstance-size 1024\ninstances 0\nno-delete\n");
   ASSERT_TRUE(run.exitedZero) << run.log;
   EXPECT_NE(run.log.find("operation 'Full sync: data transfer' completed"), std::string::npos) << run.log;
   // The agent made the base disk thick, every block allocated as zeros:
   // the full sync found both regions allocated and wrote the test's random
   // bytes into each of them.
   const std::string base = host.Path("/kvol/volumes/ds1/full-1/base.zimg");
   ParvLibHandle disk = nullptr;
   ASSERT_EQ(ParvLib_Open(base.c_str(), PARVLIB_OPEN_READ_ONLY, &disk), PARVLIB_SUCCESS) << run.log;
   constexpr uint64_t kRegionSectors = (2 << 20) / PARVLIB_SECTOR_SIZE;
   std::vector<char> region(2 << 20);
   for (uint64_t r = 0; r < 2; ++r) {
      SCOPED_TRACE(r);
      ASSERT_EQ(ParvLibSyncIo(false, disk, r * kRegionSectors, kRegionSectors, region.data()), PARVLIB_SUCCESS);
      const size_t zeros = static_cast<size_t>(std::count(region.begin(), region.end(), 0));
      EXPECT_LT(zeros, region.size() / 64) << "the region was not written";
   }
   ParvLib_Close(disk);
}

TEST(StorageTestModeE2E, ADirectoriesLineConfiguresItsDatastoreAsItIsRead)
{
   // The file ends the process at its bad line, before anything is made:
   // a directories line read before it has given the storage manager its
   // datastore; one after it was never read.
   const std::string configured = "datastores after configuring a datastore";
   TempHostLayout host;
   host.AddDatastore("ds1");
   const TestRun unread = RunStorageTest(host, "bogus 1\ndirectories ds1 x 1\n");
   EXPECT_EQ(unread.log.find(configured), std::string::npos) << unread.log;
   const TestRun read = RunStorageTest(host, "directories ds1 x 1\nbogus 1\n");
   EXPECT_NE(read.log.find("Unknown command on line 'bogus 1"), std::string::npos) << read.log;
   EXPECT_EQ(read.log.find("Initializing test"), std::string::npos) << read.log;
   EXPECT_NE(read.log.find(configured), std::string::npos) << read.log;
}

TEST(StorageTestModeE2E, AFileWithoutDirectoriesRunsNothingAndSaysSo)
{
   TavTest::TempHostLayout host;
   host.AddDatastore("ds1");
   const auto run = RunStorageTest(host, "# nothing to test\nno-files\n");
   ASSERT_TRUE(run.exitedZero) << run.log;
   for (const char* line :
        {"Initializing test", "Starting test", "Test complete, cleaning up.", "Done (0 unfinished operations) in "}) {
      EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
   }
   EXPECT_EQ(run.log.find("Average time for"), std::string::npos) << run.log;
   EXPECT_EQ(run.log.find("Created replication group"), std::string::npos) << run.log;
}

} // namespace
