// The group object: factory, loading, state publishing, the interfaces the
// session and storage code reach the group through, error reporting, the
// destroy operation and the teardown.
#include "server/replica/ReplicationGroupImpl.h"

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "platform/zulat/Soap.h"
#include "server/core/OpIdUtil.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSrv.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmt.h"
#include "server/image/PromotionSettle.h"
#include "server/lro/PersistentCleanup.h"
#include "server/replica/GroupMoveLro.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicationManagerImpl.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/wire/ClientConnection.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

std::mutex gVmFactoryLock;

ReplicationGroupImpl::VmFactory& VmFactoryRef()
{
   static auto* factory = new ReplicationGroupImpl::VmFactory;
   return *factory;
}

bool IsIndependentPolicy(const RetentionPolicyRef& policy)
{
   return dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy.get()) != nullptr;
}

bool ImmutableOf(const RetentionPolicyRef& policy)
{
   const auto* ind = dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy.get());
   return ind != nullptr && ind->immutableInstances.GetValueOr(false);
}

} // namespace

void ReplicationGroupImpl::SetVmFactory(VmFactory factory)
{
   std::lock_guard<std::mutex> g(gVmFactoryLock);
   VmFactoryRef() = std::move(factory);
}

ReplicationGroupImpl::ReplicationGroupImpl(const DbGroupInfo& row, uint64_t generation, uint32_t distDbVersion,
                                           RemovedCallback onRemoved, uint32_t unclaimed)
   : BaseGroupImpl(row.groupID, static_cast<int32_t>(row.rpo), row.retentionPolicy, row.clientEncryptionReq,
                   row.trustedSite, row.autoPin, Kernix::Optional<int32_t>(row.maxIncrementalSnapshots)),
     _groupState(ObjectRegistry<GroupState>::Get(row.groupID, false)),
     _onRemoved(std::move(onRemoved)),
     _generation(generation),
     _distDbVersion(distDbVersion),
     _independent(IsIndependentPolicy(row.retentionPolicy)),
     _immutableInstances(ImmutableOf(row.retentionPolicy)),
     _rpo(_core, row.pauseRpoViolationReporting),
     _instances(_core, _rpo, row.retentionPolicy, unclaimed),
     _configuration(_core, _rpo, _instances),
     _images(_core, _instances),
     _removal(_core, _instances, _configuration, _images),
     _imageCommit(_core, _instances, _removal),
     _archive(_core)
{
   if (_independent) {
      _config->autoPin.Unset();
      _config->maxIncrementalSnapshots.Unset();
   }
}

ReplicationGroupImpl::~ReplicationGroupImpl() = default;

Kernix::Ref<Zulat::MoRef> ReplicationGroupImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

std::string ReplicationGroupImpl::ToString() const { return GetMoId(); }

Kernix::Ref<ReplicationGroupImpl> ReplicationGroupImpl::Lookup(const Tav_UUID& groupId)
{
   Kernix::Ref<Zulat::ManagedObject> mo = LookupServerObject(MoIdFor(groupId));
   return Kernix::Ref<ReplicationGroupImpl>(dynamic_cast<ReplicationGroupImpl*>(mo.get()));
}

Kernix::Ref<GroupClientHandler> ReplicationGroupImpl::GetHandler() const
{
   Kernix::Ref<GroupSessionHandler> h = _groupState->GetHandler();
   return Kernix::Ref<GroupClientHandler>(dynamic_cast<GroupClientHandler*>(h.get()));
}

