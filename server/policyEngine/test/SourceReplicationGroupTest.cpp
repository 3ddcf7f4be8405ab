// Source replication groups without a target or daemon: disk sets and the
// pause on unconfigured disks, the heartbeat's threshold and its end at
// Destroy, the refusals of replicas and full syncs, the provider options of
// delta and full syncs, the reading of the transport's results, the bounds
// of the scheduled RPO, and the activation started again whenever the group
// is left without a connection.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/zulat/Fault.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/TavLro.h"
#include "server/policyEngine/SourceGroupOperations.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "server/policyEngine/SourceReplicationGroupOptions.h"
#include "shared/TavLogger.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace Tav::PolicyEngine;
using Service = Uq::ProtectionService;
namespace Options = SourceReplicationGroupOptions;

// An operation that ends only when the test says so.
class HeldOp : public TavServer::TavAsyncLro {
public:
   // The done callback given by the caller goes to the base class, so completing the operation is
   // what reports its end to the group.
   explicit HeldOp(DoneCallback done)
      : TavAsyncLro(true, TavServer::LroTarget::Generic("held"), kNoProgressEventsSec, TavWorkQueue::RepSchedulerQueue,
                    std::move(done))
   {}
   // Completes the operation with the given error, where TavError::NONE stands for success. Tests
   // read the group's state right after this returns, so they count on the done callback having
   // run by then.
   void Finish(TavError err)
   {
      TavServer::LroResult result;
      result.error = std::move(err);
      Complete(result);
   }

protected:
   // Does no work and does not complete, so a started operation stays open until Finish is called.
   void DoAsyncWork() override {}
};

// A disk as the virtual machine's inventory lists it. Its file name is not given here; MakeUpdate
// derives it from the key.
struct DiskSpec {
   int32_t key;
   int64_t capacity;
};

// Builds the update that creates or changes "group-1" on "vm-1". The disks the policy configures
// and the disks the machine has are separate arguments, so a test can make the two disagree.
PolicyEngineUpdate MakeUpdate(int32_t rpoMinutes, const std::vector<std::pair<int32_t, std::string>>& configured,
                              const std::vector<int32_t>& excluded, const std::vector<DiskSpec>& vmDisks,
                              bool paused = false)
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
   policy->groupId = "group-1";
   policy->targetAddress = "10.0.0.9";
   policy->targetPort = 31031;
   policy->rpoMinutes = rpoMinutes;
   policy->paused = paused;
   // Negative on purpose: the delta sync test expects this level to be sent as "0".
   policy->compression = -3;
   policy->secure = true;
   for (const auto& [key, id] : configured)
      policy->diskSettings.push_back({key, id});
   policy->excludedDisks = excluded;
   Kernix::Ref<VmInventoryInfo> vm(new VmInventoryInfo());
   vm->vm = Zulat::MakeMoRef("VirtualMachine", "vm-1");
   vm->instanceUuid = "uuid-1";
   // The file name follows from the key: key 2000 becomes "disk2000.vmdk", which the tests compare
   // with the recorded source path.
   for (const DiskSpec& d : vmDisks)
      vm->disks[static_cast<uint32_t>(d.key)] =
         VmDiskInfo{static_cast<uint32_t>(d.key), d.capacity, "disk" + std::to_string(d.key) + ".vmdk"};
   PolicyEngineUpdate update;
   update.kind = PolicyAdd;
   update.vm = vm;
   update.policy = Kernix::Ref<Uq::ProtectionPolicy>(policy.get());
   return update;
}

// A daemon that answers only syncs.
SourceReplicationGroup::DaemonCallsForTest SyncOnly(std::function<Service::SyncOp(const Service::SyncOp::Spec&)> sync)
{
   // The other calls keep their defaults, so a test using this must stay on paths that ask the
   // daemon for nothing but a sync.
   SourceReplicationGroup::DaemonCallsForTest calls;
   calls.sync = std::move(sync);
   return calls;
}

// The daemon's answer to a sync it started: its task.
Service::SyncOp SyncStarted()
{
   // The task reference is what tells a started sync from one that had nothing to do, where the
   // caller's record keeps an empty task.
   Service::SyncOp op;
   op.task = Zulat::MakeMoRef("Task", "sync-1");
   return op;
}

