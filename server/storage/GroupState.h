// GroupState: the one per-group object that every other per-group object
// shares (the group's managed object, its session handler, its storage
// handler, the active group and its disks, the group's long operations).
// It is the group's reader-writer lock, the place where the group's objects
// find each other, and the holder of the group-wide serialisation points:
// the group-operation lock, the per-disk mutexes, the instance lock and the
// slots of the running move and promote operations.
//
// A GroupState is found by group id through ObjectRegistry<GroupState>,
// which creates it on first lookup and forgets it once nobody but the
// registry holds it.
//
// The objects of higher layers are reached through the small interfaces
// declared here (GroupSessionHandler, GroupInternalInterface, GroupStatsInt,
// GroupLro); the layers that own them implement them.
//
// Threads: every method may be called from any thread. The references set
// by SetObjects and dropped by Release are read and changed under an
// internal lock (readers get their own counted reference); after Release a
// holder still sees the group id, the locks, the disk mutexes and the
// promote slot, but null handler, storage handler, statistics, group
// interface and move operation. Lock order of a group (the ranks of
// shared/LockRank.h): group-operation lock, per-disk mutex, instance lock,
// prune lock, per-disk chain lock, the GroupState's reader-writer lock, the
// promotion lock, the group's RequestLock. The synchronous prune passes take the prune lock
// after the GroupState's lock; they hold the instance lock, so no instance
// completion holds a chain lock meanwhile. Nothing that holds the request
// lock waits for a lock before it: the disk prunes wait for the request
// lock's holders to drain while they hold those.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/kernix/Object.h"
#include "server/core/SharedReadLock.h"
#include "server/core/StatsEvents.h"
#include "server/core/Timestamp.h"
#include "server/db/DbRow.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace Zulat {
class MoRef;
}
class DistDb;

namespace TavServer {

class ActiveGroup;
class GroupStorageHandler;

// What the group's objects need of its session handler.
class GroupSessionHandler : public virtual Kernix::Object {
public:
   // The handler marked a failover image of the group.
   virtual bool HasFailoverImage() const = 0;
   // The first begin makes the group report the replication state "prune";
   // the last end restores the previous one.
   virtual void BeginPrune() = 0;
   virtual void EndPrune() = 0;
   // The active group of the current session, or null.
   virtual Kernix::Ref<ActiveGroup> GetActiveGroup() const = 0;

protected:
   ~GroupSessionHandler() override = default;
};

// What the group's objects need of the group's managed object.
class GroupInternalInterface : public virtual Kernix::Object {
public:
   // Posts a re-read and publication of the group's state.
   virtual void NotifySirexState() = 0;
   // Recovery point objective, minutes.
   virtual uint32_t GetRpo() const = 0;
   // Unset: false.
   virtual std::optional<bool> GetAutoPin() const = 0;
   // The retention policy keeps independent instances.
   virtual bool IsIndependent() const = 0;
   // The independent policy asks for immutable instances.
   virtual bool HasImmutableInstances() = 0;
   // The replication manager's immutable snapshot cookie, as the group
   // forwards it; empty when none is set.
   virtual std::string GetImmutableCookie() = 0;
   // The time stamp of the group's latest completed instance, or none.
   virtual std::optional<Timestamp> GetLatestInstanceTime() = 0;
   // Unclaimed independent instances of the group.
   virtual uint32_t GetUnclaimedInstanceCount() = 0;
   virtual void MarkSyncPrune() = 0;
   virtual void ClearSyncPrune() = 0;
   // Collapses the group's instance hierarchy before a collapsing disk
   // extension.
   virtual TavError FlattenInstanceHierarchy() = 0;
   // Sessions of the group need a TLS connection and a login.
   virtual bool RequiresSecureConnection() const { return false; }
   // The site the group trusts; empty when none is set.
   virtual std::string GetTrustedSite() const { return std::string(); }

protected:
   ~GroupInternalInterface() override = default;
};

// The group's statistics (the statistics service's group counters, reached
// through the low counter interface of StatsEvents).
class GroupStatsInt : public virtual StatsCounters {
public:
   enum Counter : uint32_t {
      kInstancesAborted = kStatsInstancesAborted,
      kInstancesCompleted = kStatsInstancesCompleted
   };
   // Bytes counted in the in-progress delta-transfer record.
   virtual uint64_t InProgressDeltaBytes() const = 0;
   // Both in-progress traffic records back to zero counts, started now.
   virtual void ResetSyncTraffic() = 0;
   // A copy of the statistics the group publishes (in-memory counters:
   // an empty one).
   virtual Kernix::Ref<Tav::Replica::GroupStats> GetStatsCopy() const;
   // Starts from statistics the group stored (in-memory counters: ignored).
   virtual void LoadStats(const Tav::Replica::GroupStats& stats);

