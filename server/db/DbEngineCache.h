// DbEngineCache: the process-wide cache of open group-database engines,
// keyed by group id.
//
// Thread safety: one lock guards the map and every entry. It is held only
// for map work, never while a file is opened or SQL runs; routers of the same
// unopened group wait on the entry's open-in-progress condition so that the
// file is opened once. The purge thread holds the lock for a whole pass and
// releases it only while waiting.
//
// Entry holders = bound handles of the group + 1 while the cache still holds
// its own hold; an entry is erased when holders reaches 0 (dropping its
// engine reference).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernix/Object.h"
#include "platform/kernix/ThreadPool.h"
#include "server/db/DbEngine.h"
#include "shared/Path.h"
#include "shared/TavUUID.h"

class DistDb;

class DbEngineCache : public Kernix::ObjectImpl {
public:
   struct Entry {
      Kernix::Ref<DbEngine> engine;
      Path path;
      std::shared_ptr<std::condition_variable> openInProgress;
      bool cacheHoldDropped = false;
      uint32_t holders = 0;
   };
   using Map = std::map<Tav_UUID, Entry>;

   static DbEngineCache& Get();

   DbEngineCache();
   ~DbEngineCache() override;
   DbEngineCache(const DbEngineCache&) = delete;
   DbEngineCache& operator=(const DbEngineCache&) = delete;

   // Binding protocol, for the routers.
   // Binds handle to an open engine of group (waiting for an open in
   // progress). Returns true when bound; false when the caller was made the
   // opener (a placeholder was inserted).
   bool FindOrWait(const Tav_UUID& group, DistDb& handle);
   // After the opener's attempt: publishes the handle's engine or erases the
   // placeholder, and wakes every waiter.
   void PublishOrAbandon(const Tav_UUID& group, DistDb& handle, bool success);
   // For a new database: inserts an entry published at once (holders 2).
   // Refused (false) when the group has an entry already.
   bool InsertPublished(const Tav_UUID& group, DistDb& handle);
   // Whether the group has an entry (open or being opened).
   bool Has(const Tav_UUID& group);
   // Takes a reference to an open engine without binding (holders += 1);
   // the caller must Release the handle it puts it in.
   bool TakeOpenEngine(const Tav_UUID& group, Kernix::Ref<DbEngine>& engine);

   void Release(DistDb& handle);
   void RemoveGroup(const Tav_UUID& group);
   void SetEntryPath(const Tav_UUID& group, const Path& path);

   void StartPurgeThread();
   void Shutdown();

   // For tests: the holders of a group's entry (0 when none).
   uint32_t HoldersForTest(const Tav_UUID& group);
   // For tests: runs one purge pass now.
   void PurgePassForTest();

private:
   // Caller holds _lock.
   Map::iterator Remove(Map::iterator it);
   void PurgePass();
   void PurgeLoop();

   std::mutex _lock;
   Map _entries;
   bool _shuttingDown = false;
   std::condition_variable _purgeWake;
   bool _purgeStarted = false;
   bool _purgeStopped = false;
   std::condition_variable _purgeStoppedSignal;
   Kernix::Ref<Kernix::System::Thread> _purgeThread;
};