// Turns the option list into a map for lookup by key. Order is lost and a repeated key keeps its
// last value, so checks of order or number must read spec.options itself. Absent keys are to be
// tested with count(), since operator[] on the map would insert them.
std::map<std::string, std::string> OptionsOf(const Service::SyncOp::Spec& spec)
{
   std::map<std::string, std::string> out;
   for (const auto& kv : spec.options)
      out[kv.key] = kv.value;
   return out;
}

// Gives each test a clean table of operations and a captured log. The table, the heartbeat options
// and the log sinks are shared by the whole process, so SetUp saves or registers them and TearDown
// puts them back.
class SourceGroup : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      // Without this level, verbose messages might not reach the sink that LogContains searches.
      TavLogger::PolicyEngineLog()->SetLevel(Kernix::Service::Logger::LEVEL_VERBOSE);
      // The sink can be called from threads other than the test's, so it appends under logLock. It
      // copies the text, which lets the lines outlive their log records.
      sink = Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
         std::lock_guard<std::mutex> g(logLock);
         lines.emplace_back(r.text);
      });
      // A static initializer runs once per process, so the queues are created by the first test
      // and shared by the later ones.
      static const bool queues = [] {
         TavWorkQueue::CreateAll();
         return true;
      }();
      (void)queues;
      savedPeriod = Options::replicaHeartbeatSec;
      savedThreshold = Options::replicaHeartbeatThresholdSec;
      // These cases install the operations they need.
      savedOps = GetSourceGroupOperations();
      // With an empty table a new group starts no activation and stays in GROUP_STATE_NONE until
      // the test moves it.
      GetSourceGroupOperations() = SourceGroupOperations();
   }
   void TearDown() override
   {
      GetSourceGroupOperations() = savedOps;
      Options::replicaHeartbeatSec = savedPeriod;
      Options::replicaHeartbeatThresholdSec = savedThreshold;
      // The sink's lambda writes to members of this fixture, so it has to be removed before the
      // fixture is destroyed.
      Kernix::Service::LogManager::sInstance->RemoveSink(sink);
      TempHostRootTest::TearDown();
   }

   // Searches the lines captured since SetUp, or since a test last cleared them. The text must lie
   // within one log record; a match across two is not found.
   bool LogContains(const std::string& text)
   {
      std::lock_guard<std::mutex> g(logLock);
      for (const std::string& line : lines) {
         if (line.find(text) != std::string::npos)
            return true;
      }
      return false;
   }

   // The constructor already starts an activation if one is installed, so a test that needs one
   // must fill the operations table before calling this.
   Kernix::Ref<SourceReplicationGroup> Make(const PolicyEngineUpdate& update)
   {
      return Kernix::Ref<SourceReplicationGroup>(new SourceReplicationGroup(update));
   }
   // An idle, connected group of two disks (keys 2000 and 2001).
   Kernix::Ref<SourceReplicationGroup> Idle(int32_t rpo = 15)
   {
      // The disks are configured in reverse key order, 2001 before 2000, so that a test can tell
      // sorting by key from keeping the policy's order.
      auto group = Make(MakeUpdate(rpo, {{2001, "disk-b"}, {2000, "disk-a"}}, {}, {{2000, 4096}, {2001, 8192}}));
      std::unique_lock<std::shared_mutex> lock(group->Lock());
      // Connection and state are set by hand under the exclusive lock, because no activation has
      // run that could have brought the group here.
      group->SetConnectedLocked(true);
      group->SetStateLocked(GROUP_STATE_INACTIVE);
      return group;
   }

   SourceGroupOperations savedOps;
   int savedPeriod = 0;
   int savedThreshold = 0;
   // The handle returned by AddSink, kept because RemoveSink needs it.
   int sink = 0;
   // Guards lines, which the sink fills while a test may be reading or clearing them.
   std::mutex logLock;
   std::vector<std::string> lines;
};

// Tells whether the call throws a method fault of the given type or one derived from it. It is
// false both when nothing is thrown and when the fault is of another type; exceptions that are not
// method faults pass through to the test.
template <class Fault, class F>
bool Raises(F call)
{
   try {
      call();
   } catch (const Zulat::MethodFault::Exception& e) {
      return dynamic_cast<Fault*>(e.GetFault()) != nullptr;
   }
   return false;
}

