// Group moves through tavd-bin: the virtual machine's move takes the group's
// configuration directory, its database and its disk to another datastore
// while a source keeps writing, and a move cut short by a crash is finished
// by the next server.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>

#include "tests/support/KelpdSim.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/WireFrames.h"
#include "tests/support/WireSessionClient.h"
#include "tests/support/TestManagementService.h"
#include "types/TavReplica.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kGroup = "e2e-moves-1";
constexpr uint64_t kDiskSize = 8 << 20;
constexpr uint32_t kBlock = 4096;

class Client : public WireSessionClient {
public:
   explicit Client(int port)
      : WireSessionClient(port, kGroup, 60)
   {}
};

using TavTools::TavSoapClient;

// The group's machine and its one disk, both on ds2.
Kernix::Ref<Tav::Replica::VirtualMachineSpec> MoveToDs2()
{
   Kernix::Ref<Tav::Replica::VirtualMachineSpec> spec(new Tav::Replica::VirtualMachineSpec());
   spec->virtualMachineIdent = new Tav::Replica::IdentSpec();
   spec->virtualMachineIdent->id = kGroup;
   spec->virtualMachineIdent->location = TavSoapClient::Location("ds2", std::string("tav-groups/") + kGroup);
   Kernix::Ref<Tav::Replica::DiskSpec> disk(new Tav::Replica::DiskSpec());
   disk->diskIdent = new Tav::Replica::IdentSpec();
   disk->diskIdent->id = "disk-a";
   disk->diskIdent->location = TavSoapClient::Location("ds2", std::string("vm-") + kGroup + "/disk-a.zimg");
   spec->replicatedDisks = new Zulat::DataArray<Tav::Replica::DiskSpec>();
   spec->replicatedDisks->push_back(disk);
   return spec;
}

std::vector<uint8_t> Block(uint32_t n) { return Pattern(kBlock, uint8_t(n * 7 + 1)); }

// The files of a folder (not below it) whose content is text.
int FilesHolding(const std::string& dir, const std::string& text)
{
   int n = 0;
   std::error_code ec;
   for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream in(e.path());
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      n += e.is_regular_file() && content == text ? 1 : 0;
   }
   return n;
}


