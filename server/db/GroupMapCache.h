// The process-wide cache of group mappings: where each group's directory
// lies, who owns it, and under which service id its mapping database is.
//
// INTERIM: holds what creation and routing put into it (AddMapping) and
// answers Lookup; reloading from the datastores' mapping databases (Rescan,
// UpdateDatastores, MoveOwnedGroups) belongs to the mapping-cache unit and
// does nothing yet. Thread-safe: every operation takes the cache's lock.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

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

   // The process-wide cache stored by DistDb::Start (empty before).
   static Kernix::Ref<GroupMapCache> Get();
   static void SetProcessCache(const Kernix::Ref<GroupMapCache>& cache);

   void AddMapping(const Tav_UUID& group, const std::string& serviceId, const Path& serviceDir,
                   const Path& groupDir, const std::string& ownerId, uint32_t version);
   void RemoveMapping(const Tav_UUID& group);
   // Fails with 42 and "While doing lookup of group '%1'" when not cached.
   TavError Lookup(const Tav_UUID& group, Path& groupDir, std::string& ownerId, std::string& mappingName,
                   uint32_t& version);
   TavError Lookup(const Tav_UUID& group, Mapping& out);
   // Records the version of a cached group's database; 42 when not cached.
   TavError UpdateMappingVersion(const Tav_UUID& group, const std::string& datastore, const std::string& serviceId,
                                 uint32_t version);
   TavError Rescan(const std::set<std::string>& datastores);
   void UpdateDatastores(const std::set<std::string>& datastores);
   TavError MoveOwnedGroups(const std::string& serviceId, const std::set<std::string>& datastores, bool flag);

private:
   std::mutex _lock;
   std::map<Tav_UUID, Mapping> _mappings;
};