// The policy's own paused flag is false in each case, so a pause can come only from comparing the
// three disk sets. A disk of the machine must be in exactly one of the configured and excluded
// sets: 2001 in neither pauses the group, and so does 2000 in both.
TEST_F(SourceGroup, ADiskNeitherConfiguredNorExcludedOrBothPausesTheGroup)
{
   struct Case {
      const char* name;
      std::vector<int32_t> excluded;
      std::vector<DiskSpec> vmDisks;
      bool paused;
   } cases[] = {
      {"every disk configured", {}, {{2000, 10}}, false},
      {"an extra disk excluded", {2001}, {{2000, 10}, {2001, 20}}, false},
      {"an extra disk neither", {}, {{2000, 10}, {2001, 20}}, true},
      {"a disk configured and excluded", {2000}, {{2000, 10}}, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Disk 2000 is the one configured disk throughout; the cases vary the exclusions and the
      // machine's disks.
      auto group = Make(MakeUpdate(15, {{2000, "disk-a"}}, c.excluded, c.vmDisks));
      std::shared_lock<std::shared_mutex> lock(group->Lock());
      EXPECT_EQ(group->IsPausedLocked(), c.paused);
      EXPECT_EQ(group->GetStateLocked(), GROUP_STATE_NONE) << "no activation is installed";
      // The record is built even when the group ends up paused, with capacity and path taken from
      // the inventory and the full sync flag set from the start.
      const SourceDiskRecord* disk = group->ConfiguredDisksLocked().FindKey(2000);
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->capacity, 10);
      EXPECT_EQ(disk->sourceDiskPath, "disk2000.vmdk");
      EXPECT_TRUE(disk->needsFullSync);
   }
}

// Takes three groups that must refuse for different reasons: a paused one, one in the middle of a
// sync, and one in a state it does not know. All are refused with the same error and fault reason,
// for snapshots and full syncs alike.
TEST_F(SourceGroup, APausedGroupOrOneBusySyncingRefusesASnapshotWith162)
{
   auto paused = Make(MakeUpdate(15, {{2000, "disk-a"}}, {}, {{2000, 10}}, true));
   {
      // The paused group is made connected and idle, so that the pause is the only reason left to
      // refuse.
      std::unique_lock<std::shared_mutex> lock(paused->Lock());
      paused->SetConnectedLocked(true);
      paused->SetStateLocked(GROUP_STATE_INACTIVE);
   }
   auto syncing = Idle();
   syncing->SetState(GROUP_STATE_SYNC);
   auto odd = Idle();
   // No known state has this value; the group must refuse instead of treating it as idle, and log
   // it, which the last check of this test looks for.
   odd->SetState(7);
   for (auto* group : {paused.get(), syncing.get(), odd.get()}) {
      int32_t start = 0;
      Service::SnapshotOp out;
      TavError err = group->TakeSnapshot(Kernix::Optional<std::string>(), start, Service::SnapshotOp::Spec(), out);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::ReplicationError);
      // The management API's fault names the reason.
      Kernix::Ref<Zulat::MethodFault> fault = err.GetZulatFault();
      auto* vmFault = dynamic_cast<Tav::Replica::Fault::ReplicationVmFault*>(fault.get());
      ASSERT_NE(vmFault, nullptr) << err.Summarize();
      EXPECT_EQ(vmFault->reason, Tav::Replica::Fault::ReplicationVmFault::REASONFORFAULT_INVALIDSTATE);
      Service::SyncOp sync;
      // The server flag, which marks every disk, does not get a full sync past the state check.
      EXPECT_TAV_CODE(group->StartFullSync(true, sync), TavErrorClass::Tav, TavErrorCode::ReplicationError);
   }
   // Only the third group can have caused this line, since the other two were in known states.
   EXPECT_TRUE(LogContains("Unexpected group state: '7'"));
}

