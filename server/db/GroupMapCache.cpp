/*
 * Keeps in memory which folder, owner, service and version belong to each group, as read from the
 * mapping databases on the datastores. The same entries are reachable two ways: _groupMap gives
 * the one entry a group is routed to, with rival mappings hanging off it as duplicates, and
 * _datastoreGroups gives the entries loaded from or added for a datastore. Loading fills both, and
 * removal has to take an entry out of both. The public methods take _lock, which is not recursive,
 * while LoadDatastore, RemoveDatastore and Prefer expect the caller to hold it. MoveOwnedGroups
 * also rewrites the mapping databases and then reloads what it touched.
 */
#include "server/db/GroupMapCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/db/DatastoreRootDir.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"

namespace {
using L = Kernix::Service::Logger;
// Guards only the process-wide reference, not the contents of the cache, which have their own
// lock.
std::mutex gProcessMutex;
Kernix::Ref<GroupMapCache> gProcessCache;
} // namespace

// Returns a counted reference, so the cache stays alive for the caller even if SetProcessCache
// replaces it meanwhile. It is null until a cache has been set, and callers have to check for
// that.
Kernix::Ref<GroupMapCache> GroupMapCache::Get()
{
   std::lock_guard<std::mutex> g(gProcessMutex);
   return gProcessCache;
}

void GroupMapCache::SetProcessCache(const Kernix::Ref<GroupMapCache>& cache)
{
   std::lock_guard<std::mutex> g(gProcessMutex);
   gProcessCache = cache;
}