   // The statistics of a group object being made: the installed maker's
   // (the statistics service's), else in-memory counters.
   using Maker = std::function<Kernix::Ref<GroupStatsInt>(const Tav_UUID& groupId)>;
   static void SetMaker(Maker maker);
   static Kernix::Ref<GroupStatsInt> Make(const Tav_UUID& groupId);

protected:
   ~GroupStatsInt() override = default;
};

// Counters kept in memory only: the statistics of groups made where no
// statistics service runs (tests, tools).
class BasicGroupStats : public Kernix::ObjectImpl, public GroupStatsInt {
public:
   void UpdateCounter(uint32_t counter, int64_t delta) override;
   void AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops) override;
   uint64_t InProgressDeltaBytes() const override { return _deltaBytes.load(); }
   void ResetSyncTraffic() override { _deltaBytes = 0; }
   int64_t Counter(uint32_t counter) const { return counter < kCounters ? _counters[counter].load() : 0; }

private:
   static constexpr uint32_t kCounters = 18;
   std::atomic<int64_t> _counters[kCounters] = {};
   std::atomic<uint64_t> _deltaBytes{0};
};

// A running long operation of the group (a move, an image promotion), as
// the group's objects see it.
class GroupLro : public virtual Kernix::Object {
public:
   // The operation's task, named by errors of requests it refuses.
   virtual const Zulat::MoRef* GetTask() const = 0;

protected:
   ~GroupLro() override = default;
};

// A lock that another thread than the one that took it may release: a
// prune takes a disk's chain lock from inside its combine, on whichever
// thread reports the combine's progress, and releases it on its own.
// BasicLockable (std::unique_lock works over it); not recursive.
class DiskChainLock {
public:
   DiskChainLock() = default;
   DiskChainLock(const DiskChainLock&) = delete;
   DiskChainLock& operator=(const DiskChainLock&) = delete;

   void lock()
   {
      std::unique_lock<std::mutex> g(_m);
      _cv.wait(g, [this] { return !_held; });
      _held = true;
   }
   // REQUIRES: held.
   void unlock()
   {
      {
         std::lock_guard<std::mutex> g(_m);
         _held = false;
      }
      _cv.notify_all();
   }

private:
   std::mutex _m;
   std::condition_variable _cv;
   bool _held = false;
};

class GroupState : public SharedReadLock {
public:
   // Only the registry makes real states.
   explicit GroupState(const Tav_UUID& groupId);
   ~GroupState() override;
   GroupState(const GroupState&) = delete;
   GroupState& operator=(const GroupState&) = delete;

   std::string ToString() const override;
   const Tav_UUID& GetGroupId() const { return _groupId; }

   // Stores the six references (each may be null).
   void SetObjects(const Kernix::Ref<GroupSessionHandler>& handler, const Kernix::Ref<Kernix::Object>& errorReporter,
                   const Kernix::Ref<GroupStorageHandler>& storageHandler, const Kernix::Ref<GroupStatsInt>& stats,
                   const Kernix::Ref<GroupInternalInterface>& groupInterface,
                   const Kernix::Ref<TimestampState>& clockState);
   // The group is removed: drops the references, the image key, the clock
   // state and the move slot, closes the group's database in the engine
   // cache and unlists the state.
   void Release();

