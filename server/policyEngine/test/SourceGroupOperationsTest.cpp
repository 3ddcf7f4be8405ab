// The long-running operations of a source group against a daemon and a
// transport service that the test answers: the replica's normal path, its
// cancels and aborts, the snapshot found in progress, the reconnect on a
// sync-start failure, the refused retire, lost tasks; the snapshot cancel's
// accepted failures; the deactivation; the activation's generations; the
// full sync's restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/uq/Wyd.h"
#include "platform/zulat/Fault.h"
#include "server/core/TavWorkQueue.h"
#include "server/policyEngine/ActivateGroupLro.h"
#include "server/policyEngine/CancelSnapshotLro.h"
#include "server/policyEngine/DeactivateGroupLro.h"
#include "server/policyEngine/DeltaSyncLro.h"
#include "server/policyEngine/FullSyncLro.h"
#include "server/policyEngine/ReconnectGroupLro.h"
#include "server/policyEngine/SourceGroupOperations.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/TavLogger.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace Tav::PolicyEngine;
using Service = Uq::ProtectionService;
using BeginOp = TavServer::TransportServiceClient::BeginActivateGroupOp;
using CompleteOp = TavServer::TransportServiceClient::CompleteActivateGroupOp;
using WriteLock = std::unique_lock<std::shared_mutex>;
using ReadLock = std::shared_lock<std::shared_mutex>;
using std::chrono::seconds;

PolicyEngineUpdate MakeUpdate()
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
   policy->groupId = "group-1";
   policy->targetAddress = "10.0.0.9";
   policy->targetPort = 31031;
   policy->rpoMinutes = 15;
   policy->compression = 0;
   policy->secure = false;
   policy->diskSettings.push_back({2000, "disk-a"});
   policy->diskSettings.push_back({2001, "disk-b"});
   Kernix::Ref<VmInventoryInfo> vm(new VmInventoryInfo());
   vm->vm = Zulat::MakeMoRef("VirtualMachine", "vm-1");
   vm->instanceUuid = "uuid-1";
   vm->disks[2000] = VmDiskInfo{2000, 4096, "disk2000.vmdk"};
   vm->disks[2001] = VmDiskInfo{2001, 8192, "disk2001.vmdk"};
   PolicyEngineUpdate update;
   update.kind = PolicyAdd;
   update.vm = vm;
   update.policy = Kernix::Ref<Uq::ProtectionPolicy>(policy.get());
   return update;
}

Kernix::Ref<Zulat::MethodFault> TransportFaultWithFlag(TavErrorFlag::FlagNum flag)
{
   TavError inner = TavError::New().Comment("remote side lost the group");
   inner.SetFlag(flag);
   Kernix::Ref<Uq::Fault::SnapshotTransportFault> fault(new Uq::Fault::SnapshotTransportFault());
   fault->results = std::vector<std::pair<std::string, std::string>>{{"tav.error.detailed", inner.Serialize()}};
   return Kernix::Ref<Zulat::MethodFault>(fault.get());
}

// The daemon's tasks as the test answers them: each followed task waits
// until the test ends it.
class FakeDaemon {
public:
   struct Followed {
      std::function<void(int32_t)> progress;
      SourceGroupOpsBackend::TaskDone done;
   };

   void Install(SourceGroupOpsBackend& b)
   {
      b.followTask = [this](SourceReplicationGroup*, const Zulat::MoRef& task, std::function<void(int32_t)> progress,
                            SourceGroupOpsBackend::TaskDone done) {
         std::lock_guard<std::mutex> g(lock);
         followed[task.GetId()] = {std::move(progress), std::move(done)};
         changed.notify_all();
      };
      b.cancelTask = [this](SourceReplicationGroup*, const Zulat::MoRef& task) {
         std::lock_guard<std::mutex> g(lock);
         cancelled.push_back(task.GetId());
         changed.notify_all();
         return TavError::NONE;
      };
   }

