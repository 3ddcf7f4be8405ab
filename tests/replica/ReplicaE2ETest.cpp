// The replication manager through the SOAP API of a started tavd-bin: a
// group is created, listed, found, created again, loaded after a restart,
// and refused where its description or id is wrong; concurrent creates of one id
// make one group.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/zulat/MethodFault.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
using TavTools::TavSoapClient;
using namespace Tav::Replica;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-replica";

class ReplicaE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      keyFile = host.WriteLoginTokenKey(kSecret);
      std::filesystem::create_directories(host.Path("/kvol/volumes/ds1"));
   }

   std::unique_ptr<TavdProcess> Start()
   {
      auto tavd =
         std::make_unique<TavdProcess>(host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      return tavd;
   }

   void Stop(std::unique_ptr<TavdProcess>& tavd)
   {
      ExpectCleanStop(*tavd);
      tavd.reset();
   }

   std::unique_ptr<TavSoapClient> Login()
   {
      auto soap = std::make_unique<TavSoapClient>(host.Path("/var/run/korvan/proxy-tav"));
      soap->LoginByJWT("svc", keyFile);
      return soap;
   }

   static Kernix::Ref<ReplicationManager> Manager(TavSoapClient& soap)
   {
      return soap.Stub<ReplicationManager>("TavServer");
   }

   // The task's failure text ("" on success) and, on success, its result.
   static std::string Create(TavSoapClient& soap, const Kernix::Ref<GroupSpec>& spec,
                             Kernix::Ref<Zulat::MoRef>* group = nullptr)
   {
      Kernix::Ref<Zulat::MoRef> task;
      Manager(soap)->CreateReplicationGroup(spec.get(), task);
      Kernix::Ref<TaskInfo> info;
      if (!soap.WaitTask(task.get(), 60, info))
         return "no end";
      if (info->state != TaskInfo::State::success)
         return info->error ? std::string(info->error->_GetType()->GetName()) : std::string("error");
      if (group)
         *group = Kernix::Ref<Zulat::MoRef>(dynamic_cast<Zulat::MoRef*>(info->result.get()));
      return std::string();
   }

   static std::set<std::string> Groups(TavSoapClient& soap)
   {
      Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> groups;
      Manager(soap)->GetReplicationGroups(groups);
      std::set<std::string> out;
      for (const auto& g : groups->items)
         out.insert(g->GetId());
      return out;
   }

   // The fault type a call throws, or "".
   template <class F>
   static std::string FaultOf(F call)
   {
      try {
         call();
      } catch (const Zulat::MethodFault::Exception& e) {
         return e.GetFault()->_GetType()->GetName();
      }
      return std::string();
   }

   TempHostLayout host;
   std::string keyFile;
};

