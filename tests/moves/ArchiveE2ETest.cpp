// Archives through tavd-bin: a group linked to an archival group on the same
// server archives a completed instance into it as a completed, archived
// instance, once; the link is checked before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>

#include "shared/Path.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireFrames.h"
#include "types/TavReplica.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kSource = "e2e-arch-src";
const char* kArchival = "e2e-arch-dst";
constexpr uint64_t kDiskSize = 8 << 20;


Kernix::Ref<Tav::Replica::IdentMapping> Mapping(const std::string& from, const std::string& to)
{
   Kernix::Ref<Tav::Replica::IdentMapping> m(new Tav::Replica::IdentMapping());
   m->sourceId = from;
   m->destinationId = to;
   return m;
}

// vms copies of the one machine mapping (1 is valid).
Kernix::Ref<Tav::Replica::ArchivalGroupSpec> Spec(int vms, const std::string& archivalDisk = "dst-a")
{
   Kernix::Ref<Tav::Replica::ArchivalGroupSpec> spec(new Tav::Replica::ArchivalGroupSpec());
   spec->archivalGroupId = kArchival;
   spec->vmMappings = new Zulat::DataArray<Tav::Replica::ArchivalGroupSpec::VirtualMachineIdentMapping>();
   for (int i = 0; i < vms; ++i) {
      Kernix::Ref<Tav::Replica::ArchivalGroupSpec::VirtualMachineIdentMapping> vm(
         new Tav::Replica::ArchivalGroupSpec::VirtualMachineIdentMapping());
      vm->vmMapping = Mapping(kSource, kArchival);
      vm->diskMappings = new Zulat::DataArray<Tav::Replica::IdentMapping>();
      vm->diskMappings->push_back(Mapping("src-a", archivalDisk));
      spec->vmMappings->push_back(vm);
   }
   return spec;
}

