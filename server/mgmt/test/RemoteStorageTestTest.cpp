/*
 * Checks how RemoteStorageTest reads its configuration and two of its calculations, the write
 * offsets and the allocation map. Most tests feed ParseConfigLine one line at a time: no value
 * means the line was accepted, a text is the failure message. Accepted lines add up in the object,
 * so a case that must start from the defaults makes a new one. CheckSizes judges the sizes
 * afterwards, and ParseConfigFile ends the process on a bad file, which takes death tests.
 */
#include "server/mgmt/RemoteStorageTest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/host/HostPickerOptions.h"
#include "tests/support/TempDir.h"

using namespace TavServer;

namespace {

Kernix::Ref<RemoteStorageTest> Make() { return Kernix::Ref<RemoteStorageTest>(new RemoteStorageTest()); }

} // namespace

TEST(RemoteStorageTestConfig, LinesSetTheirMembers)
{
   auto t = Make();
   // The first line reads like a directories command behind its #, so the empty Contexts() below
   // shows that comments are dropped whole. The lines all go to one object and none overrides
   // another's member. Extra words after a flag such as no-delete are accepted.
   const char* lines[] = {"# directories ds x 3\n",
                          "   \t # a comment after blanks\n",
                          "\n",
                          "disk-size 4096\n",
                          "instance-size 1024\n",
                          "instances 3\n",
                          "full-syncs 2\n",
                          "base-disk-type thin\n",
                          "no-checksum\n",
                          "no-allocation-info\n",
                          "no-files\n",
                          "no-delete with an extra word\n",
                          "with-precompress\n",
                          "unmap 1M 64K\n",
                          "unmap 4096 4096 8K 4K\n",
                          "base-unmap 1S 2G\n"};
   for (const char* line : lines) {
      SCOPED_TRACE(line);
      EXPECT_EQ(t->ParseConfigLine(line), std::nullopt);
   }
   EXPECT_TRUE(t->Contexts().empty());
   EXPECT_EQ(t->DiskSizeKB(), 4096);
   EXPECT_EQ(t->InstanceSizeKB(), 1024);
   EXPECT_EQ(t->InstanceCount(), 3u);
   EXPECT_EQ(t->FullSyncCount(), 2u);
   EXPECT_EQ(t->BaseDiskType(), "thin");
   EXPECT_FALSE(t->ChecksumEnabled());
   EXPECT_FALSE(t->AllocInfoEnabled());
   EXPECT_TRUE(t->NoFiles());
   EXPECT_TRUE(t->NoDelete());
   using Regions = std::vector<std::pair<uint64_t, uint64_t>>;
   // The two unmap lines add to one list in order, and one line may carry several offset and
   // length pairs. K is 1024 and M 1048576, so "1M 64K" gives {1048576, 65536}.
   EXPECT_EQ(t->UnmapRegions(), (Regions{{1048576, 65536}, {4096, 4096}, {8192, 4096}}));
   // S counts sectors of 512 bytes, so 1S is 512; 2G is 2147483648.
   EXPECT_EQ(t->BaseUnmapRegions(), (Regions{{512, 2147483648ull}}));
   EXPECT_EQ(t->CheckSizes(), std::nullopt);

   // Only the leading digits count.
   EXPECT_EQ(t->ParseConfigLine("disk-size 4M\n"), std::nullopt);
   // The M that would scale an unmap number is dropped here: the disk becomes 4 KB, not 4 MiB.
   EXPECT_EQ(t->DiskSizeKB(), 4);
}

TEST(RemoteStorageTestConfig, DirectoriesAreNumberedFromOneOnEveryLine)
{
   struct Case {
      const char* count;
      size_t n;
      const char* first;
      const char* last;
   } cases[] = {{"1", 1, "test-1", "test-1"}, {"12", 12, "test-01", "test-12"}, {"100", 100, "test-001", "test-100"}};
   // The number is padded with zeros to the width of the count: of 12 directories the first is
   // test-01, of 100 it is test-001.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      auto t = Make();
      ASSERT_EQ(t->ParseConfigLine(std::string("directories ds1 test ") + c.count + "\n"), std::nullopt);
      ASSERT_EQ(t->Contexts().size(), c.n);
      EXPECT_EQ(t->Contexts().front().directory.RelPath(), c.first);
      EXPECT_EQ(t->Contexts().back().directory.RelPath(), c.last);
      EXPECT_EQ(t->Contexts().front().directory.Datastore(), "ds1");
      EXPECT_EQ(ToString(t->Contexts().front().groupId), "local-test-fake-group-1");
      EXPECT_EQ(ToString(t->Contexts().back().diskId), "local-test-fake-disk-" + std::to_string(c.n));
   }
   auto t = Make();
   ASSERT_EQ(t->ParseConfigLine("directories ds1 a 2\n"), std::nullopt);
   ASSERT_EQ(t->ParseConfigLine("directories ds2 b 2\n"), std::nullopt);
   ASSERT_EQ(t->Contexts().size(), 4u);
   // Numbering starts again with each line: entry 2 is the first directory of ds2 and gets the
   // same group id as entry 0, the first of ds1.
   EXPECT_EQ(ToString(t->Contexts()[2].groupId), ToString(t->Contexts()[0].groupId));
}

