/*
 * Changes a replication group's settings and pauses its network, both through long-running tasks.
 * An update passes through three stages: UpdateRepConfigV2 checks the request and decides whether
 * the retention policy differs, UpdateRepConfigWork takes the locks in order, and
 * UpdateRepConfigLocked writes setting by setting, database first and memory second. Errors found
 * before the task exists are thrown to the caller; later ones become the task's result. Pauses
 * share two members under the object's lock, a timer and a counter: DoPauseReplication arms the
 * timer with the current count, and PauseEnd resumes the network only if that count is still the
 * newest.
 */
#include "server/replica/GroupConfiguration.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/WorkQueue.h"
#include "platform/zulat/Fault.h"
#include "server/core/OpIdUtil.h"
#include "server/core/TavSrv.h"
#include "server/db/DistDb.h"
#include "server/db/RetentionPolicy.h"
#include "server/image/GroupRecovery.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::MiscLog(), level, fmt, args...);
}

[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   std::abort(); // only a success returns, and none is thrown
}

// The longest pause: about 68 years. Its end, in the timer's nanoseconds
// since the clock's start, stays far inside 64 bits, so no time arithmetic
// on it can wrap.
constexpr int64_t kMaxPauseSeconds = std::numeric_limits<int32_t>::max();

// A null task gives a null reference, so callers can hand on the result of CreateTask without
// testing it.
Kernix::Ref<Zulat::MoRef> RefOf(const Kernix::Ref<LroTask>& task)
{
   return task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
}

} // namespace

// Only references are kept, so the core, the RPO violation and the instances must outlive this
// object.
GroupConfiguration::GroupConfiguration(GroupCore& core, GroupRpoViolation& rpo, GroupInstances& instances)
   : _core(core),
     _rpo(rpo),
     _instances(instances)
{}

GroupConfiguration::~GroupConfiguration()
{
   if (_pauseTimer) {
      _pauseTimer->Cancel();
   }
}

// ---- the replication configuration ----

void GroupConfiguration::UpdateRepConfig(Tav::Replica::ReplicationConfig*)
{
   TavError err = TavError::New();
   err.Comment("Use UpdateRepConfigV2");
   Throw(err);
}