class ArchiveE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _source = std::make_unique<TempGroup>(_host, "ds1", kSource, std::vector<TempGroup::Disk>{{"src-a", kDiskSize}});
      _archival =
         std::make_unique<TempGroup>(_host, "ds1", kArchival, std::vector<TempGroup::Disk>{{"dst-a", kDiskSize}});
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      _sim = std::make_unique<KelpdSim>(_host, KelpdSim::LocalHostInventory({"ds1"}));
   }
   // count completed instances "pit1".. of the source, each writing its own
   // block, in one session.
   void Replicate(int port, int count)
   {
      RawWireClient c(port, 20);
      const std::vector<uint8_t> hs = Handshake();
      ASSERT_TRUE(c.Send(hs.data(), hs.size()));
      TavWireHandshakeResponse hsr{};
      ASSERT_TRUE(c.Read(&hsr, sizeof(hsr)));
      auto call = [&](const std::vector<uint8_t>& frame) {
         EXPECT_TRUE(c.Send(frame.data(), frame.size()));
         WireTest::Response r;
         EXPECT_TRUE(c.Read(&r.header, sizeof(r.header)));
         r.body.resize(r.header.length);
         if (r.header.length != 0) {
            EXPECT_TRUE(c.Read(r.body.data(), r.body.size()));
         }
         EXPECT_EQ(r.header.code, 0u) << r.Message();
         return r;
      };
      const uint64_t sid = call(Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(kSource))).header.sessionId;
      uint32_t cmd = 2;
      for (int i = 1; i <= count; ++i) {
         call(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                    ReplicaStartBody("pit" + std::to_string(i), static_cast<uint32_t>(i), {"src-a"})));
         call(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                    UpdateBody("src-a", uint64_t(i) * 65536, Pattern(65536, uint8_t(0x50 + i)))));
         call(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("src-a")));
      }
   }
   std::string Group() const { return std::string("Tav.Replica.Group.") + kSource; }
   // The task's outcome: "" and the result, or the fault's type name.
   std::string RunTask(SoapTestClient::Answer a, Kernix::Ref<Zulat::Any>* result = nullptr)
   {
      auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
      if (!task) {
         return "no task: " + a.fault;
      }
      using State = Tav::Replica::TaskInfo::State;
      Kernix::Ref<Tav::Replica::TaskInfo> info = _client.WaitTask(task->GetId());
      if (info && info->state == State::success) {
         if (result) {
            *result = info->result;
         }
         return "";
      }
      return info && info->state == State::error ? "error" : "timeout";
   }

   // Archives pit1..pit4 (pit1 a base, each later one on its parent) into an
   // archival group whose maxIncrementalSnapshots is maxIncremental; the
   // depths of the archival disk's instances, oldest first, and the server's
   // log.
   // after, when set, runs after each archive with its number (1..4).
   std::vector<int32_t> ArchiveFour(int maxIncremental, std::string& log, bool pinned = true,
                                    const std::function<void(int, TavdProcess&)>& after = {})
   {
      // Pinned archived copies keep any retention from folding the chain.
      EXPECT_EQ(_archival->Exec("UPDATE ReplicationGroup SET autoPin = " + std::string(pinned ? "1" : "0") +
                                ", maxIncrementalSnapshots = " + std::to_string(maxIncremental)),
                "");
      // The source keeps every instance it is asked to archive.
      _source->KeepInstances(4);
      const size_t before = _archival->DiskInstances("dst-a").size();
      const int port = FreeLocalPort();
      TavdProcess tavd(_host, {"--mdvport", std::to_string(port)}, {"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
      EXPECT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      EXPECT_EQ(_mgmt.LoadGroup(tavd, kSource, "ds1"), "") << tavd.Stderr();
      EXPECT_EQ(_mgmt.LoadGroup(tavd, kArchival, "ds1"), "") << tavd.Stderr();
      EXPECT_EQ(_client
                   .Call<Tav::Replica::ReplicationGroup>(Group(), "configureArchival",
                                                         {Kernix::Ref<Zulat::Any>(Spec(1).get())})
                   .fault,
                "");
      Replicate(port, 4);
      const std::string complete = "\"eventID\":\"instanceComplete\"";
      auto completed = [&] {
         const std::string text = tavd.Stderr();
         int n = 0;
         for (size_t at = text.find(complete); at != std::string::npos; at = text.find(complete, at + 1)) {
            ++n;
         }
         return n;
      };
      for (int i = 0; i < 500 && completed() < 4; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(completed(), 4) << tavd.Stderr();
      for (int i = 1; i <= 4; ++i) {
         SCOPED_TRACE(i);
         EXPECT_EQ(RunTask(_client.Call<Tav::Replica::ReplicationGroup>(Group(), "archiveInstance",
                                                                        {Zulat::Box::Of("pit" + std::to_string(i))})),
                   "")
            << tavd.Stderr();
         if (after) {
            after(i, tavd);
         }
      }
      tavd.Signal(SIGTERM);
      EXPECT_TRUE(tavd.Wait().has_value());
      log = tavd.Stderr();
      std::vector<int32_t> depths;
      const std::vector<DbDiskInstance> chain = _archival->DiskInstances("dst-a");
      for (size_t i = before - 1; i < chain.size(); ++i) {
         depths.push_back(chain[i].depth);
      }
      return depths;
   }
   static bool NewBaseFor(const std::string& log, const std::string& label)
   {
      return log.find("Creating a new base disk for instance " + label +
                      " since the incremental snapshots limit was reached") != std::string::npos;
   }

   TempHostLayout _host;
   std::unique_ptr<TempGroup> _source, _archival;
   std::unique_ptr<KelpdSim> _sim;
   TestManagementService _mgmt{_host};
   SoapTestClient& _client = _mgmt.Client();
};

TEST_F(ArchiveE2E, ACompletedInstanceIsArchivedOnceIntoTheLinkedGroup)
{
   const int port = FreeLocalPort();
   TavdProcess tavd(_host, {"--mdvport", std::to_string(port)}, {"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(_mgmt.LoadGroup(tavd, kSource, "ds1"), "") << tavd.Stderr();
   EXPECT_EQ(_mgmt.LoadGroup(tavd, kArchival, "ds1"), "") << tavd.Stderr();

   // Not linked yet: nothing to archive into.
   EXPECT_NE(RunTask(_client.Call<Tav::Replica::ReplicationGroup>(Group(), "archiveInstance",
                                                                  {Zulat::Box::Of(std::string("none"))})),
             "");
   // The link is checked before anything is written.
   struct Refusal {
      const char* name;
      Kernix::Ref<Tav::Replica::ArchivalGroupSpec> spec;
   } refusals[] = {{"two machines", Spec(2)}, {"disk of no archival group", Spec(1, "no-such-disk")}};
   for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(Group(), "configureArchival",
                                                                              {Kernix::Ref<Zulat::Any>(r.spec.get())});
      EXPECT_EQ(a.fault, "tav.replica.fault.InvalidArchivalGroupSpec") << tavd.Stderr();
   }
   EXPECT_EQ(_source->GroupRow().archivalGroupID, Tav_UUID{});
   ASSERT_EQ(
      _client
         .Call<Tav::Replica::ReplicationGroup>(Group(), "configureArchival", {Kernix::Ref<Zulat::Any>(Spec(1).get())})
         .fault,
      "")
      << tavd.Stderr();
   EXPECT_EQ(
      _client
         .Call<Tav::Replica::ReplicationGroup>(Group(), "configureArchival", {Kernix::Ref<Zulat::Any>(Spec(1).get())})
         .fault,
      "tav.replica.fault.ArchivalAlreadyConfigured");

   // One completed instance of the source.
   Replicate(port, 1);
   ASSERT_TRUE(tavd.WaitForLog("\"eventID\":\"instanceComplete\"")) << tavd.Stderr();
   const size_t before = _archival->DiskInstances("dst-a").size();
   Kernix::Ref<Zulat::Any> label;
   ASSERT_EQ(RunTask(_client.Call<Tav::Replica::ReplicationGroup>(Group(), "archiveInstance",
                                                                  {Zulat::Box::Of(std::string("pit1"))}),
                     &label),
             "")
      << tavd.Stderr();
   auto* text = dynamic_cast<Zulat::Primitive<std::string>*>(label.get());
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(text->value, "pit1-archived");
   // A second archive finds it done and copies nothing.
   ASSERT_EQ(RunTask(_client.Call<Tav::Replica::ReplicationGroup>(Group(), "archiveInstance",
                                                                  {Zulat::Box::Of(std::string("pit1"))})),
             "")
      << tavd.Stderr();
   tavd.Signal(SIGTERM);
   ASSERT_TRUE(tavd.Wait().has_value());

   EXPECT_EQ(_archival->DiskInstances("dst-a").size(), before + 1)
      << "one disk instance per archive, however often it is asked for";

   // An archive cut short after its disks were committed leaves the archived
   // instance incomplete; archiving again finishes it without copying the
   // disks a second time.
   ASSERT_EQ(_archival->Exec("UPDATE GroupInstance SET completionTime = NULL WHERE instanceLabel = 'pit1-archived'"),
             "");
   {
      TavdProcess again(_host, {"--mdvport", std::to_string(port)}, {"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
      ASSERT_TRUE(again.WaitForLog("Start-up complete.")) << again.Stderr();
      ASSERT_EQ(_mgmt.LoadGroup(again, kSource, "ds1"), "") << again.Stderr();
      EXPECT_EQ(_mgmt.LoadGroup(again, kArchival, "ds1"), "") << again.Stderr();
      ASSERT_EQ(RunTask(_client.Call<Tav::Replica::ReplicationGroup>(Group(), "archiveInstance",
                                                                     {Zulat::Box::Of(std::string("pit1"))})),
                "")
         << again.Stderr();
      EXPECT_TRUE(again.WaitForLog("already holds archived instance pit1-archived")) << again.Stderr();
      again.Signal(SIGTERM);
      ASSERT_TRUE(again.Wait().has_value());
   }
   const std::vector<DbDiskInstance> chain = _archival->DiskInstances("dst-a");
   EXPECT_EQ(chain.size(), before + 1) << "the retry added no second disk instance";
   bool archived = false;
   for (const DbGroupInstance& i : _archival->Instances()) {
      if (i.instanceLabel == "pit1-archived") {
         archived = true;
         EXPECT_TRUE(i.isArchived);
         EXPECT_EQ(i.transferBytes, 0);
      }
   }
   EXPECT_TRUE(archived);
   // The archived copy holds the instance's data.
   ASSERT_GE(chain.size(), 2u);
   const DbDiskInfo row = _archival->DiskRow("dst-a");
   const Path copy = Path(row.dsPath, row.relPath).Join(chain[chain.size() - 2].basename);
   EXPECT_TRUE(std::filesystem::exists(copy.FullPath())) << copy.FullPath();
}

} // namespace

namespace {

// Four archives into a disk whose chain holds a base and at most two
// incremental copies: a base (the source has no parent), two incremental
// copies, then a new base since the limit was reached; the running point
// after them continues the new base's chain.
TEST_F(ArchiveE2E, ArchivesStartANewBaseOnceTheIncrementalLimitIsReached)
{
   std::string log;
   const std::vector<int32_t> depths = ArchiveFour(2, log);
   EXPECT_EQ(depths, (std::vector<int32_t>{0, 1, 2, 0, 1})) << log;
   EXPECT_FALSE(NewBaseFor(log, "pit1-archived")) << "a source without a parent is a base anyway";
   EXPECT_FALSE(NewBaseFor(log, "pit2-archived"));
   EXPECT_FALSE(NewBaseFor(log, "pit3-archived"));
   EXPECT_TRUE(NewBaseFor(log, "pit4-archived")) << log;
}

// An archival group that keeps one instance prunes, once a new base is
// archived, every archived copy before it: the last of them is the old base
// under the new base, whose running point has no file until the next
// archive copies into it.
TEST_F(ArchiveE2E, AnArchivalGroupKeepingOneInstancePrunesTheOldChainUnderANewBase)
{
   _archival->KeepInstances(1);
   const std::string failed = "Prune disks could not remove disk instance";
   auto labels = [&] {
      std::vector<std::string> out;
      for (const DbGroupInstance& i : _archival->Instances()) {
         out.push_back(i.instanceLabel);
      }
      return out;
   };
   const std::vector<std::string> kept{"pit4-archived"};
   std::string log;
   ArchiveFour(2, log, false, [&](int archived, TavdProcess& tavd) {
      for (int i = 0; archived == 4 && i < 500 && labels() != kept && tavd.Stderr().find(failed) == std::string::npos;
           ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
   });
   EXPECT_TRUE(NewBaseFor(log, "pit4-archived")) << log;
   EXPECT_EQ(log.find(failed), std::string::npos) << log;
   EXPECT_EQ(labels(), kept);
   const std::vector<DbDiskInstance> chain = _archival->DiskInstances("dst-a");
   ASSERT_EQ(chain.size(), 2u) << log;
   EXPECT_EQ(chain[0].depth, 0);
   const DbDiskInfo row = _archival->DiskRow("dst-a");
   const Path dir(row.dsPath, row.relPath);
   EXPECT_TRUE(std::filesystem::exists(dir.Join(chain[0].basename).FullPath()));
   // Nothing of the pruned copies is left beside the kept one's files.
   size_t descriptors = 0;
   for (const auto& e : std::filesystem::directory_iterator(dir.FullPath())) {
      const std::string n = e.path().filename().string();
      descriptors += n.size() > 5 && n.substr(n.size() - 5) == ".zimg" && n.find("-sparse") == std::string::npos &&
                     n.find("-map") == std::string::npos;
   }
   EXPECT_EQ(descriptors, 1u);
}

// With no limit every incremental source is copied incrementally.
TEST_F(ArchiveE2E, WithoutAnIncrementalLimitTheChainOnlyGrows)
{
   std::string log;
   const std::vector<int32_t> depths = ArchiveFour(0, log);
   EXPECT_EQ(depths, (std::vector<int32_t>{0, 1, 2, 3, 4}));
   EXPECT_EQ(log.find("since the incremental snapshots limit was reached"), std::string::npos);
}

} // namespace