   // The daemon's start calls: each returns a task named after the call.
   SourceReplicationGroup::DaemonCallsForTest Calls()
   {
      SourceReplicationGroup::DaemonCallsForTest c;
      c.snapshot = [this](const Service::SnapshotOp::Spec&) {
         Service::SnapshotOp op;
         op.task = Zulat::MakeMoRef("Task", Next("snap"));
         op.snapshotId = "snapshot-" + std::to_string(counts["snap"]);
         return op;
      };
      c.sync = [this](const Service::SyncOp::Spec& spec) {
         {
            std::lock_guard<std::mutex> g(lock);
            syncSnapshots.push_back(spec.snapshotId.value_or(""));
         }
         Service::SyncOp op;
         op.task = Zulat::MakeMoRef("Task", Next("sync"));
         return op;
      };
      c.retire = [this](const Service::RetireSnapshotOp::Spec& spec) {
         if (retireRefusal)
            throw Zulat::MethodFault::Exception(retireRefusal.get());
         {
            std::lock_guard<std::mutex> g(lock);
            retired.push_back(spec.snapshotId);
         }
         Service::RetireSnapshotOp op;
         op.task = Zulat::MakeMoRef("Task", Next("retire"));
         return op;
      };
      c.cancel = [this](const Service::CancelSnapshotOp::Spec& spec) {
         {
            std::lock_guard<std::mutex> g(lock);
            cancelledSnapshots.push_back(spec.snapshotId);
         }
         Service::CancelSnapshotOp op;
         op.task = Zulat::MakeMoRef("Task", Next("cancel"));
         return op;
      };
      return c;
   }

   std::string Next(const std::string& kind)
   {
      std::lock_guard<std::mutex> g(lock);
      return kind + "-" + std::to_string(++counts[kind]);
   }

   Followed Wait(const std::string& task)
   {
      std::unique_lock<std::mutex> g(lock);
      EXPECT_TRUE(changed.wait_for(g, seconds(20), [&] { return followed.count(task) != 0; })) << task;
      Followed f = followed[task];
      followed.erase(task);
      return f;
   }
   bool WaitCancelled(const std::string& task)
   {
      std::unique_lock<std::mutex> g(lock);
      return changed.wait_for(g, seconds(20),
                              [&] { return std::find(cancelled.begin(), cancelled.end(), task) != cancelled.end(); });
   }

   void Succeed(const std::string& task, std::optional<Zulat::SoapNode> result = std::nullopt)
   {
      Followed f = Wait(task);
      Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
      info->state = Orv::TaskInfo::success;
      info->result = std::move(result);
      f.done(info.get(), nullptr);
   }
   void Fail(const std::string& task, Kernix::Ref<Zulat::MethodFault> fault)
   {
      Followed f = Wait(task);
      Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
      info->state = Orv::TaskInfo::error;
      info->fault = fault;
      f.done(info.get(), nullptr);
   }
   // The daemon forgot the task (or could not be reached for too long).
   void Lose(const std::string& task)
   {
      Followed f = Wait(task);
      Kernix::Ref<Zulat::Fault::ManagedObjectNotFound> fault(new Zulat::Fault::ManagedObjectNotFound());
      f.done(nullptr, fault.get());
   }

   std::mutex lock;
   std::condition_variable changed;
   std::map<std::string, Followed> followed;
   std::map<std::string, int> counts;
   std::vector<std::string> cancelled;
   std::vector<std::string> syncSnapshots;
   std::vector<std::string> retired;
   std::vector<std::string> cancelledSnapshots;
   Kernix::Ref<Zulat::MethodFault> retireRefusal;
};

