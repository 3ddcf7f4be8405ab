/*
 * Keeps one shared state per group in a process-wide map and hands out the group's object
 * references, locks, clock and write fence through it. ObjectRegistry makes a state on first
 * lookup, purges those only the map still refers to, and unlists one when Release calls Forget.
 * References, fence and per-disk locks sit behind separate small mutexes, so a slow fence probe
 * holds up no getter. The operation guards wrap work in the group-operation lock, and a marking
 * guard announces its prune before it waits for that lock.
 */
#include "server/storage/GroupState.h"

#include <unordered_map>
#include <vector>

#include "platform/kernix/Logger.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DistDb.h"
#include "server/storage/GroupStorageHandler.h"
#include "shared/TavErrorCode.h"
#include "shared/TavErrorFlag.h"
#include "shared/TavLogger.h"

namespace TavServer {

void BasicGroupStats::UpdateCounter(uint32_t counter, int64_t delta)
{
   // An index past the array is dropped without an error: with 18 counters, 17 is the last that
   // counts and 18 changes nothing.
   if (counter < kCounters) {
      _counters[counter] += delta;
   }
}

void BasicGroupStats::AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t /*ops*/)
{
   // Only inbound traffic of type 0 feeds the byte count that InProgressDeltaBytes returns; other
   // types, outbound traffic and the operation count leave no trace.
   if (type == 0 && direction == kTrafficInbound) {
      _deltaBytes += bytes;
   }
}

namespace {
std::mutex gStatsMakerLock;
GroupStatsInt::Maker gStatsMaker;
} // namespace

Kernix::Ref<Tav::Replica::GroupStats> GroupStatsInt::GetStatsCopy() const
{
   return Kernix::Ref<Tav::Replica::GroupStats>(new Tav::Replica::GroupStats());
}

void GroupStatsInt::LoadStats(const Tav::Replica::GroupStats&) {}

void GroupStatsInt::SetMaker(Maker maker)
{
   std::lock_guard<std::mutex> guard(gStatsMakerLock);
   gStatsMaker = std::move(maker);
}

Kernix::Ref<GroupStatsInt> GroupStatsInt::Make(const Tav_UUID& groupId)
{
   // The maker is copied under the lock and called without it, so it may take its time or even
   // call SetMaker without a deadlock. A maker installed meanwhile serves only later calls.
   Maker maker;
   {
      std::lock_guard<std::mutex> guard(gStatsMakerLock);
      maker = gStatsMaker;
   }
   if (maker) {
      if (Kernix::Ref<GroupStatsInt> made = maker(groupId)) {
         return made;
      }
   }
   // Reached when no maker is installed and also when the maker returned null, so the caller gets
   // usable counters in both cases.
   return Kernix::Ref<GroupStatsInt>(new BasicGroupStats());
}

namespace {

// The lock guards the map and the lookup count alike. The map's own reference counts as one, which
// is why Get reads a reference count of 1 as "held by nobody else".
struct Registry {
   std::mutex lock;
   std::unordered_map<std::string, Kernix::Ref<GroupState>> map;
   int32_t lookups = 0;
};

Registry& TheRegistry()
{
   static Registry registry;
   return registry;
}

} // namespace

GroupState::GroupState(const Tav_UUID& groupId)
   : _groupId(groupId),
     _groupIdText(::ToString(groupId)),
     _groupOpLock(new RankRWLockableObjectImpl(LockRank::HIERARCHY)),
     _instanceLock(new RankLockableObjectImpl(LockRank::SYNCPRUNELOCK)),
     _promotionLock(new RankLockableObjectImpl(LockRank::PROMOTIONSETTLE))
{}

GroupState::~GroupState() = default;

std::string GroupState::ToString() const { return _groupIdText; }

TavError GroupState::FenceFault() const
{
   TavError fault = TavError::NewTav(TavErrorCode::DbOperationFailed);
   fault.SetFlag(TavErrorFlag::Retriable);
   return fault.Comment("Group %1 is stopped: its record of %2 could not be written (%3). The group resumes from its "
                        "records once that write can be made; try again later",
                        _groupIdText, _fenceRecord, _fenceCause.Summarize());
}

