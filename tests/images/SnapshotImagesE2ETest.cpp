// Images that surface the group's instances as snapshots, through tavd-bin:
// a failover image of the newest of three kept instances gets one snapshot
// state file per instance, named by the snapshot dictionary with the disk
// that reads that instance's data, and its own disk beside the replica disk,
// whose writes no snapshot sees; a revert removes that disk and leaves the
// replica as it was.
#include "tests/support/ImagesE2EFixture.h"

namespace {

class SnapshotImagesE2E : public ImagesE2E {};

// The value of key in a snapshot dictionary's text ("" when absent).
std::string DictValue(const std::string& text, const std::string& key)
{
   const std::string start = "\n" + key + " = \"";
   const size_t at = ("\n" + text).find(start);
   if (at == std::string::npos)
      return "";
   const size_t from = at + start.size() - 1;
   return text.substr(from, text.find('"', from) - from);
}

// A failover image that surfaces the instances the retention policy keeps:
// one snapshot state file each, named by the snapshot dictionary with the
// disk that reads that instance's data; the machine's own disk lies beside
// the replica disk.
TEST_F(SnapshotImagesE2E, AFailoverImageSurfacesTheKeptInstancesAsSnapshots)
{
   using State = Tav::Replica::TaskInfo::State;
   _group->KeepInstances(3);
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   {
      Client c(port);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      for (uint32_t seq = 1; seq <= 3; ++seq)
         SendInstance(c, sid, cmd, "pit" + std::to_string(seq), seq);
   }
   // Each instance completes a moment after the source's snapshot call; the
   // group lists it before it takes the next image request.
   auto completed = [&tavd] {
      const std::string log = tavd->Stderr(), event = "\"eventID\":\"instanceComplete\"";
      size_t n = 0;
      for (size_t at = log.find(event); at != std::string::npos; at = log.find(event, at + 1))
         ++n;
      return n;
   };
   for (int i = 0; i < 200 && completed() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   ASSERT_EQ(completed(), 3u) << tavd->Stderr();

   WaitForNewest("pit3");
   std::filesystem::create_directories(_host.Path("/kvol/volumes/ds1/fo"));
   auto info = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(
      kMoId, "createFailoverImage",
      {nullptr, Zulat::Box::Of(true), Locations("fo"), Zulat::Box::Of(false), Zulat::Box::Of(false), nullptr}));
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::success) << Zulat::FormatObject(info->error.get(), 0) << tavd->Stderr();
   auto image = ActiveInfo();
   ASSERT_TRUE(image);
   EXPECT_TRUE(image->snapshotPITImages);
   EXPECT_EQ(image->instanceId, "pit3");
   const std::string disk = ImageDiskPath(*image);
   EXPECT_EQ(std::filesystem::path(disk).filename(), "tavimagedisk.disk-a.zimg");
   EXPECT_EQ(disk.find("/kvol/volumes/ds1/fo/"), std::string::npos) << disk;
   EXPECT_EQ(ReadDiskFile(disk, 0, 4096), Pattern(4096, 3));
   // The machine's writes stay on its own disk.
   WriteDiskFile(disk, 0, Pattern(4096, 9));
   EXPECT_EQ(ReadDiskFile(disk, 0, 4096), Pattern(4096, 9));

   std::vector<std::string> listed;
   for (const auto& f : image->virtualMachines->items.at(0)->configFiles->items)
      listed.push_back(f->type + ":" + f->baseFileName);
   EXPECT_EQ(listed, (std::vector<std::string>{"config:vm.qcf", "zsnp:vm-Snapshot3.zsnp", "zsnp:vm-Snapshot2.zsnp",
                                               "zsnp:vm-Snapshot1.zsnp", "zsnd:vm.zsnd"}));
   const std::string dict = ReadText(_host.Path("/kvol/volumes/ds1/fo/vm.zsnd"));
   EXPECT_EQ(DictValue(dict, "snapshot.current"), "3") << dict;
   for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("snapshot " + std::to_string(k));
      const std::string p = "snapshot" + std::to_string(k - 1) + ".";
      EXPECT_EQ(DictValue(dict, p + "filename"), "vm-Snapshot" + std::to_string(k) + ".zsnp");
      const std::string snapDisk = DictValue(dict, p + "disk0.fileName");
      ASSERT_FALSE(snapDisk.empty()) << dict;
      EXPECT_EQ(ReadDiskFile(snapDisk, 0, 4096), Pattern(4096, uint8_t(k)));
      const std::string zsnp = ReadText(_host.Path("/kvol/volumes/ds1/fo/vm-Snapshot" + std::to_string(k) + ".zsnp"));
      EXPECT_NE(zsnp.find("displayName = \"vm pit" + std::to_string(k) + "\""), std::string::npos) << zsnp;
      EXPECT_NE(zsnp.find(snapDisk), std::string::npos) << zsnp;
   }
   // The rewritten configurations the snapshots were made from are gone.
   for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(_group->GroupDbPath()).parent_path()))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();

   auto reverted = Revert(*image);
   ASSERT_TRUE(reverted);
   ASSERT_EQ(reverted->state, State::success) << tavd->Stderr();
   EXPECT_FALSE(ActiveInfo());
   for (int i = 0; i < 100 && std::filesystem::exists(disk); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(std::filesystem::exists(disk));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 3));

   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

} // namespace
