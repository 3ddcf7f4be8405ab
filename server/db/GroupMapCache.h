// The process-wide index of every group mapping found in the mapping
// databases of the datastores this host sees: where each group's directory
// lies, in which service directory its mapping row is, who owns it and the
// schema version of its database.
//
// Filled by full rescans at start-up, by partial rescans of single
// datastores, and by keeping its datastores equal to the host's; AddMapping,
// RemoveMapping and UpdateMappingVersion follow creations, removals, moves
// and upgrades (callers write the mapping databases themselves, except
// RemoveMapping with alsoFromDatabase).
//
// Thread safety: every public operation holds the cache's lock for its whole
// run, including the mapping-database reads of a load, so lookups wait for
// loads. MoveOwnedGroups releases it before its final partial rescan.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class GroupMapCache : public Kernix::ObjectImpl {
public:
   struct Mapping {
      std::string serviceId;
      Path serviceDir;
      Path groupDir;
      std::string ownerId;
      uint32_t version = 0;
   };

   GroupMapCache() = default;
   GroupMapCache(const GroupMapCache&) = delete;
   GroupMapCache& operator=(const GroupMapCache&) = delete;

   // The process-wide cache stored by DistDb::Start (empty before).
   static Kernix::Ref<GroupMapCache> Get();
   static void SetProcessCache(const Kernix::Ref<GroupMapCache>& cache);

   // Cache only. Replaces a cached entry of the group.
   void AddMapping(const Tav_UUID& group, const std::string& serviceId, const Path& serviceDir, const Path& groupDir,
                   const std::string& ownerId, uint32_t version);
   // Cache only; an unknown group is no failure.
   void RemoveMapping(const Tav_UUID& group);
   // With alsoFromDatabase the row is first removed from the mapping
   // database; when that fails the entry stays and the error is returned.
   TavError RemoveMapping(const Tav_UUID& group, bool alsoFromDatabase);
   // Fails with 42 and "While doing lookup of group '%1'" when not cached.
   TavError Lookup(const Tav_UUID& group, Path& groupDir, std::string& ownerId, std::string& mappingName,
                   uint32_t& version);
   TavError Lookup(const Tav_UUID& group, Mapping& out);
   bool HasDatastore(const std::string& datastore);
   void GetGroupsOnDatastore(const std::string& datastore, const std::string& ownerId, std::vector<Tav_UUID>& out);
   void GetOwnedGroups(const std::string& ownerId, std::vector<Tav_UUID>& out);
   // An uncached group succeeds unchanged; an entry cached under another
   // datastore fails and changes nothing.
   TavError UpdateMappingVersion(const Tav_UUID& group, const std::string& datastore, const std::string& serviceId,
                                 uint32_t version);

   // Forgets every cached group and loads the given datastores; a datastore
   // that fails does not stop the others (one summary error).
   TavError Rescan(const std::set<std::string>& datastores);
   // Forgets and reloads only the given datastores.
   TavError PartialRescan(const std::set<std::string>& datastores);
   // Forgets datastores not given, loads given ones not cached.
   TavError SyncDatastores(const std::set<std::string>& datastores);
   // Moves this server's mappings of one service id from stray service
   // directories into the canonical one on each datastore, deletes mapping
   // databases left empty and rescans the datastores touched. With
   // loadedGroupsOnly, only groups loaded on this server move.
   TavError MoveOwnedGroups(const std::string& serviceId, const std::set<std::string>& datastores,
                            bool loadedGroupsOnly);

private:
   struct Entry : Kernix::ObjectImpl {
      std::string ownerId;
      Tav_UUID groupId = {};
      std::string serviceId;
      Path serviceDir;
      Path groupDir;
      uint32_t version = 0;
      std::vector<Kernix::Ref<Entry>> duplicates;
   };
   using EntryRef = Kernix::Ref<Entry>;
   struct ByIdentity {
      bool operator()(const EntryRef& a, const EntryRef& b) const { return a.get() < b.get(); }
   };
   using GroupSet = std::set<EntryRef, ByIdentity>;
   // (datastore, serviceId, serviceDir)
   using EmptyDb = std::tuple<std::string, std::string, std::string>;

   // REQUIRES: _lock held.
   TavError LoadDatastore(const std::string& datastore);
   // Of two entries of one group, keeps in `kept` the one to route to (the
   // other becomes its duplicate): `kept`, unless its database is known
   // absent and the other's is not.
   static void Prefer(EntryRef& kept, const EntryRef& other);
   void RemoveDatastore(const std::string& datastore);

   std::mutex _lock;
   std::map<std::string, GroupSet> _datastoreGroups;
   std::map<Tav_UUID, EntryRef> _groupMap;
   std::set<EmptyDb> _emptyMappingDbs;
};
