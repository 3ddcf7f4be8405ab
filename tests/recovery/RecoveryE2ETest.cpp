// A started tavd-bin keeps a group's recovery file current (at creation and
// after a configuration change) in both backup modes, and a group whose
// database is lost is loaded again from that file through
// loadReplicationGroup, learning its disks' types again; a description that
// does not match the file is refused and leaves nothing behind, and the
// file stays for a later try. A group that holds instances under a tiered
// policy comes back with them, its chains and its data, and keeps
// replicating and pruning as before; a file that names chain files a prune
// has merged away since is refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/parvlib/ParvLib.h"
#include "server/db/RetentionPolicy.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/WireFrames.h"
#include "tests/support/WireSessionClient.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
using namespace WireTest;
using TavTools::TavSoapClient;
using namespace Tav::Replica;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-recovery";

std::string ReadAll(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Tiers: the newest two instances besides the latest, and the oldest of the
// current 365-day period.
Kernix::Ref<RetentionPolicy> TieredPolicy()
{
   Kernix::Ref<RetentionPolicy> policy(new RetentionPolicy());
   policy->tiers = new Zulat::DataArray<RetentionPolicy::Tier>();
   for (const auto& [granularity, slots] : {std::pair{0, 2}, std::pair{525600, 1}}) {
      Kernix::Ref<RetentionPolicy::Tier> tier(new RetentionPolicy::Tier());
      tier->granularityMinutes = granularity;
      tier->numSlots = slots;
      policy->tiers->items.push_back(tier);
   }
   return policy;
}

class RecoveryE2EBase : public ::testing::Test {
protected:
   void SetUp() override
   {
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      host.SetConfig("tavd/backupMode", Mode());
      host.SetConfig("log/level", "trivia");
      keyFile = host.WriteLoginTokenKey(kSecret);
      std::filesystem::create_directories(host.Path("/kvol/volumes/ds1"));
      // The local host's agent, which moves files on the datastore.
      sim = std::make_unique<KelpdSim>(host, KelpdSim::LocalHostInventory({"ds1"}));
   }

   void Start()
   {
      port = FreeLocalPort();
      tavd = std::make_unique<TavdProcess>(host, std::vector<std::string>{"--mdvport", std::to_string(port)},
                                           std::vector<std::string>{"TAVD_LOCAL_PORTS=" + sim->LocalPorts()});
      ASSERT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      soap = std::make_unique<TavSoapClient>(host.Path("/var/run/korvan/proxy-tav"));
      soap->LoginByJWT("svc", keyFile);
   }

   void Stop()
   {
      soap.reset();
      ExpectCleanStop(*tavd);
      tavd.reset();
   }

   Kernix::Ref<ReplicationManager> Manager() { return soap->Stub<ReplicationManager>("TavServer"); }

   // One instance of disk-1 as a source sends it: block 0 overwritten and a
   // block of its own at (n + 1) * 64 KiB. Instance n has the sequence n + 1.
   void SendInstance(WireSessionClient& c, uint64_t sid, uint32_t& cmd, uint32_t n)
   {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                   ReplicaStartBody("pit" + std::to_string(n), n + 1, {"disk-1"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message();
      const int seed0 = static_cast<int>(n);
      for (const auto& [offset, seed] : {std::pair<uint64_t, int>{0, seed0}, {uint64_t{n + 1} * 65536, 100 + seed0}}) {
         c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                      UpdateBody("disk-1", offset, Pattern(4096, static_cast<uint8_t>(seed)))));
         auto update = c.Read();
         ASSERT_EQ(update.header.code, 0u) << update.Message();
      }
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-1")));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }

   // Sends instances first..last over one new session.
   void SendInstances(uint32_t first, uint32_t last)
   {
      WireSessionClient c(port, "grp-rec", 20);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      for (uint32_t n = first; n <= last; ++n) {
         ASSERT_NO_FATAL_FAILURE(SendInstance(c, sid, cmd, n)) << "instance " << n;
      }
   }

   // The labels of the group's completed instances, waited for until they
   // are `want`. The prunes run after each instance is published; a pruned
   // instance keeps its row (marked pruned) until its files are merged away,
   // and the chain is read only once they are.
   static std::vector<std::string> Labels(const TempGroup& group)
   {
      std::vector<std::string> out;
      for (const DbGroupInstance& i : group.Instances()) {
         if (i.completionTime.IsSet()) {
            out.push_back(i.instanceLabel);
         }
      }
      return out;
   }
   static std::vector<std::string> WaitForLabels(const TempGroup& group, const std::vector<std::string>& want)
   {
      std::vector<std::string> got;
      for (int i = 0; i < 300 && (got = Labels(group)) != want; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return got;
   }

   // A configuration change that keeps the policy: the group's recovery
   // file is written again.
   void ChangeRpo(int32_t rpo, const Kernix::Ref<RetentionPolicy>& policy)
   {
      Kernix::Ref<ReplicationConfig> config(new ReplicationConfig());
      config->rpo = rpo;
      config->policy = policy;
      Kernix::Ref<Zulat::MoRef> task;
      soap->Stub<ReplicationGroup>("Tav.Replica.Group.grp-rec")->UpdateRepConfigV2(config.get(), task);
      ASSERT_EQ(soap->TaskFailure(task.get(), 60), "") << tavd->Stderr();
   }

   std::string Create(const Kernix::Ref<GroupSpec>& spec)
   {
      Kernix::Ref<Zulat::MoRef> task;
      Manager()->CreateReplicationGroup(spec.get(), task);
      return soap->TaskFailure(task.get(), 60);
   }

   std::string Recover(const Kernix::Ref<GroupSpec>& spec)
   {
      Kernix::Ref<Zulat::MoRef> task;
      Manager()->LoadReplicationGroup(spec.get(), task);
      return soap->TaskFailure(task.get(), 60);
   }

   std::set<std::string> Groups()
   {
      Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> groups;
      Manager()->GetReplicationGroups(groups);
      std::set<std::string> out;
      for (const auto& g : groups->items)
         out.insert(g->GetId());
      return out;
   }

   // The replica disks a management service makes before it creates the
   // group: base disks of the disk library where the description names them.
   void MakeDisks(const std::vector<std::string>& disks)
   {
      std::filesystem::create_directories(GroupDir());
      for (const std::string& d : disks) {
         const std::string path = GroupDir() + "/" + d + ".zimg";
         ASSERT_EQ(ParvLib_CreateDisk(path.c_str(), kDiskSize / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                   PARVLIB_SUCCESS)
            << path;
      }
   }

   // A description of the group whose disks carry the content ids of their
   // files, as one for disks already seeded: a source then sends deltas.
   Kernix::Ref<GroupSpec> SeededSpec()
   {
      Kernix::Ref<GroupSpec> spec = TavSoapClient::SimpleGroupSpec("grp-rec", "ds1", {"disk-1"});
      for (const auto& disk : spec->vms->items.front()->replicatedDisks->items) {
         const std::string path = GroupDir() + "/" + disk->diskIdent->id + ".zimg";
         ParvLibHandle h = nullptr;
         EXPECT_EQ(ParvLib_Open(path.c_str(), PARVLIB_OPEN_READ_ONLY, &h), PARVLIB_SUCCESS) << path;
         char* cid = nullptr;
         EXPECT_EQ(ParvLib_DBGet(h, "longContentID", &cid), PARVLIB_SUCCESS);
         disk->contentId = std::string(cid != nullptr ? cid : "");
         std::free(cid);
         ParvLib_Close(h);
      }
      return spec;
   }

   // The server started with a seeded group of one disk under TieredPolicy().
   void StartTieredGroup(Kernix::Ref<GroupSpec>& spec)
   {
      ASSERT_NO_FATAL_FAILURE(MakeDisks({"disk-1"}));
      spec = SeededSpec();
      spec->retentionPolicy = TieredPolicy();
      ASSERT_NO_FATAL_FAILURE(Start());
      ASSERT_EQ(Create(spec), "") << tavd->Stderr();
   }

   std::string GroupDir() const { return host.Path("/kvol/volumes/ds1/grp-rec"); }
   std::string RecoveryFile() const { return GroupDir() + "/tavgrp.grp-rec.txt"; }

   // The database is lost; the group's other files stay.
   void LoseDatabase()
   {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
         std::filesystem::remove(GroupDir() + "/groupdb.db" + suffix);
   }

   // The server's backupMode.
   virtual const char* Mode() const = 0;

   static constexpr uint64_t kDiskSize = 8 << 20;
   TempHostLayout host;
   std::string keyFile;
   std::unique_ptr<KelpdSim> sim;
   std::unique_ptr<TavdProcess> tavd;
   std::unique_ptr<TavSoapClient> soap;
   int port = 0;
};

class RecoveryE2E : public RecoveryE2EBase, public ::testing::WithParamInterface<const char*> {
protected:
   const char* Mode() const override { return GetParam(); }
};

class RecoveryE2EBackupOff : public RecoveryE2EBase {
protected:
   const char* Mode() const override { return "backup_mode_off"; }
};

} // namespace

TEST_P(RecoveryE2E, LostDatabaseIsRebuiltFromTheRecoveryFile)
{
   const bool backup = std::string(GetParam()) == "backup_mode_on";
   Kernix::Ref<GroupSpec> spec = TavSoapClient::SimpleGroupSpec("grp-rec", "ds1", {"disk-1", "disk-2"});
   ASSERT_NO_FATAL_FAILURE(MakeDisks({"disk-1", "disk-2"}));
   ASSERT_NO_FATAL_FAILURE(Start());
   ASSERT_EQ(Create(spec), "") << tavd->Stderr();
   const std::string created = ReadAll(RecoveryFile());
   EXPECT_NE(created.find(std::string("state.backupmode = \"") + (backup ? "1" : "0") + "\""), std::string::npos)
      << created;
   EXPECT_NE(created.find("group.rpo = \"15\""), std::string::npos) << created;
   EXPECT_NE(created.find("state.complete = \"1\""), std::string::npos) << created;

   Kernix::Ref<ReplicationConfig> config(new ReplicationConfig());
   config->rpo = 90;
   Kernix::Ref<Zulat::MoRef> task;
   soap->Stub<ReplicationGroup>("Tav.Replica.Group.grp-rec")->UpdateRepConfigV2(config.get(), task);
   ASSERT_EQ(soap->TaskFailure(task.get(), 60), "") << tavd->Stderr();
   EXPECT_NE(ReadAll(RecoveryFile()).find("group.rpo = \"90\""), std::string::npos) << ReadAll(RecoveryFile());
   EXPECT_FALSE(std::filesystem::exists(GroupDir() + "/tavgrp_grp-rec.temp.txt"));
   // In backup mode the database's own writes of the loaded group rewrite
   // the file too, before they commit, and every full file goes into place
   // by the host's move.
   EXPECT_EQ(tavd->Stderr().find("Group state for group grp-rec is successfully backed up") != std::string::npos,
             backup)
      << tavd->Stderr();
   EXPECT_EQ(sim->CountCalls("MoveDatastoreFile_Task") > 0, backup) << tavd->Stderr();
   Stop();

   LoseDatabase();
   ASSERT_NO_FATAL_FAILURE(Start());
   EXPECT_TRUE(Groups().empty());
   // A description with a disk the file does not know is refused; the group is not
   // made and the file is untouched.
   const std::string saved = ReadAll(RecoveryFile());
   Kernix::Ref<GroupSpec> wrong = TavSoapClient::SimpleGroupSpec("grp-rec", "ds1", {"disk-1", "disk-2", "disk-3"});
   EXPECT_NE(Recover(wrong), "") << tavd->Stderr();
   EXPECT_TRUE(Groups().empty());
   EXPECT_EQ(ReadAll(RecoveryFile()), saved);
   EXPECT_NE(tavd->Stderr().find("Disk set mismatch.  Database has 3 disks, recovery file has 2"), std::string::npos)
      << tavd->Stderr();

   // The replica disks were made with the group (a recovery refuses a file
   // whose disks are missing); the recovery learns their types.
   ASSERT_EQ(Recover(spec), "") << tavd->Stderr();
   EXPECT_EQ(Groups(), std::set<std::string>{"Tav.Replica.Group.grp-rec"});
   // The recovery asked the storage for each disk's type again.
   for (const char* disk : {"disk-1", "disk-2"}) {
      EXPECT_NE(tavd->Stderr().find("Setting disk host req to basic. diskPath: " + GroupDir() + "/" + disk + ".zimg"),
                std::string::npos)
         << disk << "\n"
         << tavd->Stderr();
   }
   EXPECT_EQ(tavd->Stderr().find("No storage manager to ask"), std::string::npos);
   Stop();

   TempGroup group(host.Path("/kvol/volumes"), "ds1", "grp-rec", TempGroup::Existing{"grp-rec"});
   EXPECT_EQ(group.GroupRow().rpo, 90);
   EXPECT_EQ(group.DiskRow("disk-1").relPath, "grp-rec");
   EXPECT_EQ(group.DiskRow("disk-2").relPath, "grp-rec");
   EXPECT_EQ(group.DiskRow("disk-1").diskType, 1) << "a basic host serves it";

   // The rebuilt group is this server's own: the next start loads it.
   ASSERT_NO_FATAL_FAILURE(Start());
   std::set<std::string> listed;
   for (int i = 0; i < 200 && listed.empty(); ++i) {
      listed = Groups();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   EXPECT_EQ(listed, std::set<std::string>{"Tav.Replica.Group.grp-rec"}) << tavd->Stderr();
   Stop();
}

// A group with instances under a tiered policy, its database lost: the
// rebuilt group holds the same instances, chain and data, and its policy
// comes from the file (the description loading it names none). A source
// then goes on where it stopped, and the policy keeps what it kept before.
TEST_P(RecoveryE2E, GroupWithInstancesComesBackAndReplicatesOn)
{
   const bool backup = std::string(GetParam()) == "backup_mode_on";
   Kernix::Ref<GroupSpec> spec;
   ASSERT_NO_FATAL_FAILURE(StartTieredGroup(spec));
   ASSERT_NO_FATAL_FAILURE(SendInstances(0, 5));
   TempGroup group(host.Path("/kvol/volumes"), "ds1", "grp-rec", TempGroup::Existing{"grp-rec"});
   const std::vector<std::string> kept = {"pit0", "pit3", "pit4", "pit5"};
   ASSERT_EQ(WaitForLabels(group, kept), kept) << tavd->Stderr();
   if (!backup) {
      // Without backup mode the file is written at configuration changes.
      ASSERT_NO_FATAL_FAILURE(ChangeRpo(30, TieredPolicy()));
   }
   const std::vector<DbGroupInstance> instances = group.Instances();
   const std::vector<DbDiskInstance> chain = group.DiskInstances("disk-1");
   const std::vector<uint8_t> data = group.ReadDisk("disk-1", 0, 8 * 65536);
   Stop();

   LoseDatabase();
   ASSERT_NO_FATAL_FAILURE(Start());
   Kernix::Ref<GroupSpec> bare = SeededSpec();
   ASSERT_EQ(Recover(bare), "") << tavd->Stderr();
   EXPECT_EQ(SerializeRetentionPolicy(group.GroupRow().retentionPolicy), "(0,2)(525600,1)");
   const std::vector<DbGroupInstance> rebuilt = group.Instances();
   ASSERT_EQ(rebuilt.size(), instances.size());
   for (size_t i = 0; i < rebuilt.size(); ++i) {
      SCOPED_TRACE(instances[i].instanceLabel);
      EXPECT_EQ(rebuilt[i].instanceLabel, instances[i].instanceLabel);
      EXPECT_EQ(rebuilt[i].startTime.Internal(), instances[i].startTime.Internal());
      EXPECT_EQ(rebuilt[i].completionTime.Internal(), instances[i].completionTime.Internal());
      EXPECT_EQ(rebuilt[i].transferBytes, instances[i].transferBytes);
      EXPECT_EQ(rebuilt[i].isPinned, instances[i].isPinned);
   }
   const std::vector<DbDiskInstance> rebuiltChain = group.DiskInstances("disk-1");
   ASSERT_EQ(rebuiltChain.size(), chain.size());
   for (size_t i = 0; i < chain.size(); ++i) {
      SCOPED_TRACE(chain[i].basename);
      EXPECT_EQ(rebuiltChain[i].basename, chain[i].basename);
      EXPECT_EQ(rebuiltChain[i].depth, chain[i].depth);
      EXPECT_EQ(rebuiltChain[i].isComplete, chain[i].isComplete);
      EXPECT_EQ(rebuiltChain[i].groupInstanceKey.Valid(), chain[i].groupInstanceKey.Valid());
   }
   EXPECT_TRUE(group.ReadDisk("disk-1", 0, 8 * 65536) == data);

   ASSERT_NO_FATAL_FAILURE(SendInstances(6, 6));
   const std::vector<std::string> keptAfter = {"pit0", "pit4", "pit5", "pit6"};
   EXPECT_EQ(WaitForLabels(group, keptAfter), keptAfter) << tavd->Stderr();
   EXPECT_EQ(group.ReadDisk("disk-1", 0, 4096), Pattern(4096, 6));
   for (uint32_t n = 0; n <= 6; ++n) {
      EXPECT_EQ(group.ReadDisk("disk-1", uint64_t{n + 1} * 65536, 4096), Pattern(4096, static_cast<uint8_t>(100 + n)))
         << n;
   }
   Stop();
}

// Without backup mode the file is not rewritten when instances come and go:
// once prunes have merged away chain files it names, it describes a group
// that no longer exists. It is refused, naming the missing file; no group is
// made and the file stays as it was.
// (In backup mode every change of the group rewrites the file.)
TEST_F(RecoveryE2EBackupOff, FileNamingMergedChainFilesIsRefused)
{
   Kernix::Ref<GroupSpec> spec;
   ASSERT_NO_FATAL_FAILURE(StartTieredGroup(spec));
   ASSERT_NO_FATAL_FAILURE(SendInstances(0, 1));
   ASSERT_NO_FATAL_FAILURE(ChangeRpo(30, TieredPolicy()));
   ASSERT_NO_FATAL_FAILURE(SendInstances(2, 5));
   TempGroup group(host.Path("/kvol/volumes"), "ds1", "grp-rec", TempGroup::Existing{"grp-rec"});
   const std::vector<std::string> kept = {"pit0", "pit3", "pit4", "pit5"};
   ASSERT_EQ(WaitForLabels(group, kept), kept) << tavd->Stderr();
   Stop();

   LoseDatabase();
   ASSERT_NO_FATAL_FAILURE(Start());
   const std::string saved = ReadAll(RecoveryFile());
   EXPECT_NE(Recover(spec), "");
   EXPECT_TRUE(Groups().empty());
   EXPECT_EQ(ReadAll(RecoveryFile()), saved);
   EXPECT_NE(tavd->Stderr().find("is missing"), std::string::npos) << tavd->Stderr();
   EXPECT_NE(tavd->Stderr().find("On checking the disk files of the recovery file"), std::string::npos);
   Stop();
}

// The service folder that maps a served group: a forced clean-up of it is
// refused, naming the group. Removed by hand all the same, the group takes
// no instance while no mapping names it; after a restart (it is not loaded)
// the recovery finds its database intact and loads the group from it rather
// than rebuilding over it: every acknowledged instance is still listed and
// reads back, and the group replicates on.
TEST_F(RecoveryE2EBackupOff, AGroupWhoseServiceFolderWentIsRecoveredFromItsIntactDatabase)
{
   Kernix::Ref<GroupSpec> spec;
   ASSERT_NO_FATAL_FAILURE(StartTieredGroup(spec));
   ASSERT_NO_FATAL_FAILURE(SendInstances(0, 2));
   TempGroup group(host.Path("/kvol/volumes"), "ds1", "grp-rec", TempGroup::Existing{"grp-rec"});
   const std::vector<std::string> kept = {"pit0", "pit1", "pit2"};
   ASSERT_EQ(WaitForLabels(group, kept), kept) << tavd->Stderr();
   std::string serviceDir;
   for (const auto& e : std::filesystem::directory_iterator(host.Path("/kvol/volumes/ds1"))) {
      if (e.path().filename().string().rfind(".tavroot_", 0) == 0 && std::filesystem::exists(e.path() / "mapping.db")) {
         serviceDir = e.path().string();
      }
   }
   ASSERT_NE(serviceDir, "");

   Kernix::Ref<Zulat::Array<std::string>> names(new Zulat::Array<std::string>());
   names->values = {"ds1"};
   Kernix::Ref<Zulat::MoRef> task;
   soap->Stub<ServerManager>("TavServerManager")->CleanupServiceDirectory(names.get(), true, task);
   const std::string refused = soap->TaskFailure(task.get(), 60);
   EXPECT_NE(refused.find("grp-rec"), std::string::npos) << refused;
   EXPECT_TRUE(std::filesystem::exists(serviceDir + "/mapping.db"));

   std::filesystem::remove_all(serviceDir);
   {
      WireSessionClient c(port, "grp-rec", 20);
      const uint64_t sid = c.Session();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 10, sid, ReplicaStartBody("pit3", 4, {"disk-1"})));
      auto start = c.Read();
      EXPECT_NE(start.header.code, 0u) << "an instance no later load would find";
      EXPECT_NE(start.Message().find("mapping"), std::string::npos) << start.Message();
   }
   Stop();

   ASSERT_NO_FATAL_FAILURE(Start());
   EXPECT_TRUE(Groups().empty());
   ASSERT_EQ(Recover(spec), "") << tavd->Stderr();
   EXPECT_EQ(tavd->Stderr().find("Purged database"), std::string::npos) << tavd->Stderr();
   EXPECT_EQ(Groups(), std::set<std::string>{"Tav.Replica.Group.grp-rec"});
   EXPECT_EQ(Labels(group), kept);
   for (uint32_t n = 0; n <= 2; ++n) {
      EXPECT_EQ(group.ReadDisk("disk-1", uint64_t{n + 1} * 65536, 4096), Pattern(4096, static_cast<uint8_t>(100 + n)))
         << n;
   }
   ASSERT_NO_FATAL_FAILURE(SendInstances(3, 3));
   EXPECT_EQ(WaitForLabels(group, {"pit0", "pit1", "pit2", "pit3"}).size(), 4u) << tavd->Stderr();
   Stop();

   // Mapped again as this server's own: the next start loads it.
   ASSERT_NO_FATAL_FAILURE(Start());
   std::set<std::string> listed;
   for (int i = 0; i < 200 && listed.empty(); ++i) {
      listed = Groups();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   EXPECT_EQ(listed, std::set<std::string>{"Tav.Replica.Group.grp-rec"}) << tavd->Stderr();
   Stop();
}

INSTANTIATE_TEST_SUITE_P(BackupModes, RecoveryE2E, ::testing::Values("backup_mode_off", "backup_mode_on"));