// Record, cause and probe are replaced together under the lock, so a fault built later describes
// one and the same failure.
TavError GroupState::Fence(const std::string& record, const TavError& cause, std::function<TavError()> probe)
{
   TavError fault;
   {
      std::lock_guard<std::mutex> g(_fenceLock);
      _fenceRecord = record;
      _fenceCause = TavError::Dup(cause);
      _fenceProbe = std::move(probe);
      _fenced = true;
      // Built before the lock is let go, because FenceFault reads the record and cause just
      // stored. The log line below uses only the arguments and the constant id text, so it needs
      // no lock.
      fault = FenceFault();
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR,
                        "Group %1 stops and refuses sessions and changes: cannot write its record of %2: %3",
                        _groupIdText, record, cause.Summarize());
   return fault;
}

TavError GroupState::FenceOnGroupRow(const std::string& record, const TavError& cause)
{
   const Tav_UUID group = _groupId;
   // The probe is kept in the state and may run much later, so it captures the group id by value
   // rather than a reference to a local.
   return Fence(record, cause, [group] {
      return DistDb::RouteAnd(group, [&](DistDb& db) {
         DbGroupInfo row;
         TavError err = db.GetGroupInfo(group, row);
         // The status just read is written back unchanged: the write proves that the row can be
         // written without altering it. A failed read counts as a failed probe and keeps the fence
         // up.
         return err ? err : db.SetGroupLastMoveTaskStatus(group, row.lastMoveTaskStatus);
      });
   });
}

// Works in three steps: a look at the atomic flag without the lock, which keeps the usual unfenced
// case cheap; the probe, run on a copy outside the lock; then the verdict under the lock again.
TavError GroupState::CheckFence()
{
   if (!_fenced.load())
      return TavError::NONE;
   std::function<TavError()> probe;
   {
      std::lock_guard<std::mutex> g(_fenceLock);
      if (!_fenced.load())
         return TavError::NONE;
      // Copied so that the database write runs without _fenceLock; otherwise a slow write would
      // block Fence and the other checks.
      probe = _fenceProbe;
   }
   // A fence set with an empty probe is lifted by the first check.
   TavError err = probe ? probe() : TavError::NONE;
   std::lock_guard<std::mutex> g(_fenceLock);
   // Another thread may have lifted the fence while this probe ran; its result stands, whatever
   // this probe returned.
   if (!_fenced.load())
      return TavError::NONE;
   if (err) {
      // The fault names the latest failure, not the one that first raised the fence.
      _fenceCause = TavError::Dup(err);
      return FenceFault();
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Group %1 can write its record of %2 again: it resumes from its records", _groupIdText,
                        _fenceRecord);
   _fenced = false;
   _fenceProbe = nullptr;
   _fenceCause = TavError::NONE;
   return TavError::NONE;
}

bool GroupState::IsFenced() const { return _fenced.load(); }

void GroupState::SetObjects(const Kernix::Ref<GroupSessionHandler>& handler,
                            const Kernix::Ref<Kernix::Object>& errorReporter,
                            const Kernix::Ref<GroupStorageHandler>& storageHandler,
                            const Kernix::Ref<GroupStatsInt>& stats,
                            const Kernix::Ref<GroupInternalInterface>& groupInterface,
                            const Kernix::Ref<TimestampState>& clockState)
{
   std::lock_guard<std::mutex> g(_refsLock);
   _handler = handler;
   _errorReporter = errorReporter;
   _storageHandler = storageHandler;
   _stats = stats;
   _groupInterface = groupInterface;
   _clockState = clockState;
}

void GroupState::Release()
{
   // The references are dropped outside the lock: their destructors may
   // come back to this state.
   Kernix::Ref<GroupSessionHandler> handler;
   Kernix::Ref<Kernix::Object> reporter;
   Kernix::Ref<GroupStorageHandler> storage;
   Kernix::Ref<GroupStatsInt> stats;
   Kernix::Ref<GroupInternalInterface> group;
   Kernix::Ref<GroupLro> move;
   Kernix::Ref<TimestampState> clock;
   {
      std::lock_guard<std::mutex> g(_refsLock);
      handler.swap(_handler);
      reporter.swap(_errorReporter);
      storage.swap(_storageHandler);
      stats.swap(_stats);
      group.swap(_groupInterface);
      move.swap(_moveLro);
      clock.swap(_clockState);
      _imageKey = DbKey();
   }
   // Done after the references are swapped out and _refsLock is free, so the getters already yield
   // null while the database is being closed.
   DbEngineCache::Get().RemoveGroup(_groupId);
   // Passing this makes Forget leave alone a newer state listed under the same id. It comes last
   // because it drops the map's reference to this object.
   ObjectRegistry<GroupState>::Forget(_groupId, this);
}

