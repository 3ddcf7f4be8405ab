// DiskPruneLro: removes one point in time (disk instance X) from a
// replicated disk's chain without losing a later one. X's child Y is
// combined into X's file, the grandchild Z is re-pointed at X's file, and
// the database is relinked so that Y takes X's place and file while X's row
// names Y's old, now redundant file; that file and row then go. A child
// that is itself a base disk takes the base-on-base path instead.
//
// Crash safety: every step is recorded in X's prunePhase column before the
// in-memory phase changes, and a write a resume depends on ends the process
// when it fails; a new operation for the same instance reads the phase and
// continues there (0 combines again, 1 re-parents again, 2 collapses, 3
// deletes the leftover file and row, 4 copies the descriptor and swaps the
// names again, 5 deletes the leftover descriptor and row). Nothing is rolled
// back on a failure: the row keeps the last recorded phase.
//
// Synchronous fallback: a step that needs the disk's writes held (the
// newest instance is the child, or the base-on-base retarget) sets
// syncConsolidation and fails with 89; the step then runs once more
// synchronously, inside a prune begun on the group's session handler.
// When the child is the running point its requests are held from the
// combine on, and the session is moved to the file the running point takes
// (X's after the collapse, X's descriptor in base on base) before the file
// it ran on is deleted.
//
// Threads: not cancellable. Queued operations run their steps on their work
// queue and complete on CombineFinalizeQueue; inline ones run on the
// caller's thread and wait for the combine on a condition.
#pragma once

#include <cstdint>

#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/TavLro.h"

namespace TavServer {

class GroupState;

class DiskPruneLro : public TavAsyncLro {
public:
   enum Phase : uint32_t {
      DB_DISK_INSTANCE_PRUNE_NONE = 0,
      DB_DISK_INSTANCE_PRUNE_CONSOLIDATED = 1,
      DB_DISK_INSTANCE_PRUNE_REPARENTED = 2,
      DB_DISK_INSTANCE_PRUNE_ZOMBIE = 3,
      DB_DISK_INSTANCE_PRUNE_BASE_REMOVED = 4,
      DB_DISK_INSTANCE_PRUNE_BASE_SWAPPED = 5,
   };

   // REQUIRES: group is not null.
   static Kernix::Ref<DiskPruneLro> Create(const Kernix::Ref<GroupState>& group, const DbDiskInstance& instance,
                                           const PruneInstanceParams& params, TavWorkQueue::Class queue,
                                           DoneCallback done, bool runInline);

   TavError RunInt() override;
   std::string GetClassName() const override { return "DiskPruneLro"; }

   // The operation's own percent for a step's percent p in a phase.
   static uint32_t PhaseProgress(uint32_t phase, uint32_t p);

protected:
   DiskPruneLro(const Kernix::Ref<GroupState>& group, const DbDiskInstance& instance, const PruneInstanceParams& params,
                TavWorkQueue::Class queue, DoneCallback done, bool runInline);
   ~DiskPruneLro() override = default;

   void DoAsyncWork() override;
   void PostProgressEvent(uint32_t percent, int64_t etaNs) override;

   // Called after each phase is recorded in the database; false ends the
   // run there, as if the process had stopped (a seam for resume tests).
   virtual bool ContinueAfterPhase(uint32_t /*phase*/) { return true; }

private:
   class ChainHold;

   void DoWorkInline();
   TavError Prune();
   TavError RunSyncFallback(const std::function<TavError(bool retry)>& step);
   TavError LoadPruneState(bool retry);
   TavError RunPrunePhase(bool retry);
   TavError PrunePhaseStart();
   TavError PrunePhasePostConsolidation();
   TavError Collapse();
   TavError RemoveZombie();
   TavError BaseOnBase();
   // Tells the session that the disk's running point is now runningPath,
   // holding the disk's requests while a synchronous prune changes it.
   void RunOn(const Path& runningPath);
   TavError RemoveSnapshot();
   TavError RecordPhase(uint32_t phase);
   // A record the resume reads could not be written: the prune stops where
   // the records are and the group is fenced until its database takes a
   // write of the pruned instance's row again. Returns the group's fault.
   TavError FenceOn(const std::string& record, const TavError& cause);
   void PostStart();
   void PruneComplete(TavError err);
   Path PathOf(const DbDiskInstance& inst) const;
   void PhasePercent(uint32_t p);

   const Kernix::Ref<GroupState> _group;
   const DbDiskInstance _instance;
   const int64_t _startUs;
   uint32_t _phase = 0;
   PruneInstanceParams _params;
   const bool _diskAlreadyBlocked;
   DistDb _db;
   DbDiskInfo _disk;
   DbDiskInstance _x, _y, _z;
   DbKey _grandChildKey;
   const bool _inline;
   bool _finished = false;
   bool _stopped = false;
   // Set while a prune with a grandchild runs.
   ChainHold* _chain = nullptr;
};

namespace DiskPrune {
// Folds every disk-move helper instance of the disk back into its parent,
// each through an inline DiskPruneLro; refused (103) while the group has a
// move running.
TavError PruneDiskMoveHelperInstances(const Tav_DiskUUID& diskId, const Kernix::Ref<GroupState>& group, bool sync);
} // namespace DiskPrune

} // namespace TavServer