TEST_F(ReplicaE2E, CreateFindCreateAgainAndLoadAfterRestart)
{
   auto tavd = Start();
   auto soap = Login();

   Kernix::Ref<GroupSpec> spec = TavSoapClient::SimpleGroupSpec("grp-a", "ds1", {"disk-1", "disk-2"});
   Kernix::Ref<Zulat::MoRef> made;
   ASSERT_EQ(Create(*soap, spec, &made), "") << tavd->Stderr();
   ASSERT_TRUE(made);
   EXPECT_EQ(made->GetId(), "Tav.Replica.Group.grp-a");
   EXPECT_TRUE(std::filesystem::exists(host.Path("/kvol/volumes/ds1/grp-a")));
   EXPECT_EQ(Groups(*soap), std::set<std::string>{"Tav.Replica.Group.grp-a"});
   Kernix::Ref<ServerStats> stats;
   Manager(*soap)->GetServerStats(stats);
   ASSERT_TRUE(stats);
   EXPECT_EQ(stats->numGroups, 1);
   EXPECT_EQ(stats->numGroupsAdded, 1);
   EXPECT_EQ(stats->numDisksConfigured, 2);
   // A group's statistics; one unknown id fails the whole query.
   Kernix::Ref<Zulat::Array<std::string>> ids(new Zulat::Array<std::string>());
   ids->values = {"grp-a"};
   Kernix::Ref<Zulat::DataArray<GroupStats>> groupStats;
   Manager(*soap)->QueryGroupsStats(ids.get(), groupStats);
   ASSERT_TRUE(groupStats);
   ASSERT_EQ(groupStats->items.size(), 1u);
   EXPECT_TRUE(groupStats->items[0]);
   ids->values.push_back("grp-none");
   EXPECT_EQ(FaultOf([&] { Manager(*soap)->QueryGroupsStats(ids.get(), groupStats); }),
             "tav.replica.fault.GroupNotFound");
   Kernix::Ref<Zulat::MoRef> found;
   Manager(*soap)->GetReplicationGroup("grp-a", found);
   EXPECT_EQ(found->GetId(), made->GetId());

   // The same description again is the same group; another RPO is another group
   // under a taken id.
   Kernix::Ref<Zulat::MoRef> again;
   EXPECT_EQ(Create(*soap, spec, &again), "");
   ASSERT_TRUE(again);
   EXPECT_EQ(again->GetId(), made->GetId());
   Kernix::Ref<GroupSpec> other = TavSoapClient::SimpleGroupSpec("grp-a", "ds1", {"disk-1", "disk-2"});
   other->rpo = 30;
   EXPECT_EQ(Create(*soap, other), "tav.replica.fault.GroupAlreadyExists");

   // Refusals: a broken description creates nothing; unknown and malformed ids.
   Kernix::Ref<GroupSpec> broken = TavSoapClient::SimpleGroupSpec("grp-b", "ds1", {"disk-1"});
   broken->rpo = 1441;
   EXPECT_EQ(Create(*soap, broken), "tav.replica.fault.InvalidGroupSpec");
   Kernix::Ref<GroupSpec> badDisk = TavSoapClient::SimpleGroupSpec("grp-b", "ds1", {"disk-1", "disk-1"});
   EXPECT_EQ(Create(*soap, badDisk), "tav.replica.fault.InvalidVirtualMachineSpec");
   EXPECT_FALSE(std::filesystem::exists(host.Path("/kvol/volumes/ds1/grp-b/tavgrp.db")));
   // A folder whose path leaves 20 bytes under the host's limit of 4095 is
   // far past what the database engine opens: refused before any file or
   // folder is made.
   auto entries = [&] {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::recursive_directory_iterator(host.Path("/kvol/volumes/ds1")))
         out.insert(e.path().string());
      return out;
   };
   const std::set<std::string> before = entries();
   const std::string root = host.Path("/kvol/volumes/ds1/");
   std::string deep;
   while (4095 - 20 - root.size() - deep.size() > 201)
      deep += std::string(200, 'p') + "/";
   deep += std::string(4095 - 20 - root.size() - deep.size(), 'q');
   Kernix::Ref<GroupSpec> tooDeep = TavSoapClient::SimpleGroupSpec("grp-c", "ds1", {"disk-1"});
   tooDeep->vms->items[0]->virtualMachineIdent->location = TavSoapClient::Location("ds1", deep);
   EXPECT_EQ(Create(*soap, tooDeep), "tav.replica.fault.InvalidVirtualMachineSpec") << tavd->Stderr();
   EXPECT_EQ(entries(), before);
   Kernix::Ref<Zulat::MoRef> none;
   EXPECT_EQ(FaultOf([&] { Manager(*soap)->GetReplicationGroup("grp-none", none); }),
             "tav.replica.fault.GroupNotFound");
   EXPECT_EQ(FaultOf([&] { Manager(*soap)->GetReplicationGroup("bad/id", none); }), "tav.replica.fault.GroupNotFound");
   // Loading a group loaded here is refused without touching the datastore.
   Kernix::Ref<Zulat::MoRef> task;
   Manager(*soap)->LoadGroup("grp-a", "ds1", false, Kernix::Optional<bool>(), task);
   EXPECT_EQ(soap->TaskFailure(task.get(), 60).rfind("tav.replica.fault.GroupAlreadyExists", 0), 0u);
   Manager(*soap)->LoadGroup("bad/id", "ds1", false, Kernix::Optional<bool>(), task);
   EXPECT_NE(soap->TaskFailure(task.get(), 60), "");
   EXPECT_EQ(Manager(*soap)->GetNextInstanceSequenceNumber(), -1);
   Kernix::Ref<Zulat::DataArray<GroupImageInfo>> images;
   Manager(*soap)->GetReplicationGroupsActiveImagesInfo(images);
   ASSERT_TRUE(images);
   EXPECT_TRUE(images->items.empty());
   // The listeners' addresses, as they opened.
   Kernix::Optional<std::string> traffic = Manager(*soap)->GetReplicationTrafficIpAddress();
   EXPECT_TRUE(traffic.IsSet());
   EXPECT_NE(traffic.GetValueOr("").find("127.0.0.1"), std::string::npos) << traffic.GetValueOr("");
   Stop(tavd);

   // After a restart the group is loaded again, without a client asking.
   tavd = Start();
   soap = Login();
   std::set<std::string> listed;
   for (int i = 0; i < 200 && listed.empty(); ++i) {
      listed = Groups(*soap);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   EXPECT_EQ(listed, std::set<std::string>{"Tav.Replica.Group.grp-a"}) << tavd->Stderr();
   EXPECT_EQ(Create(*soap, spec), "");
   Stop(tavd);
}