TEST(RemoteStorageTestConfig, MalformedLinesGiveTheirMessages)
{
   // The messages quote the raw line, its newline included. The cases sit at the edges of what is
   // accepted: a directory count of 0 or 1001, a lower-case k, a number past 64 bits, and a length
   // of 4G (4294967296) where the 2G above passes.
   struct Case {
      const char* line;
      const char* message;
   } cases[] = {
      {"directories ds1 test\n", "Incorrect number of arguments on line 'directories ds1 test\n'"},
      {"directories ds1 test 0\n", "Bad number of directories '0' on line ', directories ds1 test 0\n'"},
      {"directories ds1 test 1001\n", "Bad number of directories '1001' on line ', directories ds1 test 1001\n'"},
      {"disk-size\n", "Incorrect number of arguments on line 'disk-size\n'"},
      {"instances 1 2\n", "Incorrect number of arguments on line 'instances 1 2\n'"},
      {"base-disk-type\n", "Inocrrect number of arguments on line 'base-disk-type\n'"},
      {"base-disk-type fat\n", "Incorrect argument on line 'base-disk-type fat\n'"},
      {"unmap\n", "Incorrect number of arguments on line 'unmap\n'"},
      {"unmap 4096\n", "Incorrect number of arguments on line 'unmap 4096\n'"},
      {"unmap 4096 4096 8K\n", "Incorrect number of arguments on line 'unmap 4096 4096 8K\n'"},
      {"unmap x 4K\n", "Incorrect argument on line 'unmap x 4K\n'"},
      {"unmap 4k 4K\n", "Incorrect argument on line 'unmap 4k 4K\n'"},
      {"unmap 0 99999999999999999999\n", "Incorrect argument on line 'unmap 0 99999999999999999999\n'"},
      {"unmap 0 4G\n", "Incorrect argument on line 'unmap 0 4G\n'"},
      {"affinity 1.5\n", "Assert Failed: 'cfgHostAffinity <= 1.0'"},
      {"affinity -0.1\n", "Assert Failed: 'cfgHostAffinity >= 0.0'"},
      {"Disk-size 10\n", "Unknown command on line 'Disk-size 10\n'"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      auto t = Make();
      std::optional<std::string> failure = t->ParseConfigLine(c.line);
      // Must be an ASSERT: the next line dereferences the optional.
      ASSERT_TRUE(failure.has_value());
      // Compares the start only, so the failure may carry more text after the expected message.
      EXPECT_EQ(failure->rfind(c.message, 0), 0u) << *failure;
   }
}

TEST(RemoteStorageTestConfig, AffinityChangesTheHostPickerForTheProcess)
{
   // The affinity line writes a global of the process, not a member of the object, so the old
   // value is put back for the tests that follow. The checks in between are EXPECTs because a
   // failed ASSERT would return before the restore.
   const double before = HostPickerOptions::hostAffinity;
   auto t = Make();
   EXPECT_EQ(t->ParseConfigLine("affinity 0.5\n"), std::nullopt);
   EXPECT_EQ(HostPickerOptions::hostAffinity, 0.5);
   HostPickerOptions::hostAffinity = before;
}

TEST(RemoteStorageTestConfig, SizesThatCannotBeTestedAreRefusedForTheWholeFile)
{
   // Every line here parses; the sizes are judged together at the end. That is why instance-size
   // 40000 may come before the disk-size 65536 that makes room for it. 3000 KB is about 1.46
   // regions of 2048 KB and fails, while 65536 KB is exactly 32.
   struct Case {
      std::vector<const char*> lines;
      bool ok;
   } cases[] = {
      {{}, true},
      {{"disk-size 3000\n"}, false},                 // not whole 2 MiB regions, checksummed
      {{"no-checksum\n", "disk-size 6000\n"}, true}, // no checksums: any size that holds the instance
      {{"no-checksum\n", "disk-size 0\n"}, false},   // no block to write
      {{"instance-size 40000\n"}, false},            // larger than the 32 MiB default disk
      {{"instance-size 40000\n", "disk-size 65536\n"}, true},
   };
   for (const Case& c : cases) {
      auto t = Make();
      for (const char* l : c.lines) {
         ASSERT_EQ(t->ParseConfigLine(l), std::nullopt) << l;
      }
      EXPECT_EQ(!t->CheckSizes().has_value(), c.ok) << (c.lines.empty() ? "defaults" : c.lines.back());
   }
}

TEST(RemoteStorageTestConfigDeathTest, AMalformedFileEndsTheProcess)
{
   TavTest::TempDir dir;
   const std::string file = dir.Join("t.cfg");
   // The stream is a temporary, closed at the end of the statement, so the text is on disk before
   // ParseConfigFile reads it.
   std::ofstream(file) << "disk-size 4096\nbogus\n";
   // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
   // so the test itself goes on to the second case.
   EXPECT_DEATH(Make()->ParseConfigFile(file), "Unknown command on line 'bogus");
   EXPECT_DEATH(Make()->ParseConfigFile(dir.Join("missing.cfg")), "Could not open config file");
}

TEST(RemoteStorageTestOps, InstanceOffsetsAreDistinctAscendingBlocksOfTheDisk)
{
   // A small instance draws its blocks; one of at least a quarter of the
   // disk shuffles them; one as large as the disk takes every block.
   struct Case {
      const char* disk;
      const char* instance;
      size_t count;
   } cases[] = {{"disk-size 32768\n", "instance-size 5120\n", 640},
                {"disk-size 4096\n", "instance-size 1024\n", 128},
                {"disk-size 4096\n", "instance-size 4096\n", 512}};
   // Blocks are 8 KB, so the counts are the instance size over 8: 5120 / 8 = 640. The first
   // instance is below a quarter of its disk (8192 KB), the second is exactly a quarter and the
   // third fills it with 4096 / 8 = 512 blocks.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.instance);
      auto t = Make();
      ASSERT_EQ(t->ParseConfigLine(c.disk), std::nullopt);
      ASSERT_EQ(t->ParseConfigLine(c.instance), std::nullopt);
      const std::vector<uint64_t> offsets = t->PickWriteOffsets();
      ASSERT_EQ(offsets.size(), c.count);
      for (size_t i = 0; i < offsets.size(); ++i) {
         EXPECT_EQ(offsets[i] % 8192, 0u);
         EXPECT_LT(offsets[i], uint64_t(t->DiskSizeKB()) * 1024);
         if (i > 0) {
            // Strictly less, so one comparison shows both the order and that no block comes twice.
            EXPECT_LT(offsets[i - 1], offsets[i]);
         }
      }
   }
}