// The RPO is in minutes and the threshold in seconds. With a threshold of 300, an RPO of 5 minutes
// is exactly 300 seconds and gets no timer, while 6 minutes is 360 seconds and gets one.
TEST_F(SourceGroup, TheHeartbeatRunsOnlyAboveTheThresholdAndEndsWithDestroy)
{
   // An hour, so the timer is armed but does not fire during the test. It has to be set before
   // Idle, whose state change arms the timer.
   Options::replicaHeartbeatSec = 3600;
   Options::replicaHeartbeatThresholdSec = 300;
   auto atThreshold = Idle(5);
   auto above = Idle(6);
   {
      std::shared_lock<std::shared_mutex> a(atThreshold->Lock()), b(above->Lock());
      EXPECT_FALSE(atThreshold->HasHeartbeatTimerLocked()) << "an RPO of exactly the threshold has no heartbeat";
      EXPECT_TRUE(above->HasHeartbeatTimerLocked());
   }
   // Any heartbeat belongs to the idle state, so a move to another state must drop the timer at
   // once and not leave it to fire later.
   above->SetState(GROUP_STATE_CONSISTENT_MDV);
   {
      std::shared_lock<std::shared_mutex> lock(above->Lock());
      EXPECT_FALSE(above->HasHeartbeatTimerLocked()) << "leaving the idle state cancels it";
   }
   // The group goes back to idle first, so that Destroy meets it in the state in which it keeps a
   // timer.
   above->SetState(GROUP_STATE_INACTIVE);
   above->Destroy();
   {
      std::shared_lock<std::shared_mutex> lock(above->Lock());
      EXPECT_FALSE(above->HasHeartbeatTimerLocked()) << "a destroyed group asks its target nothing more";
   }
   // Entering the idle state normally arms the timer; after Destroy the same step must not.
   above->SetState(GROUP_STATE_INACTIVE);
   std::shared_lock<std::shared_mutex> lock(above->Lock());
   EXPECT_FALSE(above->HasHeartbeatTimerLocked()) << "nor after a later state change";
   lock.unlock();

   Options::replicaHeartbeatSec = 0;
   // An RPO of 60 minutes is 3600 seconds, far above the threshold of 300, so only the period of
   // zero can keep the timer away.
   auto disabled = Idle(60);
   std::shared_lock<std::shared_mutex> d(disabled->Lock());
   EXPECT_FALSE(disabled->HasHeartbeatTimerLocked()) << "a period of zero disables it";
}

// Follows one group from creation to Destroy, with its operations held open so that the test
// decides when each ends.
TEST_F(SourceGroup, OneOperationAtATimeAndNoneOnceDestroyed)
{
   Kernix::Ref<HeldOp> held;
   // Installed before the group is made, because the constructor is what starts the first
   // activation. The operation is kept in a local reference so that the test can finish it.
   GetSourceGroupOperations().activate = [&](SourceReplicationGroup*, SourceGroupOperations::Done done) {
      held = new HeldOp(std::move(done));
      return Kernix::Ref<TavServer::TavLro>(held.get());
   };
   Kernix::Ref<HeldOp> replica;
   GetSourceGroupOperations().deltaSync = [&](SourceReplicationGroup*, const Kernix::Optional<std::string>&,
                                              EventOrigin, SourceGroupOperations::Done done) {
      replica = new HeldOp(std::move(done));
      return Kernix::Ref<TavServer::TavLro>(replica.get());
   };
   auto group = Make(MakeUpdate(15, {{2000, "disk-a"}}, {}, {{2000, 10}}));
   ASSERT_TRUE(held) << "a new group starts its activation";
   // The activation is still open here, and it alone blocks the replica.
   EXPECT_TRUE(Raises<Tav::Replica::Fault::TaskInProgress>(
      [&] { group->CreateInstance(EventOrigin::Server, Kernix::Optional<std::string>()); }));

   // The activation succeeds, but no full sync operation is installed, so nothing can clear the
   // disk's flag and the group does not become idle.
   held->Finish(TavError::NONE);
   {
      std::shared_lock<std::shared_mutex> lock(group->Lock());
      EXPECT_EQ(group->GetStateLocked(), GROUP_STATE_NONE) << "its disk still needs a full sync";
   }

   // A replica that succeeds gives the scheduler its figures once.
   EXPECT_FALSE(group->GetLastReplicaStats(nullptr, nullptr));
   group->CreateInstance(EventOrigin::Scheduler, Kernix::Optional<std::string>());
   ASSERT_TRUE(replica);
   // Success of the replica is what brings the group from GROUP_STATE_NONE to
   // GROUP_STATE_INACTIVE, as checked below.
   replica->Finish(TavError::NONE);
   // Starts at a value that cannot be the answer, so the check for 0 proves that the figure was
   // written. The held operation transferred nothing.
   uint64_t bytes = 99;
   EXPECT_TRUE(group->GetLastReplicaStats(nullptr, &bytes));
   EXPECT_EQ(bytes, 0u);
   // Reading consumes the figures, so a second call reports none until another replica has ended.
   EXPECT_FALSE(group->GetLastReplicaStats(nullptr, nullptr)) << "read once";
   {
      std::shared_lock<std::shared_mutex> lock(group->Lock());
      EXPECT_EQ(group->GetStateLocked(), GROUP_STATE_INACTIVE);
   }
   group->Destroy();
   EXPECT_TRUE(Raises<Tav::Replica::Fault::GroupDestructionPending>(
      [&] { group->CreateInstance(EventOrigin::Server, Kernix::Optional<std::string>()); }));
   // Raises tells only the type of the fault, so the call is repeated to read its reason. That it
   // throws at all is already required by the check before.
   try {
      group->CreateInstance(EventOrigin::Server, Kernix::Optional<std::string>());
   } catch (const Zulat::MethodFault::Exception& e) {
      auto* fault = dynamic_cast<Tav::Replica::Fault::GroupDestructionPending*>(e.GetFault());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->reason, Tav::Replica::Fault::GroupDestructionPending::REASON_REMOVEPENDING);
   }
   // The manager's way of starting a full sync is closed by Destroy as well, with the same fault.
   EXPECT_TRUE(Raises<Tav::Replica::Fault::GroupDestructionPending>([&] { group->StartFullSyncForManager(); }));
}