TavError ReplicationGroupImpl::Create(const Tav_UUID& groupId, RemovedCallback onRemoved, uint64_t generation,
                                      Kernix::Ref<ReplicationGroupImpl>& out)
{
   out = nullptr;
   const std::string gid = ::ToString(groupId);
   // A removal cut short after it marked the group's mapping had removed
   // all but the database and the mapping: it is finished, not loaded.
   bool removed = false;
   if (TavError err = DistDb::FinishMarkedRemoval(groupId, removed)) {
      return err.Comment("While creating new group object for group '%1'.", gid);
   }
   if (removed) {
      PersistentCleanup::ForgetGroup(groupId);
      return TavError::NONE;
   }
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(groupId, false);
   DbGroupInfo row;
   uint32_t unclaimed = 0;
   uint32_t version = 0;
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) {
      TavError e = db.VerifySingleGroup(groupId);
      if (!e) {
         e = db.GetGroupInfo(groupId, row);
      }
      if (!e && IsIndependentPolicy(row.retentionPolicy)) {
         DbInstanceFilter filter;
         filter.completed = 1;
         filter.pruned = 0;
         std::vector<DbGroupInstance> done;
         e = db.GetGroupInstances(groupId, filter, done);
         if (e) {
            e.Comment("Looking up unclaimed independent instances for group %1", gid);
         }
         unclaimed = static_cast<uint32_t>(done.size());
      }
      version = db.GetVersion();
      return e;
   });
   if (err) {
      return err.Comment("While creating new group object for group '%1'.", gid);
   }
   Kernix::Ref<ReplicationGroupImpl> group(
      new ReplicationGroupImpl(row, generation, version, std::move(onRemoved), unclaimed));
   out = group;
   // A handler the data path made for the group before its object existed
   // keeps serving: its session stays valid.
   Kernix::Ref<GroupSessionHandler> existing = state->GetHandler();
   Kernix::Ref<GroupClientHandler> handler(dynamic_cast<GroupClientHandler*>(existing.get()));
   if (!handler) {
      handler = new GroupClientHandler(groupId, static_cast<uint64_t>(std::max<int64_t>(0, row.sessionID)));
   }
   Kernix::Ref<GroupStorageHandler> storage = state->GetStorageHandler();
   if (!storage) {
      storage = new GroupStorageHandler(groupId);
   }
   state->SetObjects(handler, Kernix::Ref<Kernix::Object>(static_cast<GroupErrorReporter*>(group.get())), storage,
                     group->_stats, Kernix::Ref<GroupInternalInterface>(group.get()), nullptr);

   if (!row.serializedGroupStats.empty() && group->_stats) {
      try {
         Kernix::Ref<Zulat::Any> any;
         Zulat::DeserializeSoapToObject(row.serializedGroupStats, any);
         auto* stats = dynamic_cast<Tav::Replica::GroupStats*>(any.get());
         if (stats == nullptr) {
            throw std::runtime_error("not a GroupStats object");
         }
         group->_stats->LoadStats(*stats);
      } catch (const std::exception& e) {
         Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
             "Failed to deserialize GroupStats object for group (groupID = %1), exception - %2", gid, e.what());
      }
   }

   err = group->LoadFromDatabase();
   if (!err) {
      err = group->AttachVm(row);
   }
   if (err) {
      return err.Comment("While creating new group object for group '%1'.", gid);
   }
   // A destroy operation the database still records is carried on before
   // the group is published; a finished removal leaves no group.
   bool destroyed = false;
   if (TavError resume = group->ResumeDestroyOp(destroyed)) {
      return resume.Comment("While creating new group object for group '%1'.", gid);
   }
   if (destroyed) {
      out = nullptr;
      return TavError::NONE;
   }
   // A disk instance a crash left half made names a redo log that may not
   // exist: it goes before anything (a move, a prune) reads the chain.
   if (TavError half = group->_instances.RollBackHalfMadeDiskInstancesAtLoad()) {
      half.Ignored(TavLogger::DeltaLog(), Logger::LEVEL_WARNING);
   }
   // An interrupted prune is finished before the group answers for its
   // instances: until then a listed instance may name a combined file. A
   // prune that cannot finish now is finished by the next one.
   if (TavError prune = group->_instances.FinishPruneAtLoad()) {
      prune.Ignored(TavLogger::DeltaLog(), Logger::LEVEL_WARNING);
   }
   RegisterServerObject(group.get());
   // A failed re-attachment leaves the group without an active image; the
   // group itself still serves.
   if (TavError image = group->_images.LoadActiveImage()) {
      image.Comment("While re-attaching the image of group '%1'", gid)
         .Ignored(TavLogger::ImageLog(), Logger::LEVEL_WARNING);
   }
   // A move the server did not live through goes on from what it recorded.
   if (TavError move = GroupMoveLro::ResumeMove(group)) {
      move.Comment("While resuming the move of group '%1'", gid).Ignored(TavLogger::MiscLog(), Logger::LEVEL_ERROR);
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Group %1 loaded (generation %2, %3 instances)", gid, generation,
       group->_instanceList.size());
   return TavError::NONE;
}