// The returned reference is copied before the guard goes out of scope, so its count is raised
// under the lock and a concurrent Release cannot drop the object in between.
#define TAV_GROUPSTATE_GETTER(Type, Name, field) \
   Kernix::Ref<Type> GroupState::Name() const    \
   {                                             \
      std::lock_guard<std::mutex> g(_refsLock);  \
      return field;                              \
   }
TAV_GROUPSTATE_GETTER(GroupSessionHandler, GetHandler, _handler)
TAV_GROUPSTATE_GETTER(Kernix::Object, GetErrorReporter, _errorReporter)
TAV_GROUPSTATE_GETTER(GroupStorageHandler, GetStorageHandler, _storageHandler)
TAV_GROUPSTATE_GETTER(GroupStatsInt, GetStats, _stats)
TAV_GROUPSTATE_GETTER(GroupInternalInterface, GetGroupInterface, _groupInterface)
TAV_GROUPSTATE_GETTER(TimestampState, GetClockState, _clockState)
TAV_GROUPSTATE_GETTER(GroupLro, GetMoveLro, _moveLro)
TAV_GROUPSTATE_GETTER(GroupLro, GetPromoteLro, _promoteLro)
#undef TAV_GROUPSTATE_GETTER

DbKey GroupState::GetImageKey() const
{
   std::lock_guard<std::mutex> g(_refsLock);
   return _imageKey;
}

void GroupState::SetImageKey(const DbKey& key)
{
   std::lock_guard<std::mutex> g(_refsLock);
   _imageKey = key;
}

void GroupState::SetMoveLro(const Kernix::Ref<GroupLro>& lro)
{
   // Declared before the guard and swapped with the slot, so the previous operation's reference is
   // dropped only after _refsLock is released. Its destructor may then call back into this state.
   Kernix::Ref<GroupLro> old = lro;
   std::lock_guard<std::mutex> g(_refsLock);
   _moveLro.swap(old);
}

void GroupState::SetPromoteLro(const Kernix::Ref<GroupLro>& lro)
{
   Kernix::Ref<GroupLro> old = lro;
   std::lock_guard<std::mutex> g(_refsLock);
   _promoteLro.swap(old);
}

GroupState::DiskLocks& GroupState::LocksOf(const Tav_DiskUUID& disk)
{
   std::lock_guard<std::mutex> g(_diskMutexLock);
   auto& slot = _diskMutexes[disk];
   if (!slot) {
      slot = std::make_unique<DiskLocks>();
   }
   // The reference outlives the lock because each entry is a separate heap object: a rehash of the
   // map moves the pointer, not the locks, and no entry is erased while the state lives.
   return *slot;
}

std::mutex& GroupState::GetDiskMutex(const Tav_DiskUUID& disk) { return LocksOf(disk).disk; }

DiskChainLock& GroupState::GetDiskChainLock(const Tav_DiskUUID& disk) { return LocksOf(disk).chain; }

TavError GroupState::GetCurrentTime(Timestamp& now)
{
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      TavError err;
      Kernix::Ref<TimestampState> state = GetClockState();
      if (!state) {
         // The state made here serves this call only and is not put into _clockState.
         state = TimestampState::Create([&db](int64_t& adjustment) { return db.GetTimeAdjustment(adjustment); }, err);
         if (err || !state) {
            // A null state without an error still has to fail, or the caller would take an unset
            // time for the present.
            return err ? err : TavError::New().Comment("While reading the group's clock state");
         }
      }
      now = state->Now([&db](int64_t adjustment) { return db.SetTimeAdjustment(adjustment); }, err);
      return err;
   });
}

Timestamp GroupState::GetCurrentTimeOrDefault()
{
   Timestamp now;
   TavError err = GetCurrentTime(now);
   if (!err) {
      return now;
   }
   err.Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
   // The fallback prefers the group's cached clock, and uses the default one only when none is
   // cached. It does not go back to the database, which may be what just failed.
   Kernix::Ref<TimestampState> state = GetClockState();
   if (!state) {
      state = TavTimeUtil::CreateDefaultTimestampState();
   }
   return TavTimeUtil::Now(*state);
}