// Compares the two kinds of sync specs for the same two disks: which options each carries, in what
// order, and which disks are left out.
TEST_F(SourceGroup, ADeltaSendsEveryDiskAndTheInstanceKeysAFullSyncOnlyTheMarkedDisks)
{
   auto group = Idle();
   // Only builds the specs; no daemon call is installed yet, so nothing is sent.
   const SourceReplicationGroup::DeltaSyncSpecs specs = group->BuildDeltaSyncSpecs();
   auto delta = OptionsOf(specs.sync);
   EXPECT_EQ(specs.sync.type, Service::SyncType::delta);
   // No snapshot has been taken, so the sync and the retire carry the same placeholder for its id.
   EXPECT_EQ(specs.sync.snapshotId, std::optional<std::string>("placeholder"));
   EXPECT_EQ(specs.sync.transportProvider, "TavTransport");
   EXPECT_EQ(specs.retire.snapshotId, "placeholder");
   EXPECT_FALSE(specs.snapshot.activeSnapshotId);
   EXPECT_EQ(delta["tav.group.id"], "group-1");
   EXPECT_EQ(delta["tav.group.statsKey"], "uuid-1");
   EXPECT_EQ(delta["tav.target.ip"], "10.0.0.9");
   EXPECT_EQ(delta["tav.target.port"], "31031");
   EXPECT_EQ(delta["tav.target.secure"], "1");
   EXPECT_EQ(delta["tav.compression"], "0") << "a negative level counts as 0";
   EXPECT_EQ(delta.count("tav.instance.seq"), 1u);
   // An rfind that may match only at position 0 checks the prefix; the rest of the label is left
   // open.
   EXPECT_EQ(delta["tav.instance.label"].rfind("replica-", 0), 0u);
   EXPECT_EQ(delta["disk-a-tav.capacity"], "4096");
   EXPECT_EQ(delta["disk-b-tav.sourceDiskPath"], "disk2001.vmdk");
   // Eight options for the group and four for each of the two disks make 16. The group's take
   // indexes 0 to 7, so the first disk's begin at index 8.
   ASSERT_EQ(specs.sync.options.size(), 8u + 2 * 4);
   EXPECT_EQ(specs.sync.options[2].key, "tav.target.ip") << "the options keep their order";
   EXPECT_EQ(specs.sync.options[8].key, "disk-a-tav.capacity") << "disks follow in key order";

   // A full sync with one disk marked: the other disk's keys stay out, the
   // binding lists both.
   {
      // Clears the mark on disk-a only, so the full sync below has disk-b alone to send.
      std::unique_lock<std::shared_mutex> lock(group->Lock());
      group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync = false;
   }
   std::vector<Service::SyncOp::Spec> sent;
   // Records each spec and answers that the sync has started, so the test can inspect exactly what
   // the group would send.
   group->SetDaemonCallsForTest(SyncOnly([&](const Service::SyncOp::Spec& spec) {
      sent.push_back(spec);
      return SyncStarted();
   }));
   Service::SyncOp out;
   ASSERT_OK(group->StartFullSync(false, out));
   ASSERT_EQ(sent.size(), 1u);
   auto full = OptionsOf(sent[0]);
   EXPECT_EQ(sent[0].type, Service::SyncType::full);
   // A full sync names no snapshot, and the two instance keys of the delta are absent as well.
   EXPECT_FALSE(sent[0].snapshotId);
   EXPECT_EQ(full.count("tav.instance.seq") + full.count("tav.instance.label"), 0u);
   EXPECT_EQ(full.count("disk-a-tav.capacity"), 0u);
   EXPECT_EQ(full["disk-b-tav.capacity"], "8192");
   // The binding is not filtered by the mark: it lists disk-a too, although no options are sent
   // for it.
   ASSERT_EQ(sent[0].binding.disks.size(), 2u);
   EXPECT_EQ(sent[0].binding.disks[0].diskId, "disk-a");
   std::shared_lock<std::shared_mutex> lock(group->Lock());
   // A started full sync leaves the group in the sync state; its end is not part of this test.
   EXPECT_EQ(group->GetStateLocked(), GROUP_STATE_SYNC);
}

