// Instances through tavd-bin: a source sends instance after instance over a
// real socket, and the group keeps only what its retention policy keeps
// (with no policy: the newest), its redo-log chain included, while the
// replica still reads back every byte sent.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/RawWireClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TempGroup.h"
#include "tests/support/WireFrames.h"
#include "tests/support/WireSessionClient.h"
#include "tests/support/TestManagementService.h"
#include "types/TavReplica.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kGroup = "e2e-instances-1";
constexpr uint64_t kDiskSize = 8 << 20;

class Client : public WireSessionClient {
public:
   explicit Client(int port)
      : WireSessionClient(port, kGroup, 20)
   {}
};

class InstancesE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
   }
   // Starts the server and has the management service load the group as a
   // group object.
   std::unique_ptr<TavdProcess> Start(int port)
   {
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_EQ(_mgmt.LoadGroup(*tavd, kGroup, "ds1"), "") << tavd->Stderr();
      return tavd;
   }
   // Sends one complete instance labelled label that writes one block.
   void SendInstance(Client& c, uint64_t sid, uint32_t& cmd, const std::string& label, uint32_t seq)
   {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, ReplicaStartBody(label, seq, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                   UpdateBody("disk-a", uint64_t{seq} * 65536, Pattern(4096, uint8_t(seq)))));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
   // Calls a task method of the group and waits for the task's end.
   Kernix::Ref<Tav::Replica::TaskInfo> RunTask(const char* method, Zulat::ArgVector args = {})
   {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, method, std::move(args));
      EXPECT_EQ(a.fault, "") << method;
      auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
      return task ? _client.WaitTask(task->GetId()) : nullptr;
   }
   size_t LiveInstances(const std::string& label)
   {
      size_t n = 0;
      for (const DbGroupInstance& i : _group->Instances()) {
         n += i.instanceLabel == label && !i.isPruned ? 1 : 0;
      }
      return n;
   }
   // The names of the files in the group's and its disks' directories.
   std::set<std::string> GroupFiles()
   {
      namespace fs = std::filesystem;
      std::set<std::string> out;
      for (const fs::path& dir : {fs::path(_group->GroupDbPath()).parent_path(),
                                  fs::path(_host.Path(std::string("/kvol/volumes/ds1/vm-") + kGroup))}) {
         for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) {
               out.insert(e.path().filename().string());
            }
         }
      }
      return out;
   }
   // Removes or unconfigures the group that holds one instance; returns the
   // files of the group directory before and after.
   void RemoveOrUnconfigure(const char* method, std::set<std::string>& before, std::set<std::string>& after)
   {
      const int port = FreeLocalPort();
      auto tavd = Start(port);
      {
         Client c(port);
         uint32_t cmd = 10;
         SendInstance(c, c.Session(), cmd, "pit0", 1);
      }
      ASSERT_TRUE(tavd->WaitForLog("\"eventID\":\"instanceComplete\"")) << tavd->Stderr();
      // A recovery file as a backed-up group keeps one.
      const std::filesystem::path recovery =
         std::filesystem::path(_group->GroupDbPath()).parent_path() / RecoveryFile();
      if (!std::filesystem::exists(recovery)) {
         std::ofstream(recovery) << "groupID = " << kGroup << "\n";
      }
      before = GroupFiles();
      Kernix::Ref<Tav::Replica::TaskInfo> info = RunTask(method);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->state, Tav::Replica::TaskInfo::State::success) << tavd->Stderr();
      // The group object is gone at once.
      EXPECT_EQ(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "getInstanceCount").fault,
                "sirex.fault.ManagedObjectNotFound");
      ExpectCleanStop(*tavd);
      after = GroupFiles();
   }

   static std::string RecoveryFile() { return std::string("tavgrp.") + kGroup + ".txt"; }
   static constexpr const char* kMoId = "Tav.Replica.Group.e2e-instances-1";
   TempHostLayout _host;
   std::unique_ptr<TempGroup> _group;
   TestManagementService _mgmt{_host};
   SoapTestClient& _client = _mgmt.Client();
};

