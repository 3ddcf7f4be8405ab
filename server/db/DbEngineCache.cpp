/*
 * Shares one open engine per group among DistDb handles and closes engines that stay idle. A
 * router calls FindOrWait; on false it opens the file itself, without the lock, and must then call
 * PublishOrAbandon, or later callers for that group keep waiting. Each bound handle counts in its
 * entry until Release, while the cache's own hold, dropped once by Remove, keeps an unused engine
 * open between uses. The thread started by StartPurgeThread drops that hold for idle groups, and
 * Shutdown stops the thread and drops it for the rest.
 */
#include "server/db/DbEngineCache.h"

#include "server/db/DbLog.h"
#include "server/db/DbSettings.h"
#include "server/db/DistDb.h"

DbEngineCache& DbEngineCache::Get()
{
   // Created before main runs and never released: handles may be destroyed
   // during static destruction.
   static DbEngineCache* cache = [] {
      auto* c = new DbEngineCache();
      // This reference is never given back, so references taken and dropped elsewhere cannot
      // delete the cache.
      c->IncRef();
      return c;
   }();
   return *cache;
}

DbEngineCache::DbEngineCache() = default;

DbEngineCache::~DbEngineCache() = default;

bool DbEngineCache::FindOrWait(const Tav_UUID& group, DistDb& handle)
{
   std::unique_lock<std::mutex> g(_lock);
   for (;;) {
      auto it = _entries.find(group);
      if (it == _entries.end())
         break;
      Entry& e = it->second;
      if (e.engine) {
         handle._engine = e.engine;
         handle._path = e.path;
         handle._groupId = group;
         ++e.holders;
         return true;
      }
      // The copied pointer keeps the condition alive when PublishOrAbandon moves it out or erases
      // the entry during the wait. The reference e may dangle by then, so the loop looks the group
      // up again: after a success it binds, after a failure the first waiter to get the lock
      // becomes the new opener.
      std::shared_ptr<std::condition_variable> waiter = e.openInProgress;
      waiter->wait(g);
   }
   Entry placeholder;
   placeholder.openInProgress = std::make_shared<std::condition_variable>();
   _entries.emplace(group, std::move(placeholder));
   return false;
}

void DbEngineCache::PublishOrAbandon(const Tav_UUID& group, DistDb& handle, bool success)
{
   std::shared_ptr<std::condition_variable> waiter;
   {
      std::lock_guard<std::mutex> g(_lock);
      auto it = _entries.find(group);
      if (it == _entries.end())
         return;
      waiter = std::move(it->second.openInProgress);
      if (success) {
         it->second.engine = handle._engine;
         it->second.path = handle._path;
         // A placeholder has 0 holders, so this gives 2: the opener's handle and the cache's own
         // hold.
         it->second.holders += 2;
         it->second.cacheHoldDropped = false;
      } else {
         _entries.erase(it);
      }
      if (waiter)
         waiter->notify_all();
   }
}

// A placeholder counts as an entry too, so a create that meets an open in progress gets false at
// once. Release finds the entry by handle._groupId, which is not set here and must already name
// the group.
bool DbEngineCache::InsertPublished(const Tav_UUID& group, DistDb& handle)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_entries.count(group))
      return false;
   Entry e;
   e.engine = handle._engine;
   e.path = handle._path;
   e.holders = 2;
   _entries.emplace(group, std::move(e));
   return true;
}

bool DbEngineCache::Has(const Tav_UUID& group)
{
   std::lock_guard<std::mutex> g(_lock);
   return _entries.count(group) != 0;
}

// Does not wait for an open in progress: a placeholder gives false, like an unknown group.
bool DbEngineCache::TakeOpenEngine(const Tav_UUID& group, Kernix::Ref<DbEngine>& engine)
{
   std::lock_guard<std::mutex> g(_lock);
   auto it = _entries.find(group);
   if (it == _entries.end() || !it->second.engine)
      return false;
   engine = it->second.engine;
   ++it->second.holders;
   return true;
}

void DbEngineCache::Release(DistDb& handle)
{
   if (!handle._engine)
      return;
   Kernix::Ref<DbEngine> last; // dropped outside the lock
   {
      std::lock_guard<std::mutex> g(_lock);
      auto it = _entries.find(handle._groupId);
      // The engine must match too, so a handle with another engine under the same id cannot use up
      // a hold that is not its own.
      if (it != _entries.end() && it->second.engine == handle._engine) {
         if (--it->second.holders == 0) {
            last = std::move(it->second.engine);
            _entries.erase(it);
         }
      }
   }
   // With the engine cleared, a second Release of this handle returns at once instead of counting
   // down twice.
   handle._engine.Reset();
   handle._groupId.id[0] = 0;
   handle._path = Path();
}