// Runs three full syncs on one group: with nothing marked, with the server flag, and with a daemon
// that refuses.
TEST_F(SourceGroup, AFullSyncWithNothingMarkedStartsNoTaskAndTheServerFlagMarksEveryDisk)
{
   auto group = Idle();
   int calls = 0;
   std::vector<Service::SyncOp::Spec> sent;
   group->SetDaemonCallsForTest(SyncOnly([&](const Service::SyncOp::Spec& spec) {
      ++calls;
      sent.push_back(spec);
      return SyncStarted();
   }));
   {
      // Disks are marked from their creation, so the marks are cleared by hand to leave nothing to
      // sync.
      std::unique_lock<std::shared_mutex> lock(group->Lock());
      for (auto& [key, disk] : group->ConfiguredDisksLocked())
         disk.needsFullSync = false;
   }
   Service::SyncOp out;
   // Having nothing to send counts as success, not as an error: the daemon is not called and the
   // task stays empty, so a caller must check the task before waiting on it.
   ASSERT_OK(group->StartFullSync(false, out));
   EXPECT_EQ(calls, 0);
   EXPECT_FALSE(out.task);

   // Put back to idle so that the next call is not refused because of the state the last one left.
   group->SetState(GROUP_STATE_INACTIVE);
   // The marks were cleared above, so both disks appear in the options only because the flag marks
   // them again.
   ASSERT_OK(group->StartFullSync(true, out));
   ASSERT_EQ(calls, 1);
   auto full = OptionsOf(sent[0]);
   EXPECT_EQ(full.count("disk-a-tav.capacity") + full.count("disk-b-tav.capacity"), 2u);

   // A refused sync falls back to NONE.
   group->SetState(GROUP_STATE_INACTIVE);
   // The sync started before left the group in GROUP_STATE_SYNC, which would refuse the call
   // before the daemon was asked; hence the return to idle ahead of this. The daemon's fault must
   // come back as an error and not as an exception.
   group->SetDaemonCallsForTest(SyncOnly([](const Service::SyncOp::Spec&) -> Service::SyncOp {
      throw Uq::Fault::WydBusy::Exception(new Uq::Fault::WydBusy());
   }));
   EXPECT_ERR(group->StartFullSync(true, out));
   std::shared_lock<std::shared_mutex> lock(group->Lock());
   EXPECT_EQ(group->GetStateLocked(), GROUP_STATE_NONE);
}

