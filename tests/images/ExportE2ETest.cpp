// Instance export and independent instances through tavd-bin: an exported
// instance leaves full copies of its disks and its configuration in the
// export directory, the group keeps no image and replicates on; a group
// that keeps immutable independent instances takes no new instance until
// the replication manager has a snapshot cookie, and an instance that can
// stand alone is prepared in a directory of its own.
#include "tests/support/ImagesE2EFixture.h"

namespace {

using State = Tav::Replica::TaskInfo::State;

// Turns a location from an answer into a path under the test's host folder: datastore ds1 with
// pathname exp/a.zimg gives the host's /kvol/volumes/ds1/exp/a.zimg. A null location or one of
// another type fails the cast and gives an empty string, which no prefix check below accepts.
std::string VolumePath(const TempHostLayout& host, const Tav::Replica::Location* location)
{
   auto* loc = dynamic_cast<const Tav::Replica::HostFilePathLocation*>(location);
   return loc ? host.Path("/kvol/volumes/" + loc->hostDatastoreUUID + "/" + loc->hostPathname) : std::string();
}

// The disk file stands alone: one link, no parent.
bool StandsAlone(const std::string& path)
{
   // A disk that cannot be opened, or whose info cannot be read, counts as not standing alone, so
   // a caller's EXPECT_TRUE fails on it instead of passing unchecked.
   ParvLibHandle h = nullptr;
   if (ParvLib_Open(path.c_str(), 1, &h) != PARVLIB_SUCCESS)
      return false;
   ParvLibInfo* info = nullptr;
   bool alone = false;
   if (ParvLib_GetInfo(h, &info) == PARVLIB_SUCCESS) {
      // Both fields are read before ParvLib_FreeInfo, as info must not be touched after it. More
      // than one link, or a parent hint, means the data depends on another file.
      alone = info->numLinks == 1 && info->parentFileNameHint == nullptr;
      ParvLib_FreeInfo(info);
   }
   ParvLib_Close(h);
   return alone;
}

TEST_F(ImagesE2E, AnExportedInstanceIsAFullCopyAndTheGroupReplicatesOn)
{
   // The fill number tells the copies apart throughout: pit1 writes pattern 1, pit2 pattern 2,
   // pit3 pattern 3, and the exported copy is later overwritten with pattern 9.
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   Client c(port);
   const uint64_t sid = c.Session();
   uint32_t cmd = 10;
   SendInstance(c, sid, cmd, "pit1", 1);
   SendInstance(c, sid, cmd, "pit2", 2);
   // The group object may learn of an instance later than the database lists it, so an export
   // asked for too early could miss pit2.
   WaitForNewest("pit2");

   // An unknown label is reported through the task's error, so the test waits for a task here too.
   // It names the same directory as the export that follows, which must still succeed after this
   // failure.
   auto missing = WaitTask(
      _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "exportInstance",
                                                   {Zulat::Box::Of(std::string("nope")), Zulat::Box::Of(false),
                                                    Locations("exp"), Zulat::Box::Of(false), Zulat::Box::Of(false)}));
   ASSERT_TRUE(missing);
   ASSERT_EQ(missing->state, State::error);
   EXPECT_NE(Zulat::FormatObject(missing->error.get(), 0).find("InstanceNotFound"), std::string::npos)
      << Zulat::FormatObject(missing->error.get(), 0);

   auto info = WaitTask(
      _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "exportInstance",
                                                   {Zulat::Box::Of(std::string("pit2")), Zulat::Box::Of(false),
                                                    Locations("exp"), Zulat::Box::Of(false), Zulat::Box::Of(false)}));
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::success) << Zulat::FormatObject(info->error.get(), 0) << tavd->Stderr();
   auto* vms = dynamic_cast<Zulat::DataArray<Tav::Replica::VirtualMachineImage>*>(info->result.get());
   ASSERT_TRUE(vms) << Zulat::FormatObject(info->result.get(), 0);
   ASSERT_EQ(vms->items.size(), 1u);
   const Tav::Replica::VirtualMachineImage& vm = *vms->items[0];
   ASSERT_TRUE(vm.disks);
   ASSERT_EQ(vm.disks->items.size(), 1u);
   const std::string disk = VolumePath(_host, vm.disks->items[0]->diskIdent->location.get());
   // With a start position of 0, rfind can match only at the beginning, so this checks that the
   // disk lies inside the export directory.
   EXPECT_EQ(disk.rfind(_host.Path("/kvol/volumes/ds1/exp/"), 0), 0u) << disk;
   EXPECT_TRUE(StandsAlone(disk)) << disk;
   EXPECT_EQ(ReadDiskFile(disk, 0, 4096), Pattern(4096, 2));
   ASSERT_TRUE(vm.configFiles);
   for (const auto& file : vm.configFiles->items)
      EXPECT_TRUE(std::filesystem::exists(_host.Path("/kvol/volumes/ds1/exp/" + file->baseFileName)))
         << file->baseFileName;
   // The configuration must name the exported disk; naming the replica's disk would make a machine
   // started from it write to the replica.
   EXPECT_NE(ReadText(_host.Path("/kvol/volumes/ds1/exp/vm.qcf")).find(disk), std::string::npos);

   // Nothing of the export stays with the group; what runs on the copy
   // never reaches the replica.
   EXPECT_FALSE(ActiveInfo());
   // Independence is checked both ways: pattern 9 on the copy leaves the replica at 2, then pit3
   // brings the replica to 3 while the copy stays at 9.
   WriteDiskFile(disk, 0, Pattern(4096, 9));
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 2));
   SendInstance(c, sid, cmd, "pit3", 3);
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 3));
   EXPECT_EQ(ReadDiskFile(disk, 0, 4096), Pattern(4096, 9));

   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

