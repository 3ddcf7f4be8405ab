/*
 * Serves the read-only view of a replication group from an in-memory list of instances kept newest
 * first. SetInstanceListLocked swaps in a new list, rebuilds the index by key and records property
 * changes, while the getters take the read lock and hand out references from that list. Plain
 * queries are answered from the list alone. The Ex queries pick instances under the object's lock
 * and then build the detailed data under the group state's lock, which is why the two locks have a
 * fixed order. One listener reference is held from construction to destruction and follows the
 * encryption setting.
 */
#include "server/replica/BaseGroupImpl.h"

#include <algorithm>
#include <thread>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/NetworkListeners.h"
#include "server/core/Timestamp.h"
#include "server/replica/BaseGroupImplOptions.h"
#include "shared/TavLogger.h"
#include "shared/ZulatObjMemoryConsumption.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::MiscLog(), level, fmt, args...);
}

// Seconds of a snapshot time text; 0 for an unset one, -1 for a malformed one.
int64_t ParseQueryTime(const Kernix::Optional<std::string>& text)
{
   return text.IsSet() ? Timestamp::ParseDateTime(text.GetValue()) : 0;
}

} // namespace

// _portSecure starts out equal to the configuration's encryption flag, but from then on it records
// which listener the reference is really held on. MovePortRef and the destructor release by this
// field and not by the configuration, whose flag may be changed at another moment.
BaseGroupImpl::BaseGroupImpl(const Tav_UUID& groupId, int32_t rpo, const RetentionPolicyRef& policy,
                             bool clientEncryptionRequired, const std::string& trustedSite, bool autoPin,
                             const Kernix::Optional<int32_t>& maxIncrementalSnapshots)
   : TavServerManagedObjectImpl(MoIdFor(groupId)),
     _groupId(groupId),
     _config(new Tav::Replica::ReplicationConfig()),
     _stats(GroupStatsInt::Make(groupId)),
     _portSecure(clientEncryptionRequired)
{
   _config->rpo = rpo;
   _config->policy = policy;
   _config->clientEncryptionRequired = clientEncryptionRequired;
   _config->trustedSite = trustedSite;
   _config->autoPin = autoPin;
   _config->maxIncrementalSnapshots = maxIncrementalSnapshots;
   NetworkListeners::AddGroupPortRef(_portSecure);
}

BaseGroupImpl::~BaseGroupImpl() { NetworkListeners::ReleaseGroupPortRef(_portSecure); }

const char* BaseGroupImpl::StateToString(ReplicationState state)
{
   switch (state) {
      case ReplicationState::passive: return REPLICATIONSTATE_PASSIVE;
      case ReplicationState::opened: return REPLICATIONSTATE_OPENED;
      case ReplicationState::fullsync: return REPLICATIONSTATE_FULLSYNC;
      case ReplicationState::mdv: return REPLICATIONSTATE_MDV;
      case ReplicationState::prune: return REPLICATIONSTATE_PRUNE;
      case ReplicationState::paused: return REPLICATIONSTATE_PAUSED;
      case ReplicationState::diskresize: return REPLICATIONSTATE_DISKRESIZE;
      default: return REPLICATIONSTATE_UNKNOWN;
   }
}

void BaseGroupImpl::MovePortRef(bool secure)
{
   // Without this return an unchanged setting would still release and take the reference again,
   // and the count could touch zero in between if this group is the listener's last user.
   if (secure == _portSecure) {
      return;
   }
   NetworkListeners::ReleaseGroupPortRef(_portSecure);
   _portSecure = secure;
   NetworkListeners::AddGroupPortRef(_portSecure);
}

bool BaseGroupImpl::ConfigRequiresEncryptionLocked() const
{
   // An unset flag counts as encryption not required.
   return _config->clientEncryptionRequired.GetValueOr(false);
}

std::string BaseGroupImpl::GetState()
{
   Kernix::System::ScopedReadLock lock(*this);
   return StateToString(_state);
}

// Needs no lock because _groupId is const.
std::string BaseGroupImpl::GetId() { return ::ToString(_groupId); }