void GroupConfiguration::UpdateRepConfigV2(Tav::Replica::ReplicationConfig* newConfig,
                                           Kernix::Ref<Zulat::MoRef>& result)
{
   if (newConfig == nullptr) {
      Throw(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("No replication configuration given"));
   }
   // The policy is derived from two request fields, policy and maxSnapshots. UpdateRepConfigLocked
   // derives it again from the same two, so the policy checked here and the one stored there must
   // keep coming from the same call.
   RetentionPolicyRef newPolicy = RetentionPolicyFromMaxSnapshots(newConfig->policy, newConfig->maxSnapshots);
   RetentionPolicyRef oldPolicy;
   {
      // The lock is held just long enough to copy the reference; the checks that follow work on
      // that copy.
      GroupCore::ReadLocked group(_core);
      oldPolicy = group.Config().policy;
   }
   // A group cannot move into or out of the independent policy. With both flags false the two
   // tests below pass and the ordinary policies may replace each other; with both true the
   // provider must stay the same.
   const bool oldInd = IsIndependentRetentionPolicy(oldPolicy.get());
   const bool newInd = IsIndependentRetentionPolicy(newPolicy.get());
   if (!oldInd && newInd) {
      Throw(TavError::NewTav(TavErrorCode::InvalidRetentionPolicy)
               .Comment("Reconfiguring to IndependentRetentionPolicy from another policy is not supported."));
   }
   if (oldInd && !newInd) {
      Throw(TavError::NewTav(TavErrorCode::InvalidRetentionPolicy)
               .Comment("Reconfiguring from IndependentRetentionPolicy to another policy is not supported."));
   }
   if (oldInd && newInd) {
      if (newConfig->autoPin.IsSet() || newConfig->maxIncrementalSnapshots.IsSet() || newConfig->maxSnapshots.IsSet()) {
         Throw(TavError::NewTav(TavErrorCode::InvalidArgument)
                  .Comment("IndependentRetentionPolicy and autoPin, maxSnapshots and maxIncrementalSnapshots are "
                           "mutually exclusive."));
      }
      // The casts rely on both flags being true, so they must stay inside this branch.
      const auto* o = static_cast<const Tav::Replica::IndependentRetentionPolicy*>(oldPolicy.get());
      const auto* n = static_cast<const Tav::Replica::IndependentRetentionPolicy*>(newPolicy.get());
      if (o->providerUuid != n->providerUuid) {
         Throw(TavError::NewTav(TavErrorCode::InvalidRetentionPolicy).Comment("Cannot change provider uuid."));
      }
   }
   // The unsigned cast folds both bounds into one test: -1 becomes 4294967295 and is refused like
   // 1441, while 0 and 1440 pass.
   if (static_cast<uint32_t>(newConfig->rpo) > 1440) {
      Throw(TavError::NewTav(TavErrorCode::InvalidRpo).Comment("%1 is not a valid RPO", newConfig->rpo));
   }
   if (newConfig->maxIncrementalSnapshots.IsSet() &&
       !IsValidMaxIncrementalSnapshots(newConfig->maxIncrementalSnapshots.GetValue())) {
      // What a group's creation refuses, so that a group never holds a
      // chain limit it could not have been created with.
      Throw(TavError::NewTav(TavErrorCode::InvalidArgument)
               .SetPrimitiveArgument("invalidProperty", "maxIncrementalSnapshots")
               .Comment("%1 is not a valid number of incremental snapshots (%2 to %3)",
                        newConfig->maxIncrementalSnapshots.GetValue(), kMinIncrementalSnapshots,
                        kMaxIncrementalSnapshots));
   }
   if (newPolicy) {
      if (TavError err = ValidateRetentionPolicy(newPolicy)) {
         Throw(err);
      }
   }
   // Checked before the task exists, so that a refused update leaves no task
   // queued that never runs.
   bool policyChanged = true;
   {
      GroupCore::WriteLocked group(_core);
      if (TavError err = _instances.ApplyMaxInstancesToReport(newPolicy)) {
         Throw(err.Comment("On UpdateRepConfigV2"));
      }
      const RetentionPolicyRef& policy = group.Config().policy;
      // Four cases: no policy before or after gives false; dropping an existing one gives true; a
      // first policy keeps the initial true; two policies are compared by content. The answer
      // decides whether the task takes the group-operation guard and rewrites the policy.
      if (!newPolicy) {
         policyChanged = static_cast<bool>(policy);
      } else if (policy) {
         policyChanged = !newPolicy->_IsEqual(policy.get(), false);
      }
   }
   // The task runs after this call has returned, so it works on its own copy and not on the
   // caller's pointer.
   Kernix::Ref<Tav::Replica::ReplicationConfig> config(new Tav::Replica::ReplicationConfig(*newConfig));
   Kernix::Ref<TavLro> lro(new GroupRoleLro<GroupConfiguration>(
      "UpdateRepConfigLro", _core.Keep(*this), [config, policyChanged](GroupConfiguration& c, TavLro& op) {
         const GroupCore::ProgressFn progress = ProgressOf(op);
         GroupCore::ProgressReporter reporter(progress);
         reporter.Start(5);
         // A failed update is not thrown here but stored as the task's result, and the closing 100
         // is reported either way.
         op.SetResult(LroResult(c.UpdateRepConfigWork(*config, policyChanged)));
         reporter.Stop();
         progress(100);
      }));
   // updateRepConfig is a method of BaseGroup, which the task names.
   LroTaskSpec spec = _core.TaskSpec(Operation::groupUpdateRepConfig, "updateRepConfig");
   spec.method = Zulat::GetMoType<Tav::Replica::BaseGroup>()->FindMethod("updateRepConfig");
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   lro->RunInBackground();
   result = RefOf(task);
}

TavError GroupConfiguration::UpdateRepConfigWork(const Tav::Replica::ReplicationConfig& newConfig, bool policyChanged)
{
   // Declared ahead of the state lock so that it is taken first and released last. It stays empty
   // when the policy is unchanged, so an update of, say, the RPO alone does not wait for group
   // operations.
   std::optional<GroupOperationReadGuard> guard;
   if (policyChanged) {
      guard.emplace(_core.GetGroupState());
   }
   Kernix::System::ScopedWriteLock stateLock(*_core.GetGroupState());
   // Pruning comes before the first setting is touched: if it fails, the configuration is as it
   // was.
   if (TavError err = _instances.PrunePartialInstances()) {
      return err.Comment("Pruning partial instances during config update");
   }
   {
      // This scope ends before the recovery file is written, so the object's lock is not held by
      // this method during that write; the state lock still is.
      GroupCore::WriteLocked group(_core);
      if (TavError err = UpdateRepConfigLocked(group, newConfig, policyChanged)) {
         return err.Comment("Updating replication config");
      }
   }
   // An error here fails the task although the settings are already in the row and in memory;
   // nothing is rolled back.
   if (TavError err = RecordRecoveryState()) {
      return err.Comment("Saving recovery file during config update");
   }
   return TavError::NONE;
}