   Kernix::Ref<GroupSessionHandler> GetHandler() const;
   Kernix::Ref<Kernix::Object> GetErrorReporter() const;
   Kernix::Ref<GroupStorageHandler> GetStorageHandler() const;
   Kernix::Ref<GroupStatsInt> GetStats() const;
   Kernix::Ref<GroupInternalInterface> GetGroupInterface() const;
   Kernix::Ref<TimestampState> GetClockState() const;

   // Null key: no image.
   DbKey GetImageKey() const;
   void SetImageKey(const DbKey& key);
   void ClearImageKey() { SetImageKey(DbKey()); }
   bool IsDestroying() const { return _destroying.load(); }
   void SetDestroying(bool v) { _destroying.store(v); }

   // A record the group's resume depends on could not be written: the
   // operation that needed it stops where the group's records are, and
   // until the record can be written again the group refuses sessions and
   // management changes with a retriable fault that names the record; the
   // server and the other groups go on. probe writes that record again as
   // the group's database holds it (a write that changes nothing); its
   // success lifts the fence, and the group resumes from its records.
   // Returns the fault.
   TavError Fence(const std::string& record, const TavError& cause, std::function<TavError()> probe);
   // As Fence, for a record of the group's row: the probe writes the row's
   // last move status as it stands.
   TavError FenceOnGroupRow(const std::string& record, const TavError& cause);
   // NONE when the group is not fenced, or when its probe now succeeds (the
   // fence is lifted); the fault otherwise. The probe writes the group's
   // database: no lock of the group's may be held but the caller's own.
   TavError CheckFence();
   bool IsFenced() const;

   Kernix::Ref<GroupLro> GetMoveLro() const;
   void SetMoveLro(const Kernix::Ref<GroupLro>& lro);
   void ClearMoveLro() { SetMoveLro(nullptr); }
   Kernix::Ref<GroupLro> GetPromoteLro() const;
   void SetPromoteLro(const Kernix::Ref<GroupLro>& lro);
   void ClearPromoteLro() { SetPromoteLro(nullptr); }

   // The disk's mutex, made on first request; it lives as long as the state.
   std::mutex& GetDiskMutex(const Tav_DiskUUID& disk);
   // Held while the disk's chain cannot be opened: a prune holds it from the
   // last step of the combine of an instance into its parent (once the data
   // is merged, before the child's file goes) until the instances above lead
   // to the parent's file; the copy itself runs without it, so that a
   // snapshot of the disk goes on beside a long combine. The completion of
   // an instance takes it after the disk's mutex and the instance lock, and
   // before the group state's lock and the request lock. A prune that holds
   // it may block the disk's requests but takes none of the other locks.
   DiskChainLock& GetDiskChainLock(const Tav_DiskUUID& disk);

   // The group's corrected current time, over the cached clock state or
   // (none cached) one read from the group database for this call.
   TavError GetCurrentTime(Timestamp& now);
   // Never fails: errors are logged as ignored.
   Timestamp GetCurrentTimeOrDefault();

