// A started tavd-bin keeps a group's recovery file current (at creation and
// after a configuration change) in both backup modes, and a group whose
// database is lost is loaded again from that file through
// loadReplicationGroup, learning its disks' types again; a description that
// does not match the file is refused and leaves nothing behind, and the
// file stays for a later try.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/parvlib/ParvLib.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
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

class RecoveryE2E : public ::testing::TestWithParam<const char*> {
protected:
   void SetUp() override
   {
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      host.SetConfig("tavd/backupMode", GetParam());
      host.SetConfig("log/level", "trivia");
      keyFile = host.WriteLoginTokenKey(kSecret);
      std::filesystem::create_directories(host.Path("/kvol/volumes/ds1"));
      // The local host's agent, which moves files on the datastore.
      sim = std::make_unique<KelpdSim>(host, KelpdSim::LocalHostInventory({"ds1"}));
   }

   void Start()
   {
      tavd = std::make_unique<TavdProcess>(host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())},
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

   std::string GroupDir() const { return host.Path("/kvol/volumes/ds1/grp-rec"); }
   std::string RecoveryFile() const { return GroupDir() + "/tavgrp.grp-rec.txt"; }

   // The database is lost; the group's other files stay.
   void LoseDatabase()
   {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
         std::filesystem::remove(GroupDir() + "/groupdb.db" + suffix);
   }

   TempHostLayout host;
   std::string keyFile;
   std::unique_ptr<KelpdSim> sim;
   std::unique_ptr<TavdProcess> tavd;
   std::unique_ptr<TavSoapClient> soap;
};

} // namespace

TEST_P(RecoveryE2E, LostDatabaseIsRebuiltFromTheRecoveryFile)
{
   const bool backup = std::string(GetParam()) == "backup_mode_on";
   Kernix::Ref<GroupSpec> spec = TavSoapClient::SimpleGroupSpec("grp-rec", "ds1", {"disk-1", "disk-2"});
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

   // The replica disks are there by now; the recovery learns their types.
   ParvLib_Init();
   for (const char* disk : {"disk-1", "disk-2"}) {
      const std::string file = GroupDir() + "/" + disk + ".zimg";
      ASSERT_EQ(ParvLib_CreateDisk(file.c_str(), 2048, PARVLIB_DISKTYPE_SPARSE, 0, 0), PARVLIB_SUCCESS) << file;
   }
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

INSTANTIATE_TEST_SUITE_P(BackupModes, RecoveryE2E, ::testing::Values("backup_mode_off", "backup_mode_on"));