// The transport service's group calls as the test answers them.
struct FakeTransport {
   void Install(SourceGroupOpsBackend& b)
   {
      b.beginActivate = [this](SourceReplicationGroup*, BeginOp::Spec* spec,
                               TavServer::TransportServiceClient::BeginActivateCallback cb) {
         {
            std::lock_guard<std::mutex> g(lock);
            begins.push_back(Kernix::Ref<BeginOp::Spec>(static_cast<BeginOp::Spec*>(spec->_Clone())));
         }
         Kernix::Ref<BeginOp::TaskResult> result(new BeginOp::TaskResult());
         for (const auto& d : answerDisks) {
            Kernix::Ref<BeginOp::ActivateGroupDiskResult> r(new BeginOp::ActivateGroupDiskResult());
            r->diskId = d.diskId;
            r->previousGeneration = d.previous;
            r->currentGeneration = d.current;
            r->needsFullSync = d.needsFullSync;
            result->GetDisks()->push_back(r.get());
         }
         cb(beginError, nullptr, result.get());
      };
      b.completeActivate = [this](SourceReplicationGroup*, CompleteOp::Spec*,
                                  TavServer::TransportServiceClient::CompleteActivateCallback cb) {
         ++completes;
         cb(completeError, nullptr, nullptr);
      };
      b.deactivate = [this](SourceReplicationGroup*, const std::string&, std::function<void(TavError)> cb) {
         ++deactivations;
         cb(deactivateError);
      };
      b.readPersistentData = [this](SourceReplicationGroup*, const Service::PersistentDataOp::ReadSpec& spec,
                                    Service::PersistentDataOp& out) {
         std::lock_guard<std::mutex> g(lock);
         reads.push_back(spec);
         out.task = Zulat::MakeMoRef("Task", "read-" + std::to_string(reads.size()));
         return TavError::NONE;
      };
      b.updatePersistentData = [this](SourceReplicationGroup*, const Service::PersistentDataOp::UpdateSpec& spec,
                                      Service::PersistentDataOp& out) {
         std::lock_guard<std::mutex> g(lock);
         updates.push_back(spec);
         out.task = Zulat::MakeMoRef("Task", "update-" + std::to_string(updates.size()));
         return TavError::NONE;
      };
   }
   std::mutex lock;
   std::vector<Kernix::Ref<BeginOp::Spec>> begins;
   struct DiskAnswer {
      std::string diskId;
      long previous, current;
      bool needsFullSync;
   };
   std::vector<DiskAnswer> answerDisks;
   std::vector<Service::PersistentDataOp::ReadSpec> reads;
   std::vector<Service::PersistentDataOp::UpdateSpec> updates;
   TavError beginError;
   TavError completeError;
   TavError deactivateError;
   std::atomic<int> completes{0};
   std::atomic<int> deactivations{0};
};

// A finished operation's result, waited for.
struct Outcome {
   std::promise<TavError> promise;
   std::future<TavError> future = promise.get_future();
   std::atomic<int> calls{0};
   TavServer::TavAsyncLro::DoneCallback Done()
   {
      return [this](TavServer::TavLro* lro) {
         if (++calls == 1)
            promise.set_value(lro->GetResult().error);
      };
   }
   TavError Get()
   {
      EXPECT_EQ(future.wait_for(seconds(30)), std::future_status::ready);
      return future.get();
   }
};

bool IsTav(const TavError& err, TavErrorCode::ErrNum code) { return err.IsTavCode(code); }

