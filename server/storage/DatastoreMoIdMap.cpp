/*
 * Keeps each entry reachable through two hash maps that share one Entry object, so a count changed
 * through the uuid is the same count seen from the managed-object id. The public changes take the
 * write lock and leave the work to the *Locked helpers, which expect it held.
 */
#include "server/storage/DatastoreMoIdMap.h"

#include <atomic>
#include <mutex>

namespace TavServer {

namespace {
std::atomic<DatastoreMoIdMap*> gInstance{nullptr};
}

void DatastoreMoIdMap::Create()
{
   auto* fresh = new DatastoreMoIdMap();
   DatastoreMoIdMap* expected = nullptr;
   // When two threads race, one exchange succeeds and the loser deletes its own copy, so a
   // published pointer is never replaced.
   if (!gInstance.compare_exchange_strong(expected, fresh)) {
      delete fresh;
   }
}

DatastoreMoIdMap* DatastoreMoIdMap::GetInstance() { return gInstance.load(); }

TavError DatastoreMoIdMap::GetMoId(const std::string& uuid, std::string& out) const
{
   std::shared_lock<std::shared_mutex> g(_lock);
   auto it = _byUuid.find(uuid);
   if (it == _byUuid.end()) {
      return TavError::New().Comment("%1 not found in datastore uuid -> moid map", uuid);
   }
   out = it->second->moId;
   return TavError::NONE;
}

TavError DatastoreMoIdMap::GetUuid(const std::string& moId, std::string& out) const
{
   std::shared_lock<std::shared_mutex> g(_lock);
   auto it = _byMoId.find(moId);
   if (it == _byMoId.end()) {
      return TavError::New().Comment("%1 not found in datastore moid -> uuid map", moId);
   }
   out = it->second->uuid;
   return TavError::NONE;
}

// A known uuid only gains a reference, and the moId passed with it is not compared with the stored
// one. A new uuid whose moId is already taken adds nothing, so a later release of that uuid finds
// no entry.
void DatastoreMoIdMap::AddRefLocked(const std::string& uuid, const std::string& moId)
{
   auto it = _byUuid.find(uuid);
   if (it != _byUuid.end()) {
      ++it->second->count;
      return;
   }
   if (_byMoId.count(moId) != 0) {
      return;
   }
   auto e = std::make_shared<Entry>();
   e->count = 1;
   e->moId = moId;
   e->uuid = uuid;
   _byUuid[uuid] = e;
   _byMoId[moId] = e;
}

void DatastoreMoIdMap::ReleaseLocked(const std::string& uuid)
{
   auto it = _byUuid.find(uuid);
   if (it == _byUuid.end()) {
      return;
   }
   // After two AddRef calls for a uuid, the first release takes the count from 2 to 1 and the
   // second removes the entry from both maps.
   if (it->second->count <= 1) {
      // This erase comes first because it reads the moId through the iterator that the next erase
      // invalidates.
      _byMoId.erase(it->second->moId);
      _byUuid.erase(it);
      return;
   }
   --it->second->count;
}

void DatastoreMoIdMap::AddRef(const std::string& uuid, const std::string& moId)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   AddRefLocked(uuid, moId);
}

void DatastoreMoIdMap::AddRefAll(const std::map<std::string, std::string>& uuidToMoId)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   for (const auto& [uuid, moId] : uuidToMoId) {
      AddRefLocked(uuid, moId);
   }
}

void DatastoreMoIdMap::Release(const std::string& uuid)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   ReleaseLocked(uuid);
}

void DatastoreMoIdMap::ReleaseAll(const std::set<std::string>& uuids)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   for (const auto& uuid : uuids) {
      ReleaseLocked(uuid);
   }
}

} // namespace TavServer