TavError ReplicationGroupImpl::AttachVm(const DbGroupInfo& row)
{
   VmFactory factory;
   {
      std::lock_guard<std::mutex> g(gVmFactoryLock);
      factory = VmFactoryRef();
   }
   if (!factory) {
      return TavError::NONE;
   }
   Kernix::Ref<GroupVmObject> vm;
   TavError err = factory(row, _groupState, *this, vm);
   if (err || !vm) {
      return err;
   }
   // The VM's disks are the configured ones: the count the group stored
   // at its last instance is replaced, not added to, or every start would
   // count them again.
   const int64_t stored = _stats->GetStatsCopy()->numDisksConfigured;
   _stats->UpdateCounter(kStatsDisksConfigured, static_cast<int64_t>(vm->GetDiskCount()) - stored);
   std::vector<std::string> datastores;
   // A disk row that cannot be read fails this group's load, not the process.
   if (TavError e = vm->GetConfiguredDatastores(datastores)) {
      return e.Comment("Reading the configured datastores of group %1", ::ToString(_groupId));
   }
   for (const std::string& ds : datastores) {
      ReplicaServices::AddConfiguredDatastore(ds);
   }
   vm->StartDiskTracking();
   vm->Register();
   Kernix::System::ScopedWriteLock lock(*this);
   _vm = vm;
   return TavError::NONE;
}

void ReplicationGroupImpl::ReleaseFailedLoad()
{
   GroupCore::WriteLocked group(_core);
   TeardownLocked(group);
   UnregisterServerObject(this);
}

TavError ReplicationGroupImpl::LoadFromDatabase()
{
   // A promotion the process ended before it marked its instance promoted
   // left promoted disks (and names) that nothing else would finish. One
   // that only could not be marked yet keeps its disks pinned, and the
   // group's next refresh marks it: the group loads.
   const PromotionSettle::Settled settled = PromotionSettle::Settle(_groupState, false);
   TavError err = settled.error;
   if (err && settled.unmarked) {
      err.SetGroupID(_groupId).Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      err = TavError::NONE;
   }
   if (err) {
      return err.SetGroupID(_groupId);
   }
   // The instance list is read once the promotions are settled, so that it
   // publishes a finished promotion's flags.
   if ((err = _instances.ReloadInstanceList())) {
      return err.Comment("On loading completed instances").SetGroupID(_groupId);
   }
   return TavError::NONE;
}

// ---- state publishing ----

void ReplicationGroupImpl::UpdateSirexState()
{
   Kernix::Ref<GroupClientHandler> handler = GetHandler();
   const uint32_t s = handler ? handler->GetState() : 0;
   static const ReplicationState kStates[] = {ReplicationState::opened, ReplicationState::mdv,
                                              ReplicationState::fullsync, ReplicationState::prune,
                                              ReplicationState::diskresize};
   const ReplicationState published = (s >= 1 && s <= 5) ? kStates[s - 1] : ReplicationState::passive;
   Kernix::System::ScopedWriteLock lock(*this);
   if (published != _state) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO, "Changing group %1 state from %2 to %3", ::ToString(_groupId),
          StateToString(_state), StateToString(published));
      _state = published;
      RecordAssign("state");
   }
}

void ReplicationGroupImpl::NotifySirexState()
{
   Kernix::Ref<ReplicationGroupImpl> self(this);
   QueuePreservingOpId([self] {
      Kernix::System::ScopedReadLock lock(*self->_groupState);
      if (self->_groupState->GetHandler() && !self->_groupState->IsDestroying()) {
         self->UpdateSirexState();
      }
   });
}

// ---- GroupInternalInterface ----

uint32_t ReplicationGroupImpl::GetRpo() const
{
   Kernix::System::ScopedReadLock lock(const_cast<ReplicationGroupImpl&>(*this));
   return static_cast<uint32_t>(_config->rpo);
}

std::optional<bool> ReplicationGroupImpl::GetAutoPin() const
{
   Kernix::System::ScopedReadLock lock(const_cast<ReplicationGroupImpl&>(*this));
   return _config->autoPin.GetValueOr(false);
}

std::string ReplicationGroupImpl::GetImmutableCookie()
{
   Kernix::Ref<ReplicationManagerImpl> manager = ReplicationManagerImpl::Get();
   return manager ? manager->GetImmutableCookie() : std::string();
}

bool ReplicationGroupImpl::RequiresSecureConnection() const
{
   Kernix::System::ScopedReadLock lock(const_cast<ReplicationGroupImpl&>(*this));
   return ConfigRequiresEncryptionLocked();
}

std::string ReplicationGroupImpl::GetTrustedSite() const
{
   Kernix::System::ScopedReadLock lock(const_cast<ReplicationGroupImpl&>(*this));
   return _config->trustedSite.GetValueOr(std::string());
}

std::optional<Timestamp> ReplicationGroupImpl::GetLatestInstanceTime()
{
   Kernix::System::ScopedReadLock lock(*this);
   if (!_latestInstance) {
      return std::nullopt;
   }
   return _latestInstance->GetStartTime();
}

void ReplicationGroupImpl::MarkSyncPrune() { _instances.MarkSyncPrune(); }

void ReplicationGroupImpl::ClearSyncPrune() { _instances.ClearSyncPrune(); }

