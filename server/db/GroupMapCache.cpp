#include "server/db/GroupMapCache.h"

namespace {
std::mutex gProcessMutex;
Kernix::Ref<GroupMapCache> gProcessCache;
}  // namespace

Kernix::Ref<GroupMapCache> GroupMapCache::Get() {
   std::lock_guard<std::mutex> g(gProcessMutex);
   return gProcessCache;
}

void GroupMapCache::SetProcessCache(const Kernix::Ref<GroupMapCache>& cache) {
   std::lock_guard<std::mutex> g(gProcessMutex);
   gProcessCache = cache;
}

void GroupMapCache::AddMapping(const Tav_UUID& group, const std::string& serviceId, const Path& serviceDir,
                               const Path& groupDir, const std::string& ownerId, uint32_t version) {
   std::lock_guard<std::mutex> g(_lock);
   _mappings[group] = Mapping{serviceId, serviceDir, groupDir, ownerId, version};
}

void GroupMapCache::RemoveMapping(const Tav_UUID& group) {
   std::lock_guard<std::mutex> g(_lock);
   _mappings.erase(group);
}

TavError GroupMapCache::Lookup(const Tav_UUID& group, Mapping& out) {
   std::lock_guard<std::mutex> g(_lock);
   auto it = _mappings.find(group);
   if (it == _mappings.end()) {
      TavError err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      return err.Comment("While doing lookup of group '%1'", ::ToString(group));
   }
   out = it->second;
   return TavError::NONE;
}

TavError GroupMapCache::Lookup(const Tav_UUID& group, Path& groupDir, std::string& ownerId,
                               std::string& mappingName, uint32_t& version) {
   Mapping m;
   TavError err = Lookup(group, m);
   if (err) return err;
   groupDir = m.groupDir;
   ownerId = m.ownerId;
   mappingName = m.serviceId;
   version = m.version;
   return TavError::NONE;
}

TavError GroupMapCache::UpdateMappingVersion(const Tav_UUID& group, const std::string& datastore,
                                             const std::string& serviceId, uint32_t version) {
   std::lock_guard<std::mutex> g(_lock);
   auto it = _mappings.find(group);
   if (it == _mappings.end() || it->second.serviceId != serviceId || it->second.groupDir.Datastore() != datastore) {
      TavError err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      return err.Comment("While updating version of group '%1'", ::ToString(group));
   }
   it->second.version = version;
   return TavError::NONE;
}

TavError GroupMapCache::Rescan(const std::set<std::string>&) { return TavError::NONE; }

void GroupMapCache::UpdateDatastores(const std::set<std::string>&) {}

TavError GroupMapCache::MoveOwnedGroups(const std::string&, const std::set<std::string>&, bool) {
   return TavError::NONE;
}
