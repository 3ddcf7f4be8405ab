// DbEngine: the handle of one open SQLite database file.
//
// Every database of the server goes through it: the per-group database, the
// group-mapping database and the per-host cleanup index. An engine is open
// from a successful Open/OpenCreate until Close or its destruction, and is
// shared by intrusive reference between the engine cache and group handles.
//
// Thread safety: all operations may be called from any thread. Executions
// of one engine are serialised by its connection's own (recursive) SQLite
// mutex; different engines run in parallel. lastUseTime is written with a
// full fence and may be read without any lock (the idle purge does).
//
// Errors are TavError values: SQLite failures of the SQLite class with the
// result code and the connection's message, version errors codes 43 and 44.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/db/DbRow.h"
#include "server/db/DbSqlSequence.h"
#include "server/db/DbSqlStmt.h"
#include "shared/TavError.h"


struct DbSchema {
   std::vector<DbTableSchema> tables;
   uint32_t version = 0;
   // Major in bits 24-31, minor in the low 24 bits, shown "%1.%2".
   bool versionIsMajorMinor = false;
   bool onNfs = false;
   // The file whose platform lock is held while the connection is open
   // (only with onNfs; empty means none).
   std::string lockPath;
   bool exclusiveLocking = false;
   // Rows a new file starts with, written in the transaction that makes its
   // tables: a file has either its tables and these rows or nothing, and its
   // creation pays for one durable commit instead of one per step. New files
   // are copies of one these statements built once, so they must give the
   // same rows every time (no clock or random values).
   std::vector<DbSqlStmt> firstRows;
   // Pages the connection keeps cached (PRAGMA cache_size); 0 keeps
   // SQLite's default.
   int cachePages = 0;

   std::string VersionText(uint32_t v) const;
};

class DbEngine : public Kernix::ObjectImpl {
public:
   // Runs once on a freshly opened file (created is true when this open made
   // the file). A failure on a created file fails the creation: the file is
   // removed again, so no half-initialised database is left behind.
   using InitCallback = std::function<TavError(DbEngine* engine, bool created)>;

   DbEngine();
   DbEngine(const DbEngine&) = delete;
   DbEngine& operator=(const DbEngine&) = delete;

   virtual TavError Close() = 0;
   virtual TavError OpenCreate(const std::string& path, const DbSchema& schema, const InitCallback& init) = 0;
   virtual TavError Open(const std::string& path, const DbSchema& schema) = 0;
   virtual bool IsConstraintError(const TavError& err) const;
   // The forms without a transaction flag use a transaction; those without
   // rows discard result rows.
   TavError Execute(const DbSqlSequence& seq) { return Execute(seq, true); }
   virtual TavError Execute(const DbSqlSequence& seq, bool transaction) = 0;
   TavError Execute(const DbSqlSequence& seq, DbRowSet& rows) { return Execute(seq, rows, true); }
   virtual TavError Execute(const DbSqlSequence& seq, DbRowSet& rows, bool transaction) = 0;
   // A move copies the database to targetPath (MovePrepare), then either
   // removes the copy (MoveCancel) or switches to it and removes the source
   // (MoveCommit: the copy and its folder are flushed before the source
   // goes, and the source's folder after; a failed flush of the copy keeps
   // the move prepared).
   virtual TavError MovePrepare(const std::string& targetPath) = 0;
   virtual TavError MoveCancel() = 0;
   virtual TavError MoveCommit(bool onNfs) = 0;
   // An upgrade works on a copy at tempPath that UpgradeCommit renames over
   // the database: the copy is flushed before the rename and the folder
   // after it, so a success means the upgraded file survives a power loss.
   // A failure before the rename leaves the upgrade to cancel; a failed
   // folder flush after it is returned with the upgrade ended.
   virtual TavError UpgradePrepare(const std::string& tempPath, bool onNfs) = 0;
   virtual TavError UpgradeCancel() = 0;
   virtual TavError UpgradeCommit() = 0;
   virtual uint32_t GetVersion() const = 0;
   virtual TavError ReadVersion(uint32_t& version) = 0;
   // The database path given to Open/OpenCreate (or moved to).
   virtual std::string GetPath() const = 0;
   // Whether the last successful OpenCreate created the file.
   virtual bool Created() const = 0;

   // Stamps lastUseTime (monotonic microseconds) followed by a full fence.
   void Touch();
   int64_t LastUseTime() const { return _lastUseTime.load(std::memory_order_acquire); }

   // A new engine (the mirroring one when replicated is set), opened (or
   // created with create). Only on success is it stored into out; on failure
   // the new engine is dropped, which closes it.
   static TavError Create(bool replicated, const std::string& path, const DbSchema& schema, bool create,
                          const InitCallback& init, Kernix::Ref<DbEngine>& out);
   // Opens an existing file without schema handling (its GetVersion stays 0)
   // and reads the stored user_version.
   static TavError OpenUnversioned(const std::string& path, bool onNfs, uint32_t& version, Kernix::Ref<DbEngine>& out);
   // Once at process start, before any database is opened. Returns an error
   // when SQLite refuses its configuration; the file-system layers must
   // register (a failure there is fatal).
   static TavError Initialize();
   static void GetMemoryUsage(int64_t& current, int64_t& highWater);

protected:
   ~DbEngine() override = default;

private:
   std::atomic<int64_t> _lastUseTime;
};

// The full path text of a distributed-storage ("qarn:") / virtual-volume
// ("nbox:") datastore path.
bool IsQarnPath(const std::string& fullPath);
bool IsNboxPath(const std::string& fullPath);

// The action of the throttled service-id mapping log line.
void LogThrottled(const std::string& message, uint64_t suppressed);

int64_t DbMonotonicMicros();