// The results are key and value strings in which a disk's entries begin with its disk id. The walk
// takes the entries it knows and carries on past malformed, foreign and unknown ones; only the
// transport's own error stops it.
TEST_F(SourceGroup, TransportResultsAddBytesAndSetGenerationsOfConfiguredDisks)
{
   auto group = Idle();
   Service::SyncOp::TaskResult result;
   // The bytes add up to 100 for disk-a, 0 for disk-b and 5 for the configuration, 105 in all.
   // "12a" counts as 0 and not as 12, disk-z is not configured and is only logged, and "tav.other"
   // is ignored.
   result.transportProviderResults = {
      {"tav.error.detailed", TavError::NONE.Serialize()},
      {"disk-a-tav.bytesTransferred", "100"},
      {"disk-b-tav.bytesTransferred", "12a"},
      {"tav.configBytesTransferred", "5"},
      {"disk-a-tav.result.currentGeneration", "7"},
      {"disk-a-tav.result.previousGeneration", "6"},
      {"disk-z-tav.result.currentGeneration", "9"},
      {"tav.other", "x"},
   };
   ASSERT_OK(group->ProcessDeltaSyncResult(&result));
   {
      std::unique_lock<std::shared_mutex> lock(group->Lock());
      EXPECT_EQ(group->BytesLocked(), 105u) << "a malformed count adds 0";
      const SourceDiskRecord* a = group->ConfiguredDisksLocked().FindKey(2000);
      EXPECT_EQ(a->currentGeneration, 7u);
      EXPECT_EQ(a->previousGeneration, 6u);
      // No generation was reported for disk-b, so its record keeps the initial 0.
      EXPECT_EQ(group->ConfiguredDisksLocked().FindKey(2001)->currentGeneration, 0u);
   }
   EXPECT_TRUE(LogContains("Malformed entry; key: 'disk-b-tav.bytesTransferred', value '12a'"));
   EXPECT_TRUE(LogContains("Disk unconfigured while full sync was in progress, diskId 'disk-z'"));

   // The transport's own error ends the walk.
   TavError transport = TavError::NewTav(TavErrorCode::FullSyncRequired);
   // The error entry comes first, so the 1000 bytes after it must not be counted: the total stays
   // at the 105 of the first result.
   result.transportProviderResults = {{"tav.error.detailed", transport.Serialize()},
                                      {"disk-a-tav.bytesTransferred", "1000"}};
   // The error inside the result becomes the return value, with its class and code kept through
   // serialization.
   TavError err = group->ProcessFullSyncResult(&result);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::FullSyncRequired);
   std::shared_lock<std::shared_mutex> lock(group->Lock());
   EXPECT_EQ(group->BytesLocked(), 105u);
   EXPECT_TRUE(group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync) << "a failed full sync clears no flag";
}

