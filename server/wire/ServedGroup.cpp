/*
 * Keeps a process-wide map from group id to ServedGroup and fills it in two ways: LoadAll walks
 * the mounted datastores at start-up, and FindHandler loads a single group on demand. Both go
 * through Load, which opens the group's database, reads its row and gives the group's state its
 * handler, storage, statistics and interface objects. The remaining methods answer the group's
 * callers from the database through DistDb, or log what they are told. gLock guards the map alone,
 * not the groups in it.
 */
#include "server/wire/ServedGroup.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/kernix/Logger.h"
#include "server/core/NetworkListeners.h"
#include "server/core/StartupSequence.h"
#include "server/db/DatastoreRootDir.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// Not recursive, and FindHandler holds it across Load, so nothing that Load runs on the same
// thread may take it.
std::mutex gLock;

std::map<Tav_UUID, Kernix::Ref<ServedGroup>>& Served()
{
   // Allocated once and never deleted, so the map is not torn down during static destruction while
   // other threads or statics may still use it.
   static auto* groups = new std::map<Tav_UUID, Kernix::Ref<ServedGroup>>;
   return *groups;
}

// An empty owner means the group is unowned; a group owned by another host is left to that host.
bool MayServe(const std::string& owner) { return owner.empty() || owner == DbServices::DurableHostId(); }

// The group's managed object exists: the data path finds it through its state.
bool HasGroupObject(const Tav_UUID& groupId)
{
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(groupId, true);
   Kernix::Ref<GroupInternalInterface> group = state ? state->GetGroupInterface() : nullptr;
   // Load gives the state a ServedGroup as its group interface, so finding an interface is not
   // enough. Without the cast, each group served from here would be taken for one with its own
   // managed object, and FindHandler would bypass the map.
   return group && !dynamic_cast<ServedGroup*>(group.get());
}

} // namespace

ServedGroup::ServedGroup(const Tav_UUID& groupId, const DbGroupInfo& row)
   : _groupId(groupId),
     _rpo(static_cast<uint32_t>(row.rpo)),
     _autoPin(row.autoPin),
     _secure(row.clientEncryptionReq)
{
   // Paired with the release in the destructor. _secure is const, so both calls name the same
   // listener kind even if the group's row changes later.
   NetworkListeners::AddGroupPortRef(_secure);
}

ServedGroup::~ServedGroup() { NetworkListeners::ReleaseGroupPortRef(_secure); }

// The database has to be loaded before RouteAnd can read the group's row from it. The ServedGroup
// is built only after both succeed, so a failure takes no port reference, leaves the group's state
// untouched and does not set out. The caller adds the result to the map.
TavError ServedGroup::Load(const Tav_UUID& groupId, const std::string& datastore, const std::string& serviceId,
                           Kernix::Ref<ServedGroup>& out)
{
   const std::string gid = ::ToString(groupId);
   TavError err = DistDb::LoadGroupDb(groupId, datastore, serviceId, false, true);
   DbGroupInfo row;
   if (!err) {
      err = DistDb::RouteAnd(groupId, [&](DistDb& db) { return db.GetGroupInfo(groupId, row); });
   }
   if (err) {
      return err.Comment("While loading group %1 from datastore %2", gid, datastore);
   }
   Kernix::Ref<ServedGroup> group(new ServedGroup(groupId, row));
   group->_state = ObjectRegistry<GroupState>::Get(groupId, false);
   // A negative stored session id is clamped to 0: converted directly, -1 would become
   // 18446744073709551615.
   group->_handler = Kernix::Ref<GroupClientHandler>(
      new GroupClientHandler(groupId, static_cast<uint64_t>(std::max<int64_t>(0, row.sessionID))));
   Kernix::Ref<GroupStorageHandler> storage(new GroupStorageHandler(groupId));
   Kernix::Ref<GroupStatsInt> stats = GroupStatsInt::Make(groupId);
   // ServedGroup has several bases; the cast selects the error reporter base as the object handed
   // over here.
   group->_state->SetObjects(group->_handler,
                             Kernix::Ref<Kernix::Object>(static_cast<GroupErrorReporter*>(group.get())), storage, stats,
                             group, nullptr);
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Serving group %1 from datastore %2 (session id %3)", gid, datastore, row.sessionID);
   out = group;
   return TavError::NONE;
}