void BaseGroupImpl::GetRepConfig(Kernix::Ref<Tav::Replica::ReplicationConfig>& result)
{
   Kernix::System::ScopedReadLock lock(*this);
   // Hands out a reference to the shared configuration object, not a copy, so the lock covers only
   // the reading of the pointer.
   result = _config;
}

void BaseGroupImpl::GetGroupStats(Kernix::Ref<Tav::Replica::GroupStats>& result)
{
   Kernix::System::ScopedReadLock lock(*this);
   // Statistics go out as a copy, unlike the configuration. Without a statistics object the caller
   // gets an empty GroupStats and not null.
   result = _stats ? _stats->GetStatsCopy() : Kernix::Ref<Tav::Replica::GroupStats>(new Tav::Replica::GroupStats());
}

// Compares the reporting windows of the old and the new list by key, records the differences, and
// only then replaces the members. For example, with a window of 2, going from [b, a] to [c, b, a]
// records a as removed and c as added, although a is still in the list.
void BaseGroupImpl::SetInstanceListLocked(std::vector<InstanceRef> newestFirst)
{
   // Only the reporting window (the newest maxNumOfReportedLatestInstances)
   // is published element by element: an instance that leaves the window is
   // reported removed although it stays listed.
   struct ByKey {
      bool operator()(const DbKey& a, const DbKey& b) const { return DbKey::Compare(a, b) < 0; }
   };
   const int32_t max = BaseGroupImplOptions::maxNumOfReportedLatestInstances;
   // Builds the window as a map so that membership can be tested by key. A max of zero or less
   // means no limit, and the whole list is the window.
   auto window = [max](const std::vector<InstanceRef>& list) {
      std::map<DbKey, InstanceRef, ByKey> w;
      const size_t n = max > 0 ? std::min(list.size(), static_cast<size_t>(max)) : list.size();
      for (size_t i = 0; i < n; ++i) {
         w.emplace(list[i]->GetInstanceKey(), list[i]);
      }
      return w;
   };
   // Both windows have to be built before the list is moved into _instanceList below, since the
   // old list is gone after that.
   const auto oldWindow = window(_instanceList);
   const auto newWindow = window(newestFirst);
   const bool independent = PublishesIndependentInstances();
   for (const auto& [k, inst] : oldWindow) {
      if (newWindow.count(k) == 0) {
         Log(Logger::LEVEL_TRIVIA, "removing instance %1", inst->key);
         RecordRemove("latestInstances[]", inst->key);
         if (independent) {
            RecordRemove("latestIndependentInstances[]", inst->key);
         }
      }
   }
   for (const auto& [k, inst] : newWindow) {
      if (oldWindow.count(k) == 0) {
         Log(Logger::LEVEL_VERBOSE, "adding instance %1", inst->key);
         RecordAdd("latestInstances[]", inst->key);
      }
   }
   _instanceList = std::move(newestFirst);
   // The index is rebuilt from nothing, so keys that left the list cannot linger in it. It covers
   // the whole list and not just the window, so GetInstanceDataEx also finds instances that are no
   // longer reported.
   _instanceIndex.clear();
   for (const InstanceRef& inst : _instanceList) {
      Log(Logger::LEVEL_TRIVIA, "Updated instancemap with %1", inst->key);
      _instanceIndex[inst->key] = inst;
   }
   // The estimate walks the list and the index, so it is computed only when the channel will
   // really log it.
   if (TavLogger::DiagLog()->IsEnabled(Logger::LEVEL_VERBOSE)) {
      Kernix::Service::Log(TavLogger::DiagLog(), Logger::LEVEL_VERBOSE, "Group %1 has %2 instances taking %3 bytes",
                           ::ToString(_groupId), static_cast<uint64_t>(_instanceList.size()), InstanceMemoryLocked());
   }
   // parentId is written here, under the write lock, so that readers that
   // share the objects never write them.
   for (size_t i = _instanceList.size(); i > 1; --i) {
      // With three instances, i = 3 links element 1 to element 2 and i = 2 links element 0 to
      // element 1. Lists of none or one skip the loop, and the oldest element's parentId is not
      // touched.
      _instanceList[i - 2]->parentId = _instanceList[i - 1]->key;
   }
   InstanceRef latest = _instanceList.empty() ? nullptr : _instanceList.front();
   // Compares object identity and not keys, so a new object for the same instance also counts as a
   // change. An emptied list turns the latest instance into null and is recorded as well, unless
   // it was null before.
   if (latest.get() != _latestInstance.get()) {
      _latestInstance = latest;
      RecordAssign("latestInstance");
   }
}