Kernix::Ref<GroupState> ObjectRegistry<GroupState>::Get(const Tav_UUID& groupId, bool lookupOnly)
{
   Registry& r = TheRegistry();
   std::vector<Kernix::Ref<GroupState>> purged; // destroyed after the lock is released
   std::lock_guard<std::mutex> g(r.lock);
   ++r.lookups;
   // Spreads the cost of the scan over many lookups: with 10 listed states the fifth lookup since
   // the last purge scans the map. With one state the limit is 1 / 2 = 0, so each lookup scans.
   if (!r.map.empty() && r.lookups >= static_cast<int32_t>(r.map.size()) / 2) {
      for (auto it = r.map.begin(); it != r.map.end();) {
         // A count of 1 cannot rise here, since new references are handed out under this lock. The
         // state being asked for is not spared: if only the map held it, it goes and the code
         // below makes a fresh one or returns null.
         if (it->second->GetRefCount() == 1) {
            purged.push_back(std::move(it->second));
            it = r.map.erase(it);
         } else {
            ++it;
         }
      }
      r.lookups = 0;
   }
   const std::string key = ::ToString(groupId);
   auto it = r.map.find(key);
   if (it != r.map.end()) {
      return it->second;
   }
   if (lookupOnly) {
      return nullptr;
   }
   Kernix::Ref<GroupState> state(new GroupState(groupId));
   r.map.emplace(key, state);
   return state;
}

void ObjectRegistry<GroupState>::GrabAndReleaseAll()
{
   std::unordered_map<std::string, Kernix::Ref<GroupState>> copy;
   {
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> g(r.lock);
      // The copied references keep the states alive and let the write locks be waited for without
      // the registry's lock, which operations still inside a group may need to finish.
      copy = r.map;
   }
   for (auto& [id, state] : copy) {
      state->WriteLock();
      state->Unlock();
   }
}

void ObjectRegistry<GroupState>::Forget(const Tav_UUID& groupId, const GroupState* state)
{
   // Declared before the guard, so a state whose last reference this was is destroyed after the
   // registry's lock is free. A null state argument unlists whatever is listed under the id.
   Kernix::Ref<GroupState> dropped;
   Registry& r = TheRegistry();
   std::lock_guard<std::mutex> g(r.lock);
   auto it = r.map.find(::ToString(groupId));
   if (it != r.map.end() && (state == nullptr || it->second.get() == state)) {
      dropped = std::move(it->second);
      r.map.erase(it);
   }
}

size_t ObjectRegistry<GroupState>::CountForTest()
{
   Registry& r = TheRegistry();
   std::lock_guard<std::mutex> g(r.lock);
   return r.map.size();
}

GroupOperationGuard::GroupOperationGuard(const Kernix::Ref<GroupState>& state, bool markSyncPrune)
   : _state(state),
     _marked(markSyncPrune)
{
   if (_marked) {
      _state->WriteLock();
      if (auto group = _state->GetGroupInterface()) {
         group->MarkSyncPrune();
      }
      if (auto handler = _state->GetHandler()) {
         handler->BeginPrune();
      }
      // Let go before the wait below: the group-operation lock comes first in the lock order, so
      // waiting for it with the state's lock held could deadlock.
      _state->Unlock();
   }
   _state->GroupOperationLock().WriteLock();
}

GroupOperationGuard::~GroupOperationGuard()
{
   // The prune ends while the group-operation lock is still held. A second marking guard waiting
   // for that lock has already called BeginPrune, so the group goes on reporting the prune between
   // the two.
   if (_marked) {
      if (auto handler = _state->GetHandler()) {
         _state->WriteLock();
         handler->EndPrune();
         if (auto group = _state->GetGroupInterface()) {
            group->ClearSyncPrune();
         }
         _state->Unlock();
      }
   }
   _state->GroupOperationLock().Unlock();
}

GroupOperationReadGuard::GroupOperationReadGuard(const Kernix::Ref<GroupState>& state)
   : _state(state)
{
   _state->GroupOperationLock().ReadLock();
}

GroupOperationReadGuard::~GroupOperationReadGuard() { _state->GroupOperationLock().Unlock(); }

void EnsureGroupTimeNotInFuture(const Timestamp& t, DistDb* db)
{
   if (db == nullptr) {
      return;
   }
   // Looked up, not made: a group nobody holds has no cached clock, and
   // the call then reads the stored adjustment itself.
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(db->GetGroupId(), true);
   // The local reference keeps the clock alive for the call below, which gets only a raw pointer.
   Kernix::Ref<TimestampState> cached = state ? state->GetClockState() : nullptr;
   TavTimeUtil::EnsureTimestampNotInFuture(
      t, cached.get(), [db](int64_t& adjustment) { return db->GetTimeAdjustment(adjustment); },
      [db](int64_t adjustment) { return db->SetTimeAdjustment(adjustment); });
}

} // namespace TavServer