TavError ReplicationGroupImpl::FlattenInstanceHierarchy() { return _instances.FlattenInstanceHierarchy(); }

// ---- GroupObjectServices ----

void ReplicationGroupImpl::NotifyWipeAllInstances() { _instances.NotifyWipeAllInstances(); }

void ReplicationGroupImpl::NotifyInstanceComplete(const DbKey& instance)
{
   _instances.NotifyInstanceComplete(instance);
}

TavError ReplicationGroupImpl::LookupInstances(std::vector<DbGroupInstance>& out)
{
   return _instances.LookupInstances(out);
}

TavError ReplicationGroupImpl::PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed,
                                          uint32_t& stale)
{
   return _instances.PruneCheck(instances, completed, stale);
}

TavError ReplicationGroupImpl::PruneInstances() { return _instances.PruneInstances(); }

TavError ReplicationGroupImpl::RefreshInstances(bool prune) { return _instances.RefreshInstances(prune); }

void ReplicationGroupImpl::RefreshRpoViolation(bool force) { _rpo.RefreshRpoViolation(force); }

// ---- statistics and errors ----

void ReplicationGroupImpl::PublishStats()
{
   Kernix::System::ScopedWriteLock lock(*this);
   RecordAssign("groupStats");
}

void ReplicationGroupImpl::OnErrorChanged()
{
   // Runs under the reporter's lock: the change is recorded from a job, under
   // the object's own lock, which is never taken inside the reporter's.
   Kernix::Ref<ReplicationGroupImpl> self(this);
   QueuePreservingOpId([self] {
      {
         Kernix::System::ScopedWriteLock lock(*self);
         self->RecordAssign("lastGroupError");
      }
      if (self->_stats) {
         self->_stats->UpdateCounter(kStatsErrors, 1);
      }
   });
}

void ReplicationGroupImpl::OnSessionReset()
{
   SetNeedsClear();
   if (Kernix::Ref<GroupClientHandler> handler = GetHandler()) {
      QuiesceGuard guard(handler, true);
   }
}

void ReplicationGroupImpl::AdjustDisksConfigured(int32_t delta)
{
   _stats->UpdateCounter(kStatsDisksConfigured, delta);
   if (Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters()) {
      server->UpdateCounter(kStatsDisksConfigured, delta);
   }
}


// ---- ManagedGroup (the replication manager's view) ----

namespace {

class ManagedReplicationGroup : public Kernix::ObjectImpl, public ManagedGroup {
public:
   explicit ManagedReplicationGroup(Kernix::Ref<ReplicationGroupImpl> group)
      : _group(std::move(group))
   {}
   Kernix::Ref<Zulat::MoRef> GetGroupRef() const override { return _group->_GetRef(); }
   uint64_t GetGeneration() const override { return _group->GetGeneration(); }
   uint32_t GetNumDisks() override
   {
      uint32_t n = 0;
      DistDb::RouteAnd(_group->GetGroupId(), [&](DistDb& db) {
         std::vector<DbDiskInfo> disks;
         TavError err = db.GetConfiguredDisks(_group->GetGroupId(), disks);
         n = static_cast<uint32_t>(disks.size());
         return err;
      }).Ignored(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE);
      return n;
   }
   void StartRelease(std::function<void(TavError)> done) override
   {
      Kernix::Ref<Zulat::MoRef> task;
      _group->Removal().ReleaseGroup(task, std::move(done));
   }
   void StartReleaseInstances(const std::vector<std::string>& keys,
                              std::function<void(TavError, std::vector<std::string>)> done) override
   {
      Kernix::Ref<Zulat::MoRef> task;
      _group->Instances().ReleaseGroupInstances(keys, task, [done](TavLro& lro) {
         LroResult result = lro.GetResult();
         std::vector<std::string> failed;
         if (auto* array = dynamic_cast<Zulat::Array<std::string>*>(result.value.get())) {
            failed = array->values;
         }
         done(result.error, std::move(failed));
      });
   }

private:
   Kernix::Ref<ReplicationGroupImpl> _group;
};

bool GroupRequiresSecureSessions(const std::string& groupId)
{
   Tav_UUID gid;
   if (StringToGroupID(groupId, gid)) {
      return false;
   }
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(gid, true);
   Kernix::Ref<GroupInternalInterface> group = state ? state->GetGroupInterface() : nullptr;
   return group && group->RequiresSecureConnection();
}

// Before the replication manager loads its groups.
const StartupStepRegistration sGroupFactory(
   StartupStep::TaskManager,
   [](StartupContext&) {
      ClientConnection::SetSecureSessionsRule(GroupRequiresSecureSessions);
      SetGroupFactory([](const Tav_UUID& groupId, uint64_t generation, std::function<void(const Tav_UUID&)> removed,
                         Kernix::Ref<ManagedGroup>& out) {
         Kernix::Ref<ReplicationGroupImpl> group;
         TavError err = ReplicationGroupImpl::Create(
            groupId,
            [removed](const Kernix::Ref<GroupState>& state, const Kernix::Ref<ReplicationGroupImpl>&) {
               if (removed) {
                  removed(state->GetGroupId());
               }
            },
            generation, group);
         if (err) {
            if (group) {
               group->ReleaseFailedLoad();
            }
            return err;
         }
         out = group ? Kernix::Ref<ManagedGroup>(new ManagedReplicationGroup(group)) : nullptr;
         return TavError::NONE;
      });
      return StepOutcome::Continue();
   },
   50);

} // namespace