class MovesE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      // The moves are under test, not prunes racing the source's snapshots:
      // the group keeps its instances.
      _group->KeepInstances(1000);
      // The machine's new folders, as the management service lays them out
      // before it asks for the move.
      std::filesystem::create_directories(_host.Path(std::string("/kvol/volumes/ds2/tav-groups/") + kGroup));
      std::filesystem::create_directories(_host.Path(std::string("/kvol/volumes/ds2/vm-") + kGroup));
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      // The local host's agent reaches both datastores.
      _sim = std::make_unique<KelpdSim>(_host, KelpdSim::LocalHostInventory({"ds1", "ds2"}));
   }
   std::unique_ptr<TavdProcess> Start(int port, const std::string& datastore, std::vector<std::string> extra = {})
   {
      std::vector<std::string> args{"--mdvport", std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      auto tavd =
         std::make_unique<TavdProcess>(_host, args, std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _sim->LocalPorts()});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_EQ(_mgmt.LoadGroup(*tavd, kGroup, datastore), "") << tavd->Stderr();
      return tavd;
   }
   // One complete instance writing blocks [first, first + count).
   void SendInstance(Client& c, uint64_t sid, uint32_t& cmd, uint32_t seq, uint32_t first, uint32_t count)
   {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                   ReplicaStartBody("pit" + std::to_string(seq), seq, {"disk-a"})));
      auto start = c.Read();
      ASSERT_EQ(start.header.code, 0u) << start.Message();
      for (uint32_t b = first; b < first + count; ++b) {
         c.Send(
            Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", uint64_t{b} * kBlock, Block(b))));
         ASSERT_EQ(c.Read().header.code, 0u);
      }
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
   std::string Move()
   {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::VirtualMachine>(
         std::string("Tav.Replica.VirtualMachine.") + kGroup, "move",
         {Kernix::Ref<Zulat::Any>(MoveToDs2().get()), Zulat::Box::Of(false)});
      EXPECT_EQ(a.fault, "");
      auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
      return task ? task->GetId() : std::string();
   }
   Tav::Replica::TaskInfo::State TaskState(const std::string& taskId)
   {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::Task>(taskId, "info");
      auto* info = dynamic_cast<Tav::Replica::TaskInfo*>(a.result.get());
      return info ? info->state : Tav::Replica::TaskInfo::State::error;
   }
   // The task's state once it has ended, or after 30 seconds.
   Tav::Replica::TaskInfo::State TaskEnd(const std::string& taskId)
   {
      using State = Tav::Replica::TaskInfo::State;
      State state = State::running;
      for (int i = 0; i < 1500 && state != State::success && state != State::error; ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         state = TaskState(taskId);
      }
      return state;
   }
   // Instance 1 writes blocks 0 to 7, instance 2 blocks 8 to 15.
   void SendTwoInstances(Client& c, uint64_t sid, uint32_t& cmd)
   {
      SendInstance(c, sid, cmd, 1, 0, 8);
      SendInstance(c, sid, cmd, 2, 8, 8);
   }
   void Load(const std::string& group, const std::string& datastore)
   {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationManager>(
         "TavServer", "loadGroup", {Zulat::Box::Of(group), Zulat::Box::Of(datastore), Zulat::Box::Of(false)});
      EXPECT_EQ(a.fault, "");
   }
   // The datastores one host could move the object to, as published.
   template <class I>
   std::vector<std::string> SingleHost(const std::string& moId)
   {
      SoapTestClient::Answer a = _client.Call<I>(moId, "kplInfo");
      auto* info = dynamic_cast<Tav::Replica::KplDiskInfo*>(a.result.get());
      if (info == nullptr || !info->datastoresForSingleHostMove) {
         return {"<no kplInfo: " + a.fault + ">"};
      }
      return info->datastoresForSingleHostMove->values;
   }
   // SingleHost once it is want, or its last value after within (the
   // storage map's first push may come after the load's log lines).
   template <typename I>
   std::vector<std::string> SingleHostOnceItIs(const std::string& moId, const std::vector<std::string>& want,
                                               std::chrono::seconds within)
   {
      std::vector<std::string> got = SingleHost<I>(moId);
      for (auto until = std::chrono::steady_clock::now() + within;
           got != want && std::chrono::steady_clock::now() < until; got = SingleHost<I>(moId)) {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return got;
   }
   TempGroup Moved()
   {
      return TempGroup(_host.Path("/kvol/volumes"), "ds2", kGroup, {std::string("tav-groups/") + kGroup});
   }
   // Every block written reads back from the moved disk.
   void ExpectBlocks(uint32_t count)
   {
      TempGroup moved = Moved();
      EXPECT_EQ(moved.DiskRow("disk-a").dsPath, "ds2");
      for (uint32_t b = 0; b < count; ++b) {
         ASSERT_EQ(moved.ReadDisk("disk-a", uint64_t{b} * kBlock, kBlock), Block(b)) << "block " << b;
      }
   }

   TempHostLayout _host;
   std::unique_ptr<TempGroup> _group;
   std::unique_ptr<KelpdSim> _sim;
   TestManagementService _mgmt{_host};
   SoapTestClient& _client = _mgmt.Client();
};

TEST_F(MovesE2E, GroupMovesWhileTheSourceWritesAndReadsBackEveryByte)
{
   const int port = FreeLocalPort();
   auto tavd = Start(port, "ds1");
   Client c(port);
   const uint64_t sid = c.Session();
   uint32_t cmd = 10;
   SendTwoInstances(c, sid, cmd);
   const std::string task = Move();
   ASSERT_FALSE(task.empty()) << tavd->Stderr();
   // Writes go on in a new instance while the move runs, and after it ends.
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, ReplicaStartBody("pit3", 3, {"disk-a"})));
   ASSERT_EQ(c.Read().header.code, 0u);
   uint32_t b = 16;
   using State = Tav::Replica::TaskInfo::State;
   State state = State::running;
   int after = 0;
   for (; b < 1500 && after < 8; ++b) {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", uint64_t{b} * kBlock, Block(b))));
      ASSERT_EQ(c.Read().header.code, 0u) << tavd->Stderr();
      if (state != State::success && state != State::error) {
         state = TaskState(task);
      } else {
         ++after;
      }
   }
   ASSERT_EQ(state, State::success) << tavd->Stderr();
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
   ASSERT_EQ(c.Read().header.code, 0u) << tavd->Stderr();
   EXPECT_TRUE(tavd->WaitForLog("\"eventID\":\"groupMoveComplete\"")) << tavd->Stderr();
   // The session the move held off goes on in the moved directory: a later
   // instance's configuration file lands there.
   auto start = ReplicaStartBody("pit4", 4, {"disk-a"});
   reinterpret_cast<TavWireReplicaStartRequest*>(start.data())->numFiles = 1;
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, start));
   ASSERT_EQ(c.Read().header.code, 0u) << tavd->Stderr();
   const std::string vmText = "displayName = \"moved while replicating\"\n";
   c.Send(Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE, cmd++, sid, TransferFileBody(4, "vm.qcf", vmText)));
   ASSERT_EQ(c.Read().header.code, 0u) << tavd->Stderr();
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
   ASSERT_EQ(c.Read().header.code, 0u) << tavd->Stderr();
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   const DbGroupInfo row = Moved().GroupRow();
   EXPECT_EQ(row.configDirDsPath, "ds2");
   EXPECT_EQ(row.lastMoveTaskStatus, "");
   ExpectBlocks(b);
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath())) << "the old database is gone";
   EXPECT_EQ(FilesHolding(_host.Path(std::string("/kvol/volumes/ds2/tav-groups/") + kGroup), vmText), 1);
   EXPECT_EQ(FilesHolding(std::filesystem::path(_group->GroupDbPath()).parent_path().string(), vmText), 0);
}