void BaseGroupImpl::GetLatestInstances(Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceData>>& result)
{
   result = new Zulat::DataArray<Tav::Replica::GroupInstanceData>();
   Kernix::System::ScopedReadLock lock(*this);
   size_t count = _instanceList.size();
   // Uses the same limit as the window in SetInstanceListLocked, so that the returned array agrees
   // with the recorded property changes. Zero or less returns the whole list.
   if (BaseGroupImplOptions::maxNumOfReportedLatestInstances > 0) {
      count = std::min(count, static_cast<size_t>(BaseGroupImplOptions::maxNumOfReportedLatestInstances));
   }
   Log(Logger::LEVEL_TRIVIA, "maxInstanceNum is %1 ", count);
   for (size_t i = 0; i < count; ++i) {
      result->items.emplace_back(_instanceList[i].get());
   }
}

void BaseGroupImpl::GetLatestInstance(Kernix::Ref<Tav::Replica::GroupInstanceData>& result)
{
   Kernix::System::ScopedReadLock lock(*this);
   result = _latestInstance.get();
}

std::optional<std::string> BaseGroupImpl::ParentKeyOf(const std::string& key)
{
   // Finds the parent by position in the list and not through the published parentId, so the
   // answer follows the list order as it is under this lock.
   Kernix::System::ScopedReadLock lock(*this);
   for (size_t i = 0; i < _instanceList.size(); ++i) {
      if (_instanceList[i]->key == key) {
         if (i + 1 < _instanceList.size()) {
            return _instanceList[i + 1]->key;
         }
         return std::nullopt;
      }
   }
   return std::nullopt;
}

// An object held by both the list and the index is counted twice on purpose. With two listed
// instances the fixed part is 24 + 16 + 48 = 88 bytes, to which the object sizes and the key
// lengths are added.
int64_t BaseGroupImpl::InstanceMemoryLocked() const
{
   // The list's and the index's own overhead, then each object once per
   // container that holds it.
   int64_t bytes = 24 + 8 * static_cast<int64_t>(_instanceList.size());
   for (const InstanceRef& inst : _instanceList) {
      bytes += GetZulatObjectMemoryConsumption(inst.get());
   }
   bytes += 48;
   for (const auto& [key, inst] : _instanceIndex) {
      bytes += GetZulatObjectMemoryConsumption(inst.get()) + static_cast<int64_t>(key.size());
   }
   return bytes;
}

uint32_t BaseGroupImpl::CountBaseDiskInstancesLocked() const
{
   uint32_t n = 0;
   for (const InstanceRef& inst : _instanceList) {
      n += inst->HasBaseDisk() ? 1 : 0;
   }
   return n;
}