class SourceGroupOps : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      static const bool queues = [] {
         TavWorkQueue::CreateAll();
         return true;
      }();
      (void)queues;
      // The group's own activation is not what these cases look at.
      savedOps = GetSourceGroupOperations();
      GetSourceGroupOperations() = SourceGroupOperations();
      savedBackend = GetSourceGroupOpsBackend();
      daemon.Install(GetSourceGroupOpsBackend());
      transport.Install(GetSourceGroupOpsBackend());
      group = Kernix::Ref<SourceReplicationGroup>(new SourceReplicationGroup(MakeUpdate()));
      group->SetDaemonCallsForTest(daemon.Calls());
      WriteLock lock(group->Lock());
      group->SetConnectedLocked(true);
      group->SetStateLocked(GROUP_STATE_INACTIVE);
   }
   void TearDown() override
   {
      group->Destroy();
      GetSourceGroupOpsBackend() = savedBackend;
      GetSourceGroupOperations() = savedOps;
   }

   Kernix::Ref<DeltaSyncLro> Replica(Outcome& out, EventOrigin origin = EventOrigin::Server)
   {
      return Kernix::Ref<DeltaSyncLro>(
         new DeltaSyncLro(group.get(), Kernix::Optional<std::string>(), origin, out.Done()));
   }
   std::string ActiveSnapshot()
   {
      ReadLock lock(group->Lock());
      return group->ActiveSnapshotIdLocked();
   }
   uint32_t State()
   {
      ReadLock lock(group->Lock());
      return group->GetStateLocked();
   }

   SourceGroupOperations savedOps;
   SourceGroupOpsBackend savedBackend;
   FakeDaemon daemon;
   FakeTransport transport;
   Kernix::Ref<SourceReplicationGroup> group;
};

TEST(SourceGroupOpsText, ProgressAbortReasonsAndGenerations)
{
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(0), 1u);
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(50), 50u);
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(100), 99u);
   EXPECT_STREQ(DeltaAbortReasonText(0), "none");
   EXPECT_STREQ(DeltaAbortReasonText(5), "paused");
   EXPECT_STREQ(DeltaAbortReasonText(8), "userAbort");
   EXPECT_STREQ(DeltaAbortReasonText(11), "serverAborted");
   EXPECT_STREQ(DeltaAbortReasonText(12), "diskSetMismatch");
   EXPECT_STREQ(DeltaAbortReasonText(13), "Unknown reason for delta abort");

   struct Case {
      const char* text;
      bool ok;
      uint64_t previous, current;
   } cases[] = {{"5,9", true, 5, 9}, {"0,7", true, 0, 7},  {",5,,9,", true, 5, 9}, {"5", false, 0, 0},
                {"", false, 0, 0},   {"5,x", false, 0, 0}, {"-1,2", false, 0, 0},  {"5,9z", false, 0, 0}};
   for (const Case& c : cases) {
      uint64_t p = 0, q = 0;
      TavError err = ParseDiskGenerations(c.text, p, q);
      EXPECT_EQ(!err, c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(p, c.previous) << c.text;
         EXPECT_EQ(q, c.current) << c.text;
      }
   }
}

TEST_F(SourceGroupOps, ReplicaSnapshotsSyncsRetiresAndMapsProgress)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   EXPECT_EQ(op->Executor()->GetOpId(), "ds-group-1");
   (void)op->Run();
   daemon.Succeed("snap-1");
   FakeDaemon::Followed sync = daemon.Wait("sync-1");
   uint32_t percent = 0;
   for (auto [reported, shown] : {std::pair{0, 1u}, {50, 50u}, {100, 99u}}) {
      sync.progress(reported);
      op->GetState(nullptr, &percent);
      EXPECT_EQ(percent, shown) << reported;
   }
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
   info->state = Orv::TaskInfo::success;
   sync.done(info.get(), nullptr);
   daemon.Succeed("retire-1");
   EXPECT_FALSE(out.Get());
   op->GetState(nullptr, &percent);
   EXPECT_EQ(percent, 100u);
   EXPECT_EQ(daemon.syncSnapshots, std::vector<std::string>{"snapshot-1"});
   EXPECT_EQ(daemon.retired, std::vector<std::string>{"snapshot-1"});
   EXPECT_EQ(ActiveSnapshot(), "");
   EXPECT_EQ(out.calls.load(), 1);
   // Let go on the executor's thread once the result was handed on.
   for (int i = 0; i < 500 && op->Executor(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_FALSE(op->Executor()) << "the executor is let go at completion";
}

TEST_F(SourceGroupOps, ReplicaCancelledBeforeItRunsTakesNoSnapshot)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   op->Cancel();
   (void)op->Run();
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::TaskCanceled));
   EXPECT_EQ(daemon.counts["snap"], 0);
}