// The longest VM folder the database engine opens the group's database in
// (SQLite's path limit, far below the host's, less the database's journal
// name) makes the group; one a byte longer is refused at once as an invalid
// VM spec and leaves nothing behind, no folder either.
TEST_F(ReplicaE2E, AVmFolderPastTheDatabaseEnginesLimitIsRefusedLeavingNothing)
{
   auto tavd = Start();
   auto soap = Login();
   const size_t longest =
      static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("/groupdb.db-journal");
   const std::string root = std::filesystem::canonical(host.Path("/kvol/volumes/ds1")).string() + "/";
   auto folderOfSize = [&](size_t size, char c) {
      const size_t want = size - root.size();
      std::string rel;
      while (want - rel.size() > 201)
         rel += std::string(200, c) + "/";
      return rel + std::string(want - rel.size(), c);
   };
   auto entries = [&] {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root))
         out.insert(e.path().string());
      return out;
   };
   const std::set<std::string> before = entries();
   Kernix::Ref<GroupSpec> past = TavSoapClient::SimpleGroupSpec("grp-p", "ds1", {"disk-1"});
   past->vms->items[0]->virtualMachineIdent->location = TavSoapClient::Location("ds1", folderOfSize(longest + 1, 'r'));
   EXPECT_EQ(Create(*soap, past), "tav.replica.fault.InvalidVirtualMachineSpec") << tavd->Stderr();
   EXPECT_EQ(entries(), before);
   EXPECT_EQ(Groups(*soap), std::set<std::string>{});

   const std::string folder = folderOfSize(longest, 'l');
   Kernix::Ref<GroupSpec> at = TavSoapClient::SimpleGroupSpec("grp-l", "ds1", {"disk-1"});
   at->vms->items[0]->virtualMachineIdent->location = TavSoapClient::Location("ds1", folder);
   ASSERT_EQ(Create(*soap, at), "") << tavd->Stderr();
   EXPECT_TRUE(std::filesystem::exists(root + folder + "/groupdb.db"));
   EXPECT_EQ(Groups(*soap), std::set<std::string>{"Tav.Replica.Group.grp-l"});
   Stop(tavd);
}

