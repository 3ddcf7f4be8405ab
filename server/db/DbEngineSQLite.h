// DbEngineSQLite: the SQLite implementation of DbEngine.
//
// Opens files through the server's own file-system layers ("kexstandard",
// or "kexnfs" on NFS), keeps synchronous=extra on every connection, checks
// schema versions, runs every sequence with BEGIN IMMEDIATE, its precheck,
// COMMIT and bounded retries on busy, locked and I/O-type failures. The
// connection may be swapped by a move or an upgrade while the engine stays
// shared; every execution holds the current connection's mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "server/db/DbEngine.h"
#include "server/db/NfsLockHelper.h"

struct sqlite3;
struct sqlite3_mutex;

class DbEngineSQLite : public DbEngine {
public:
   DbEngineSQLite();
   ~DbEngineSQLite() override;

   TavError Close() override;
   TavError OpenCreate(const std::string& path, const DbSchema& schema, const InitCallback& init) override;
   TavError Open(const std::string& path, const DbSchema& schema) override;
   using DbEngine::Execute;
   TavError Execute(const DbSqlSequence& seq, bool transaction) override;
   TavError Execute(const DbSqlSequence& seq, DbRowSet& rows, bool transaction) override;
   TavError MovePrepare(const std::string& targetPath) override;
   TavError MoveCancel() override;
   TavError MoveCommit(bool onNfs) override;
   TavError UpgradePrepare(const std::string& tempPath, bool onNfs) override;
   TavError UpgradeCancel() override;
   TavError UpgradeCommit() override;
   uint32_t GetVersion() const override { return _version; }
   TavError ReadVersion(uint32_t& version) override;
   std::string GetPath() const override;
   bool Created() const override { return _created; }

   // Holds the current connection's recursive mutex; the backed-up write
   // holds it across several executions on one thread.
   class DbLock {
   public:
      explicit DbLock(DbEngineSQLite& engine);
      ~DbLock();
      DbLock(const DbLock&) = delete;
      DbLock& operator=(const DbLock&) = delete;
      void Release();
      // After a connection swap: the lock now held is the new connection's.
      void Adopt(sqlite3_mutex* m) { _mutex = m; }
      sqlite3* Connection() const { return _conn; }

   private:
      sqlite3_mutex* _mutex = nullptr;
      sqlite3* _conn = nullptr;
   };

   // Empties and removes the database at path and its journal, then flushes
   // the folder when anything was removed.
   static TavError DeleteDbFiles(const std::string& path, bool onNfs);
   // Removes the rollback journal that a database at path keeps beside it
   // between transactions; for the callers that remove a closed database
   // file by itself. A missing journal is no failure.
   static TavError UnlinkKeptJournal(const std::string& path);
   static bool IsGroupDataTable(const std::string& table) { return ::IsGroupDataTable(table); }
   static TavError OpenConnection(const std::string& path, int flags, bool onNfs, NfsLockHelper* lock, bool retriable,
                                  sqlite3*& out);
   // NONE when the file-system layer (vfs; null or not registered: SQLite's
   // default) can open a database at path. SQLite opens no database whose
   // full path, as the layer resolves it (symbolic links followed), leaves
   // no room for its rollback journal's name ("-journal") within the
   // layer's path limit (mxPathname, which the server's layers take from
   // SQLite's own and may not raise: SQLite's own file layer keeps such
   // paths in buffers of that size). Otherwise an SQLite error 14 naming
   // the sizes: such a path fails the same way at every attempt. A path
   // that cannot be resolved for another cause passes; its open reports it.
   // Thread-safe.
   static TavError CheckPathFits(const std::string& path, const char* vfs);

   // For OpenUnversioned: adopts an open connection without schema handling.
   TavError AdoptUnversioned(const std::string& path, sqlite3* conn);

private:
   // Opens path with the SQLite flags and makes the connection, its lock
   // and the schema's locking and NFS settings this engine's.
   TavError Attach(const std::string& path, const DbSchema& schema, int flags);
   TavError ExecuteInternal(const DbSqlSequence& seq, DbRowSet* rows, bool transaction);
   TavError ExecRaw(sqlite3* conn, const std::string& sql, DbRowSet* rows);
   TavError SetLockingModeExclusive();
   TavError SetLockingModeNormal();
   TavError SetSynchronousExtra();
   TavError CheckVersion(const std::string& path, const DbSchema& schema, uint32_t& fileVersion, bool& newer,
                         bool& tooOld);
   TavError InitializeSchema(const DbSchema& schema, const InitCallback& init);
   // Writes the tables and rows of seq into the empty file as a copy of the
   // database the same statements built in memory; false when it did not
   // (the file is then as it was, and the statements must run).
   bool CopySchemaTemplate(const DbSqlSequence& seq);
   TavError RunPragma(const std::string& body, DbRowSet* rows);
   // Makes conn the engine's connection; the caller holds the old
   // connection's lock (lock), which is handed over to the new one.
   sqlite3* SwapConnection(sqlite3* conn, DbLock& lock);

   bool _moveInProgress = false;
   bool _upgradeInProgress = false;
   bool _upgradeOnNfs = false;
   std::string _moveTarget;
   std::string _upgradeTempPath;
   std::string _upgradeSourcePath;
   std::atomic<sqlite3*> _connection{nullptr};
   uint32_t _version = 0;
   mutable std::mutex _pathMutex; // guards _path (moves change it)
   std::string _path;
   NfsLockHelper _lockHelper;
   bool _exclusiveLocking = false;
   bool _onNfs = false;
   int _cachePages = 0;
   bool _created = false;
};