TEST_F(SourceGroupOps, PausedDuringSnapshotCancelsItAndKeepsThePauseReason)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   FakeDaemon::Followed snap = daemon.Wait("snap-1");
   daemon.followed["snap-1"] = snap; // put back for Succeed
   op->Abort(5);
   EXPECT_TRUE(daemon.WaitCancelled("snap-1")) << "the snapshot task is cancelled at the daemon";
   daemon.Succeed("snap-1");
   daemon.Succeed("cancel-1");
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::TaskCanceled));
   EXPECT_EQ(op->GetAbortReason(), 5u);
   EXPECT_EQ(daemon.counts["sync"], 0);
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-1"});
   EXPECT_EQ(State(), static_cast<uint32_t>(GROUP_STATE_INACTIVE));
}

TEST_F(SourceGroupOps, AbortWhileSyncingCancelsTheTaskAndTakesTheServerAbortPath)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   FakeDaemon::Followed sync = daemon.Wait("sync-1");
   daemon.followed["sync-1"] = sync;
   op->Abort(8);
   EXPECT_TRUE(daemon.WaitCancelled("sync-1"));
   Kernix::Ref<Zulat::MethodFault> interrupted(new Uq::Fault::OperationInterrupted());
   daemon.Fail("sync-1", interrupted);
   daemon.Succeed("cancel-1");
   // The daemon's word for the cancelled sync is the result; the abort path
   // reports it as the server's abort.
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::TaskCanceled));
   EXPECT_EQ(op->GetAbortReason(), 11u);
   EXPECT_EQ(daemon.retired.size(), 0u);
}

TEST_F(SourceGroupOps, SnapshotAlreadyInProgressIsTheOneCancelled)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   Kernix::Ref<Uq::Fault::SnapshotInProgress> busy(new Uq::Fault::SnapshotInProgress());
   busy->activeId = "snapshot-old";
   daemon.Fail("snap-1", Kernix::Ref<Zulat::MethodFault>(busy.get()));
   daemon.Succeed("cancel-1");
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::SnapshotExists));
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-old"});
   EXPECT_EQ(op->GetAbortReason(), 11u);
}

TEST_F(SourceGroupOps, SyncStartFailureReconnectsAndSyncsTheSameSnapshotAgain)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   daemon.Fail("sync-1", TransportFaultWithFlag(TavErrorFlag::OnSyncStart));
   daemon.Succeed("read-1"); // the activation's generations
   daemon.Succeed("update-1");
   daemon.Succeed("sync-2");
   daemon.Succeed("retire-1");
   EXPECT_FALSE(out.Get());
   EXPECT_EQ(daemon.syncSnapshots, (std::vector<std::string>{"snapshot-1", "snapshot-1"}));
   EXPECT_EQ(transport.deactivations.load(), 1) << "reconnect: deactivate, then activate";
   EXPECT_EQ(transport.completes.load(), 1);
   ReadLock lock(group->Lock());
   EXPECT_TRUE(group->IsConnectedLocked());
}

TEST_F(SourceGroupOps, RetireRefusedForDiskSetMismatchCancelsAndSucceeds)
{
   Outcome out;
   daemon.retireRefusal = new Uq::Fault::CancelSnapshotRequired();
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   daemon.Succeed("sync-1");
   daemon.Succeed("cancel-1");
   EXPECT_FALSE(out.Get());
   EXPECT_EQ(op->GetAbortReason(), 11u);
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-1"});
}

TEST_F(SourceGroupOps, LostSnapshotTaskIsRetriedFromANewSnapshot)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out, EventOrigin::Scheduler);
   (void)op->Run();
   daemon.Lose("snap-1");
   daemon.Succeed("snap-2"); // after the first retry interval
   daemon.Succeed("sync-1");
   daemon.Succeed("retire-1");
   EXPECT_FALSE(out.Get());
   EXPECT_EQ(daemon.syncSnapshots, std::vector<std::string>{"snapshot-2"});
}