size_t ServedGroup::LoadAll()
{
   const std::set<std::string> datastores = Path::MountedDatastores();
   if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get()) {
      // A failed rescan is only logged, because the loop below reads the mapping databases itself
      // and does not depend on the cache.
      maps->Rescan(datastores).Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   for (const std::string& ds : datastores) {
      std::vector<std::pair<std::string, std::string>> dirs;
      TavError err = DatastoreRootDir::EnumerateServiceIds(ds, dirs);
      if (err) {
         err.Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
         // One unreadable datastore costs only its own groups; the others are still loaded.
         continue;
      }
      for (const auto& [serviceId, dir] : dirs) {
         std::vector<MappingDb::GroupMapping> rows;
         {
            // The inner scope closes the mapping database before the groups it lists are loaded.
            MappingDb mapping(ds, serviceId, dir);
            err = mapping.ReadAllMappings(rows);
         }
         if (err) {
            err.Comment("While reading the groups of datastore %1", ds)
               .Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING);
            continue;
         }
         for (const MappingDb::GroupMapping& row : rows) {
            if (!MayServe(row.ownerId) || HasGroupObject(row.groupId)) {
               continue;
            }
            {
               std::lock_guard<std::mutex> g(gLock);
               // A group id listed in several mappings is served from the first one that loads. A
               // failed load leaves no entry, so a later mapping of the same group is still tried.
               // The lock is dropped before Load, so lookups are not held up by each database.
               if (Served().count(row.groupId) != 0) {
                  continue;
               }
            }
            Kernix::Ref<ServedGroup> group;
            err = Load(row.groupId, ds, serviceId, group);
            if (err) {
               err.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING);
               continue;
            }
            std::lock_guard<std::mutex> g(gLock);
            Served().emplace(row.groupId, group);
         }
      }
   }
   std::lock_guard<std::mutex> g(gLock);
   // Counts the whole map, including groups served before this call.
   return Served().size();
}

// Tries the cheapest source first: the managed object, then the map, then the mapping cache
// followed by a load. gLock is not held during the cache lookup and rescan, which is why the map
// is searched a second time afterwards.
Kernix::Ref<GroupClientHandler> ServedGroup::FindHandler(const Tav_UUID& groupId)
{
   if (HasGroupObject(groupId)) {
      return GroupClientHandler::Find(groupId);
   }
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = Served().find(groupId);
      if (it != Served().end()) {
         return it->second->Handler();
      }
   }
   // A group created after start-up: find its mapping and load it once.
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   if (!maps) {
      return nullptr;
   }
   GroupMapCache::Mapping mapping;
   TavError err = maps->Lookup(groupId, mapping);
   if (err) {
      // The cache may predate the group, so one partial rescan and one more lookup are made before
      // giving up.
      maps->PartialRescan(Path::MountedDatastores()).Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
      err = maps->Lookup(groupId, mapping);
   }
   if (err || !MayServe(mapping.ownerId)) {
      return nullptr;
   }
   std::lock_guard<std::mutex> g(gLock);
   // Another thread may have loaded the group since the first search. Keeping the lock from this
   // check through Load and emplace means that two session set-ups arriving together here load the
   // group once, and the second gets the first one's handler.
   auto it = Served().find(groupId);
   if (it != Served().end()) {
      return it->second->Handler();
   }
   Kernix::Ref<ServedGroup> group;
   err = Load(groupId, mapping.groupDir.Datastore(), mapping.serviceId, group);
   if (err) {
      err.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING);
      return nullptr;
   }
   Served().emplace(groupId, group);
   return group->Handler();
}

void ServedGroup::Remove(const Tav_UUID& groupId)
{
   // This reference keeps the group alive after the erase, so the session is cleared, and the
   // group possibly destroyed, without gLock held.
   Kernix::Ref<ServedGroup> group;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = Served().find(groupId);
      if (it == Served().end()) {
         return;
      }
      group = it->second;
      Served().erase(it);
   }
   group->_handler->ClearSession();
   group->_state->Release();
}

void ServedGroup::NotifySirexState() { UpdateSirexState(); }

void ServedGroup::UpdateSirexState()
{
   const uint32_t state = _handler ? _handler->GetState() : GroupClientHandler::kNoSession;
   // The exchange makes the comparison atomic: if two threads report the same new state, only one
   // sees the old value and logs it. _lastState starts with all bits set, so a first report of 0
   // is logged as a change.
   if (_lastState.exchange(state) != state) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "Group %1 replication state %2", ::ToString(_groupId), state);
   }
}

TavError ServedGroup::FlattenInstanceHierarchy()
{
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Flattening instance hierarchy for group %1", ::ToString(_groupId));
   return TavError::NewTav(TavErrorCode::NotImplemented).Comment("Instance hierarchies are not flattened yet");
}

