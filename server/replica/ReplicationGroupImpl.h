// ReplicationGroupImpl: the managed object of one replication group this
// server owns ("Tav.Replica.Group.<group id>"). It is at once
//  - the API interface ReplicationGroup (the readers of BaseGroup are in
//    BaseGroupImpl);
//  - the publisher of "state", "groupStats", "lastGroupError",
//    "syncPruneTask", "currentRpoViolation", "latestInstance",
//    "latestInstances" and "latestIndependentInstances";
//  - the group's GroupInternalInterface and GroupObjectServices, through
//    which the session handler and the storage code reach the group (found
//    through the group's GroupState);
//  - the group's error reporter and statistics reporter.
//
// The object itself keeps the group's identity (its id, group state,
// generation, schema version, the kind of its retention policy), its state
// (the published replication state, the destroy operation under way, the
// VM object) and the lock over what it publishes (BaseGroupImpl's data).
// The rest belongs to its roles, one class with its own header each, which
// it holds by value and which reach it only through its GroupCore:
//   GroupRpoViolation   the published RPO violation, its timer, the
//                       reporting switch
//   GroupInstances      the instance list, completed instances, prunes,
//                       deletion, pins, independent instances, the wipe
//   GroupConfiguration  configuration updates, the recovery file, pauses
//   GroupImages         the active image: create, revert, export, promote,
//                       re-attach at load
//   GroupRemoval        Remove, Unconfigure, Release, the removal of the
//                       group's contents
//   GroupImageCommit    the commit to image, prepare and finalize halves
//   GroupArchive        the archival link and the archive of instances
// A role is made after the roles it uses, in that order. The API methods
// and interface operations of the object forward to the role that owns
// them; the roles are reached directly (Instances(), Images(), ...) by the
// units of this module and by tests.
//
// Life: made only by Create, which the replication manager calls while it
// holds the group's group-operation guard and the group state's write lock,
// after the group's database is loaded and routable (DistDb::LoadGroupDb).
// Create builds the group's session handler, storage handler and statistics,
// stores them in the group state, makes the VM object (through the
// installed VM factory), carries on a destroy operation the database
// records and registers the group on the managed-object endpoint. From then
// on the wire server finds the group's session handler through its
// GroupState (FindGroupHandler). The object is taken out of service by
// release or removal (GroupRemoval), or by a commit to image: they record a
// destroy operation, end the session, tear the object down (TeardownLocked),
// call the removal callback and unregister the object.
//
// Locks, in order: the group state's group-operation guard, the group
// state's instance lock, the group state's reader-writer lock, then the
// object's own lock (the managed-object base), which the roles take through
// GroupCore's ReadLocked and WriteLocked scopes. The error reporter has its
// own lock; the object never takes its own lock under it (a changed last
// error is recorded from a queued job). Property changes are recorded
// under the object's write lock and published when it is released.
//
// Threads: management calls, session callbacks, work queues and timers
// reach the object on many threads; every method is safe for concurrent
// use. Queued jobs hold a counted reference to the group.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/replica/BaseGroupImpl.h"
#include "server/replica/GroupArchive.h"
#include "server/replica/GroupConfiguration.h"
#include "server/replica/GroupCore.h"
#include "server/replica/GroupImageCommit.h"
#include "server/replica/GroupImages.h"
#include "server/replica/GroupInstances.h"
#include "server/replica/GroupRemoval.h"
#include "server/replica/GroupRpoViolation.h"
#include "server/replica/GroupVmObject.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/storage/GroupState.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/GroupErrorReporter.h"
#include "server/wire/GroupObjectServices.h"
#include "types/TavReplica.h"