TEST_F(SourceGroupOps, CancelSnapshotCountsUnknownSnapshotAsDone)
{
   struct Case {
      Kernix::Ref<Zulat::MethodFault> fault;
      bool ok;
   } cases[] = {{nullptr, true},
                {Kernix::Ref<Zulat::MethodFault>(new Uq::Fault::SnapshotNotFound()), true},
                {Kernix::Ref<Zulat::MethodFault>(new Uq::Fault::CancelSnapshotRequired()), false}};
   int n = 0;
   for (const Case& c : cases) {
      Outcome out;
      Kernix::Ref<CancelSnapshotLro> op(new CancelSnapshotLro(group.get(), out.Done()));
      EXPECT_FALSE(op->IsCancellable());
      (void)op->Run();
      const std::string task = "cancel-" + std::to_string(++n);
      if (c.fault)
         daemon.Fail(task, c.fault);
      else
         daemon.Succeed(task);
      EXPECT_EQ(!out.Get(), c.ok) << n;
   }
}

TEST_F(SourceGroupOps, CancelSnapshotAsksAgainWhenTheTaskIsLost)
{
   Outcome out;
   Kernix::Ref<CancelSnapshotLro> op(new CancelSnapshotLro(group.get(), out.Done()));
   (void)op->Run();
   daemon.Lose("cancel-1");
   daemon.Succeed("cancel-2");
   EXPECT_FALSE(out.Get());
}

