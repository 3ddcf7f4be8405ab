#include "server/db/DbEngine.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"
#include "server/db/DbSettings.h"
#include "server/db/ReplicatedDbEngineSQLite.h"
#include "server/db/StandardVfs.h"
#include "shared/Path.h"

namespace {

// SQLite's allocator: zero-filled blocks from the C allocator, sized by
// malloc_usable_size, requests rounded up to a multiple of 8. It counts what
// it holds itself: SQLite's own count takes one process-wide mutex around
// every allocation, which every connection of every group then queues on.
std::atomic<int64_t> gDbMemoryUsed{0};
std::atomic<int64_t> gDbMemoryHighWater{0};

// Each thread gathers its changes and adds them to the shared count once
// they reach kDbCountBatch bytes either way: one shared atomic step at every
// allocation had every thread creating a group wait on that cache line. The
// count read is off by less than that much for each thread that runs SQLite
// (the reading thread's own changes are added first).
constexpr int64_t kDbCountBatch = 64 * 1024;

struct DbThreadCount {
   int64_t pending = 0;
   bool gone = false; // the thread is ending: count straight into the total
};
thread_local DbThreadCount tDbCount;

void DbAddToTotal(int64_t bytes)
{
   const int64_t now = gDbMemoryUsed.fetch_add(bytes, std::memory_order_relaxed) + bytes;
   int64_t high = gDbMemoryHighWater.load(std::memory_order_relaxed);
   while (now > high && !gDbMemoryHighWater.compare_exchange_weak(high, now, std::memory_order_relaxed)) {}
}

void DbFlushThreadCount()
{
   DbThreadCount& t = tDbCount;
   if (t.pending != 0) {
      DbAddToTotal(t.pending);
      t.pending = 0;
   }
}

// Hands a thread's gathered changes on when the thread ends.
struct DbThreadCountFlusher {
   ~DbThreadCountFlusher()
   {
      DbFlushThreadCount();
      tDbCount.gone = true;
   }
};

void DbCountChange(int64_t bytes)
{
   DbThreadCount& t = tDbCount;
   if (t.gone) {
      DbAddToTotal(bytes);
      return;
   }
   // Registers the flusher of this thread on its first change.
   static thread_local DbThreadCountFlusher flusher;
   (void)flusher;
   t.pending += bytes;
   if (t.pending >= kDbCountBatch || t.pending <= -kDbCountBatch)
      DbFlushThreadCount();
}

void DbCountAllocated(void* p)
{
   if (p == nullptr)
      return;
   DbCountChange(static_cast<int64_t>(malloc_usable_size(p)));
}

void DbCountReleased(void* p)
{
   if (p != nullptr)
      DbCountChange(-static_cast<int64_t>(malloc_usable_size(p)));
}

void* DbMalloc(int n)
{
   void* p = std::calloc(1, (static_cast<size_t>(n) + 7) & ~size_t(7));
   DbCountAllocated(p);
   return p;
}
void DbFree(void* p)
{
   DbCountReleased(p);
   std::free(p);
}
void* DbRealloc(void* p, int n)
{
   const int64_t before = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
   void* q = std::realloc(p, (static_cast<size_t>(n) + 7) & ~size_t(7));
   if (q == nullptr)
      return nullptr; // p is untouched and still counted
   DbCountChange(static_cast<int64_t>(malloc_usable_size(q)) - before);
   return q;
}
int DbSize(void* p) { return static_cast<int>(malloc_usable_size(p)); }
int DbRoundup(int n) { return (n + 7) & ~7; }
int DbInit(void*) { return SQLITE_OK; }
void DbShutdown(void*) {}

} // namespace

std::string DbSchema::VersionText(uint32_t v) const
{
   if (versionIsMajorMinor)
      return std::to_string(v >> 24) + "." + std::to_string(v & 0xffffff);
   return std::to_string(v);
}

int64_t DbMonotonicMicros()
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DbEngine::DbEngine()
   : _lastUseTime(DbMonotonicMicros())
{}