   // Ranked HIERARCHY and SYNCPRUNELOCK.
   RankRWLockableObjectImpl& GroupOperationLock() { return *_groupOpLock; }
   RankLockableObjectImpl& InstanceLock() { return *_instanceLock; }
   // Ranked PROMOTIONSETTLE. Held while what an unfinished promotion left is
   // settled, and waited for by a promotion once its slot is set: a running
   // promotion's disks are settled by no one else. Taken after the
   // GroupState's lock; its holder takes no lock of the group before the
   // request lock, and a promotion waits for it only once it has let the
   // group's locks go, so that no reader or writer of the group waits for
   // another's settle through it.
   RankLockableObjectImpl& PromotionLock() { return *_promotionLock; }
   // Keeps the group's prune passes apart, synchronous and asynchronous
   // alike: a pass holds it for its whole length, also while an
   // asynchronous one runs without the group-operation lock. Re-entrant on
   // one thread (a pass prunes instance by instance). Taken after the
   // group-operation and instance locks (by the synchronous passes after the
   // GroupState's lock too); its holder takes no other lock of the group
   // but a disk's chain lock, and may wait for the request lock to drain.
   std::recursive_mutex& PruneLock() { return _pruneLock; }

private:
   const Tav_UUID _groupId;
   const std::string _groupIdText;
   mutable std::mutex _refsLock; // guards the references and the image key
   DbKey _imageKey;
   std::atomic<bool> _destroying{false};
   TavError FenceFault() const; // REQUIRES: _fenceLock held
   mutable std::mutex _fenceLock;
   std::atomic<bool> _fenced{false};
   std::string _fenceRecord;
   TavError _fenceCause;
   std::function<TavError()> _fenceProbe;
   Kernix::Ref<GroupSessionHandler> _handler;
   Kernix::Ref<Kernix::Object> _errorReporter;
   Kernix::Ref<GroupStorageHandler> _storageHandler;
   Kernix::Ref<GroupStatsInt> _stats;
   Kernix::Ref<GroupInternalInterface> _groupInterface;
   Kernix::Ref<GroupLro> _moveLro;
   Kernix::Ref<GroupLro> _promoteLro;
   Kernix::Ref<TimestampState> _clockState;
   std::mutex _diskMutexLock;
   struct DiskLocks {
      std::mutex disk;
      DiskChainLock chain;
   };
   std::unordered_map<Tav_DiskUUID, std::unique_ptr<DiskLocks>, TavUUIDHash> _diskMutexes;
   DiskLocks& LocksOf(const Tav_DiskUUID& disk);
   Kernix::Ref<RankRWLockableObjectImpl> _groupOpLock;
   Kernix::Ref<RankLockableObjectImpl> _instanceLock;
   Kernix::Ref<RankLockableObjectImpl> _promotionLock;
   std::recursive_mutex _pruneLock;
};

// Keeps a time read from the group's database from lying ahead of the
// group's present: the group's clock adjustment (stored in that database)
// moves instead. Uses the group's cached clock when its state has one. The
// database layer calls it for every instance and file time it reads; the
// caller never sees an error.
void EnsureGroupTimeNotInFuture(const Timestamp& t, DistDb* db);

template <class T>
class ObjectRegistry;

// Every GroupState of the process, by group id.
template <>
class ObjectRegistry<GroupState> {
public:
   // lookupOnly clear: a missing state is made and listed. lookupOnly set:
   // a missing state yields null. Each lookup may first purge states that
   // only the registry holds.
   static Kernix::Ref<GroupState> Get(const Tav_UUID& groupId, bool lookupOnly);
   // At shutdown: takes and releases every listed state's write lock, so
   // that operations inside a group have left it.
   static void GrabAndReleaseAll();
   // Unlists the state of groupId if it is state (GroupState::Release).
   static void Forget(const Tav_UUID& groupId, const GroupState* state);
   static size_t CountForTest();
};

// Holds the group-operation lock exclusively for its lifetime; with
// markSyncPrune the group reports the prune state from construction on
// (also while it still waits for the lock).
class GroupOperationGuard {
public:
   GroupOperationGuard(const Kernix::Ref<GroupState>& state, bool markSyncPrune);
   ~GroupOperationGuard();
   GroupOperationGuard(const GroupOperationGuard&) = delete;
   GroupOperationGuard& operator=(const GroupOperationGuard&) = delete;

private:
   Kernix::Ref<GroupState> _state;
   bool _marked;
};

// Holds the group-operation lock shared for its lifetime.
class GroupOperationReadGuard {
public:
   explicit GroupOperationReadGuard(const Kernix::Ref<GroupState>& state);
   ~GroupOperationReadGuard();
   GroupOperationReadGuard(const GroupOperationReadGuard&) = delete;
   GroupOperationReadGuard& operator=(const GroupOperationReadGuard&) = delete;

private:
   Kernix::Ref<GroupState> _state;
};

} // namespace TavServer