TEST_F(SourceGroupOps, DeactivationSucceedsWhateverTheTransportSays)
{
   transport.deactivateError = TavError::New().Comment("transport refused");
   Outcome out;
   Kernix::Ref<DeactivateGroupLro> op(new DeactivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   EXPECT_FALSE(out.Get());
   EXPECT_EQ(transport.deactivations.load(), 1);
   ReadLock lock(group->Lock());
   EXPECT_FALSE(group->IsConnectedLocked());
}

TEST_F(SourceGroupOps, CancelledReconnectEndsWithItsStepsErrorInsteadOfRetrying)
{
   transport.beginError = TavError::New().Comment("target refused");
   Outcome out;
   Kernix::Ref<ReconnectGroupLro> op(new ReconnectGroupLro(group.get(), out.Done()));
   EXPECT_EQ(op->Executor()->GetOpId(), "recg-group-1");
   (void)op->Run();
   FakeDaemon::Followed read = daemon.Wait("read-1"); // the activation runs
   op->Cancel();
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
   info->state = Orv::TaskInfo::success;
   read.done(info.get(), nullptr);
   TavError err = out.Get();
   ASSERT_TRUE(err);
   EXPECT_NE(err.Summarize().find("target refused"), std::string::npos) << err.Summarize();
   EXPECT_EQ(transport.begins.size(), 1u);
   EXPECT_EQ(transport.deactivations.load(), 1);
}

TEST_F(SourceGroupOps, ActivationReadsStoresAndAppliesGenerations)
{
   {
      WriteLock lock(group->Lock());
      group->SetConnectedLocked(false);
      group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync = false;
      group->ConfiguredDisksLocked().FindKey(2001)->needsFullSync = false;
   }
   transport.answerDisks = {{"disk-a", 6, 10, true}};
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   Zulat::SoapNode result("returnval");
   Zulat::SoapNode& options = result.Add(Zulat::SoapNode("persistentOptions"));
   for (auto [key, value] : {std::pair{2000, "5,9"}, {2001, "1,2"}}) {
      Zulat::SoapNode item("item");
      item.AddInt("deviceKey", key);
      Zulat::SoapNode kv("kv");
      kv.Add("key", "diskGenerations");
      kv.Add("value", value);
      item.Add(std::move(kv));
      options.Add(std::move(item));
   }
   daemon.Succeed("read-1", result);
   {
      std::unique_lock<std::mutex> g(daemon.lock);
      daemon.changed.wait_for(g, seconds(20), [&] { return daemon.followed.count("update-1") != 0; });
   }
   {
      ReadLock lock(group->Lock());
      EXPECT_FALSE(group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync)
         << "the target's answer waits for the daemon to hold it";
   }
   daemon.Succeed("update-1");
   EXPECT_FALSE(out.Get());

   ASSERT_EQ(transport.begins.size(), 1u);
   const BeginOp::Spec& spec = *transport.begins[0];
   EXPECT_TRUE(spec.secure) << "always secure";
   EXPECT_FALSE(spec.compress);
   ASSERT_EQ(spec.disks->size(), 2u);
   EXPECT_EQ((*spec.disks)[0]->previousGeneration, 5);
   EXPECT_EQ((*spec.disks)[0]->currentGeneration, 9);
   ASSERT_EQ(transport.updates.size(), 1u);
   const auto& stored = transport.updates[0].persistentOptions.at(0).persistentDataItems;
   ASSERT_EQ(stored.size(), 2u);
   EXPECT_EQ(stored[0].items.at(0).value, "6,10");
   EXPECT_EQ(stored[1].items.at(0).value, "1,2");

   ReadLock lock(group->Lock());
   EXPECT_TRUE(group->IsConnectedLocked());
   EXPECT_EQ(group->GetStateLocked(), static_cast<uint32_t>(GROUP_STATE_INACTIVE));
   EXPECT_TRUE(group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync);
   EXPECT_EQ(group->ConfiguredDisksLocked().FindKey(2000)->currentGeneration, 10u);
   EXPECT_EQ(transport.deactivations.load(), 0);
}

TEST_F(SourceGroupOps, ActivationWithKnownGenerationsReadsNothing)
{
   {
      WriteLock lock(group->Lock());
      for (auto& [key, disk] : group->ConfiguredDisksLocked()) {
         disk.previousGeneration = 1;
         disk.currentGeneration = 2;
      }
   }
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   daemon.Succeed("update-1");
   EXPECT_FALSE(out.Get());
   EXPECT_EQ(transport.reads.size(), 0u);
}

TEST_F(SourceGroupOps, ActivationOfDisksTheDaemonHoldsNothingForGoesOnWithZeroGenerations)
{
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   // The daemon's answer for a machine never activated: an empty value, and
   // an item without its key/value.
   Zulat::SoapNode result("returnval");
   Zulat::SoapNode& options = result.Add(Zulat::SoapNode("persistentOptions"));
   for (int key : {2000, 2001}) {
      Zulat::SoapNode item("item");
      item.AddInt("deviceKey", key);
      if (key == 2000) {
         Zulat::SoapNode kv("kv");
         kv.Add("key", "diskGenerations");
         kv.Add("value", "");
         item.Add(std::move(kv));
      }
      options.Add(std::move(item));
   }
   daemon.Succeed("read-1", result);
   {
      std::unique_lock<std::mutex> g(daemon.lock);
      daemon.changed.wait_for(g, seconds(20), [&] { return daemon.followed.count("update-1") != 0; });
   }
   daemon.Succeed("update-1");
   EXPECT_FALSE(out.Get());
   ASSERT_EQ(transport.begins.size(), 1u);
   ASSERT_EQ(transport.begins[0]->disks->size(), 2u);
   for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*transport.begins[0]->disks)[i]->previousGeneration, 0);
      EXPECT_EQ((*transport.begins[0]->disks)[i]->currentGeneration, 0);
   }
}