// The group's virtual machine and disks: identities, the fixed space of a
// machine, a disk unconfigured and removed, one added (twice: the same disk),
// a configured disk that removal refuses, and the machine after a restart.
TEST_F(ReplicaE2E, VirtualMachineAndDisks)
{
   auto tavd = Start();
   auto soap = Login();
   ASSERT_EQ(Create(*soap, TavSoapClient::SimpleGroupSpec("grp-v", "ds1", {"disk-1", "disk-2"})), "") << tavd->Stderr();
   auto group = soap->Stub<ReplicationGroup>("Tav.Replica.Group.grp-v");
   Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> vms;
   group->GetVms(vms);
   ASSERT_EQ(vms->items.size(), 1u) << tavd->Stderr();
   EXPECT_EQ(vms->items[0]->GetId(), "Tav.Replica.VirtualMachine.grp-v");
   auto vm = soap->Stub<VirtualMachine>(vms->items[0]->GetId());
   Kernix::Ref<IdentSpec> ident;
   vm->GetVirtualMachineIdent(ident);
   EXPECT_EQ(ident->id, "grp-v");
   auto* where = dynamic_cast<HostFilePathLocation*>(ident->location.get());
   ASSERT_NE(where, nullptr);
   EXPECT_EQ(where->hostDatastoreUUID, "ds1");
   EXPECT_EQ(where->hostPathname, "grp-v");
   Kernix::Ref<KplDiskInfo> kpl;
   vm->GetKplInfo(kpl);
   EXPECT_EQ(kpl->spaceRequirement.GetValue(), 10485760);
   Kernix::Ref<Zulat::MoRef> none;
   Kernix::Ref<HostSpec> target(new HostSpec());
   EXPECT_EQ(FaultOf([&] {
                vm->MoveTo(TavSoapClient::SimpleGroupSpec("grp-v", "ds2", {})->vms->items[0].get(), target.get(), none);
             }),
             "sirex.fault.NotImplemented");

   auto disksOf = [&] {
      Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> disks;
      vm->GetDisks(disks);
      std::vector<std::string> out;
      for (const auto& d : disks->items)
         out.push_back(d->GetId());
      return out;
   };
   EXPECT_EQ(disksOf(), (std::vector<std::string>{"Tav.Replica.Disk.disk-1", "Tav.Replica.Disk.disk-2"}));
   auto disk2 = soap->Stub<Disk>("Tav.Replica.Disk.disk-2");
   disk2->GetDiskIdent(ident);
   where = dynamic_cast<HostFilePathLocation*>(ident->location.get());
   ASSERT_NE(where, nullptr);
   EXPECT_EQ(where->hostPathname, "grp-v/disk-2.zimg");
   EXPECT_FALSE(disk2->IsUnconfigured());
   Kernix::Ref<Zulat::MoRef> found;
   EXPECT_EQ(FaultOf([&] { vm->GetDisk("disk-9", found); }), "tav.replica.fault.TavDiskNotFound");

   // A configured disk is not removed; unconfigured it is.
   Kernix::Ref<Zulat::MoRef> disk2Ref(Zulat::MakeMoRef("Disk", "Tav.Replica.Disk.disk-2"));
   Kernix::Ref<Zulat::MoRef> task;
   vm->RemoveDisk(disk2Ref.get(), task);
   EXPECT_NE(soap->TaskFailure(task.get(), 60), "");
   vm->UnconfigureDisk(disk2Ref.get());
   EXPECT_TRUE(disk2->IsUnconfigured());
   vm->UnconfigureDisk(disk2Ref.get());
   vm->RemoveDisk(disk2Ref.get(), task);
   EXPECT_EQ(soap->TaskFailure(task.get(), 60), "");
   EXPECT_EQ(disksOf(), std::vector<std::string>{"Tav.Replica.Disk.disk-1"});

   // A disk added twice is one disk.
   Kernix::Ref<DiskSpec> add =
      TavSoapClient::SimpleGroupSpec("grp-v", "ds1", {"disk-3"})->vms->items[0]->replicatedDisks->items[0];
   for (int i = 0; i < 2; ++i) {
      vm->AddDisk(add.get(), task);
      EXPECT_EQ(soap->TaskFailure(task.get(), 60), "") << tavd->Stderr();
   }
   EXPECT_EQ(disksOf(), (std::vector<std::string>{"Tav.Replica.Disk.disk-1", "Tav.Replica.Disk.disk-3"}));
   Stop(tavd);

   tavd = Start();
   soap = Login();
   vm = soap->Stub<VirtualMachine>("Tav.Replica.VirtualMachine.grp-v");
   std::vector<std::string> after;
   for (int i = 0; i < 200 && after.empty(); ++i) {
      try {
         after = disksOf();
      } catch (const std::exception&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
   }
   EXPECT_EQ(after, (std::vector<std::string>{"Tav.Replica.Disk.disk-1", "Tav.Replica.Disk.disk-3"}));
   Stop(tavd);
}

// A released group leaves the server's groups and its datastore keeps it:
// loading it from the datastore brings it back.
TEST_F(ReplicaE2E, ReleasedGroupIsLoadedAgainFromItsDatastore)
{
   auto tavd = Start();
   auto soap = Login();
   ASSERT_EQ(Create(*soap, TavSoapClient::SimpleGroupSpec("grp-r", "ds1", {"disk-1"})), "") << tavd->Stderr();
   Kernix::Ref<Zulat::MoRef> task;
   soap->Stub<ReplicationGroup>("Tav.Replica.Group.grp-r")->Release(task);
   ASSERT_EQ(soap->TaskFailure(task.get(), 60), "") << tavd->Stderr();
   EXPECT_EQ(Groups(*soap), std::set<std::string>{});
   Kernix::Ref<Zulat::MoRef> found;
   EXPECT_EQ(FaultOf([&] { Manager(*soap)->GetReplicationGroup("grp-r", found); }), "tav.replica.fault.GroupNotFound");
   EXPECT_TRUE(std::filesystem::exists(host.Path("/kvol/volumes/ds1/grp-r")));

   Manager(*soap)->LoadGroup("grp-r", "ds1", false, Kernix::Optional<bool>(), task);
   Kernix::Ref<TaskInfo> info;
   ASSERT_TRUE(soap->WaitTask(task.get(), 60, info));
   ASSERT_EQ(info->state, TaskInfo::State::success) << soap->TaskFailure(task.get(), 1) << tavd->Stderr();
   auto* loaded = dynamic_cast<Zulat::MoRef*>(info->result.get());
   ASSERT_NE(loaded, nullptr);
   EXPECT_EQ(loaded->GetId(), "Tav.Replica.Group.grp-r");
   EXPECT_EQ(Groups(*soap), std::set<std::string>{"Tav.Replica.Group.grp-r"});
   Stop(tavd);
}

// A disk row of one group that cannot be read back (its id is longer than an
// id may be) fails that group's load at start-up; the server runs on and
// loads the other groups.
TEST_F(ReplicaE2E, UnreadableDiskRowFailsOnlyItsGroupsLoad)
{
   auto tavd = Start();
   auto soap = Login();
   ASSERT_EQ(Create(*soap, TavSoapClient::SimpleGroupSpec("grp-good", "ds1", {"good-disk"})), "");
   ASSERT_EQ(Create(*soap, TavSoapClient::SimpleGroupSpec("grp-bad", "ds1", {"bad-disk-1", "bad-disk-2"})), "");
   Stop(tavd);

   const std::string longId(70, 'd');
   EXPECT_EQ(ExecSql(host.Path("/kvol/volumes/ds1/grp-bad/groupdb.db"),
                     "UPDATE ReplicatedDisk SET diskID='" + longId + "' WHERE diskID='bad-disk-2';" +
                        "UPDATE DiskInstance SET diskID='" + longId + "' WHERE diskID='bad-disk-2';"),
             "");

   tavd = Start();
   soap = Login();
   ASSERT_TRUE(tavd->WaitForLog("Looking up configured datastores for VM grp-bad.")) << tavd->Stderr();
   std::set<std::string> listed;
   for (int i = 0; i < 200 && listed.empty(); ++i) {
      listed = Groups(*soap);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   EXPECT_EQ(listed, std::set<std::string>{"Tav.Replica.Group.grp-good"});
   Stop(tavd);
}

TEST_F(ReplicaE2E, ConcurrentCreatesOfOneIdMakeOneGroup)
{
   auto tavd = Start();
   constexpr int kClients = 6;
   std::vector<std::string> outcomes(kClients);
   std::vector<std::string> refs(kClients);
   std::vector<std::thread> threads;
   for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
         try {
            auto soap = Login();
            Kernix::Ref<Zulat::MoRef> ref;
            outcomes[i] = Create(*soap, TavSoapClient::SimpleGroupSpec("grp-c", "ds1", {"disk-1"}), &ref);
            if (ref)
               refs[i] = ref->GetId();
         } catch (const std::exception& e) {
            outcomes[i] = TavSoapClient::Describe(e);
         }
      });
   }
   for (auto& t : threads)
      t.join();
   for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcomes[i], "") << tavd->Stderr();
      EXPECT_EQ(refs[i], "Tav.Replica.Group.grp-c");
   }
   auto soap = Login();
   EXPECT_EQ(Groups(*soap), std::set<std::string>{"Tav.Replica.Group.grp-c"});
   Stop(tavd);
}