// ---- the destroy operation and the teardown ----

TavError ReplicationGroupImpl::SetDestroyOp(const std::string& op) const
{
   if (_destroyOp == "NONE" || _destroyOp == op) {
      return TavError::NONE;
   }
   return GroupCore::DestroyOpInProgress(_destroyOp, op);
}

void ReplicationGroupImpl::TrySetDestroyOp(const std::string& op, bool* recorded)
{
   const bool doIt = _destroyOp == "NONE";
   if (doIt) {
      _groupState->SetDestroying(true);
      _destroyOp = op;
   }
   if (recorded != nullptr) {
      *recorded = doIt;
   }
}

std::string ReplicationGroupImpl::GetDestroyOp() const
{
   Kernix::System::ScopedReadLock lock(*_groupState);
   return _destroyOp;
}

TavError ReplicationGroupImpl::CheckNoMoveInProgress() const
{
   Kernix::Ref<GroupLro> move = _groupState->GetMoveLro();
   if (!move) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(TavErrorCode::TaskInProgress);
   err.SetTask(move->GetTask());
   return err;
}

void ReplicationGroupImpl::TeardownLocked(GroupCore::WriteLocked& group)
{
   if (_vm) {
      _vm->UnregisterAll();
      _vm = nullptr;
   }
   _configuration.StopPauseLocked(group);
   _rpo.StopLocked(group);
   _groupState->Release();
   TavSrv::StopClientForGroup(::ToString(_groupId));
}

TavError ReplicationGroupImpl::ResumeDestroyOp(bool& destroyed)
{
   destroyed = false;
   DistDb db;
   if (TavError err = DistDb::Route(db, _groupId)) {
      return err;
   }
   std::string op;
   if (TavError err = db.GetOpInProgress(_groupId, op)) {
      return err.IsTavCode(TavErrorCode::DbObjectNotFound) ? TavError::NONE : err;
   }
   db.Release();
   if (op == DistDb::OpWipeInstances) {
      _instances.WipeAllInstances().Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
   }
   std::string mapped;
   if (op == DistDb::OpPreparingCTI || op == DistDb::OpPreparedCTI || op == DistDb::OpFinalizingCTI ||
       op == DistDb::OpCommitToImage) {
      mapped = DistDb::OpCommitToImage;
   } else if (op == DistDb::OpRemove || op == DistDb::OpUnconfigure) {
      mapped = op;
   } else {
      return TavError::NONE;
   }
   TrySetDestroyOp(mapped);
   Log(TavLogger::RecoverLog(), Logger::LEVEL_INFO, "Set group %1 opInProgress %2", ::ToString(_groupId), op);
   if (op == DistDb::OpRemove || op == DistDb::OpUnconfigure) {
      return _removal.ResumeRemove(op, destroyed);
   }
   if (op == DistDb::OpFinalizingCTI) {
      return _imageCommit.RollFinalizeCTIInProgressForward(destroyed);
   }
   // A commit to image that had not reached its finalize is not carried on:
   // the group stays loaded, refusing other destroy operations.
   return TavError::NONE;
}

// ---- what other units ask of the group, answered by a role ----

TavError ReplicationGroupImpl::ReleaseInt(bool abortInstance) { return _removal.ReleaseInt(abortInstance); }

TavError ReplicationGroupImpl::QuiesceAndAbortCurrentInstance() { return _removal.QuiesceAndAbortCurrentInstance(); }

TavError ReplicationGroupImpl::RevertActiveImage(bool forPromote, const std::function<bool(int)>& progress)
{
   return _images.RevertActiveImage(forPromote, progress);
}

void ReplicationGroupImpl::DemoteInstance(const std::string& instanceId) { _images.DemoteInstance(instanceId); }

} // namespace TavServer