TEST_F(SourceGroupOps, ActivationFailuresAndTheUndoAtTheTransport)
{
   {
      WriteLock lock(group->Lock());
      for (auto& [key, disk] : group->ConfiguredDisksLocked()) {
         disk.previousGeneration = 1;
         disk.currentGeneration = 2;
      }
      group->SetStateLocked(GROUP_STATE_NONE);
      group->SetConnectedLocked(false);
   }
   // A refused begin leaves nothing to undo.
   transport.beginError = TavError::New().Comment("target refused");
   {
      Outcome out;
      Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
      (void)op->Run();
      EXPECT_TRUE(out.Get());
      EXPECT_EQ(transport.deactivations.load(), 0);
      EXPECT_EQ(State(), static_cast<uint32_t>(GROUP_STATE_ACTIVATING));
   }
   // A refused completion is undone and the group's state comes back.
   transport.beginError = TavError::NONE;
   transport.completeError = TavError::New().Comment("complete refused");
   {
      Outcome out;
      Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
      (void)op->Run();
      daemon.Succeed("update-1");
      TavError err = out.Get();
      ASSERT_TRUE(err);
      EXPECT_NE(err.Summarize().find("complete refused"), std::string::npos) << err.Summarize();
      EXPECT_GE(transport.deactivations.load(), 1);
      EXPECT_EQ(State(), static_cast<uint32_t>(GROUP_STATE_NONE));
      ReadLock lock(group->Lock());
      EXPECT_FALSE(group->IsConnectedLocked());
   }
}

TEST_F(SourceGroupOps, ActivationFailsOnUnreadableGenerations)
{
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   Zulat::SoapNode result("returnval");
   Zulat::SoapNode& options = result.Add(Zulat::SoapNode("persistentOptions"));
   Zulat::SoapNode item("item");
   item.AddInt("deviceKey", 2000);
   Zulat::SoapNode kv("kv");
   kv.Add("key", "diskGenerations");
   kv.Add("value", "5,x");
   item.Add(std::move(kv));
   options.Add(std::move(item));
   daemon.Succeed("read-1", result);
   EXPECT_TRUE(out.Get());
   EXPECT_EQ(transport.begins.size(), 0u);
   EXPECT_EQ(transport.deactivations.load(), 0);
}

TEST_F(SourceGroupOps, FullSyncRestartsAfterCancellingASnapshotInProgress)
{
   Outcome out;
   Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
   EXPECT_EQ(op->Executor()->GetOpId(), "fs-group-1");
   (void)op->Run();
   Kernix::Ref<Uq::Fault::SnapshotInProgress> busy(new Uq::Fault::SnapshotInProgress());
   busy->activeId = "snapshot-old";
   daemon.Fail("sync-1", Kernix::Ref<Zulat::MethodFault>(busy.get()));
   daemon.Fail("cancel-1", Kernix::Ref<Zulat::MethodFault>(new Uq::Fault::CancelSnapshotRequired()));
   FakeDaemon::Followed sync = daemon.Wait("sync-2");
   sync.progress(40);
   uint32_t percent = 0;
   op->GetState(nullptr, &percent);
   EXPECT_EQ(percent, 40u);
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
   info->state = Orv::TaskInfo::success;
   sync.done(info.get(), nullptr);
   EXPECT_FALSE(out.Get()) << "the cancel's failure does not stop the full sync";
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-old"});
}

TEST_F(SourceGroupOps, FullSyncFromTheSystemRetriesWhatTheServerGivesUpOn)
{
   Kernix::Ref<Zulat::MethodFault> plain(new Uq::Fault::OperationInterrupted());
   {
      Outcome out;
      Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
      (void)op->Run();
      daemon.Fail("sync-1", plain);
      EXPECT_TRUE(out.Get()) << "a server-started full sync ends on a plain error";
   }
   {
      Outcome out;
      Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), false, out.Done()));
      (void)op->Run();
      daemon.Fail("sync-2", plain);
      daemon.Succeed("sync-3");
      EXPECT_FALSE(out.Get());
   }
}

TEST_F(SourceGroupOps, FullSyncWithNothingToSyncEndsAtOnce)
{
   {
      WriteLock lock(group->Lock());
      group->ConfiguredDisksLocked().Clear();
   }
   Outcome out;
   Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
   (void)op->Run();
   TavError err = out.Get();
   EXPECT_FALSE(err) << err.Summarize();
   EXPECT_EQ(daemon.counts["sync"], 0);
}

} // namespace