TEST_F(ReplicaE2E, StopWaitsForCreatesInFlightAndTheGroupsLoadAfterRestart)
{
   auto tavd = Start();
   // Creates are not waited for: their tasks run on while SIGTERM arrives.
   {
      auto soap = Login();
      for (int i = 0; i < 60; ++i) {
         Kernix::Ref<Zulat::MoRef> task;
         Manager(*soap)->CreateReplicationGroup(
            TavSoapClient::SimpleGroupSpec("grp-s" + std::to_string(i), "ds1", {"disk-1", "disk-2"}).get(), task);
         ASSERT_TRUE(task) << i;
      }
   }
   tavd->Signal(SIGTERM);
   auto status = tavd->Wait(std::chrono::seconds(60));
   ASSERT_TRUE(status);
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
   const std::string log = tavd->Stderr();
   const size_t waiting = log.find("Waiting for ");
   ASSERT_NE(waiting, std::string::npos) << log;
   EXPECT_NE(log.find("Done waiting for all LROs to complete", waiting), std::string::npos) << log;
   std::cout << log.substr(waiting, log.find('\n', waiting) - waiting) << "\n";
   tavd.reset();

   // Every group the first server made is whole: the next one loads them all.
   // Start-up does not wait for the loads: the list grows until they are
   // done.
   tavd = Start();
   auto soap = Login();
   std::set<std::string> groups;
   int unchanged = 0;
   for (int i = 0; i < 1200 && (groups.empty() || unchanged < 40); ++i) {
      std::set<std::string> now = Groups(*soap);
      unchanged = now == groups ? unchanged + 1 : 0;
      groups = std::move(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   EXPECT_FALSE(groups.empty());
   for (const auto& g : groups)
      EXPECT_EQ(g.rfind("Tav.Replica.Group.grp-s", 0), 0u) << g;
   const std::string restarted = tavd->Stderr();
   EXPECT_EQ(restarted.find("While loading group"), std::string::npos) << restarted;
   EXPECT_EQ(restarted.find("on load"), std::string::npos) << restarted;
   Stop(tavd);
}

} // namespace