// Walks the list from newest to oldest and relies on that order to stop early. With start 100, end
// 200 and snapshot times 250, 180 and 90, it skips 250, takes 180 and stops at 90. Both bounds are
// inclusive. An empty result is a success, while errors come only from the times in the spec.
TavError BaseGroupImpl::QueryInstances(const Tav::Replica::InstanceQuerySpec& spec, bool withLimit,
                                       std::vector<Kernix::Ref<Tav::Replica::GroupInstanceData>>& out, bool& truncated)
{
   out.clear();
   truncated = false;
   const int64_t start = ParseQueryTime(spec.startTime);
   const int64_t end = ParseQueryTime(spec.endTime);
   // Both times are checked before returning, so that one error can name both malformed fields.
   // GetValue is reached only for a time that is set, because an unset one parses to 0.
   if (start == -1 || end == -1) {
      TavError err = TavError::NewTav(TavErrorCode::QueryTimeFormat);
      if (start == -1) {
         err.Comment("startTime(%1) has invalid format", spec.startTime.GetValue());
      }
      if (end == -1) {
         err.Comment("endTime(%1) has invalid format", spec.endTime.GetValue());
      }
      return err;
   }
   if (end > 0 && start > end) {
      return TavError::NewTav(TavErrorCode::QueryStartAfterEnd).Comment("startTime is larger than endTime");
   }
   Kernix::System::ScopedReadLock lock(*this);
   if (_instanceList.empty()) {
      return TavError::NONE;
   }
   // The newest instance is already older than the start, so nothing can match. The next test does
   // the same for an end that lies before the oldest instance.
   if (start > 0 && start > _instanceList.front()->GetSnapshotSeconds()) {
      return TavError::NONE;
   }
   if (end > 0 && end < _instanceList.back()->GetSnapshotSeconds()) {
      return TavError::NONE;
   }
   const int64_t limit =
      spec.maxInstances.IsSet() ? spec.maxInstances.GetValue() : BaseGroupImplOptions::maxNumOfReportedLatestInstances;
   int64_t taken = 0;
   for (const InstanceRef& inst : _instanceList) {
      // Tested before the entry is looked at, so truncated says that the walk stopped with entries
      // left, not that one of them would have matched.
      if (withLimit && taken >= limit) {
         truncated = true;
         return TavError::NONE;
      }
      if (spec.quiesced.GetValueOr(false) &&
          inst->quiescedType == Tav::Replica::VirtualMachineInstance::QuiescedType::none) {
         continue;
      }
      const int64_t t = inst->GetSnapshotSeconds();
      // Too new for the range, but older entries follow, so the walk goes on.
      if (end > 0 && t > end) {
         continue;
      }
      // Everything after this entry is older still, so the walk can end. A negative snapshot time
      // is treated as 0, which keeps an unset start (0) from ever ending the walk.
      if (start > std::max<int64_t>(t, 0)) {
         return TavError::NONE;
      }
      out.emplace_back(inst.get());
      ++taken;
   }
   return TavError::NONE;
}

void BaseGroupImpl::GetInstances(Tav::Replica::InstanceQuerySpec* querySpec,
                                 Kernix::Ref<Tav::Replica::InstanceQueryResult>& result)
{
   Tav::Replica::InstanceQuerySpec empty;
   std::vector<Kernix::Ref<Tav::Replica::GroupInstanceData>> found;
   bool truncated = false;
   // A null querySpec behaves like an empty one, with no time range and the default limit.
   TavError err = QueryInstances(querySpec ? *querySpec : empty, true, found, truncated);
   if (err) {
      err.ThrowZulatExc();
   }
   result = new Tav::Replica::InstanceQueryResult();
   result->instances = new Zulat::DataArray<Tav::Replica::GroupInstanceData>();
   result->instances->items = std::move(found);
   result->truncated = truncated;
}

int BaseGroupImpl::GetInstanceCount(Tav::Replica::InstanceQuerySpec* querySpec)
{
   Tav::Replica::InstanceQuerySpec empty;
   std::vector<Kernix::Ref<Tav::Replica::GroupInstanceData>> found;
   bool truncated = false;
   // Runs the same query without a limit, so maxInstances in the spec has no effect on the count.
   TavError err = QueryInstances(querySpec ? *querySpec : empty, false, found, truncated);
   if (err) {
      err.ThrowZulatExc();
   }
   return static_cast<int>(found.size());
}