TEST_F(ImagesE2E, ImmutableIndependentInstancesWaitForTheCookieAndArePrepared)
{
   Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> policy(new Tav::Replica::IndependentRetentionPolicy());
   policy->providerUuid = "prov-e2e";
   policy->immutableInstances = true;
   // The policy and the machine's id are set before the server starts, so that it has them when it
   // loads the group.
   _group->SetRetentionPolicy(RetentionPolicyRef(policy.get()));
   _group->SetBiosUuid("421d5a8bc39f441ea87b6c2d310e9a55");
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   Client c(port);
   const uint64_t sid = c.Session();
   uint32_t cmd = 10;

   auto start = ReplicaStartBody("pit1", 1, {"disk-a"});
   // The start frame is sent by hand because its reply is expected to be a refusal, a nonzero code
   // with a message. No instance row may remain, and the label pit1 is used again once the cookie
   // is set.
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, start));
   auto refused = c.Read();
   EXPECT_NE(refused.header.code, 0u);
   EXPECT_NE(refused.Message().find("Missing snapshot cookie."), std::string::npos) << refused.Message();
   EXPECT_TRUE(_group->Instances().empty());

   SoapTestClient::Answer set = _client.Call<Tav::Replica::ReplicationManager>(
      "TavServer", "setImmutableCookie", {Zulat::Box::Of(std::string("01234567-89ab-cdef-0123-456789abcdef"))});
   ASSERT_EQ(set.fault, "") << tavd->Stderr();
   SendInstance(c, sid, cmd, "pit1", 1);
   SendInstance(c, sid, cmd, "pit2", 2);
   SendInstance(c, sid, cmd, "pit3", 3);

   // The first instance filled the base disk; the second stands alone once
   // the third is there; the newest is never prepared.
   auto prepared = [&](const std::string& label) {
      // A label without a row yet reads as not prepared, so the wait below can begin before pit2
      // is listed.
      for (const DbGroupInstance& row : _group->Instances())
         if (row.instanceLabel == label)
            return row.isPrepared;
      return false;
   };
   // Preparation runs on after the instances are sent, so it is polled for up to 250 times 20 ms,
   // about five seconds. The other two labels are checked only afterwards.
   for (int i = 0; i < 250 && !prepared("pit2"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_TRUE(prepared("pit2")) << tavd->Stderr();
   EXPECT_FALSE(prepared("pit1"));
   EXPECT_FALSE(prepared("pit3"));
   // The folder is built from the policy's provider, the machine's id and the label. The id was
   // given as 32 digits without dashes and appears here grouped 8-4-4-4-12.
   const std::string rel = "PG-prov-e2e/421d5a8b-c39f-441e-a87b-6c2d310e9a55/pit2";
   const std::string dir = _host.Path("/kvol/volumes/ds1/" + rel);
   EXPECT_NE(ReadText(dir + "/vm.qcf").find("vm pit2"), std::string::npos) << dir;
   EXPECT_GE(_sim->CountCalls("MakeDirectory"), 1u) << "the host made the instance's folder";

   // The prepared instance is reported where it stands alone: its files and
   // its disk in its own folder.
   SoapTestClient::Answer ex =
      _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "getInstanceDataEx", {Zulat::Box::Of(std::string("pit2"))});
   ASSERT_EQ(ex.fault, "") << tavd->Stderr();
   auto* data = dynamic_cast<Tav::Replica::GroupInstanceDataEx*>(ex.result.get());
   ASSERT_TRUE(data && data->virtualMachines && data->virtualMachines->size() == 1u);
   const Tav::Replica::VirtualMachineInstance& vm = *data->virtualMachines->items[0];
   ASSERT_TRUE(vm.configFiles && !vm.configFiles->values.empty());
   // Configuration files are reported as full host paths, hence dir, while the disk's pathname is
   // relative to its datastore, hence rel below.
   EXPECT_EQ(vm.configFiles->values[0], dir + "/vm.qcf");
   ASSERT_TRUE(vm.disks && vm.disks->size() == 1u);
   auto* disk = dynamic_cast<Tav::Replica::HostFilePathLocation*>(vm.disks->items[0]->id->location.get());
   ASSERT_TRUE(disk);
   EXPECT_EQ(disk->hostDatastoreUUID, "ds1");
   // The slash after rel makes the match end at the folder's name, so a sibling such as pit20
   // would not pass for pit2.
   EXPECT_EQ(disk->hostPathname.rfind(rel + "/", 0), 0u) << disk->hostPathname;
   EXPECT_TRUE(std::filesystem::exists(_host.Path("/kvol/volumes/ds1/" + disk->hostPathname))) << disk->hostPathname;

   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

} // namespace
