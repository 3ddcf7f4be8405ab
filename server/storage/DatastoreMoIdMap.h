// DatastoreMoIdMap: the process-wide two-way map between a datastore's uuid
// and its managed-object id in the host management agent's inventory. Each
// entry is counted: one reference per host that reports the datastore; the
// entry goes with its last reference. No two entries share a uuid or a
// managed-object id; an AddRef that would give an id a second uuid is
// ignored.
//
// Threads: safe for concurrent use; lookups share a read lock, changes take
// the write lock (the *All forms once for all their keys).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "shared/TavError.h"

namespace TavServer {

class DatastoreMoIdMap {
public:
   // Makes the instance once; a later call keeps the first.
   static void Create();
   // Null before Create.
   static DatastoreMoIdMap* GetInstance();

   DatastoreMoIdMap() = default;
   DatastoreMoIdMap(const DatastoreMoIdMap&) = delete;
   DatastoreMoIdMap& operator=(const DatastoreMoIdMap&) = delete;

   // Not found: a generic error naming the key; `out` is left unchanged.
   TavError GetMoId(const std::string& uuid, std::string& out) const;
   TavError GetUuid(const std::string& moId, std::string& out) const;

   void AddRef(const std::string& uuid, const std::string& moId);
   void AddRefAll(const std::map<std::string, std::string>& uuidToMoId);
   void Release(const std::string& uuid);
   void ReleaseAll(const std::set<std::string>& uuids);

private:
   struct Entry {
      uint32_t count = 0;
      std::string moId;
      std::string uuid;
   };
   void AddRefLocked(const std::string& uuid, const std::string& moId);
   void ReleaseLocked(const std::string& uuid);

   mutable std::shared_mutex _lock;
   std::unordered_map<std::string, std::shared_ptr<Entry>> _byUuid;
   std::unordered_map<std::string, std::shared_ptr<Entry>> _byMoId;
};

} // namespace TavServer