TEST(RemoteStorageTestOps, AllocationMapMarksTheCharactersARegionTouches)
{
   const uint64_t mib = 1048576;
   // 100 MiB: 2 MiB per character, so a region is one character and a fully
   // allocated disk is fifty.
   std::vector<uint64_t> all;
   for (uint64_t r = 0; r < 50; ++r)
      all.push_back(r);
   EXPECT_EQ(RemoteStorageTest::AllocationMap(100 * mib, all), std::string(50, '1'));
   EXPECT_EQ(RemoteStorageTest::AllocationMap(100 * mib, {}), std::string(50, '-'));
   EXPECT_EQ(RemoteStorageTest::AllocationMap(100 * mib, {0, 49}), "1" + std::string(48, '-') + "1");
   // 8 MiB: a region spans more than six characters; the last region stops
   // at the 50th.
   const std::string last = RemoteStorageTest::AllocationMap(8 * mib, {3});
   EXPECT_EQ(last.size(), 50u);
   // A character stands for 8 / 50 = 0.16 MiB. Region 3 starts at 6 MiB, which is 37.5 characters
   // in, so character 37 is touched in part and is marked too.
   EXPECT_EQ(last.find('1'), 37u);
   EXPECT_EQ(last.back(), '1');
   // A region past the end of the disk marks nothing.
   EXPECT_EQ(RemoteStorageTest::AllocationMap(8 * mib, {4}), std::string(50, '-'));
}