namespace TavServer {

class ReplicationGroupImpl : public BaseGroupImpl,
                             public virtual Tav::Replica::ReplicationGroup,
                             public GroupInternalInterface,
                             public GroupObjectServices,
                             public GroupErrorReporter,
                             public StatsReporter {
public:
   // Called by release and removal once the group is out of service, with
   // the group state and the group (the manager drops it from its
   // "replicationGroups").
   using RemovedCallback =
      std::function<void(const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&)>;
   using VmFactory = std::function<TavError(const DbGroupInfo& row, const Kernix::Ref<GroupState>& state,
                                            ReplicationGroupImpl& group, Kernix::Ref<GroupVmObject>& out)>;
   static void SetVmFactory(VmFactory factory);

   // Builds, loads and registers the group object of groupId from its
   // database. On failure no object is registered and the error names the
   // group ("While creating new group object for group '%1'."); out holds
   // the object when it was built but a later step failed (the caller
   // releases it with ReleaseFailedLoad), null otherwise.
   // REQUIRES: the group's database is loaded; the caller holds the group's
   // group-operation guard and its state's write lock.
   static TavError Create(const Tav_UUID& groupId, RemovedCallback onRemoved, uint64_t generation,
                          Kernix::Ref<ReplicationGroupImpl>& out);
   // Undoes what a failed Create left: unregisters the VM and the group,
   // releases the group state's objects. REQUIRES: as Create.
   void ReleaseFailedLoad();

   // The group object registered under groupId, or null.
   static Kernix::Ref<ReplicationGroupImpl> Lookup(const Tav_UUID& groupId);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;
   uint64_t GetGeneration() const { return _generation; }
   const Kernix::Ref<GroupState>& GetGroupState() const { return _groupState; }
   // Throws the group's fault while a record it depends on cannot be
   // written (GroupState::Fence): a change now would go on without it.
   void RefuseChangeWhileFenced() const;
   Kernix::Ref<GroupClientHandler> GetHandler() const;
   std::string ToString() const override;

   // ---- ReplicationGroup (and the BaseGroup methods the group answers) ----
   // The readers of the group's own state answer here; every other method
   // forwards to its role.
   Kernix::Optional<int> GetCurrentRpoViolation() override;
   void GetLastGroupError(Kernix::Ref<Zulat::MethodFault>& result) override;
   void
   GetLatestIndependentInstances(Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>>& result) override;
   void UpdateRepConfig(Tav::Replica::ReplicationConfig* newConfig) override;
   void UpdateRepConfigV2(Tav::Replica::ReplicationConfig* newConfig, Kernix::Ref<Zulat::MoRef>& result) override;
   void Remove(const Kernix::Optional<bool>& keepInstances, Kernix::Ref<Zulat::MoRef>& result) override;
   void ReleaseInstances(Zulat::Array<std::string>* groupInstanceList, Kernix::Ref<Zulat::MoRef>& result) override;
   void GetVms(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void GetActiveImage(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetActiveImageInfo(Kernix::Ref<Tav::Replica::GroupImageInfo>& result) override;
   void GetSyncPruneTask(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetMoveTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   long GetNextInstanceSequenceNumber() override;
   void GetDistDbVersion(Kernix::Ref<Tav::Replica::DistDbVersion>& result) override;
   void CreateTestBubbleImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                              Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                              bool keepOnlyReplicatedDisks, const Kernix::Optional<bool>& fullCloneDisks,
                              Kernix::Ref<Zulat::MoRef>& result) override;
   void CreateFailoverImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                            Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                            bool keepOnlyReplicatedDisks, Tav::Replica::DormantRepSpec* dormantRepSpec,
                            Kernix::Ref<Zulat::MoRef>& result) override;
   void RevertImage(Zulat::MoRef* image, const Kernix::Optional<bool>& disksOnly,
                    Kernix::Ref<Zulat::MoRef>& result) override;
   void CommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                      Kernix::Ref<Zulat::MoRef>& result) override;
   void PrepareCommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                             Kernix::Ref<Zulat::MoRef>& result) override;
   void FinalizeCommitToImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result) override;
   void PauseRpoViolationReporting() override;
   void ResumeRpoViolationReporting() override;
   void Unconfigure(Kernix::Ref<Zulat::MoRef>& result) override;
   void ExportInstance(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                       Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                       bool keepOnlyReplicatedDisks, Kernix::Ref<Zulat::MoRef>& result) override;
   void ArchiveInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result) override;
   void DeleteInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result) override;
   void PinInstance(const std::string& instanceId) override;
   void UnpinInstance(const std::string& instanceId) override;
   void ConfigureArchival(Tav::Replica::ArchivalGroupSpec* archivalGroupSpec) override;
   void UnconfigureArchival() override;
   void Release(Kernix::Ref<Zulat::MoRef>& result) override;
   void PromoteImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result) override;
   void CancelPromote(Kernix::Ref<Zulat::MoRef>& result) override;
   void PauseReplication(long duration, Kernix::Ref<Zulat::MoRef>& result) override;

   // ---- StatsReporter ----
   void PublishStats() override;

   // ---- GroupInternalInterface ----
   void NotifySirexState() override;
   uint32_t GetRpo() const override;
   std::optional<bool> GetAutoPin() const override;
   bool IsIndependent() const override { return _independent; }
   bool HasImmutableInstances() override { return _immutableInstances; }
   // The replication manager's cookie; empty when none is set.
   std::string GetImmutableCookie() override;
   std::optional<Timestamp> GetLatestInstanceTime() override;
   uint32_t GetUnclaimedInstanceCount() override { return _instances.GetUnclaimedInstanceCount(); }
   void MarkSyncPrune() override;
   void ClearSyncPrune() override;
   TavError FlattenInstanceHierarchy() override;
   bool RequiresSecureConnection() const override;
   std::string GetTrustedSite() const override;

   // ---- GroupObjectServices ----
   void UpdateSirexState() override;
   void NotifyWipeAllInstances() override;
   void NotifyInstanceComplete(const DbKey& instance) override;
   TavError LookupInstances(std::vector<DbGroupInstance>& out) override;
   TavError PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed, uint32_t& stale) override;
   TavError PruneInstances() override;
   TavError RefreshInstances(bool prune) override;
   void RefreshRpoViolation(bool force) override;

   // ---- the group's state ----
   // NONE when no destroy operation or op itself is recorded; else 80 with
   // the reason of the recorded one. REQUIRES: the object's or the group
   // state's lock.
   TavError SetDestroyOp(const std::string& op) const;
   // Records op (and marks the group state as being destroyed) when none is
   // recorded; recorded tells whether it did.
   void TrySetDestroyOp(const std::string& op, bool* recorded = nullptr);
   std::string GetDestroyOp() const;
   // 103 with the move's task while a group move runs.
   TavError CheckNoMoveInProgress() const;
   // At load: carries on the destroy operation the database records (a
   // wipe, a removal, a finalize of a commit to image). destroyed tells
   // that the group is gone (the caller drops it).
   // REQUIRES: as Create; the object is not published yet.
   TavError ResumeDestroyOp(bool& destroyed);
   // Stops the roles' timers, drops the VM object, releases the group
   // state's objects and stops the group's client.
   void TeardownLocked(GroupCore::WriteLocked& group);
   // Counter numDisksConfigured of the group and the server.
   void AdjustDisksConfigured(int32_t delta);

   // ---- the roles, for the units of this module and their tests ----
   GroupInstances& Instances() { return _instances; }
   GroupConfiguration& Configuration() { return _configuration; }
   GroupImages& Images() { return _images; }
   GroupRemoval& Removal() { return _removal; }
   GroupImageCommit& ImageCommit() { return _imageCommit; }
   GroupArchive& Archive() { return _archive; }

   // ---- what other units ask of the group, answered by a role ----
   // The release (GroupRemoval::ReleaseInt), which the replication manager
   // also asks for when the group's owner changed.
   TavError ReleaseInt(bool abortInstance);
   // GroupRemoval::QuiesceAndAbortCurrentInstance, for the VM object before
   // it adds or removes a disk.
   TavError QuiesceAndAbortCurrentInstance();
   // GroupImages::RevertActiveImage and GroupImages::DemoteInstance, for
   // the promotion state machine.
   TavError RevertActiveImage(bool forPromote, const std::function<bool(int)>& progress);
   void DemoteInstance(const std::string& instanceId);

   // The helpers the group's roles share (GroupCore.h).
   using QuiesceGuard = GroupCore::QuiesceGuard;
   using ProgressReporter = GroupCore::ProgressReporter;

protected:
   ~ReplicationGroupImpl() override;

   bool PublishesIndependentInstances() const override { return _independent; }

   // ---- GroupErrorReporter ----
   void OnErrorChanged() override;
   void OnSessionReset() override;

private:
   ReplicationGroupImpl(const DbGroupInfo& row, uint64_t generation, uint32_t distDbVersion, RemovedCallback onRemoved,
                        uint32_t unclaimed);
   TavError LoadFromDatabase();
   TavError AttachVm(const DbGroupInfo& row);

   const Kernix::Ref<GroupState> _groupState;
   Kernix::Ref<GroupVmObject> _vm;
   std::string _destroyOp = "NONE";
   RemovedCallback _onRemoved;
   const uint64_t _generation;
   const uint32_t _distDbVersion;
   const bool _independent;
   const bool _immutableInstances;

   // The roles, made after everything above, each after the roles it uses.
   friend class GroupCore;
   GroupCore _core{*this};
   GroupRpoViolation _rpo;
   GroupInstances _instances;
   GroupConfiguration _configuration;
   GroupImages _images;
   GroupRemoval _removal;
   GroupImageCommit _imageCommit;
   GroupArchive _archive;
};

} // namespace TavServer