// Works in two steps: it picks a page of references under the object's lock, then reads their data
// under the group state's lock. The references in picked keep the instances alive even if the list
// is replaced in between. Offset and limit count list positions before fake-released instances are
// dropped, so a page can hold fewer entries than the limit while more pages follow.
Kernix::Ref<Tav::Replica::InstanceQueryResultEx>
BaseGroupImpl::QueryInstanceDataEx(const Tav::Replica::InstanceQuerySpecEx& spec, bool lockHeld, bool skipFakeReleased)
{
   if (spec.limit <= 0) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidQueryLimit);
      err.Comment("Limit is less than or equal to 0");
      err.ThrowZulatExc();
   }
   if (spec.offset < 0) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidQueryOffset);
      err.Comment("Offset is less than 0");
      err.ThrowZulatExc();
   }
   Kernix::Ref<Tav::Replica::InstanceQueryResultEx> result(new Tav::Replica::InstanceQueryResultEx());
   result->instances = new Zulat::DataArray<Tav::Replica::GroupInstanceDataEx>();
   std::vector<InstanceRef> picked;
   {
      if (!lockHeld) {
         ReadLock();
      }
      const int64_t n = static_cast<int64_t>(_instanceList.size());
      if (spec.offset < n) {
         // Cuts the page at the end of the list: with 10 instances, offset 8 and limit 5 give a
         // count of 2. An offset at or past the end yields an empty result and no error.
         const int64_t count = std::min<int64_t>(spec.limit, n - spec.offset);
         for (int64_t i = spec.offset; i < spec.offset + count; ++i) {
            const InstanceRef& inst = _instanceList[static_cast<size_t>(i)];
            if (!(skipFakeReleased && inst->IsFakeReleased())) {
               picked.push_back(inst);
            }
         }
      }
      if (!lockHeld) {
         Unlock();
      }
   }
   // Returning here leaves the caller's lock as it was, since it has not been released yet.
   if (picked.empty()) {
      return result;
   }
   if (Kernix::GetRandomStressOptionHit(BaseGroupImplOptions::delayDuringGetInstancesEx)) {
      Log(Logger::LEVEL_INFO, "Sleeping 10s before calling GetGroupInstanceDataEx");
      std::this_thread::sleep_for(std::chrono::seconds(10));
   }
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(_groupId, true);
   // The caller's lock is given up before the state lock is requested. GetInstanceDataEx takes the
   // state lock first and the object's lock second, so waiting for the state lock here with the
   // object's lock held would reverse that order. A caller with lockHeld must expect the list to
   // have changed on return.
   if (lockHeld) {
      Unlock();
   }
   if (state) {
      Kernix::System::ScopedReadLock stateLock(*state);
      const bool init = static_cast<bool>(state->GetHandler());
      // A group without a handler or in destruction gives an empty result and a log entry, not an
      // exception.
      if (!init || state->IsDestroying()) {
         Log(Logger::LEVEL_ERROR, "Group %1 cannot report instances. init: %2, destroy: %3", ::ToString(_groupId), init,
             state->IsDestroying());
      } else {
         try {
            for (const InstanceRef& inst : picked) {
               result->instances->items.push_back(inst->ToGroupInstanceDataEx());
            }
         } catch (...) {
            // Thrown again once the caller's lock is back.
            if (lockHeld) {
               ReadLock();
            }
            throw;
         }
      }
   }
   if (lockHeld) {
      ReadLock();
   }
   return result;
}

void BaseGroupImpl::GetInstancesEx(Tav::Replica::InstanceQuerySpecEx* querySpec,
                                   Kernix::Ref<Tav::Replica::InstanceQueryResultEx>& result)
{
   Tav::Replica::InstanceQuerySpecEx empty;
   result = QueryInstanceDataEx(querySpec ? *querySpec : empty, false, false);
}

void BaseGroupImpl::GetInstanceDataEx(const std::string& instanceId,
                                      Kernix::Ref<Tav::Replica::GroupInstanceDataEx>& result)
{
   result = nullptr;
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(_groupId, true);
   if (!state) {
      return;
   }
   Kernix::System::ScopedReadLock stateLock(*state);
   InstanceRef inst;
   {
      // The object's lock covers only the index lookup. The reference in inst keeps the instance
      // alive for the database read that follows, which runs under the state lock alone. An
      // unknown id leaves the result null.
      Kernix::System::ScopedReadLock lock(*this);
      auto it = _instanceIndex.find(instanceId);
      if (it != _instanceIndex.end()) {
         inst = it->second;
      }
   }
   if (inst) {
      result = inst->ToGroupInstanceDataEx();
   }
}

} // namespace TavServer