TavError GroupConfiguration::UpdateRepConfigLocked(GroupCore::WriteLocked& group,
                                                   const Tav::Replica::ReplicationConfig& newConfig, bool policyChanged)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   const std::string gid = ::ToString(groupId);
   Tav::Replica::ReplicationConfig& config = group.MutableConfig();
   RetentionPolicyRef newPolicy = RetentionPolicyFromMaxSnapshots(newConfig.policy, newConfig.maxSnapshots);
   DistDb db;
   // Without a database nothing can be stored, so this failure leaves every setting untouched.
   if (TavError err = DistDb::Route(db, groupId)) {
      Log(Logger::LEVEL_ERROR, "Unable to lookup group db for group '%1'", gid);
      return err;
   }
   // The RPO is a plain value with no unset state, so each request carries one and it is compared
   // instead. If a later setting fails and the request is repeated, the RPO now matches and this
   // step is skipped.
   if (newConfig.rpo != config.rpo) {
      if (TavError err = db.SetGroupRpo(groupId, newConfig.rpo)) {
         return err.Comment("Updating RPO to %1 for group %2", newConfig.rpo, gid);
      }
      config.rpo = newConfig.rpo;
      group.RecordAssign("repConfig.rpo");
      // Must follow the assignment above, since the violation depends on the new RPO. It uses the
      // scope already held.
      _rpo.RefreshRpoViolationLocked(group, false);
   }
   if (policyChanged) {
      if (TavError err = db.SetGroupRetentionPolicy(groupId, newPolicy)) {
         return err.Comment("Updating retention policy for group %1", gid);
      }
      // The row keeps no policy as the empty text, which reads back as a
      // policy without tiers: the group holds what it holds after a restart.
      RetentionPolicyRef stored = newPolicy;
      if (!stored) {
         DeserializeRetentionPolicy(SerializeRetentionPolicy(newPolicy), stored);
      }
      config.policy = stored;
      group.RecordAssign("repConfig.policy");
      // Queued instead of called, because both write locks are held at this point. An error of the
      // re-read does not fail the update.
      QueuePreservingOpId([instances = _core.Keep(_instances)] {
         instances->RefreshInstances(false).Ignored(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE);
      });
   }
   // An unset value, or one equal to the present requirement, skips the block, so the port
   // reference moves only on a real change.
   if (newConfig.clientEncryptionRequired.IsSet() &&
       newConfig.clientEncryptionRequired.GetValue() != group.RequiresEncryption()) {
      const bool secure = newConfig.clientEncryptionRequired.GetValue();
      if (TavError err = db.SetGroupClientEncryptionReq(groupId, secure)) {
         return err.Comment("Updating client encryption requirement for group %1", gid);
      }
      // Moved only after the row has accepted the value; a failed write leaves the port reference
      // where it was.
      group.MovePortRef(secure);
      config.clientEncryptionRequired = secure;
      group.RecordAssign("repConfig.clientEncryptionRequired");
   }
   // For this setting and the two below, unset means leave as it is. A set value is written even
   // when it equals the present one.
   if (newConfig.trustedSite.IsSet()) {
      if (TavError err = db.SetGroupTrustedSite(groupId, newConfig.trustedSite.GetValue())) {
         return err.Comment("Updating trusted site ID for group %1 to %2", gid, newConfig.trustedSite.GetValue());
      }
      config.trustedSite = newConfig.trustedSite.GetValue();
      group.RecordAssign("repConfig.trustedSite");
   }
   if (newConfig.autoPin.IsSet()) {
      if (TavError err = db.SetGroupAutoPin(groupId, newConfig.autoPin.GetValue())) {
         return err.Comment("Updating auto pin flag for group %1 to %2", gid, newConfig.autoPin.GetValue());
      }
      config.autoPin = newConfig.autoPin.GetValue();
      group.RecordAssign("repConfig.autoPin");
   }
   if (newConfig.maxIncrementalSnapshots.IsSet()) {
      if (TavError err = db.SetGroupMaxIncrementalSnapshots(groupId, newConfig.maxIncrementalSnapshots.GetValue())) {
         return err.Comment("Updating max incremental snapshot setting for group %1  to %2", gid,
                            newConfig.maxIncrementalSnapshots.GetValue());
      }
      config.maxIncrementalSnapshots = newConfig.maxIncrementalSnapshots.GetValue();
      group.RecordAssign("repConfig.maxIncrementalSnapshots");
   }
   return TavError::NONE;
}

TavError GroupConfiguration::RecordRecoveryState() { return GroupRecovery::RecordState(_core.GetGroupId(), false); }

// ---- pauses ----

