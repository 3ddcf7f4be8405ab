// GroupInstances: the replication group's instances as the group object
// publishes them: the list read from the group database, the publication
// of each completed instance, the prunes (the housekeeping pass, what the
// retention policy no longer keeps, listed instances, the flattening before
// a disk extension), the deletion, pin and unpin of one instance on
// request, and, for a group with an independent retention policy, the
// instances a client claims and hands back (release), their publication in
// "latestIndependentInstances" and the wipe of every instance.
//
// It owns the bookkeeping of those tasks: one reload of the list at a time
// (the list published last is read last), one asynchronous prune pass at a
// time (one asked for meanwhile makes the running pass go round once more:
// two passes at once would both take an instance the first marked pruned
// and combine its disks twice), the counts of unclaimed and reported
// independent instances and how many may be reported, the running release
// operations, and the publication switch of the synchronous prune's task.
// The list, the index and the latest instance are the group object's
// (GroupCore::Locked); every change of them goes through a WriteLocked
// scope and re-checks the RPO violation (GroupRpoViolation).
//
// Locks, in the group's order (the group state's group-operation guard,
// its instance lock, its write lock, then the object's lock): the methods
// that answer the API, the completion's work item and the release take
// what they need themselves; the object's lock is taken last, around the
// list's reads and writes only, never across a prune. The publication of a
// completed instance leaves the group state's write lock free: the disk
// prunes hold the disks' requests, and a request may wait for that lock
// while it holds one. REQUIRES lines name what the other methods need.
//
// Failures: a list that cannot be read stays as it was; a prune's failure
// becomes the group's error (one that could not even be marked pruned
// stops the loop), and a prune loop without failure clears it; database
// errors of FindIndependentInstance are logged, never returned.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/lro/TavLro.h"
#include "server/replica/GroupCore.h"
#include "server/replica/GroupRpoViolation.h"

namespace TavServer {

class GroupInstances {
public:
   using InstanceRef = GroupCore::InstanceRef;
   using ProgressFn = GroupCore::ProgressFn;

   // policy: the group row's retention policy; unclaimed: the completed,
   // unpruned instances of an independent group.
   GroupInstances(GroupCore& core, GroupRpoViolation& rpo, const RetentionPolicyRef& policy, uint32_t unclaimed);
   GroupInstances(const GroupInstances&) = delete;
   GroupInstances& operator=(const GroupInstances&) = delete;

   // ---- the list ----
   // Re-reads the completed instances and rebuilds the list.
   TavError ReloadInstanceList();
   // Every instance row of the group.
   TavError LookupInstances(std::vector<DbGroupInstance>& out);
   // Publishes a completed instance, later, on a work item
   // (PublishCompletedInstance).
   void NotifyInstanceComplete(const DbKey& instance);
   // The work item of an instance completion: lists the instance, then
   // publishes the state and statistics and prunes.
   void PublishCompletedInstance(const DbKey& key);
   // Reads the completed instance's row and inserts it into the list at
   // its place. On failure the list is unchanged.
   TavError AddCompletedInstance(const DbKey& key);
   // Reloads the list and re-checks the RPO violation; with prune it first
   // runs an asynchronous prune pass and afterwards has the disks re-read
   // their space use.
   TavError RefreshInstances(bool prune);
   // The retention policy of the configuration.
   RetentionPolicyRef GetRetentionPolicy();

   // ---- prunes ----
   // Splits instances into the completed ones and those the retention
   // policy would prune.
   TavError PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed, uint32_t& stale);
   // A synchronous prune pass, then a reload of the list. REQUIRES: the
   // group-operation guard held exclusively and the instance lock.
   TavError PruneInstances();
   // At the group's load, with no session open: rolls back each disk's
   // half-made instance (its row added, its redo log maybe not yet made),
   // so that no row names a file that does not exist; a disk whose folder
   // cannot be reached waits for its next activation.
   TavError RollBackHalfMadeDiskInstancesAtLoad();
   // At the group's load, before it answers for its instances: finishes a
   // prune the process did not live through, so that no listed instance
   // names a file that prune already combined away. Left to the next prune
   // while a disk's folder cannot be reached or a move is to be resumed.
   // REQUIRES: the group-operation guard and the instance lock.
   TavError FinishPruneAtLoad();
   // The prune before a configuration is recorded; its result becomes the
   // group's error. REQUIRES: the group state's write lock.
   TavError PrunePartialInstances();
   // Prunes the listed instances (newest first), oldest first. REQUIRES:
   // the group-operation guard and the instance lock.
   TavError PruneListedInstances(const std::vector<DbKey>& newestFirst, bool sync, const ProgressFn& progress);
   // Collapses the instance hierarchy before a collapsing disk extension:
   // every completed instance is pruned.
   TavError FlattenInstanceHierarchy();
   void MarkSyncPrune();
   void ClearSyncPrune();
   Kernix::Ref<Zulat::MoRef> GetSyncPruneTask();