void ServedGroup::NotifyWipeAllInstances()
{
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING,
                        "Group %1 asked to wipe its instances; instances are kept", ::ToString(_groupId));
}

void ServedGroup::NotifyInstanceComplete(const DbKey& instance)
{
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO, "Group %1 completed instance %2",
                        ::ToString(_groupId), instance.ToSql());
}

// Returns nothing both when no completed instance exists and when the read fails, so callers
// cannot tell the two apart; the failure is only logged.
std::optional<Timestamp> ServedGroup::GetLatestInstanceTime()
{
   std::vector<DbGroupInstance> instances;
   DbInstanceFilter filter;
   filter.completed = 1;
   TavError err =
      DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetGroupInstances(_groupId, filter, instances); });
   if (err) {
      err.Comment("Reading the latest instance of group %1", ::ToString(_groupId))
         .Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
      return std::nullopt;
   }
   std::optional<Timestamp> latest;
   for (const DbGroupInstance& inst : instances) {
      // Latest goes by start time, not completion time: of instances started at 10 and 20, the one
      // from 20 wins even if the other completed later.
      if (!latest || inst.startTime.Internal() > latest->Internal()) {
         latest = inst.startTime;
      }
   }
   return latest;
}

TavError ServedGroup::LookupInstances(std::vector<DbGroupInstance>& out)
{
   // The filter is left at its defaults, unlike in GetLatestInstanceTime, which asks for completed
   // instances.
   return DistDb::RouteAnd(_groupId,
                           [&](DistDb& db) { return db.GetGroupInstances(_groupId, DbInstanceFilter(), out); });
}

TavError ServedGroup::PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed, uint32_t& stale)
{
   completed = 0;
   for (const DbGroupInstance& inst : instances) {
      // Three instances of which two have a completion time give completed = 2.
      completed += inst.completionTime.IsSet() ? 1 : 0;
   }
   stale = 0;
   return TavError::NONE;
}

// One routed database serves all the steps, and err carries the first failure past the remaining
// ones. Instances removed before a failure stay removed.
TavError ServedGroup::PruneInstances()
{
   DistDb db;
   TavError err = DistDb::Route(db, _groupId);
   DbGroupInfo row;
   std::vector<DbGroupInstance> partial;
   if (!err) {
      err = db.GetGroupInfo(_groupId, row);
   }
   if (!err) {
      DbInstanceFilter filter;
      filter.completed = 0;
      err = db.GetGroupInstances(_groupId, filter, partial);
   }
   for (const DbGroupInstance& inst : partial) {
      if (err) {
         break;
      }
      // The current instance is also incomplete, but it may still be receiving data. With partial
      // instances 5, 7 and 8, where 8 is current and 5 has a disk, only 7 is removed.
      if (inst.groupInstanceKey == row.currentInstanceKey) {
         continue;
      }
      std::vector<DbDiskInstance> disks;
      std::vector<DbFileInfo> files;
      err = db.GetDiskInstancesForGroupInstance(inst.groupInstanceKey, disks);
      if (!err) {
         err = db.GetInstanceFiles(inst.groupInstanceKey, files);
      }
      if (!err && disks.empty() && files.empty()) {
         err = db.RemoveGroupInstance(inst.groupInstanceKey);
      }
   }
   return err ? err.Comment("Pruning the aborted instances of group %1", ::ToString(_groupId)) : err;
}

TavError ServedGroup::RefreshInstances(bool) { return TavError::NONE; }

void ServedGroup::OnErrorChanged()
{
   // Runs under the reporter's lock: the error itself is read by the
   // managers through GetLastError.
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Group %1 last error changed",
                        ::ToString(_groupId));
}

void ServedGroup::OnSessionReset()
{
   // The mark is set before the handler is quiesced. Unquiesce follows directly so that the reset
   // does not leave the group closed. Unlike UpdateSirexState, this needs _handler to be set.
   SetNeedsClear();
   _handler->Quiesce(true);
   _handler->Unquiesce();
}

namespace {

// Before the listeners open, so that the first session finds its group.
const StartupStepRegistration sServedGroups(
   StartupStep::NetworkListeners,
   [](StartupContext&) {
      size_t n = ServedGroup::LoadAll();
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO, "Serving %1 replication groups",
                           n);
      // Start-up goes on whatever the count, even 0, since FindHandler can still load groups
      // later.
      return StepOutcome::Continue();
   },
   -25);

} // namespace

} // namespace TavServer