TEST_F(MovesE2E, AMoveCutShortByACrashIsFinishedByTheNextServer)
{
   const int port = FreeLocalPort();
   {
      auto tavd = Start(port, "ds1", {"--stressopt", "crash.diskInstanceMoveDone=1"});
      Client c(port);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      SendTwoInstances(c, sid, cmd);
      ASSERT_FALSE(Move().empty());
      auto status = tavd->Wait(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << tavd->Stderr();
      EXPECT_NE(status->code, 0);
      EXPECT_EQ(Moved().GroupRow().lastMoveTaskStatus, "ongoing");
   }
   auto tavd = Start(port, "ds2");
   ASSERT_TRUE(tavd->WaitForLog("Resuming the move of group")) << tavd->Stderr();
   ASSERT_TRUE(tavd->WaitForLog("\"eventID\":\"groupMoveComplete\"", std::chrono::seconds(60))) << tavd->Stderr();
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   EXPECT_EQ(Moved().GroupRow().lastMoveTaskStatus, "");
   ExpectBlocks(16);
}

TEST_F(MovesE2E, ACancelledDiskMoveUndoesItsCopiesAndALaterMoveSucceeds)
{
   const int port = FreeLocalPort();
   {
      auto tavd = Start(port, "ds1", {"--stressopt", "errors.cancelAfterChildDiskCopy=1"});
      Client c(port);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      SendTwoInstances(c, sid, cmd);
      const std::string task = Move();
      using State = Tav::Replica::TaskInfo::State;
      const State state = TaskEnd(task);
      ASSERT_EQ(state, State::error) << tavd->Stderr();
      tavd->Signal(SIGTERM);
      ASSERT_TRUE(tavd->Wait().has_value());
   }
   // The disk stayed where it was, with nothing left of its copies; the
   // directory and the database moved.
   TempGroup moved = Moved();
   EXPECT_NE(moved.GroupRow().lastMoveTaskStatus, "");
   EXPECT_EQ(moved.DiskRow("disk-a").dsPath, "ds1");
   EXPECT_TRUE(moved.DiskRow("disk-a").moveDsPath.empty());
   for (const auto& e :
        std::filesystem::directory_iterator(_host.Path(std::string("/kvol/volumes/ds2/vm-") + kGroup))) {
      ADD_FAILURE() << "left at the target: " << e.path();
   }
   for (uint32_t b = 0; b < 16; ++b) {
      ASSERT_EQ(moved.ReadDisk("disk-a", uint64_t{b} * kBlock, kBlock), Block(b)) << "block " << b;
   }
   // The move is over: a new request starts a new move, which succeeds.
   auto tavd = Start(port, "ds2");
   const std::string task = Move();
   using State = Tav::Replica::TaskInfo::State;
   const State state = TaskEnd(task);
   EXPECT_EQ(state, State::success) << tavd->Stderr();
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   ExpectBlocks(16);
}

// The disk's destination holds a folder of the operator's where the disk's
// file goes: the move fails. Once the operator has removed the folder, the
// move asked again of the same server succeeds.
TEST_F(MovesE2E, AMoveAskedAgainAfterItsObstacleIsClearedSucceeds)
{
   const std::string obstacle = _host.Path(std::string("/kvol/volumes/ds2/vm-") + kGroup + "/disk-a.zimg");
   std::filesystem::create_directories(obstacle + "/kept");
   const int port = FreeLocalPort();
   auto tavd = Start(port, "ds1");
   Client c(port);
   const uint64_t sid = c.Session();
   uint32_t cmd = 10;
   SendTwoInstances(c, sid, cmd);
   using State = Tav::Replica::TaskInfo::State;
   ASSERT_EQ(TaskEnd(Move()), State::error) << tavd->Stderr();
   EXPECT_TRUE(std::filesystem::exists(obstacle + "/kept")) << "the operator's folder went";
   std::filesystem::remove_all(obstacle);
   EXPECT_EQ(TaskEnd(Move()), State::success) << tavd->Stderr();
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   ExpectBlocks(16);
}

// The lines of a log that contain text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text)
{
   std::vector<std::string> out;
   std::istringstream in(log);
   for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) {
         out.push_back(line);
      }
   }
   return out;
}