void GroupConfiguration::PauseReplication(long duration, Kernix::Ref<Zulat::MoRef>& result)
{
   // A duration whose end the timer's clock cannot hold would wrap into a
   // pause that ends at once (or never): refused like a negative one.
   if (duration < 0 || static_cast<int64_t>(duration) > kMaxPauseSeconds) {
      Kernix::Ref<Zulat::Fault::InvalidArgument> fault(new Zulat::Fault::InvalidArgument());
      fault->invalidProperty = "duration";
      throw Zulat::Fault::InvalidArgument::Exception(fault.get());
   }
   // The duration is captured by value, already widened to 64 bits, so the limit test and the task
   // see the same number.
   Kernix::Ref<TavLro> lro(new GroupRoleLro<GroupConfiguration>(
      "PauseReplicationLro", _core.Keep(*this),
      [duration = static_cast<int64_t>(duration)](GroupConfiguration& c, TavLro& op) {
         c.DoPauseReplication(duration);
         op.SetResult(LroResult(TavError::NONE));
      }));
   // Generated here, ahead of the task, so that the log line and the task carry the same id.
   const std::string taskId = Kernix::StringUtil::GenerateUuid();
   Log(Logger::LEVEL_INFO, "Starting pause replication for group %1 with task %2 and duration %3 seconds",
       ::ToString(_core.GetGroupId()), taskId, static_cast<int64_t>(duration));
   Kernix::Ref<LroTask> task = lro->CreateTask(_core.TaskSpec(Operation::replication, "pauseReplication", taskId));
   // Run, where the configuration update uses RunInBackground: the pause takes effect at once.
   lro->Run();
   result = RefOf(task);
}

void GroupConfiguration::DoPauseReplication(int64_t durationSec)
{
   // Guards direct callers too. A negative value would turn into a huge one in the unsigned cast
   // below; here -5 becomes 0. The largest, 2147483647 seconds, becomes 2147483647000000
   // microseconds, well inside 64 bits.
   durationSec = std::clamp<int64_t>(durationSec, 0, kMaxPauseSeconds);
   // The timer is armed before the network is paused, and with duration 0 it may fire first. Its
   // callback therefore waits at this gate; otherwise the resume could precede the pause and leave
   // the network paused. Both objects are shared because the callback may still use them after
   // this method returns.
   auto gate = std::make_shared<Kernix::System::WaitableObject>();
   auto opened = std::make_shared<bool>(false);
   bool wasPaused = false;
   {
      GroupCore::WriteLocked group(_core);
      // Counted under the same lock that PauseEnd reads it under, so a newer pause outdates an
      // older timer even if that timer has already fired and Cancel comes too late.
      const int64_t g = ++_pauseGeneration;
      if (_pauseTimer) {
         _pauseTimer->Cancel();
         _pauseTimer = nullptr;
         wasPaused = true;
      }
      // Armed under the object's lock, so PauseEnd, which needs that lock, cannot clear the handle
      // before it has been stored.
      ScheduleTimerPreservingOpId(
         [self = _core.Keep(*this), g, gate, opened] {
            {
               Kernix::System::ScopedLock l(*gate);
               // The flag is tested, not just the signal: if the gate opened before this callback
               // arrived, it does not wait at all.
               while (!*opened) {
                  gate->Wait();
               }
            }
            self->PauseEnd(g);
         },
         static_cast<uint64_t>(durationSec) * 1000000u, _pauseTimer);
   }
   // A replaced pause has already paused the network and its end will be ignored, so only the new
   // timer's end matters.
   if (!wasPaused) {
      TavSrv::PauseClientNetwork(::ToString(_core.GetGroupId()));
   }
   // Opened on both paths, also when an earlier pause was replaced; a callback left at a closed
   // gate would never end the pause.
   Kernix::System::ScopedLock l(*gate);
   *opened = true;
   gate->Signal();
}

void GroupConfiguration::PauseEnd(int64_t generation)
{
   {
      GroupCore::WriteLocked group(_core);
      // Example: pause 1 is replaced by pause 2 while its timer is firing. PauseEnd(1) finds the
      // count at 2 and returns, leaving the newer timer in place; PauseEnd(2) finds 2, clears the
      // handle and resumes the network.
      if (_pauseGeneration > generation) {
         return;
      }
      _pauseTimer = nullptr;
   }
   TavSrv::ResumeClientNetwork(::ToString(_core.GetGroupId()));
}

bool GroupConfiguration::IsReplicationPaused()
{
   GroupCore::ReadLocked group(_core);
   // The timer handle doubles as the paused state: set while a pause is in force, null otherwise.
   return static_cast<bool>(_pauseTimer);
}

void GroupConfiguration::StopPauseLocked(GroupCore::WriteLocked&)
{
   // The unnamed parameter shows that the caller holds the write lock guarding the handle. Only
   // the timer is dropped; the network is not resumed here.
   if (_pauseTimer) {
      _pauseTimer->Cancel();
      _pauseTimer = nullptr;
   }
}

} // namespace TavServer