// With two bound handles, holders goes from 3 to 2 and the entry can still be found until both
// release; with none it goes from 1 to 0 and is erased. The flag keeps later passes from dropping
// the hold twice, and a placeholder is left for its opener. The returned iterator lets callers
// remove while looping.
DbEngineCache::Map::iterator DbEngineCache::Remove(Map::iterator it)
{
   if (it == _entries.end())
      return it;
   Entry& e = it->second;
   if (e.engine && !e.cacheHoldDropped) {
      e.cacheHoldDropped = true;
      if (--e.holders == 0)
         return _entries.erase(it);
   }
   return std::next(it);
}

void DbEngineCache::RemoveGroup(const Tav_UUID& group)
{
   std::lock_guard<std::mutex> g(_lock);
   Remove(_entries.find(group));
}

// Handles bound earlier keep the path they were given; later binds get the new one.
void DbEngineCache::SetEntryPath(const Tav_UUID& group, const Path& path)
{
   std::lock_guard<std::mutex> g(_lock);
   auto it = _entries.find(group);
   if (it != _entries.end())
      it->second.path = path;
}

void DbEngineCache::PurgePass()
{
   int64_t now = DbMonotonicMicros();
   for (auto it = _entries.begin(); it != _entries.end();) {
      Kernix::Ref<DbEngine> engine = it->second.engine;
      if (engine && now >= engine->LastUseTime()) {
         // Whole seconds, rounded down: with a limit of 60, an engine idle for 60.9 s stays and
         // one idle for 61 s goes.
         int64_t idle = (now - engine->LastUseTime()) / 1000000;
         if (idle > static_cast<int64_t>(DbSettings::MaxDbIdleTimeSec())) {
            if (it->second.holders == 1) {
               DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
                      "Per group db '%1' for '%2' idle for too long, closing.", ::ToString(it->first),
                      it->second.path.IsValid() ? it->second.path.FullPath() : std::string("<unknown>"));
            }
            it = Remove(it);
            continue;
         }
      }
      ++it;
   }
}

void DbEngineCache::PurgePassForTest()
{
   std::lock_guard<std::mutex> g(_lock);
   PurgePass();
}

void DbEngineCache::PurgeLoop()
{
   std::unique_lock<std::mutex> g(_lock);
   for (;;) {
      if (_shuttingDown) {
         _purgeStopped = true;
         _purgeStoppedSignal.notify_all();
         return;
      }
      PurgePass();
      // An early wake only costs one more pass, as the shutdown flag is checked first.
      _purgeWake.wait_for(g, std::chrono::seconds(DbSettings::IdleDbCheckSeconds()));
   }
}

void DbEngineCache::StartPurgeThread()
{
   std::lock_guard<std::mutex> g(_lock);
   if (_purgeStarted)
      return;
   // PurgeLoop begins by taking _lock, so the new thread sees these flags reset, even on a start
   // after Shutdown.
   _purgeStarted = true;
   _purgeStopped = false;
   _shuttingDown = false;
   // One dedicated thread of the platform pool; it holds no reference to
   // the cache, which lives until the process ends.
   _purgeThread = Kernix::System::GetThreadPool()->CreateThread("tavd-distdb-purge", [this] { PurgeLoop(); });
}

void DbEngineCache::Shutdown()
{
   // Declared outside the locked block, so these references are dropped only after the lock is
   // free and the purge thread joined.
   std::vector<Kernix::Ref<DbEngine>> dropped;
   Kernix::Ref<Kernix::System::Thread> purge;
   {
      std::unique_lock<std::mutex> g(_lock);
      _shuttingDown = true;
      _purgeWake.notify_all();
      // Without a running purge thread there is no one to acknowledge.
      if (_purgeStarted) {
         // Waiting gives up the lock, which the purge thread needs to see the flag and
         // acknowledge.
         _purgeStoppedSignal.wait(g, [this] { return _purgeStopped; });
      }
      purge = std::move(_purgeThread);
      _purgeStarted = false;
      for (auto it = _entries.begin(); it != _entries.end();) {
         // Remove is about to erase these entries; engines with bound handles stay until the last
         // Release.
         if (it->second.engine && !it->second.cacheHoldDropped && it->second.holders == 1) {
            dropped.push_back(it->second.engine);
         }
         it = Remove(it);
      }
   }
   if (purge && !purge->IsCurrentThread())
      purge->Join();
}

// A placeholder also gives 0.
uint32_t DbEngineCache::HoldersForTest(const Tav_UUID& group)
{
   std::lock_guard<std::mutex> g(_lock);
   auto it = _entries.find(group);
   return it == _entries.end() ? 0 : it->second.holders;
}
