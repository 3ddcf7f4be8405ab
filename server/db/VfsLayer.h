// What the server's SQLite file-system layers share: the registered block,
// the trace lines and the name tables. Internal to the database unit.
#pragma once

#include <sqlite3.h>

#include <string>
#include <type_traits>

#include "server/db/DbLog.h"

namespace VfsLayer {

// Application data of a registered layer; lives in the same never-freed
// block as the sqlite3_vfs record and the name.
struct VfsAppData {
   sqlite3_vfs* parent;
   const char* name;
   void* block;
};

// "NONE" .. "EXCLUSIVE" for SQLite lock levels 0-4, else "<unknown>".
const char* LockLevelName(int level);
// SQLite's primary result-code names by the low byte; else "<unknown>".
const char* SqliteResultName(int rc);

// Builds a layer over parent: a copy of its record with this layer's
// methods filled in by fill(vfs), szOsFile grown by headerSize; registered
// as not the default. The block is never freed: SQLite keeps pointers to it
// for the life of the process. REQUIRES: parent non-null.
int Build(sqlite3_vfs* parent, const char* name, int headerSize, void (*fill)(sqlite3_vfs*), sqlite3_vfs** out);

inline VfsAppData* App(sqlite3_vfs* vfs) { return static_cast<VfsAppData*>(vfs->pAppData); }

// Fills the plain pass-through VFS methods (full path, randomness, sleep,
// time, dynamic libraries and system calls; absent where the parent lacks
// them).
void FillPassThrough(sqlite3_vfs* vfs);

inline bool Tracing()
{
   Kernix::Service::Logger* l = TavLogger::DbLog();
   return l && l->IsEnabled(Kernix::Service::Logger::LEVEL_VERBOSE);
}

// One enter line when built and one exit line when destroyed, reporting the
// integer *result points at (when tracing is on at verbose level).
class TraceScope {
public:
   // The arguments' text is made only when tracing is on: these calls
   // come at every file operation of every statement.
   template <class MakeArgs, class = std::enable_if_t<std::is_invocable_v<MakeArgs&>>>
   TraceScope(const char* cls, const char* method, MakeArgs&& makeArgs, const int* result)
      : _cls(cls),
        _method(method),
        _result(result)
   {
      if (Tracing()) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "%1.%2[enter]: %3", _cls, _method,
                std::string(makeArgs()));
      }
   }
   TraceScope(const char* cls, const char* method, const char* args, const int* result)
      : TraceScope(
           cls, method, [args] { return std::string(args ? args : ""); }, result)
   {}
   ~TraceScope()
   {
      if (Tracing()) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "%1.%2[exit]: result: '[%3] %4'", _cls,
                _method, *_result, SqliteResultName(*_result));
      }
   }
   TraceScope(const TraceScope&) = delete;
   TraceScope& operator=(const TraceScope&) = delete;

private:
   const char* _cls;
   const char* _method;
   const int* _result;
};

// The leading fields of every layer's file object; the parent's file object
// follows the layer's whole header in the same allocation.
struct FileHeader {
   sqlite3_file base; // pMethods: this layer's table, null until opened
   VfsAppData* app;
   const char* name; // the open's name (valid until close) or "<temp>"
   sqlite3_file* real;
};

// Fills every per-file method with a pass-through to the real file (the
// shared-memory ones where the real file has them); xFetch/xUnfetch stay
// null. Callers then replace the methods they handle themselves.
void FillFilePassThrough(sqlite3_io_methods* m, const sqlite3_io_methods* real);

} // namespace VfsLayer