// A move whose directory fails, ended by a crash while its database goes
// back; beside it, the disk's move ends as the case has it.
struct FailedMoveCase {
   const char* name;
   std::vector<std::string> faults;
};

const FailedMoveCase kFailedMoveCases[] = {
   // The directory's failure cancels the disk's move.
   {"DirectoryFails", {}},
   {"DiskMoveCancelledToo", {"errors.cancelAfterChildDiskCopy"}},
   {"DiskCopyFailsToo", {"errors.diskCopy"}},
};

void PrintTo(const FailedMoveCase& c, std::ostream* os) { *os << c.name; }

class FailedMoveE2E : public MovesE2E, public ::testing::WithParamInterface<FailedMoveCase> {};

// The restarted server finishes the way back and reports the failure:
// the task, the last event and the record say so, and the group is whole
// on its first datastore, from where a new move succeeds.
TEST_P(FailedMoveE2E, AMoveKilledOnItsWayBackReportsItsFailureAfterTheRestart)
{
   const int port = FreeLocalPort();
   std::string task;
   {
      std::vector<std::string> args{"--stressopt", "errors.groupDirMove=1", "--stressopt",
                                    "crash.groupRightBeforeMoveEnd=1"};
      for (const std::string& fault : GetParam().faults) {
         args.insert(args.end(), {"--stressopt", fault + "=1"});
      }
      auto tavd = Start(port, "ds1", args);
      Client c(port);
      const uint64_t sid = c.Session();
      uint32_t cmd = 10;
      SendTwoInstances(c, sid, cmd);
      task = Move();
      ASSERT_FALSE(task.empty());
      auto status = tavd->Wait(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << tavd->Stderr();
      EXPECT_NE(status->code, 0);
      ASSERT_NE(tavd->Stderr().find("restoring original location of per group db"), std::string::npos)
         << tavd->Stderr();
   }
   auto tavd = Start(port, "ds1");
   ASSERT_TRUE(tavd->WaitForLog("\"eventID\":\"groupMoveComplete\"", std::chrono::seconds(60))) << tavd->Stderr();
   using State = Tav::Replica::TaskInfo::State;
   EXPECT_EQ(TaskEnd(task), State::error) << tavd->Stderr();
   const std::vector<std::string> ends = LinesWith(tavd->Stderr(), "\"eventID\":\"groupMoveComplete\"");
   ASSERT_EQ(ends.size(), 1u) << tavd->Stderr();
   EXPECT_NE(ends[0].find("\"errorID\":1"), std::string::npos) << ends[0];
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   // Directory, database and disk on the first datastore, nothing recorded
   // as still under way.
   EXPECT_FALSE(
      std::filesystem::exists(_host.Path(std::string("/kvol/volumes/ds2/tav-groups/") + kGroup + "/groupdb.db")))
      << "a database is left on ds2";
   const DbGroupInfo row = _group->GroupRow();
   EXPECT_EQ(row.configDirDsPath, "ds1");
   EXPECT_EQ(row.moveDsPath, "");
   EXPECT_NE(row.lastMoveTaskStatus, "");
   EXPECT_NE(row.lastMoveTaskStatus, "ongoing");
   const DbDiskInfo disk = _group->DiskRow("disk-a");
   EXPECT_EQ(disk.dsPath, "ds1");
   EXPECT_EQ(disk.moveDsPath, "");
   for (uint32_t b = 0; b < 16; ++b) {
      ASSERT_EQ(_group->ReadDisk("disk-a", uint64_t{b} * kBlock, kBlock), Block(b)) << "block " << b;
   }
   tavd = Start(port, "ds1");
   EXPECT_EQ(TaskEnd(Move()), State::success) << tavd->Stderr();
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   ExpectBlocks(16);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedMoveE2E, ::testing::ValuesIn(kFailedMoveCases),
                         [](const ::testing::TestParamInfo<FailedMoveCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// Both datastores are configured (a second group lives on ds2) and the
// storage map has computed them before the move; right after it, and before
// any later recompute could push anything, the moved disk and machine name
// what one host reaches together with their new datastore.
TEST_F(MovesE2E, AMovedDiskAndMachineNameWhereOneHostCouldMoveThemFromTheirNewDatastore)
{
   TempGroup other(_host, "ds2", "e2e-moves-2", std::vector<TempGroup::Disk>{{"disk-b", kDiskSize}});
   const int port = FreeLocalPort();
   auto tavd = Start(port, "ds1");
   Load("e2e-moves-2", "ds2");
   ASSERT_TRUE(tavd->WaitForLog("Group e2e-moves-2 loaded")) << tavd->Stderr();
   const auto deadline = std::chrono::seconds(40);
   ASSERT_TRUE(tavd->WaitForLog("Get disk object disk-a for dsPath ds1. Sending PC updates for singleHost.", deadline))
      << tavd->Stderr();
   ASSERT_TRUE(tavd->WaitForLog("Get disk object disk-b for dsPath ds2. Sending PC updates for singleHost.", deadline))
      << tavd->Stderr();
   const std::string disk = "Tav.Replica.Disk.disk-a";
   const std::string vm = std::string("Tav.Replica.VirtualMachine.") + kGroup;
   const std::vector<std::string> before{"ds2"};
   ASSERT_EQ(SingleHostOnceItIs<Tav::Replica::Disk>(disk, before, deadline), before);
   ASSERT_EQ(SingleHostOnceItIs<Tav::Replica::VirtualMachine>(vm, before, deadline), before);

   Client c(port);
   const uint64_t sid = c.Session();
   uint32_t cmd = 10;
   SendInstance(c, sid, cmd, 1, 0, 8);
   const std::string task = Move();
   using State = Tav::Replica::TaskInfo::State;
   const State state = TaskEnd(task);
   ASSERT_EQ(state, State::success) << tavd->Stderr();
   EXPECT_EQ(SingleHost<Tav::Replica::Disk>(disk), std::vector<std::string>{"ds1"}) << tavd->Stderr();
   EXPECT_EQ(SingleHost<Tav::Replica::VirtualMachine>(vm), std::vector<std::string>{"ds1"}) << tavd->Stderr();
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
}

} // namespace