void DbEngine::Touch()
{
   _lastUseTime.store(DbMonotonicMicros(), std::memory_order_seq_cst);
   std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool DbEngine::IsConstraintError(const TavError& err) const
{
   return err.IsClass(TavErrorClass::SQLite) && (err.GetBody()->code & 0xff) == SQLITE_CONSTRAINT;
}

TavError DbEngine::Create(bool replicated, const std::string& path, const DbSchema& schema, bool create,
                          const InitCallback& init, Kernix::Ref<DbEngine>& out)
{
   Kernix::Ref<DbEngineSQLite> inner(new DbEngineSQLite());
   Kernix::Ref<DbEngine> engine;
   if (replicated) {
      engine = Kernix::Ref<DbEngine>(new ReplicatedDbEngineSQLite(inner));
   } else {
      engine = inner;
   }
   TavError err = create ? engine->OpenCreate(path, schema, init) : engine->Open(path, schema);
   if (err)
      return err;
   out = engine;
   return TavError::NONE;
}

TavError DbEngine::OpenUnversioned(const std::string& path, bool onNfs, uint32_t& version, Kernix::Ref<DbEngine>& out)
{
   sqlite3* conn = nullptr;
   TavError err =
      DbEngineSQLite::OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, onNfs, nullptr, true, conn);
   if (err)
      return err;
   Kernix::Ref<DbEngineSQLite> engine(new DbEngineSQLite());
   err = engine->AdoptUnversioned(path, conn);
   if (!err)
      err = engine->ReadVersion(version);
   if (err)
      return err;
   out = engine;
   return TavError::NONE;
}

TavError DbEngine::Initialize()
{
   static std::once_flag once;
   static TavError result;
   std::call_once(once, [] {
      // Global configuration is accepted only before SQLite initialises
      // itself, and registering a file-system layer initialises it: configure
      // first, then register.
      std::vector<std::pair<const char*, int>> failures;
      int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
      if (rc != SQLITE_OK)
         failures.emplace_back("serialized threading mode", rc);
      if (DbSettings::DisableBuiltinCaches()) {
         rc = sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
         if (rc != SQLITE_OK)
            failures.emplace_back("lookaside", rc);
         rc = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
         if (rc != SQLITE_OK)
            failures.emplace_back("page cache", rc);
      }
      static const sqlite3_mem_methods kMem = {DbMalloc,  DbFree, DbRealloc,  DbSize,
                                               DbRoundup, DbInit, DbShutdown, nullptr};
      rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &kMem);
      if (rc != SQLITE_OK)
         failures.emplace_back("memory methods", rc);
      // The memory methods above keep the count (GetMemoryUsage).
      rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      if (rc != SQLITE_OK)
         failures.emplace_back("memory statistics", rc);
      rc = sqlite3_initialize();
      if (rc != SQLITE_OK)
         failures.emplace_back("initialize", rc);
      if (!sqlite3_threadsafe()) {
         std::fprintf(stderr, "SQLite was built without thread safety\n");
         std::abort();
      }
      TavError verr = StandardVfs::Register("kexstandard");
      if (!verr)
         verr = NfsVfs::Register("kexnfs", "kexstandard");
      if (verr) {
         std::fprintf(stderr, "%s\n", verr.Summarize().c_str());
         std::abort();
      }
      for (const auto& f : failures) {
         TavError e = TavError::NewSQLite(f.second, nullptr);
         e.Comment("While configuring SQLite (%1)", f.first);
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR, "%1", e.Summarize());
         if (!result)
            result = e;
      }
   });
   return result;
}

void DbEngine::GetMemoryUsage(int64_t& current, int64_t& highWater)
{
   DbFlushThreadCount();
   current = gDbMemoryUsed.load(std::memory_order_relaxed);
   highWater = std::max(current, gDbMemoryHighWater.load(std::memory_order_relaxed));
}

bool IsQarnPath(const std::string& fullPath)
{
   std::string prefix = Path::VolumesRoot() + "qarn:";
   return fullPath.compare(0, prefix.size(), prefix) == 0;
}

bool IsNboxPath(const std::string& fullPath)
{
   std::string prefix = Path::VolumesRoot() + "nbox:";
   return fullPath.compare(0, prefix.size(), prefix) == 0;
}

void LogThrottled(const std::string& message, uint64_t suppressed)
{
   std::string tail = suppressed ? Kernix::ASPrint(" (Throttled '%1' previously)", suppressed) : std::string();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO, "%1%2", message, tail);
}