// Values from 0 to 1440 are kept. Larger ones become 1440 and negative ones become 1, not 0, which
// is itself a valid RPO. Both integer extremes are included, and a message is expected only when
// the value was changed.
TEST_F(SourceGroup, ThePolicysRpoIsScheduledWithinWhatATargetKeeps)
{
   struct Case {
      int32_t policy;
      int64_t scheduled;
      bool logged;
   } cases[] = {{15, 15, false}, {0, 0, false},        {1440, 1440, false},    {1441, 1440, true},
                {-5, 1, true},   {INT32_MIN, 1, true}, {INT32_MAX, 1440, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.policy);
      {
         std::lock_guard<std::mutex> g(logLock);
         // The cases use the same group id, so old lines are dropped to make the log check speak
         // for this case alone.
         lines.clear();
      }
      auto group = Make(MakeUpdate(c.policy, {{2000, "disk-a"}}, {}, {{2000, 10}}));
      // No case expects this value, so a call that failed to write the RPO would be noticed.
      int64_t rpo = -99;
      // The caller wants the RPO alone; the other outputs may be null.
      group->GetScheduleState(&rpo, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(rpo, c.scheduled);
      EXPECT_EQ(LogContains("The policy of group group-1 gives an RPO of " + std::to_string(c.policy) +
                            " minutes, outside 0 to 1440; the group is replicated with an RPO of " +
                            std::to_string(c.scheduled) + " minutes"),
                c.logged);
      // A policy update is bounded the same way.
      group->OnPolicyUpdate(MakeUpdate(c.policy == 15 ? -1 : 15, {{2000, "disk-a"}}, {}, {{2000, 10}}));
      group->GetScheduleState(&rpo, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(rpo, c.policy == 15 ? 1 : 15);
      group->Destroy(); // nothing of it outlives the case
   }
}

// Walks one group through a failed activation, a lost connection during its full sync, a pause, a
// resume and its destruction. After each step the number of activations started so far shows
// whether the group tried again.
TEST_F(SourceGroup, AGroupLeftWithoutAConnectionActivatesAgainWhileItIsNotPaused)
{
   // Guards activations and fullSync, because the group can start operations on other threads than
   // the test's.
   std::mutex lock;
   std::condition_variable changed;
   std::vector<Kernix::Ref<HeldOp>> activations;
   Kernix::Ref<HeldOp> fullSync;
   // Each activation is kept in the order it was started, so the test can finish any of them by
   // its number.
   GetSourceGroupOperations().activate = [&](SourceReplicationGroup*, SourceGroupOperations::Done done) {
      Kernix::Ref<HeldOp> op(new HeldOp(std::move(done)));
      std::lock_guard<std::mutex> g(lock);
      activations.push_back(op);
      changed.notify_all();
      return Kernix::Ref<TavServer::TavLro>(op.get());
   };
   GetSourceGroupOperations().fullSync = [&](SourceReplicationGroup*, bool, SourceGroupOperations::Done done) {
      Kernix::Ref<HeldOp> op(new HeldOp(std::move(done)));
      std::lock_guard<std::mutex> g(lock);
      fullSync = op;
      changed.notify_all();
      return Kernix::Ref<TavServer::TavLro>(op.get());
   };
   // Waits until at least n activations have started and returns the nth, counted from 1. One that
   // already exists is returned without waiting; after the time limit the reference is empty,
   // which the later checks use to show that nothing was started.
   auto activation = [&](size_t n, std::chrono::seconds within = std::chrono::seconds(10)) {
      std::unique_lock<std::mutex> g(lock);
      return changed.wait_for(g, within, [&] { return activations.size() >= n; }) ? activations[n - 1]
                                                                                  : Kernix::Ref<HeldOp>();
   };
   auto group = Make(MakeUpdate(1, {{2000, "disk-a"}}, {}, {{2000, 10}}));

   // A failed activation is started again a second later.
   ASSERT_TRUE(activation(1));
   activation(1)->Finish(TavError::New().Comment("target away"));
   ASSERT_TRUE(activation(2)) << "the failed activation is started again";
   {
      // A held operation connects nothing, so the connection is set by hand before the activation
      // succeeds. Otherwise the group would be left without one and activate again instead of
      // going on to the full sync.
      std::unique_lock<std::shared_mutex> w(group->Lock());
      group->SetConnectedLocked(true);
   }
   activation(2)->Finish(TavError::NONE);
   {
      std::unique_lock<std::mutex> g(lock);
      ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return static_cast<bool>(fullSync); }))
         << "the disk's full sync follows the activation";
   }

   // The full sync's reconnect gave up: the group is left activating, not
   // connected, with the state of the full sync saved. It starts again as a
   // group never activated.
   {
      // The change is made while the full sync is still open, under one exclusive lock, so that
      // the group finds all three values in place when the operation ends.
      std::unique_lock<std::shared_mutex> w(group->Lock());
      group->SetConnectedLocked(false);
      group->StateToRestoreLocked() = GROUP_STATE_SYNC;
      group->SetStateLocked(GROUP_STATE_ACTIVATING);
   }
   // The end of the full sync is what makes the group notice that it has no connection and start
   // over.
   fullSync->Finish(TavError::New().Comment("reconnect gave up"));
   ASSERT_TRUE(activation(3)) << "whatever ended the last activation, the group activates again";
   {
      std::shared_lock<std::shared_mutex> r(group->Lock());
      // The saved state must be dropped too; a new activation could otherwise bring back the sync
      // state of an operation that has ended.
      EXPECT_EQ(group->GetStateLocked(), GROUP_STATE_NONE);
      EXPECT_FALSE(group->StateToRestoreLocked());
   }

   // Paused, it stops trying; resumed, it tries again.
   group->OnPolicyUpdate(MakeUpdate(1, {{2000, "disk-a"}}, {}, {{2000, 10}}, true));
   // The activation under way when the pause came is allowed to end; its failure must not schedule
   // another.
   activation(3)->Finish(TavError::New().Comment("target away"));
   // Three seconds is longer than the one second after which a failed activation is started again,
   // so an unwanted retry would show up within the wait.
   EXPECT_FALSE(activation(4, std::chrono::seconds(3))) << "a paused group is not activated again";
   // The same policy without the pause is enough to start an activation; no operation has to end
   // first.
   group->OnPolicyUpdate(MakeUpdate(1, {{2000, "disk-a"}}, {}, {{2000, 10}}));
   ASSERT_TRUE(activation(4)) << "a resumed group activates again";
   group->Destroy();
   // The activation outlives Destroy and fails only afterwards, which must not lead to a fifth.
   // The callbacks refer to locals of this test, so the group must start nothing after it returns.
   activation(4)->Finish(TavError::New().Comment("target away"));
   EXPECT_FALSE(activation(5, std::chrono::seconds(3))) << "a destroyed group is not activated again";
}

TEST_F(SourceGroup, AnEventWithAnUnknownOriginIsNotPosted)
{
   auto group = Idle();
   // An origin of 3 is not accepted. The refusal comes back as an error whose summary names the
   // cause, and nothing is thrown.
   TavError err = group->PostEvent("tav.primary.SyncStartedEvent", 3);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Unknown origin passed to PostEvent"), std::string::npos) << err.Summarize();
}

} // namespace