TEST_F(InstancesE2E, CompletedInstancesArePrunedToWhatThePolicyKeeps)
{
   // The policy keeps three instances besides the latest.
   constexpr size_t kKept = 4;
   _group->KeepInstances(kKept - 1);
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   Client c(port);
   const uint64_t sid = c.Session();
   constexpr uint32_t kInstances = 12;
   uint32_t cmd = 10;
   for (uint32_t i = 0; i < kInstances; ++i) {
      SCOPED_TRACE("instance " + std::to_string(i));
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                   ReplicaStartBody("pit" + std::to_string(i), i + 1, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message();
      // Each instance writes a block of its own and overwrites the first.
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", 0, Pattern(4096, uint8_t(i)))));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                   UpdateBody("disk-a", uint64_t{i + 1} * 65536, Pattern(4096, uint8_t(100 + i)))));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
   // The prunes run after each instance is published.
   size_t left = 0;
   for (int wait = 0; wait < 200; ++wait) {
      left = _group->Instances().size();
      if (left == kKept) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   ExpectCleanStop(*tavd);

   // The newest ones are kept, each complete.
   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), kKept);
   std::set<std::string> labels;
   for (const DbGroupInstance& i : instances) {
      EXPECT_TRUE(i.completionTime.IsSet()) << i.instanceLabel;
      labels.insert(i.instanceLabel);
   }
   std::set<std::string> newest;
   for (uint32_t i = kInstances - kKept; i < kInstances; ++i) {
      newest.insert("pit" + std::to_string(i));
   }
   EXPECT_EQ(labels, newest);
   const auto chain = _group->DiskInstances("disk-a");
   EXPECT_EQ(chain.size(), kKept + 1); // the kept instances and the one for the next
   const std::vector<uint8_t> first = _group->ReadDisk("disk-a", 0, 4096);
   EXPECT_EQ(first, Pattern(4096, uint8_t(kInstances - 1)));
   for (uint32_t i = 0; i < kInstances; ++i) {
      EXPECT_EQ(_group->ReadDisk("disk-a", uint64_t{i + 1} * 65536, 4096), Pattern(4096, uint8_t(100 + i))) << i;
   }
}

// Instances cut off with data in them (the session drops mid-instance) do
// not pile up: each is pruned, and a new instance can always start.
TEST_F(InstancesE2E, AbortedInstancesWithDataDoNotBlockANewInstance)
{
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   // Pausing the RPO reports is kept in the group's row; resuming clears it.
   const std::string moId = std::string("Tav.Replica.Group.") + kGroup;
   ASSERT_EQ(_client.Call<Tav::Replica::ReplicationGroup>(moId, "pauseRpoViolationReporting", {}).fault, "")
      << tavd->Stderr();
   EXPECT_TRUE(_group->GroupRow().pauseRpoViolationReporting);
   ASSERT_EQ(_client.Call<Tav::Replica::ReplicationGroup>(moId, "resumeRpoViolationReporting", {}).fault, "");
   EXPECT_FALSE(_group->GroupRow().pauseRpoViolationReporting);
   uint32_t cmd = 10;
   for (uint32_t i = 0; i < 5; ++i) {
      SCOPED_TRACE("aborted instance " + std::to_string(i));
      Client c(port);
      const uint64_t sid = c.Session();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                   ReplicaStartBody("cut" + std::to_string(i), i + 1, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message() << tavd->Stderr();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                   UpdateBody("disk-a", uint64_t{i} * 65536, Pattern(4096, uint8_t(i)))));
      ASSERT_EQ(c.Read().header.code, 0u);
   }
   Client c(port);
   const uint64_t sid = c.Session();
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, ReplicaStartBody("whole", 6, {"disk-a"})));
   auto start = c.Read();
   ASSERT_EQ(start.header.code, 0u) << start.Message();
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", 0, Pattern(4096, 42))));
   ASSERT_EQ(c.Read().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
   auto snap = c.Read();
   ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   // The pass after the completed instance prunes the aborted ones.
   for (int wait = 0; wait < 200 && _group->Instances().size() != 1; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_EQ(instances[0].instanceLabel, "whole");
   EXPECT_EQ(_group->DiskInstances("disk-a").size(), 2u);
   EXPECT_EQ(_group->ReadDisk("disk-a", 0, 4096), Pattern(4096, 42));
}

// A completed instance is posted as "instanceComplete"; deleting the newest
// or an unknown instance is refused, an older pinned one goes.
TEST_F(InstancesE2E, DeletingInstancesOnRequest)
{
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   Client c(port);
   const uint64_t sid = c.Session();
   uint32_t cmd = 10;
   SendInstance(c, sid, cmd, "pit0", 1);
   ASSERT_TRUE(tavd->WaitForLog("\"eventID\":\"instanceComplete\"")) << tavd->Stderr();
   // Pinned, the older instance outlives the next one's retention pass. A
   // pin succeeds once the instance is listed.
   auto pin = [&](const char* label) {
      for (int i = 0; i < 200; ++i) {
         if (_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "pinInstance", {Zulat::Box::Of(std::string(label))})
                .fault == "") {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
   };
   ASSERT_TRUE(pin("pit0")) << tavd->Stderr();
   SendInstance(c, sid, cmd, "pit1", 2);
   ASSERT_TRUE(pin("pit1")) << tavd->Stderr();
   ASSERT_EQ(LiveInstances("pit0"), 1u);

   using State = Tav::Replica::TaskInfo::State;
   struct Case {
      const char* id;
      State state;
   };
   for (const Case& k :
        {Case{"pit1", State::error}, Case{"no-such-instance", State::error}, Case{"pit0", State::success}}) {
      SCOPED_TRACE(k.id);
      Kernix::Ref<Tav::Replica::TaskInfo> info = RunTask("deleteInstance", {Zulat::Box::Of(std::string(k.id))});
      ASSERT_TRUE(info);
      EXPECT_EQ(info->state, k.state) << tavd->Stderr();
   }
   EXPECT_EQ(LiveInstances("pit0"), 0u);
   EXPECT_EQ(LiveInstances("pit1"), 1u);
   // Releasing instances is for groups that keep independent instances.
   Kernix::Ref<Zulat::Array<std::string>> keys(new Zulat::Array<std::string>(std::vector<std::string>{"pit1"}));
   Kernix::Ref<Tav::Replica::TaskInfo> info = RunTask("releaseInstances", {Zulat::Box::Of(keys.get())});
   ASSERT_TRUE(info);
   EXPECT_EQ(info->state, State::error);

   // Across groups: one result per request entry, in order; a group that is not
   // loaded has its own fault and the others go on.
   Kernix::Ref<Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesSpec>> specs(
      new Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesSpec>());
   for (const char* id : {kMoId, "Tav.Replica.Group.not-loaded"}) {
      Kernix::Ref<Tav::Replica::ReleaseGroupInstancesSpec> spec(new Tav::Replica::ReleaseGroupInstancesSpec());
      spec->groupRef = Zulat::MakeMoRef("ReplicationGroup", id);
      spec->instanceList = keys;
      specs->items.push_back(spec);
   }
   SoapTestClient::Answer a =
      _client.Call<Tav::Replica::ReplicationManager>("TavServer", "releaseInstances", {Zulat::Box::Of(specs.get())});
   ASSERT_EQ(a.fault, "") << tavd->Stderr();
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   ASSERT_TRUE(task);
   info = _client.WaitTask(task->GetId());
   ASSERT_TRUE(info);
   ASSERT_EQ(info->state, State::success) << tavd->Stderr();
   auto* results = dynamic_cast<Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesResult>*>(info->result.get());
   ASSERT_TRUE(results);
   ASSERT_EQ(results->items.size(), 2u);
   ASSERT_TRUE(results->items[0]->groupFault);
   ASSERT_TRUE(results->items[1]->groupFault);
   EXPECT_NE(std::string(results->items[1]->groupFault->_GetType()->GetName()).find("GroupNotFound"),
             std::string::npos);
   Kernix::Ref<Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesSpec>> none(
      new Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesSpec>());
   a = _client.Call<Tav::Replica::ReplicationManager>("TavServer", "releaseInstances", {Zulat::Box::Of(none.get())});
   ASSERT_EQ(a.fault, "");
   task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   ASSERT_TRUE(task);
   info = _client.WaitTask(task->GetId());
   ASSERT_TRUE(info);
   EXPECT_EQ(info->state, State::error) << "no groups given";
   ExpectCleanStop(*tavd);
   EXPECT_EQ(_group->ReadDisk("disk-a", 65536, 4096), Pattern(4096, 1));
   EXPECT_EQ(_group->ReadDisk("disk-a", 2 * 65536, 4096), Pattern(4096, 2));
}

// Remove deletes the group's database and every instance file above the
// base disk; unconfigure deletes the database and keeps every disk file.
TEST_F(InstancesE2E, RemoveDeletesTheInstanceFiles)
{
   std::set<std::string> before, after;
   RemoveOrUnconfigure("remove", before, after);
   EXPECT_EQ(before.count("groupdb.db"), 1u);
   EXPECT_EQ(after.count("groupdb.db"), 0u);
   size_t disks = 0;
   for (const std::string& f : after) {
      disks += f.find(".zimg") != std::string::npos ? 1 : 0;
   }
   size_t disksBefore = 0;
   for (const std::string& f : before) {
      disksBefore += f.find(".zimg") != std::string::npos ? 1 : 0;
   }
   EXPECT_GT(disksBefore, disks);
   EXPECT_GE(disks, 1u) << "the base disk stays";
   EXPECT_EQ(before.count(RecoveryFile()), 1u);
   EXPECT_EQ(after.count(RecoveryFile()), 0u);
}

TEST_F(InstancesE2E, UnconfigureKeepsTheDiskFiles)
{
   std::set<std::string> before, after;
   RemoveOrUnconfigure("unconfigure", before, after);
   EXPECT_EQ(after.count("groupdb.db"), 0u);
   EXPECT_EQ(after.count(RecoveryFile()), 1u) << "the group can be recovered from it";
   for (const std::string& f : before) {
      if (f.find(".zimg") != std::string::npos) {
         EXPECT_EQ(after.count(f), 1u) << f;
      }
   }
}

// A remove that the database records but that did not finish (the server
// stopped) is finished when the group is loaded again.
TEST_F(InstancesE2E, AnInterruptedRemoveIsFinishedAtLoad)
{
   EXPECT_EQ(_group->Exec("INSERT INTO OpInProgress(groupID, op) SELECT groupID, 'Remove' FROM ReplicationGroup"), "");
   const int port = FreeLocalPort();
   TavdProcess tavd(_host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_TRUE(_mgmt.Login());
   SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationManager>(
      "TavServer", "loadGroup",
      {Zulat::Box::Of(std::string(kGroup)), Zulat::Box::Of(std::string("ds1")), Zulat::Box::Of(false)});
   ASSERT_EQ(a.fault, "");
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   ASSERT_TRUE(task);
   Kernix::Ref<Tav::Replica::TaskInfo> info = _client.WaitTask(task->GetId());
   ASSERT_TRUE(info);
   EXPECT_EQ(info->state, Tav::Replica::TaskInfo::State::error) << "the group is gone, not loaded";
   EXPECT_TRUE(tavd.WaitForLog("Set group")) << tavd.Stderr();
   EXPECT_EQ(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "getInstanceCount").fault,
             "sirex.fault.ManagedObjectNotFound");
   ExpectCleanStop(tavd);
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
}

// Operations of the group queued with an unconfigure all finish: the
// unconfigure waits for them before it takes the locks they need.
TEST_F(InstancesE2E, UnconfigureAmidOtherOperationsFinishes)
{
   const int port = FreeLocalPort();
   auto tavd = Start(port);
   {
      Client c(port);
      uint32_t cmd = 10;
      SendInstance(c, c.Session(), cmd, "pit0", 1);
   }
   ASSERT_TRUE(tavd->WaitForLog("\"eventID\":\"instanceComplete\"")) << tavd->Stderr();
   std::vector<std::string> tasks;
   auto start = [&](const char* method, Zulat::ArgVector args) {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, method, std::move(args));
      ASSERT_EQ(a.fault, "") << method;
      auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
      ASSERT_TRUE(task);
      tasks.push_back(task->GetId());
   };
   for (int i = 0; i < 3; ++i) {
      start("deleteInstance", {Zulat::Box::Of(std::string("pit0"))});
      start("pauseReplication", {Zulat::Box::Of(long{0})});
   }
   start("unconfigure", {});
   for (int i = 0; i < 3; ++i) {
      start("deleteInstance", {Zulat::Box::Of(std::string("pit0"))});
   }
   using State = Tav::Replica::TaskInfo::State;
   for (const std::string& t : tasks) {
      Kernix::Ref<Tav::Replica::TaskInfo> info = _client.WaitTask(t);
      if (!info) {
         continue; // a finished task of a removed group may be gone
      }
      EXPECT_TRUE(info->state == State::success || info->state == State::error) << t << tavd->Stderr();
   }
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath())) << tavd->Stderr();
   ExpectCleanStop(*tavd);
}

} // namespace
