// The fixture of the source-group operations' tests: a source group whose
// daemon tasks and transport-service calls the test answers.
//
// FakeDaemon: each daemon start (snapshot, sync, retire, cancel) returns a
// task named after the call ("snap-1", "sync-2", ...) that waits until the
// test ends it (Succeed, Fail, Lose); a start can be refused with queued
// faults, and a hook runs inside every start on the operation's own thread.
// FakeTransport: the transport service's activation calls and the daemon's
// persistent data, answered at once with the errors the test sets, and
// whether the group's connection to its target is closed.
// Outcome: the result of a finished operation, waited for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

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

namespace SourceGroupOpsTesting {

using namespace Tav::PolicyEngine;
using Service = Uq::ProtectionService;
using BeginOp = TavServer::TransportServiceClient::BeginActivateGroupOp;
using CompleteOp = TavServer::TransportServiceClient::CompleteActivateGroupOp;
using WriteLock = std::unique_lock<std::shared_mutex>;
using ReadLock = std::shared_lock<std::shared_mutex>;
using FaultRef = Kernix::Ref<Zulat::MethodFault>;
using std::chrono::seconds;

inline PolicyEngineUpdate MakeUpdate()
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

// The transport's fault carrying `inner` as its detailed error.
inline FaultRef TransportFault(const TavError& inner)
{
   Kernix::Ref<Uq::Fault::SnapshotTransportFault> fault(new Uq::Fault::SnapshotTransportFault());
   fault->results = std::vector<std::pair<std::string, std::string>>{{"tav.error.detailed", inner.Serialize()}};
   return FaultRef(fault.get());
}

inline FaultRef TransportFaultWithFlag(TavErrorFlag::FlagNum flag)
{
   TavError inner = TavError::New().Comment("remote side lost the group");
   inner.SetFlag(flag);
   return TransportFault(inner);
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
         TavError answer;
         if (!cancelAnswers.empty()) {
            answer = cancelAnswers.front();
            cancelAnswers.pop_front();
         }
         return answer;
      };
   }

   // The daemon's start calls: each returns a task named after the call.
   SourceReplicationGroup::DaemonCallsForTest Calls()
   {
      SourceReplicationGroup::DaemonCallsForTest c;
      c.snapshot = [this](const Service::SnapshotOp::Spec&) {
         Start("snap");
         Service::SnapshotOp op;
         op.task = Zulat::MakeMoRef("Task", Next("snap"));
         op.snapshotId = "snapshot-" + std::to_string(counts["snap"]);
         return op;
      };
      c.sync = [this](const Service::SyncOp::Spec& spec) {
         Start("sync");
         {
            std::lock_guard<std::mutex> g(lock);
            syncSnapshots.push_back(spec.snapshotId.value_or(""));
         }
         Service::SyncOp op;
         op.task = Zulat::MakeMoRef("Task", Next("sync"));
         return op;
      };
      c.retire = [this](const Service::RetireSnapshotOp::Spec& spec) {
         Start("retire");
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
         Start("cancel");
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

   // Counts the start of `kind`, runs the hook and throws the next refusal
   // queued for it.
   void Start(const std::string& kind)
   {
      std::function<void(const std::string&, int)> hook;
      FaultRef refusal;
      int attempt = 0;
      {
         std::lock_guard<std::mutex> g(lock);
         attempt = ++attempts[kind];
         hook = onStart;
         auto it = refusals.find(kind);
         if (it != refusals.end() && !it->second.empty()) {
            refusal = it->second.front();
            it->second.pop_front();
         }
      }
      if (hook)
         hook(kind, attempt);
      if (refusal)
         throw Zulat::MethodFault::Exception(refusal.get());
   }
   void Refuse(const std::string& kind, FaultRef fault, int times = 1)
   {
      std::lock_guard<std::mutex> g(lock);
      for (int i = 0; i < times; ++i)
         refusals[kind].push_back(fault);
   }
   int Attempts(const std::string& kind)
   {
      std::lock_guard<std::mutex> g(lock);
      return attempts[kind];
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
   // Waits until `task` is followed and leaves it for a later answer.
   void WaitFollowed(const std::string& task)
   {
      std::unique_lock<std::mutex> g(lock);
      EXPECT_TRUE(changed.wait_for(g, seconds(20), [&] { return followed.count(task) != 0; })) << task;
   }
   bool WaitCancelled(const std::string& task, size_t times = 1)
   {
      std::unique_lock<std::mutex> g(lock);
      return changed.wait_for(g, seconds(20), [&] {
         return static_cast<size_t>(std::count(cancelled.begin(), cancelled.end(), task)) >= times;
      });
   }

   void Succeed(const std::string& task, std::optional<Zulat::SoapNode> result = std::nullopt)
   {
      Followed f = Wait(task);
      Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
      info->state = Orv::TaskInfo::success;
      info->result = std::move(result);
      f.done(info.get(), nullptr);
   }
   void Fail(const std::string& task, FaultRef fault)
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
   std::map<std::string, int> attempts;
   std::map<std::string, std::deque<FaultRef>> refusals;
   // (kind, attempt number) inside every start, on the caller's thread.
   std::function<void(const std::string&, int)> onStart;
   // The answers to the task cancels, in order; then no error.
   std::deque<TavError> cancelAnswers;
   std::vector<std::string> cancelled;
   std::vector<std::string> syncSnapshots;
   std::vector<std::string> retired;
   std::vector<std::string> cancelledSnapshots;
   FaultRef retireRefusal;
};

// The transport service's group calls as the test answers them.
struct FakeTransport {
   void Install(SourceGroupOpsBackend& b)
   {
      b.beginActivate = [this](SourceReplicationGroup*, BeginOp::Spec* spec,
                               TavServer::TransportServiceClient::BeginActivateCallback cb) {
         TavError err;
         {
            std::lock_guard<std::mutex> g(lock);
            begins.push_back(Kernix::Ref<BeginOp::Spec>(static_cast<BeginOp::Spec*>(spec->_Clone())));
            err = beginError;
            if (!beginErrors.empty()) {
               err = beginErrors.front();
               beginErrors.pop_front();
            }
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
         cb(err, nullptr, result.get());
      };
      b.completeActivate = [this](SourceReplicationGroup*, CompleteOp::Spec*,
                                  TavServer::TransportServiceClient::CompleteActivateCallback cb) {
         ++completes;
         cb(completeError, nullptr, nullptr);
      };
      b.deactivate = [this](SourceReplicationGroup*, const std::string&, std::function<void(TavError)> cb) {
         ++deactivations;
         if (onDeactivate)
            onDeactivate();
         cb(deactivateError);
      };
      b.connectionClosed = [this](SourceReplicationGroup*) { return connectionClosed.load(); };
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
   size_t Begins()
   {
      std::lock_guard<std::mutex> g(lock);
      return begins.size();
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
   // The answers to the next begins, in order; then beginError.
   std::deque<TavError> beginErrors;
   TavError completeError;
   TavError deactivateError;
   // Runs inside every deactivation, before it answers.
   std::function<void()> onDeactivate;
   std::atomic<int> completes{0};
   std::atomic<int> deactivations{0};
   // What the transport says of the group's connection to its target.
   std::atomic<bool> connectionClosed{false};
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

inline bool IsTav(const TavError& err, TavErrorCode::ErrNum code) { return err.IsTavCode(code); }

// Members are public so that the rows of a table can drive them.
class SourceGroupOps : public TavTest::TempHostRootTest {
public:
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
   bool Connected()
   {
      ReadLock lock(group->Lock());
      return group->IsConnectedLocked();
   }

   SourceGroupOperations savedOps;
   SourceGroupOpsBackend savedBackend;
   FakeDaemon daemon;
   FakeTransport transport;
   Kernix::Ref<SourceReplicationGroup> group;
};

} // namespace SourceGroupOpsTesting