   // ---- one instance on request ----
   void DeleteInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result);
   // The body of DeleteInstance: refused (98, 80, 103, 78, 119) or the
   // instance leaves the list and is pruned synchronously.
   TavError DoDeleteInstance(const std::string& instanceId, const ProgressFn& progress);
   // Store the flag in the instance's row, then on the listed instance;
   // throw 98 for an unlisted instance and the fault of a failed write.
   void PinInstance(const std::string& instanceId);
   void UnpinInstance(const std::string& instanceId);

   // ---- independent instances ----
   // The independent instance with that key that may still be released:
   // from the list (not released, and not the newest unless it holds a
   // base disk) or else from its database row. Null when there is none or
   // the group keeps no independent instances.
   InstanceRef FindIndependentInstance(const std::string& key);
   void ReleaseInstances(Zulat::Array<std::string>* groupInstanceList, Kernix::Ref<Zulat::MoRef>& result);
   // Starts one release operation over keys; done (may be empty) runs with
   // the operation when it completes, before its entry is dropped.
   void ReleaseGroupInstances(const std::vector<std::string>& keys, Kernix::Ref<Zulat::MoRef>& task,
                              std::function<void(TavLro&)> done);
   TavError ReleaseIndependentInstance(const InstanceRef& instance, bool last);
   // Marks newly prepared instances and reports unreported ones, up to
   // the number that may be reported.
   void PublishIndependentInstancesLocked(GroupCore::WriteLocked& group);
   // How many independent instances may be reported: the policy's
   // maxInstancesToReport (at least 1) or the maxIndependentInstances
   // option; 0 for a group that is not independent.
   TavError ApplyMaxInstancesToReport(const RetentionPolicyRef& policy);
   uint32_t GetMaxInstancesToReport() const { return _maxInstancesToReport.load(); }
   uint32_t GetUnclaimedInstanceCount() const { return _unclaimed.load(); }

   // ---- the wipe ----
   // Wipes the instances, later, on a work item.
   void NotifyWipeAllInstances();
   // Deletes every instance above the disks' bases, under a
   // "WipeInstances" row that a load resumes. REQUIRES: the group state's
   // write lock, the session quiesced.
   TavError WipeAllInstances();

private:
   // The completed, unpruned instances, newest first; a listed instance
   // keeps its object.
   TavError LookupInstanceObjects(std::vector<InstanceRef>& out);
   // The housekeeping pass, then the instances the retention policy no
   // longer keeps; an asynchronous one runs alone.
   TavError PruneGroupInstances(bool sync);
   TavError PrunePass(bool sync);
   void SetPinned(const std::string& instanceId, bool pinned);

   GroupCore& _core;
   GroupRpoViolation& _rpo;
   std::mutex _reloadLock;
   std::mutex _asyncPruneLock;
   bool _asyncPruneRunning = false; // under _asyncPruneLock
   bool _asyncPruneAgain = false;   // under _asyncPruneLock
   std::atomic<uint32_t> _maxInstancesToReport{0};
   std::atomic<uint32_t> _unclaimed;
   std::atomic<uint32_t> _reported{0};
   // Running releases by task id (under the object's lock).
   std::map<std::string, Kernix::Ref<TavLro>> _releaseOps;
   Kernix::Ref<Zulat::MoRef> _syncPruneTask; // under the object's lock
   bool _syncPruneTaskSet = false;           // under the object's lock
   std::atomic<bool> _syncPruneTaskPublishing{false};
};

} // namespace TavServer