namespace {

// Whether the group's database is at the entry's folder: known absent only
// when the folder says there is no such file.
bool DatabaseAbsent(const Path& groupDir)
{
   // Only ENOENT counts as absent. Another failure, such as an I/O error on a datastore that is
   // out of reach, proves nothing about the file and must not reroute the group.
   struct stat st {};
   return ::stat(groupDir.Join(DistDb::GroupDbFileName).FullPath().c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

// Settles which of two entries a group is routed to, and keeps the loser as a duplicate. The kept
// entry is replaced only if its database is known absent and the other's is not; if both are
// absent or both present, it stays.
void GroupMapCache::Prefer(EntryRef& kept, const EntryRef& other)
{
   // A group named by two mapping databases (a move cut short between its
   // two mapping writes) goes where its database is.
   const bool switched = DatabaseAbsent(kept->groupDir) && !DatabaseAbsent(other->groupDir);
   const EntryRef& chosen = switched ? other : kept;
   DbLogf(TavLogger::DbLog(), L::LEVEL_WARNING, "Group '%1' is mapped to both '%2' and '%3'; routing it to '%4'%5",
          ::ToString(kept->groupId), kept->groupDir.FullPath(), other->groupDir.FullPath(), chosen->groupDir.FullPath(),
          switched ? std::string(", where its database is") : std::string());
   if (!switched) {
      kept->duplicates.push_back(other);
      return;
   }
   // The new winner takes over the list collected so far and then adds the old winner. With A
   // kept, B its duplicate and C winning, C ends up with B and A.
   other->duplicates = std::move(kept->duplicates);
   other->duplicates.push_back(kept);
   kept = other;
}

// Reads each service directory of one datastore into local containers and merges them into the
// cache at the end. If the directories cannot be listed, the cache is unchanged.
TavError GroupMapCache::LoadDatastore(const std::string& datastore)
{
   std::vector<std::pair<std::string, std::string>> dirs;
   TavError err = DatastoreRootDir::EnumerateServiceIds(datastore, dirs);
   if (err)
      return err;
   // The set goes into _datastoreGroups only on the last lines, so a datastore whose listing
   // failed gets no entry from this call, and SyncDatastores can try it again.
   GroupSet set;
   std::map<Tav_UUID, EntryRef> fresh;
   for (const auto& [serviceId, serviceDirText] : dirs) {
      MappingDb mdb(datastore, serviceId, serviceDirText);
      DbLogf(TavLogger::DbLog(), L::LEVEL_INFO, "Loading mappings from mappingDb path %1", serviceDirText);
      std::vector<MappingDb::GroupMapping> rows;
      TavError r = mdb.ReadAllMappings(rows);
      if (r) {
         r.Comment("While reading mappings for datastore '%1', serviceId '%2'", datastore, serviceId);
         r.Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
         // One unreadable mapping database costs only its own groups; the others on the datastore
         // are still loaded, and the call succeeds.
         continue;
      }
      // Remembered as a candidate for deletion by MoveOwnedGroups, which checks again before it
      // deletes.
      if (rows.empty())
         _emptyMappingDbs.insert(EmptyDb(datastore, serviceId, serviceDirText));
      for (const MappingDb::GroupMapping& row : rows) {
         EntryRef e(new Entry());
         e->ownerId = row.ownerId;
         e->groupId = row.groupId;
         e->serviceId = serviceId;
         e->serviceDir = Path(serviceDirText);
         e->groupDir = Path(row.groupDirDsPath, row.groupDirRelPath);
         e->version = static_cast<uint32_t>(row.version);
         // Each row joins the datastore's set, even if another mapping of the same group wins the
         // routing below.
         set.insert(e);
         DbLogf(TavLogger::DbLog(), L::LEVEL_INFO, "Caching group '%1' at path '%2'", ::ToString(row.groupId),
                e->groupDir.FullPath());
         auto it = fresh.find(row.groupId);
         if (it == fresh.end()) {
            fresh.emplace(row.groupId, e);
         } else {
            Prefer(it->second, e);
         }
      }
   }
   // Groups known from other datastores are carried over into fresh, since the swap below replaces
   // the whole map.
   for (auto& [id, e] : _groupMap) {
      auto it = fresh.find(id);
      if (it == fresh.end()) {
         fresh.emplace(id, e);
      } else {
         // Keeps a freshly loaded entry, unless only the older one's
         // database is there.
         Prefer(it->second, e);
      }
   }
   _groupMap.swap(fresh);
   _datastoreGroups[datastore] = std::move(set);
   return TavError::NONE;
}

// Takes a datastore's entries out of the routing and then drops its set. A group mapped elsewhere
// too stays reachable through a remaining mapping.
void GroupMapCache::RemoveDatastore(const std::string& datastore)
{
   auto it = _datastoreGroups.find(datastore);
   if (it == _datastoreGroups.end())
      return;
   const GroupSet& leaving = it->second;
   for (const EntryRef& e : leaving) {
      auto g = _groupMap.find(e->groupId);
      if (g == _groupMap.end())
         continue;
      // The group's mappings on other datastores stay: the first of them
      // takes the place of one that leaves.
      std::vector<EntryRef> staying;
      // The routed entry is considered first, so a group whose routed entry stays is not rerouted
      // and only loses the duplicates that leave. If A is routed with duplicates B and C, and A
      // leaves, B takes over with C as its only duplicate.
      if (!leaving.count(g->second))
         staying.push_back(g->second);
      for (const EntryRef& d : g->second->duplicates) {
         if (!leaving.count(d))
            staying.push_back(d);
      }
      if (staying.empty()) {
         _groupMap.erase(g);
         continue;
      }
      EntryRef first = staying.front();
      first->duplicates.assign(staying.begin() + 1, staying.end());
      g->second = first;
   }
   // Must come last, because leaving refers to the set inside this map element.
   _datastoreGroups.erase(it);
}

// Forgets the cached groups and loads the given datastores afresh. A failing datastore does not
// stop the rest; the errors are collected into one.
TavError GroupMapCache::Rescan(const std::set<std::string>& datastores)
{
   std::lock_guard<std::mutex> g(_lock);
   _datastoreGroups.clear();
   _groupMap.clear();
   TavErrorSet errors;
   for (const std::string& ds : datastores) {
      TavError err = LoadDatastore(ds);
      if (err)
         errors.Append(err.Comment("While doing Rescan on datastore '%1'", ds));
   }
   return errors.SummaryError();
}

TavError GroupMapCache::PartialRescan(const std::set<std::string>& datastores)
{
   std::lock_guard<std::mutex> g(_lock);
   // The datastores are all removed before the first is loaded. Otherwise a group that moved from
   // one of them to another would meet its own outdated entry while being loaded.
   for (const std::string& ds : datastores)
      RemoveDatastore(ds);
   TavErrorSet errors;
   for (const std::string& ds : datastores) {
      TavError err = LoadDatastore(ds);
      if (err)
         errors.Append(err.Comment("While doing partial rescan on datastore '%1'", ds));
   }
   return errors.SummaryError();
}

// Brings the set of cached datastores in line with the given one without rereading those that
// stay. With A and B cached and B and C given, A is removed, C is loaded and B is untouched.
TavError GroupMapCache::SyncDatastores(const std::set<std::string>& datastores)
{
   std::lock_guard<std::mutex> g(_lock);
   // The names are copied because RemoveDatastore erases from _datastoreGroups, which would break
   // a loop running over that map.
   std::vector<std::string> cached;
   for (const auto& [ds, set] : _datastoreGroups)
      cached.push_back(ds);
   for (const std::string& ds : cached) {
      if (!datastores.count(ds))
         RemoveDatastore(ds);
   }
   TavErrorSet errors;
   for (const std::string& ds : datastores) {
      if (std::find(cached.begin(), cached.end(), ds) == cached.end())
         errors.Append(LoadDatastore(ds));
   }
   return errors.SummaryError();
}

void GroupMapCache::AddMapping(const Tav_UUID& group, const std::string& serviceId, const Path& serviceDir,
                               const Path& groupDir, const std::string& ownerId, uint32_t version)
{
   std::lock_guard<std::mutex> g(_lock);
   EntryRef e(new Entry());
   e->ownerId = ownerId;
   e->groupId = group;
   e->serviceId = serviceId;
   e->serviceDir = serviceDir;
   e->groupDir = groupDir;
   e->version = version;
   _datastoreGroups[groupDir.Datastore()].insert(e);
   // The new mapping replaces the routed entry outright; Prefer is not consulted, so the folder
   // given here is used even if its database does not exist yet.
   _groupMap[group] = e;
}

void GroupMapCache::RemoveMapping(const Tav_UUID& group)
{
   RemoveMapping(group, false).Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
}

// A group that is not cached counts as removed, even when the database was to be changed as well.
// If the stored row cannot be removed and is still there, the cache keeps the entry too.
TavError GroupMapCache::RemoveMapping(const Tav_UUID& group, bool alsoFromDatabase)
{
   std::lock_guard<std::mutex> g(_lock);
   auto it = _groupMap.find(group);
   if (it == _groupMap.end())
      return TavError::NONE;
   // This copy of the reference keeps the entry alive while it is erased from the sets and the
   // map.
   EntryRef e = it->second;
   if (alsoFromDatabase) {
      MappingDb mdb(e->groupDir.Datastore(), e->serviceId, false);
      TavError err = mdb.RemoveMapping(group, e->ownerId);
      if (err) {
         // A refused commit may have landed: a row that is gone is gone.
         MappingDb::GroupMapping row;
         // Only a clear DbObjectNotFound proves that the row is gone. If this second read fails in
         // another way, the first error is returned.
         if (!mdb.GetMapping(group, row).IsTavCode(TavErrorCode::DbObjectNotFound))
            return err;
         err.Comment("The mapping of group %1 is gone nonetheless", ::ToString(group))
            .Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
      }
   }
   auto ds = _datastoreGroups.find(e->groupDir.Datastore());
   if (ds != _datastoreGroups.end())
      ds->second.erase(e);
   for (auto& [name, set] : _datastoreGroups)
      set.erase(e); // loaded from another datastore's directory
   _groupMap.erase(it);
   return TavError::NONE;
}

TavError GroupMapCache::Lookup(const Tav_UUID& group, Mapping& out)
{
   std::lock_guard<std::mutex> g(_lock);
   auto it = _groupMap.find(group);
   if (it == _groupMap.end()) {
      TavError err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      return err.Comment("While doing lookup of group '%1'", ::ToString(group));
   }
   const Entry& e = *it->second;
   // The fields are copied out under the lock, so the caller can use them after the entry has
   // changed or gone.
   out = Mapping{e.serviceId, e.serviceDir, e.groupDir, e.ownerId, e.version};
   return TavError::NONE;
}

// Takes no lock itself, since the overload it calls does. The service id comes back as
// mappingName, and the outputs are untouched on failure.
TavError GroupMapCache::Lookup(const Tav_UUID& group, Path& groupDir, std::string& ownerId, std::string& mappingName,
                               uint32_t& version)
{
   Mapping m;
   TavError err = Lookup(group, m);
   if (err)
      return err;
   groupDir = m.groupDir;
   ownerId = m.ownerId;
   mappingName = m.serviceId;
   version = m.version;
   return TavError::NONE;
}

bool GroupMapCache::HasDatastore(const std::string& datastore)
{
   std::lock_guard<std::mutex> g(_lock);
   return _datastoreGroups.count(datastore) != 0;
}

void GroupMapCache::GetGroupsOnDatastore(const std::string& datastore, const std::string& ownerId,
                                         std::vector<Tav_UUID>& out)
{
   std::lock_guard<std::mutex> g(_lock);
   out.clear();
   auto it = _datastoreGroups.find(datastore);
   if (it == _datastoreGroups.end())
      return;
   for (const EntryRef& e : it->second) {
      if (e->ownerId == ownerId)
         out.push_back(e->groupId);
   }
}

// A group counts as owned if its routed entry or one of its duplicates names the owner. It is
// listed once however many of them match, since the loop runs over groups.
void GroupMapCache::GetOwnedGroups(const std::string& ownerId, std::vector<Tav_UUID>& out)
{
   std::lock_guard<std::mutex> g(_lock);
   out.clear();
   for (const auto& [id, e] : _groupMap) {
      bool owned = e->ownerId == ownerId;
      for (const EntryRef& d : e->duplicates)
         owned = owned || d->ownerId == ownerId;
      if (owned)
         out.push_back(id);
   }
}

// Changes the cached version only; DbUpgradeWork writes the stored one first. A group that is not
// cached is a success, but a routed entry that is not in the given datastore's set is an error and
// leaves the version alone.
TavError GroupMapCache::UpdateMappingVersion(const Tav_UUID& group, const std::string& datastore, const std::string&,
                                             uint32_t version)
{
   std::lock_guard<std::mutex> g(_lock);
   auto it = _groupMap.find(group);
   if (it == _groupMap.end())
      return TavError::NONE;
   auto ds = _datastoreGroups.find(datastore);
   if (ds == _datastoreGroups.end() || !ds->second.count(it->second)) {
      TavError err = TavError::New();
      err.Comment(
         "Group entry for groupID (%1) is present inthe _groupMap, but not present in the GroupSet for datastore %2",
         ::ToString(group), datastore);
      return err.Comment("While in UpdateMappingVersion");
   }
   it->second->version = version;
   return TavError::NONE;
}

// Moves this host's mappings for one service from other directories into the directory that the
// service uses now, deletes mapping databases left empty, and reloads the datastores concerned.
TavError GroupMapCache::MoveOwnedGroups(const std::string& serviceId, const std::set<std::string>& datastores,
                                        bool loadedGroupsOnly)
{
   const std::string owner = DbServices::DurableHostId();
   // GetOwnedGroups takes _lock, so it has to run before the block below does. A group may
   // disappear in between, which is why each id is looked up again there.
   std::vector<Tav_UUID> owned;
   GetOwnedGroups(owner, owned);
   if (loadedGroupsOnly) {
      owned.erase(
         std::remove_if(owned.begin(), owned.end(), [](const Tav_UUID& g) { return !DbServices::GroupLoaded(g); }),
         owned.end());
   }
   TavErrorSet addFailures, removeFailures;
   std::set<std::string> touched;
   int successes = 0, failures = 0;
   {
      std::lock_guard<std::mutex> g(_lock);
      // Holds the current directory of the service per datastore, so that it is resolved once for
      // each datastore and not once per group.
      std::map<std::string, Path> target;
      for (const auto& [id, e] : _groupMap) {
         const std::string ds = e->serviceDir.Datastore();
         if (e->serviceId == serviceId && datastores.count(ds) && !target.count(ds)) {
            target[ds] = MappingDb(ds, serviceId, false).GetRootDir();
         }
      }
      // The moves are collected first and carried out per datastore, so one target database serves
      // all entries of that datastore.
      std::map<std::string, std::vector<EntryRef>> moves;
      for (const Tav_UUID& id : owned) {
         auto it = _groupMap.find(id);
         if (it == _groupMap.end())
            continue;
         const EntryRef& e = it->second;
         const std::string ds = e->serviceDir.Datastore();
         if (e->serviceId != serviceId || !datastores.count(ds))
            continue;
         const std::string canonical = target[ds].FullPath();
         if (e->serviceDir.FullPath() != canonical)
            moves[ds].push_back(e);
         for (const EntryRef& d : e->duplicates) {
            if (d->serviceDir.FullPath() != canonical)
               moves[ds].push_back(d);
         }
      }
      for (auto& [ds, entries] : moves) {
         touched.insert(ds);
         MappingDb to(ds, serviceId, false);
         for (const EntryRef& r : entries) {
            // The mapping is added at the target before it is removed at the source. An
            // interruption in between leaves the group mapped twice, which Prefer can settle, and
            // not lost; a failed add therefore skips the removal.
            TavError err = to.AddMapping(r->groupId, r->groupDir, owner, r->version, true);
            if (err) {
               addFailures.Append(err);
               continue;
            }
            MappingDb from(ds, serviceId, r->serviceDir.FullPath());
            err = from.RemoveMapping(r->groupId, r->ownerId);
            if (err) {
               removeFailures.Append(err);
               ++failures;
               continue;
            }
            ++successes;
            bool empty = false;
            // IsEmpty must succeed and also report empty; a failed check does not make the
            // directory a candidate.
            if (!from.IsEmpty(empty) && empty)
               _emptyMappingDbs.insert(EmptyDb(ds, serviceId, r->serviceDir.FullPath()));
         }
      }
      for (auto it = _emptyMappingDbs.begin(); it != _emptyMappingDbs.end();) {
         const auto& [ds, sid, dir] = *it;
         if (sid != serviceId) {
            ++it;
            continue;
         }
         // The entry may date from an earlier load, so emptiness is checked again now. An entry
         // that fails the check or is no longer empty stays in the list, and its database is not
         // deleted.
         bool empty = false;
         {
            MappingDb probe(ds, sid, dir);
            if (probe.IsEmpty(empty) || !empty) {
               ++it;
               continue;
            }
            // The probe is closed, and its scope ends, before a second object deletes the same
            // database.
            probe.Close().Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
         }
         MappingDb doomed(ds, sid, dir);
         DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "MoveOwnedGroups: Deleting empty mappingDb at %1",
                doomed.GetRootDir().FullPath());
         TavError err = doomed.Delete();
         if (err) {
            err.Comment("While deleting empty mappingDb %1", dir);
            err.Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
            ++it;
            continue;
         }
         // The names bound from the entry refer into the set, so they must not be used after this
         // erase.
         it = _emptyMappingDbs.erase(it);
      }
      DbLogf(TavLogger::DbLog(), L::LEVEL_INFO, "MoveOwnedGroups: Complete (%1 success, %2 failed)", successes,
             failures);
   }
   // PartialRescan takes _lock itself, so it can run only after the block above has released it.
   // It rereads the touched datastores even where moves failed, so the cache follows what is
   // really stored.
   TavError result = touched.empty() ? TavError::NONE : PartialRescan(touched);
   if (!result) {
      // Reached only if the rescan succeeded. Both summaries are logged, but the first one found
      // is returned, so a failed add takes precedence over a failed removal.
      for (TavErrorSet* set : {&addFailures, &removeFailures}) {
         if (set->Empty())
            continue;
         TavError summary = set->SummaryError();
         DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "MoveOwnedGroups: Additional error info: %1", summary.Summarize());
         if (!result)
            result = summary;
      }
   }
   return result;
}
