#include "server/db/DbEngineSQLite.h"

#include <algorithm>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nep/Nep.h"
#include "server/db/DbLog.h"
#include "shared/Retry.h"
#include "server/db/DbSettings.h"
#include "server/db/DbTransactionGate.h"
#include "server/db/DistDbPreCheck.h"

namespace {

constexpr int kOpenFlagsCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;

bool IsRetriableCode(int rc)
{
   int primary = rc & 0xff;
   return (primary >= SQLITE_BUSY && primary <= SQLITE_IOERR) || primary == SQLITE_CANTOPEN ||
          primary == SQLITE_PROTOCOL;
}

bool IsRetriable(const TavError& err)
{
   return err.IsClass(TavErrorClass::SQLite) && IsRetriableCode(err.GetBody()->code);
}

[[noreturn]] void FatalAssert(const char* what)
{
   std::fprintf(stderr, "Assertion failed: %s\n", what);
   std::abort();
}

sqlite3_mutex* MutexOf(sqlite3* conn, const char* what)
{
   sqlite3_mutex* m = sqlite3_db_mutex(conn);
   if (!m)
      FatalAssert(what);
   return m;
}

int RowCallback(void* ctx, int ncol, char** values, char** names)
{
   auto* rows = static_cast<DbRowSet*>(ctx);
   if (!rows || ncol < 1)
      return 0;
   if (!rows->fields) {
      std::vector<std::string> cols;
      for (int i = 0; i < ncol; ++i) {
         cols.push_back(names[i] ? std::string(names[i]) : "_col" + std::to_string(i));
      }
      rows->fields = std::make_shared<const DbFieldSet>(cols);
   }
   DbRow row;
   row.fields = rows->fields;
   row.values.reserve(ncol);
   for (int i = 0; i < ncol; ++i)
      row.values.emplace_back(values[i]);
   rows->rows.push_back(std::move(row));
   return 0;
}

std::string MainFileName(sqlite3* conn)
{
   const char* f = conn ? sqlite3_db_filename(conn, "main") : nullptr;
   return f ? std::string(f) : std::string();
}

// The name of the rollback journal of a connection's main database.
std::string JournalFileName(sqlite3* conn)
{
   const char* db = conn ? sqlite3_db_filename(conn, "main") : nullptr;
   const char* j = db ? sqlite3_filename_journal(db) : nullptr;
   return j ? std::string(j) : std::string();
}

TavError Unlink(const std::string& path, bool ifExists, bool* removed = nullptr)
{
   if (::unlink(path.c_str()) == 0) {
      if (removed)
         *removed = true;
      return TavError::NONE;
   }
   if (ifExists && errno == ENOENT)
      return TavError::NONE;
   return TavError::NewErrno(errno);
}

// Flushes the file at path (the pages a copy statement wrote need not be on
// disk when it returns).
TavError FlushFile(const std::string& path)
{
   const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0)
      return TavError::NewErrno(errno).Comment("While opening '%1' to flush it", path);
   const int rc = ::fsync(fd);
   const int e = errno;
   ::close(fd);
   return rc == 0 ? TavError::NONE : TavError::NewErrno(e).Comment("While flushing '%1'", path);
}

// Flushes the folder holding path: a file made, renamed or removed there
// survives a power loss only from then on.
TavError FlushFolderOf(const std::string& path)
{
   const size_t slash = path.rfind('/');
   const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
   if (Nep_SyncDirectory(folder.c_str()) != 0)
      return TavError::NewErrno(errno).Comment("While flushing folder '%1'", folder);
   return TavError::NONE;
}

// The main file's change counter, which every commit of a write transaction
// moves, read through the connection's own descriptor (closing another
// descriptor of the file would drop the connection's locks).
bool ReadChangeCounter(sqlite3* conn, uint32_t& out)
{
   sqlite3_file* file = nullptr;
   if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
      return false;
   unsigned char b[4] = {};
   if (file->pMethods->xRead(file, b, sizeof(b), 24) != SQLITE_OK)
      return false;
   out = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
   return true;
}

// Whether a transaction whose COMMIT reported an error is in the file all
// the same (a flush that failed after the data was written): the file is
// read once, so that a journal left hot rolls back first, and its change
// counter compared with the one read when the transaction began.
bool CommitLanded(sqlite3* conn, uint32_t before)
{
   sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
   uint32_t after = 0;
   return sqlite3_get_autocommit(conn) != 0 && ReadChangeCounter(conn, after) && after != before;
}

// Rolls back after a failure inside a transaction; a failed rollback is
// logged and the path recorded on the main error.
void RollbackAfter(sqlite3* conn, TavError& err, const char* comment, const std::string& path)
{
   char* msg = nullptr;
   int rc = sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, &msg);
   if (rc != SQLITE_OK) {
      TavError rb = TavError::NewSQLite(rc, conn);
      rb.Comment(comment);
      err.SetFullBracketPath(path);
      rb.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   sqlite3_free(msg);
}

// A new database is a copy of one that the same statements built once in
// memory: parsing and running every table definition again for each new
// file was most of the processor time a group's creation took. A copy is one
// transaction of the new file, as the statements are, and leaves the same
// tables, rows and version. The last few schemas are kept (the first rows
// differ between the owners of one process, rarely).
class SchemaTemplates {
public:
   using Connection = std::shared_ptr<sqlite3>;

   // The in-memory database built by sql, or null when it cannot be built
   // (the statements then run on the file and report their error there).
   static Connection Get(const std::string& sql)
   {
      static SchemaTemplates templates;
      return templates.Find(sql);
   }

private:
   static constexpr size_t kKept = 4;

   Connection Find(const std::string& sql)
   {
      {
         std::lock_guard<std::mutex> g(_mutex);
         for (const auto& [text, conn] : _kept) {
            if (text == sql)
               return conn;
         }
      }
      Connection built = Build(sql);
      if (!built)
         return nullptr;
      std::lock_guard<std::mutex> g(_mutex);
      for (const auto& [text, conn] : _kept) {
         if (text == sql)
            return conn; // built meanwhile by another thread
      }
      if (_kept.size() >= kKept)
         _kept.erase(_kept.begin());
      _kept.emplace_back(sql, built);
      return built;
   }

   static Connection Build(const std::string& sql)
   {
      sqlite3* raw = nullptr;
      int rc =
         sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
      Connection conn(raw, [](sqlite3* c) { sqlite3_close(c); });
      if (rc != SQLITE_OK)
         return nullptr;
      rc = sqlite3_exec(raw, ("BEGIN IMMEDIATE;" + sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK)
         return nullptr;
      return conn;
   }

   std::mutex _mutex;
   std::vector<std::pair<std::string, Connection>> _kept;
};

// True when the main database file of conn holds nothing yet.
bool MainFileEmpty(sqlite3* conn)
{
   sqlite3_file* file = nullptr;
   if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
      return false;
   sqlite3_int64 size = -1;
   return file->pMethods->xFileSize(file, &size) == SQLITE_OK && size == 0;
}

// Whether a copy into the empty main database of conn that reported an
// error is there all the same: read once, a journal left hot rolls the file
// back to empty first.
bool CopyLanded(sqlite3* conn)
{
   long long tables = 0;
   const int rc = sqlite3_exec(
      conn, "SELECT count(*) FROM sqlite_master;",
      [](void* out, int n, char** v, char**) {
         if (n > 0 && v[0])
            *static_cast<long long*>(out) = std::atoll(v[0]);
         return 0;
      },
      &tables, nullptr);
   return rc == SQLITE_OK && sqlite3_get_autocommit(conn) != 0 && tables > 0;
}

// Copies the database of from into the main database of conn, in one
// transaction of conn; a failed copy leaves conn's file as it was.
int CopyDatabase(sqlite3* from, sqlite3* conn)
{
   sqlite3_backup* copy = sqlite3_backup_init(conn, "main", from, "main");
   if (!copy)
      return sqlite3_errcode(conn);
   const int rc = sqlite3_backup_step(copy, -1);
   const int finished = sqlite3_backup_finish(copy);
   return rc == SQLITE_DONE ? finished : (rc == SQLITE_OK ? SQLITE_ERROR : rc);
}

} // namespace

DbEngineSQLite::DbEngineSQLite() = default;

DbEngineSQLite::~DbEngineSQLite()
{
   Close().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   _connection.store(nullptr);
   _lockHelper.Unlock().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
}

std::string DbEngineSQLite::GetPath() const
{
   std::lock_guard<std::mutex> g(_pathMutex);
   return _path;
}

DbEngineSQLite::DbLock::DbLock(DbEngineSQLite& engine)
{
   // The connection can be swapped while we wait for its mutex: re-check
   // after entering and follow the new one.
   for (;;) {
      sqlite3* conn = engine._connection.load(std::memory_order_acquire);
      if (!conn)
         return;
      sqlite3_mutex* m = MutexOf(conn, "db_mutex");
      sqlite3_mutex_enter(m);
      if (engine._connection.load(std::memory_order_acquire) == conn) {
         _mutex = m;
         _conn = conn;
         return;
      }
      sqlite3_mutex_leave(m);
   }
}

DbEngineSQLite::DbLock::~DbLock() { Release(); }

void DbEngineSQLite::DbLock::Release()
{
   if (_mutex)
      sqlite3_mutex_leave(_mutex);
   _mutex = nullptr;
   _conn = nullptr;
}

TavError DbEngineSQLite::OpenConnection(const std::string& path, int flags, bool onNfs, NfsLockHelper* lock,
                                        bool retriable, sqlite3*& out)
{
   out = nullptr;
   bool qarn = IsQarnPath(path);
   Retry retry(Kernix::ASPrint("Open database '%1'", path), DbSettings::RetrySleepUs(), 0, 0,
               DbSettings::OpenRetryCount(qarn), DbSettings::OpenBackoffRate(qarn), true);
   const char* vfs = onNfs ? "kexnfs" : "kexstandard";
   if (!sqlite3_vfs_find(vfs))
      vfs = nullptr; // layers not registered: SQLite's default
   // SQLite answers such a path with "cannot open", which is retried: it
   // would wait through every retry for an answer that cannot change.
   if (TavError err = CheckPathFits(path, vfs)) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Error opening database: %1", err.Summarize());
      return err.Comment("Opening database %1", path);
   }
   sqlite3* conn = nullptr;
   int rc = SQLITE_OK;
   for (;;) {
      NfsLockHelper local;
      bool locked = true;
      if (lock) {
         local = std::move(*lock);
         TavError lerr = local.Lock();
         if (lerr) {
            lerr.Comment("While opening database '%1'", path);
            lerr.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
            rc = SQLITE_BUSY;
            locked = false;
         }
      }
      if (locked) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Opening database '%1' with '%2' vfs", path,
                vfs ? vfs : "default");
         if (conn) {
            sqlite3_close(conn);
            conn = nullptr;
         }
         rc = sqlite3_open_v2(path.c_str(), &conn, flags, vfs);
         if (rc == SQLITE_OK) {
            sqlite3_extended_result_codes(conn, 1);
            if (lock)
               *lock = std::move(local);
            out = conn;
            return TavError::NONE;
         }
      }
      if (!retriable || !IsRetriableCode(rc))
         break;
      TavError attempt = TavError::NewSQLite(rc, conn);
      attempt.Comment("Opening database %1 '%2'", path, retry.ToString());
      attempt.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      if (lock)
         *lock = std::move(local); // unlocked by local's destructor otherwise
      if (lock)
         lock->Unlock().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      if (!retry.WaitNext())
         break;
   }
   TavError err = TavError::NewSQLite(rc, conn);
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Error opening database: %1", err.Summarize());
   if (conn && sqlite3_close(conn) != SQLITE_OK) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Ignoring error closing sqlite3 database after failed open");
   }
   return err.Comment("Opening database %1", path);
}

TavError DbEngineSQLite::CheckPathFits(const std::string& path, const char* vfsName)
{
   sqlite3_vfs* vfs = sqlite3_vfs_find(vfsName);
   if (vfs == nullptr)
      vfs = sqlite3_vfs_find(nullptr); // as the open falls back to it
   if (vfs == nullptr || vfs->xFullPathname == nullptr || vfs->mxPathname <= 0)
      return TavError::NONE;
   static const size_t kJournalSuffix = std::strlen("-journal");
   const size_t limit = static_cast<size_t>(vfs->mxPathname);
   // Room well past the limit, so that a path over it still resolves and
   // its size can be told.
   std::vector<char> full(limit + PATH_MAX + 2, '\0');
   const int rc = vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(full.size()), full.data());
   size_t resolved = 0;
   if (rc == SQLITE_OK || rc == SQLITE_OK_SYMLINK) {
      resolved = std::strlen(full.data());
   } else if ((rc & 0xff) == SQLITE_ERROR) {
      resolved = full.size(); // longer than even that
   } else {
      return TavError::NONE;
   }
   // The engine takes the path as given into a buffer of its limit before it
   // resolves it: a long path that resolves short (through a link, or "."
   // and ".." parts) is refused as surely as one that resolves long.
   const size_t longest = std::max(resolved, path.size());
   if (longest + kJournalSuffix <= limit)
      return TavError::NONE;
   TavError err = TavError::NewSQLite(SQLITE_CANTOPEN, nullptr);
   return err.Comment("The path is %1 bytes as given and %2 bytes as the database engine resolves it; the engine "
                      "opens no database path of more than %3 bytes",
                      path.size(), resolved, limit - kJournalSuffix);
}

TavError DbEngineSQLite::ExecRaw(sqlite3* conn, const std::string& sql, DbRowSet* rows)
{
   char* msg = nullptr;
   int rc = sqlite3_exec(conn, sql.c_str(), rows ? RowCallback : nullptr, rows, &msg);
   sqlite3_free(msg);
   if (rc != SQLITE_OK)
      return TavError::NewSQLite(rc, conn);
   return TavError::NONE;
}

TavError DbEngineSQLite::RunPragma(const std::string& body, DbRowSet* rows)
{
   DbSqlStmt st(DbSqlStmtType::Pragma);
   st.SetPragma(body);
   DbSqlSequence seq(st);
   DbRowSet ignored;
   return ExecuteInternal(seq, rows ? rows : &ignored, false);
}

TavError DbEngineSQLite::SetLockingModeExclusive()
{
   std::string path = GetPath();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Setting lock mode exclusive for path '%1'",
          path);
   TavError err = RunPragma("locking_mode=EXCLUSIVE", nullptr);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Error locking database exclusive for path '%1', failed (err: '%2').", path, err.Summarize());
      err.Comment("while locking database exclusive");
   }
   return err;
}

TavError DbEngineSQLite::SetLockingModeNormal()
{
   std::string path = GetPath();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Setting lock mode normal for path '%1'", path);
   TavError err = RunPragma("locking_mode=normal", nullptr);
   // The exclusive lock is only given up at the next access of the file:
   // make that access now, so that other connections are not locked out.
   if (!err)
      err = RunPragma("schema_version", nullptr);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Error locking database normal for path '%1', failed. (err: '%2').", path, err.Summarize());
      err.Comment("while locking database normal");
   }
   return err;
}

// A transaction ends by zeroing its rollback journal's header, flushed,
// rather than by deleting the file and flushing the folder: as durable, and
// it spares every transaction the file's removal. A journal whose header is
// zero is not hot, so nothing is rolled back at the next open; one left with
// a header by a crash mid-transaction still is. A journal grown past 1 MiB
// by a large transaction is cut back to it.
constexpr const char* kJournalPragmas[] = {"journal_mode = persist", "journal_size_limit = 1048576"};

// A transaction that dirties more pages than the cache holds would
// otherwise write some of them to the file before its commit, each time
// flushing the journal first: the cache limit holds between transactions,
// a transaction keeps every page it changed.
static std::vector<std::string> CachePragmas(int pages)
{
   return {"cache_size = " + std::to_string(pages), "cache_spill = false"};
}

TavError DbEngineSQLite::SetSynchronousExtra()
{
   TavError err = RunPragma("synchronous = extra", nullptr);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Unable to set synchronous mode to extra.");
      return err;
   }
   for (const char* pragma : kJournalPragmas) {
      TavError kept = RunPragma(pragma, nullptr);
      if (kept) {
         // The default mode, which deletes the journal, is as safe.
         kept.Comment("Keeping the journal file of database '%1'", GetPath());
         kept.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
         break;
      }
   }
   if (_cachePages > 0) {
      // Only memory: a page not cached is read again from the file.
      for (const std::string& pragma : CachePragmas(_cachePages)) {
         TavError cache = RunPragma(pragma, nullptr);
         cache.Comment("Limiting the page cache of database '%1'", GetPath());
         cache.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
      }
   }
   return err;
}

TavError DbEngineSQLite::CheckVersion(const std::string& path, const DbSchema& schema, uint32_t& fileVersion,
                                      bool& newer, bool& tooOld)
{
   newer = false;
   tooOld = false;
   DbRowSet rows;
   TavError err = RunPragma("user_version", &rows);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Opening database: unable to read version.");
      return err.Comment("Reading user_version.");
   }
   fileVersion =
      rows.rows.empty() || rows.rows[0].values.empty() ? 0 : static_cast<uint32_t>(rows.rows[0].values[0].AsInt64());
   std::string text = Kernix::ASPrint("schemaVersion: '%1', currentVersion: '%2'", schema.VersionText(schema.version),
                                      schema.VersionText(fileVersion));
   if (fileVersion == 0)
      return TavError::NONE;
   TavError mismatch = TavError::NewTav(TavErrorCode::DbSchemaVersionMismatch);
   mismatch.Comment(text);
   TavError result = mismatch;
   if (!schema.versionIsMajorMinor) {
      if (fileVersion == schema.version) {
         result = TavError::NONE;
      } else if (fileVersion < schema.version) {
         tooOld = true;
      }
   } else {
      uint32_t fMajor = fileVersion >> 24, sMajor = schema.version >> 24;
      uint32_t fMinor = fileVersion & 0xffff, sMinor = schema.version & 0xffff;
      if (fMajor == sMajor && fMinor == sMinor) {
         result = TavError::NONE;
      } else if (fMajor == sMajor && fMinor > sMinor) {
         result = TavError::NONE;
         newer = true;
      } else if (fMinor < sMinor || fMajor < sMajor) {
         tooOld = true;
      }
   }
   if (result || tooOld) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Version check detected mismatch for '%1' [%2], upgrade: %3", path, text, tooOld);
   }
   return result;
}

TavError DbEngineSQLite::InitializeSchema(const DbSchema& schema, const InitCallback& init)
{
   DbSqlSequence seq;
   for (const auto& t : schema.tables)
      seq.Append(DbSqlStmt(t));
   for (const DbSqlStmt& row : schema.firstRows)
      seq.Append(row);
   DbSqlStmt ver(DbSqlStmtType::Pragma);
   ver.SetPragma("user_version=" + std::to_string(schema.version));
   seq.Append(ver);
   TavError err = CopySchemaTemplate(seq) ? TavError::NONE : ExecuteInternal(seq, nullptr, true);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Initializing new database: cannot set version.");
      return err.Comment("Initializing schema");
   }
   _version = schema.version;
   if (init) {
      err = init(this, true);
      if (err)
         return err;
   }
   return TavError::NONE;
}

bool DbEngineSQLite::CopySchemaTemplate(const DbSqlSequence& seq)
{
   if (!seq.PreCheck()->GetSql().empty())
      return false;
   SchemaTemplates::Connection from = SchemaTemplates::Get(seq.Sql());
   if (!from)
      return false;
   Touch();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "SQL code[transaction]: %1", seq.Sql());
   DbTransactionGate::Pass pass(DbTransactionGate::Get());
   DbLock lock(*this);
   sqlite3* conn = lock.Connection();
   // A file that holds anything is left to the statements, which fail on
   // what is there rather than overwrite it.
   if (!conn || _moveInProgress || !MainFileEmpty(conn))
      return false;
   const int rc = CopyDatabase(from.get(), conn);
   if (rc != SQLITE_OK && CopyLanded(conn)) {
      // Reported failed once durable (a flush that failed after the data
      // was written): the statements would meet their own tables.
      TavError err = TavError::NewSQLite(rc, conn);
      err.Comment("Copying the new schema into database '%1'", MainFileName(conn));
      err.Comment("The copy is in the database all the same; not done again");
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
      return true;
   }
   if (rc != SQLITE_OK) {
      // The statements run next, with the retries of any other sequence.
      TavError err = TavError::NewSQLite(rc, conn);
      err.Comment("Copying the new schema into database '%1'", MainFileName(conn));
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      return false;
   }
   return true;
}

TavError DbEngineSQLite::Attach(const std::string& path, const DbSchema& schema, int flags)
{
   NfsLockHelper lock(schema.lockPath, schema.onNfs);
   sqlite3* conn = nullptr;
   TavError err = OpenConnection(path, flags, schema.onNfs, &lock, true, conn);
   if (err)
      return err;
   {
      std::lock_guard<std::mutex> g(_pathMutex);
      _path = path;
   }
   _connection.store(conn, std::memory_order_release);
   _lockHelper = std::move(lock);
   _exclusiveLocking = schema.exclusiveLocking;
   _onNfs = schema.onNfs;
   _cachePages = schema.cachePages;
   _created = false;
   return TavError::NONE;
}

TavError DbEngineSQLite::OpenCreate(const std::string& path, const DbSchema& schema, const InitCallback& init)
{
   TavError err = Attach(path, schema, kOpenFlagsCreate);
   if (err)
      return err;

   err = SetLockingModeExclusive();
   if (err)
      return err;
   bool initFailed = false;
   auto result = [&]() -> TavError {
      TavError e = SetSynchronousExtra();
      if (e)
         return e;
      uint32_t fileVersion = 0;
      bool newer = false, tooOld = false;
      e = CheckVersion(path, schema, fileVersion, newer, tooOld);
      if (e) {
         if (e.IsTavCode(TavErrorCode::DbSchemaVersionMismatch) && tooOld) {
            e.Comment("Database '%1' too old and requires upgrade.", path);
         }
         return e;
      }
      _version = fileVersion;
      if (fileVersion != 0) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                "Successful open of %1 database '%2', version '%3'", newer ? "newer" : "", path,
                schema.VersionText(fileVersion));
         return TavError::NONE;
      }
      e = InitializeSchema(schema, init);
      if (e) {
         initFailed = true;
      } else {
         _created = true;
      }
      return e;
   }();
   if (!schema.exclusiveLocking) {
      TavError n = SetLockingModeNormal();
      if (n) {
         n.Comment("During OpenCreate");
         n.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
   }
   if (initFailed) {
      // A new file whose schema or first rows could not be written is not a
      // usable database: remove it so that the next creation starts clean.
      _version = 0;
      Close().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      DeleteDbFiles(path, schema.onNfs).Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   return result;
}

TavError DbEngineSQLite::Open(const std::string& path, const DbSchema& schema)
{
   TavError err = Attach(path, schema, kOpenFlags);
   if (err)
      return err;
   if (schema.exclusiveLocking) {
      err = SetLockingModeExclusive();
      if (err)
         return err;
   }
   err = SetSynchronousExtra();
   if (err)
      return err;
   uint32_t fileVersion = 0;
   bool newer = false, tooOld = false;
   err = CheckVersion(path, schema, fileVersion, newer, tooOld);
   if (err) {
      if (err.IsTavCode(TavErrorCode::DbSchemaVersionMismatch) && tooOld) {
         TavError upd = TavError::NewTav(TavErrorCode::DbSchemaNeedsUpdate);
         return upd.Comment("Database '%1' too old and requires upgrade.", path);
      }
      return err;
   }
   if (fileVersion == 0) {
      // A file whose schema was never written has none of the tables the
      // callers expect; refuse it rather than fail later on each statement.
      TavError e = TavError::NewTav(TavErrorCode::DbSchemaVersionMismatch);
      return e.Comment("Database '%1' has no schema version (never initialized).", path);
   }
   _version = fileVersion;
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "Successful open of %1 database '%2', version '%3'", newer ? "newer" : "", path,
          schema.VersionText(fileVersion));
   return TavError::NONE;
}

TavError DbEngineSQLite::AdoptUnversioned(const std::string& path, sqlite3* conn)
{
   {
      std::lock_guard<std::mutex> g(_pathMutex);
      _path = path;
   }
   _connection.store(conn, std::memory_order_release);
   TavError err = RunPragma("locking_mode=EXCLUSIVE", nullptr);
   if (!err)
      err = SetSynchronousExtra();
   return err;
}

TavError DbEngineSQLite::ReadVersion(uint32_t& version)
{
   DbRowSet rows;
   TavError err = RunPragma("user_version", &rows);
   if (err)
      return err.Comment("Reading user_version.");
   version =
      rows.rows.empty() || rows.rows[0].values.empty() ? 0 : static_cast<uint32_t>(rows.rows[0].values[0].AsInt64());
   return TavError::NONE;
}

TavError DbEngineSQLite::Execute(const DbSqlSequence& seq, bool transaction)
{
   return ExecuteInternal(seq, nullptr, transaction);
}

TavError DbEngineSQLite::Execute(const DbSqlSequence& seq, DbRowSet& rows, bool transaction)
{
   return ExecuteInternal(seq, &rows, transaction);
}

TavError DbEngineSQLite::ExecuteInternal(const DbSqlSequence& seq, DbRowSet* rows, bool transaction)
{
   Touch();
   const std::string preSql = seq.PreCheck()->GetSql();
   const std::string& sql = seq.Sql();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "SQL code%1: %2",
          transaction ? "[transaction]" : "", sql);
   int64_t waitUs = DbSettings::RetrySleepUs();
   if (waitUs > INT32_MAX)
      waitUs = INT32_MAX;
   const int tries = DbSettings::ExecRetryCount();
   int attempt = 0;
   std::string fileName;
   while (attempt < tries) {
      TavError err;
      {
         // Taken before the connection's lock, so that a sequence held back
         // by a stopping server holds no engine lock while it waits.
         DbTransactionGate::Pass pass(DbTransactionGate::Get());
         DbLock lock(*this);
         sqlite3* conn = lock.Connection();
         if (fileName.empty())
            fileName = MainFileName(conn);
         if (!conn) {
            err = TavError::NewSQLite(SQLITE_MISUSE, nullptr);
            return err.Comment("Database is not open");
         }
         bool begun = false;
         bool committing = false;
         uint32_t counterAtBegin = 0;
         bool counterKnown = false;
         if (_moveInProgress) {
            err = TavError::NewSQLite(SQLITE_BUSY, nullptr);
            err.Comment("DistDb move in progress");
         } else {
            if (rows)
               rows->Clear();
            if (transaction) {
               err = ExecRaw(conn, "BEGIN IMMEDIATE;", nullptr);
               if (err) {
                  err.Comment("While beginning transaction [%1]", sqlite3_errmsg(conn));
               } else {
                  begun = true;
                  counterKnown = ReadChangeCounter(conn, counterAtBegin);
               }
            }
            if (!err && !preSql.empty()) {
               DbRowSet preRows;
               err = ExecRaw(conn, preSql, &preRows);
               if (err) {
                  err.Comment("While running precheck [%1]", sqlite3_errmsg(conn));
               } else {
                  TavError verdict = seq.PreCheck()->Check(fileName, preRows);
                  if (verdict) {
                     if (transaction)
                        RollbackAfter(conn, verdict, "While rollback failed after precheck", fileName);
                     return verdict;
                  }
               }
            }
            if (!err) {
               err = ExecRaw(conn, sql, rows);
               if (err) {
                  err.Comment("Original error [%1]", sqlite3_errmsg(conn));
               } else if (transaction) {
                  committing = true;
                  err = ExecRaw(conn, "COMMIT;", nullptr);
                  if (err)
                     err.Comment("While committing transaction [%1]", sqlite3_errmsg(conn));
               }
            }
            if (!err)
               return TavError::NONE;
            std::string msg = sqlite3_errmsg(conn);
            if (begun && sqlite3_get_autocommit(conn) == 0) {
               RollbackAfter(conn, err, "While rollback failed transaction", fileName);
            }
            err.Comment("Returned error message: %1", msg);
            // Done again, the statements would meet their own rows.
            if (committing && counterKnown && CommitLanded(conn, counterAtBegin)) {
               err.SetFullBracketPath(fileName);
               err.Comment("The transaction is in the database all the same; not retried");
               err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
               return TavError::NONE;
            }
         }
      }
      if (!IsRetriable(err))
         return err;
      ++attempt;
      err.SetFullBracketPath(fileName);
      if (attempt >= tries)
         return err.Comment("Retries exhausted after '%1' attempts", tries);
      err.Comment("Retrying (%1 of %2)", attempt, tries);
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
      waitUs = waitUs + waitUs * 10 / 100;
   }
   return TavError::NONE; // unreachable: tries is at least 1
}

TavError DbEngineSQLite::Close()
{
   DbLock lock(*this);
   sqlite3* conn = lock.Connection();
   if (!conn) {
      lock.Release();
      _lockHelper.Unlock().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      return TavError::NONE;
   }
   std::string name = MainFileName(conn);
   lock.Release();
   int rc = sqlite3_close(conn);
   TavError err;
   if (rc == SQLITE_OK) {
      _connection.store(nullptr, std::memory_order_release);
   } else {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Error closing sqlite database '%1'", name);
      err = TavError::NewSQLite(rc, nullptr);
      err.Comment("While closing sqlite database '%1'", name);
   }
   _lockHelper.Unlock().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   return err;
}

sqlite3* DbEngineSQLite::SwapConnection(sqlite3* conn, DbLock& lock)
{
   sqlite3_mutex* target = MutexOf(conn, "targetDbMutex");
   sqlite3* old = lock.Connection();
   sqlite3_mutex* source = MutexOf(old, "sourceDbMutex");
   sqlite3_mutex_enter(target);
   _connection.store(conn, std::memory_order_release);
   sqlite3_mutex_leave(source);
   lock.Adopt(target);
   return old;
}

// ---- move ------------------------------------------------------------------

TavError DbEngineSQLite::MovePrepare(const std::string& targetPath)
{
   DbLock lock(*this);
   if (_moveInProgress)
      return TavError::NONE;
   sqlite3* conn = lock.Connection();
   if (!conn)
      return TavError::NewSQLite(SQLITE_MISUSE, nullptr).Comment("While performing MovePrepare");
   TavError err = ExecRaw(conn, "VACUUM INTO " + DbSql::Quote(targetPath) + ";", nullptr);
   if (err)
      return err.Comment("While performing MovePrepare");
   _moveInProgress = true;
   _moveTarget = targetPath;
   return TavError::NONE;
}

TavError DbEngineSQLite::MoveCancel()
{
   DbLock lock(*this);
   if (_moveInProgress) {
      TavError err = Unlink(_moveTarget, false);
      if (err) {
         err.Comment("While unlinking moveTarget '%1'", _moveTarget);
         err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
      _moveInProgress = false;
      _moveTarget.clear();
   }
   return TavError::NONE;
}

TavError DbEngineSQLite::MoveCommit(bool onNfs)
{
   DbLock lock(*this);
   if (!_moveInProgress || !lock.Connection()) {
      TavError err = TavError::New();
      return err.Comment("MoveCommit without a prepared move");
   }
   sqlite3* conn = nullptr;
   TavError err = OpenConnection(_moveTarget, kOpenFlags, onNfs, nullptr, true, conn);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Error opening moveTarget: %1",
             err.Summarize());
      return err.Comment("Opening moveTarget %1", _moveTarget);
   }
   // The lock of the old file follows the database to its new place, so a
   // moved database on NFS is never left without its lock.
   NfsLockHelper newLock;
   if (_lockHelper.Enabled() && !_lockHelper.GetPath().empty()) {
      std::string lockPath = _lockHelper.GetPath() == GetPath() ? _moveTarget : _lockHelper.GetPath();
      newLock = NfsLockHelper(lockPath, onNfs);
      err = newLock.Lock();
      if (err) {
         sqlite3_close(conn);
         return err.Comment("Opening moveTarget %1", _moveTarget);
      }
   }
   // The copy and its name are on disk before the source goes: a power loss
   // then leaves one of them whole, never neither.
   err = FlushFile(_moveTarget);
   if (!err)
      err = FlushFolderOf(_moveTarget);
   if (err) {
      sqlite3_close(conn);
      return err.Comment("Flushing moveTarget %1", _moveTarget);
   }
   sqlite3* old = SwapConnection(conn, lock);
   std::string oldName = MainFileName(old);
   sqlite3_close(old);
   // The journal kept beside it goes first (its header is zero: the
   // connection closed with no transaction open). A journal left alone at
   // the old place would be rolled into whatever database next took that
   // name whole; the database left alone is a copy the move's resume
   // removes.
   err = UnlinkKeptJournal(oldName);
   if (err) {
      err.Comment("While unlinking the journal of sourceDb '%1'", oldName);
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   err = Unlink(oldName, true);
   if (err) {
      err.Comment("While unlinking sourceDb '%1'", oldName);
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   // Unflushed, the removals may be undone by a power loss, and the old
   // database come back beside the one the group now uses.
   err = FlushFolderOf(oldName);
   if (err) {
      err.Comment("While removing sourceDb '%1'", oldName);
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   {
      std::lock_guard<std::mutex> g(_pathMutex);
      _path = _moveTarget;
   }
   if (newLock.Enabled())
      _lockHelper = std::move(newLock);
   _onNfs = onNfs;
   _moveTarget.clear();
   _moveInProgress = false;
   // The new connection gets the same modes as one made by Open.
   char* msg = nullptr;
   if (_exclusiveLocking)
      sqlite3_exec(conn, "PRAGMA locking_mode=EXCLUSIVE;", nullptr, nullptr, &msg);
   sqlite3_free(msg);
   msg = nullptr;
   int rc = sqlite3_exec(conn, "PRAGMA synchronous = extra;", nullptr, nullptr, &msg);
   sqlite3_free(msg);
   if (rc != SQLITE_OK) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Unable to set synchronous mode to extra.");
      return TavError::NewSQLite(rc, conn).Comment("While setting up moved database '%1'", GetPath());
   }
   for (const char* pragma : kJournalPragmas) {
      msg = nullptr;
      rc = sqlite3_exec(conn, (std::string("PRAGMA ") + pragma + ";").c_str(), nullptr, nullptr, &msg);
      sqlite3_free(msg);
      if (rc != SQLITE_OK) {
         TavError kept = TavError::NewSQLite(rc, conn).Comment("Keeping the journal file of database '%1'", GetPath());
         kept.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
         break;
      }
   }
   for (const std::string& pragma : _cachePages > 0 ? CachePragmas(_cachePages) : std::vector<std::string>()) {
      msg = nullptr;
      rc = sqlite3_exec(conn, ("PRAGMA " + pragma + ";").c_str(), nullptr, nullptr, &msg);
      sqlite3_free(msg);
      if (rc != SQLITE_OK) {
         TavError::NewSQLite(rc, conn)
            .Comment("Limiting the page cache of database '%1'", GetPath())
            .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
      }
   }
   return TavError::NONE;
}

// ---- upgrade ---------------------------------------------------------------

TavError DbEngineSQLite::UpgradePrepare(const std::string& tempPath, bool onNfs)
{
   DbLock lock(*this);
   if (_upgradeInProgress)
      return TavError::NONE;
   sqlite3* cur = lock.Connection();
   if (!cur)
      return TavError::NewSQLite(SQLITE_MISUSE, nullptr).Comment("While performing UpgradePrepare");
   TavError err = DeleteDbFiles(tempPath, onNfs);
   if (err)
      return err;
   err = ExecRaw(cur, "VACUUM INTO " + DbSql::Quote(tempPath) + ";", nullptr);
   if (err)
      return err.Comment("While performing UpgradePrepare");
   sqlite3* conn = nullptr;
   err = OpenConnection(tempPath, kOpenFlags, onNfs, nullptr, true, conn);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Error opening upgrade tempfile '%1': %2",
             tempPath, err.Summarize());
      DeleteDbFiles(tempPath, onNfs).Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      return err.Comment("Opening upgrade tempfile '%1'", tempPath);
   }
   sqlite3* old = SwapConnection(conn, lock);
   _upgradeSourcePath = MainFileName(old);
   _upgradeInProgress = true;
   _upgradeOnNfs = onNfs;
   _upgradeTempPath = tempPath;
   sqlite3_close(old);
   return TavError::NONE;
}

TavError DbEngineSQLite::UpgradeCancel()
{
   if (!_upgradeInProgress)
      return TavError::NONE;
   sqlite3* conn = _connection.exchange(nullptr);
   if (conn) {
      int rc = sqlite3_close(conn);
      if (rc != SQLITE_OK)
         TavError::NewSQLite(rc, nullptr)
            .Comment("During Upgrade Cancel.")
            .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   DeleteDbFiles(_upgradeTempPath, _upgradeOnNfs).Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   _upgradeInProgress = false;
   _upgradeOnNfs = false;
   _upgradeTempPath.clear();
   _upgradeSourcePath.clear();
   return TavError::NONE;
}

TavError DbEngineSQLite::UpgradeCommit()
{
   if (!_upgradeInProgress) {
      TavError err = TavError::New();
      return err.Comment("UpgradeCommit without a prepared upgrade");
   }
   sqlite3* conn = _connection.exchange(nullptr);
   if (conn) {
      int rc = sqlite3_close(conn);
      if (rc != SQLITE_OK)
         TavError::NewSQLite(rc, nullptr)
            .Comment("During Upgrade Commit.")
            .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   // The caller records the new version once this returns: the copy's pages
   // reach the disk before its name does, and its name before the return.
   TavError err = FlushFile(_upgradeTempPath);
   if (err)
      return err.Comment("During Upgrade Commit.");
   if (::rename(_upgradeTempPath.c_str(), _upgradeSourcePath.c_str()) != 0) {
      return TavError::NewErrno(errno).Comment("During Upgrade Commit.");
   }
   const std::string renamed = _upgradeSourcePath;
   _upgradeTempPath.clear();
   _upgradeSourcePath.clear();
   _upgradeInProgress = false;
   // The copy is in place but may not stay there across a power loss: the
   // caller must not record its version (the next open finds it at whichever
   // version the file holds).
   err = FlushFolderOf(renamed);
   return err ? err.Comment("During Upgrade Commit.") : err;
}

TavError DbEngineSQLite::UnlinkKeptJournal(const std::string& path)
{
   const std::string journal = path + "-journal";
   TavError err = Unlink(journal, true);
   return err ? err.Comment("While unlinking journalPath '%1'", journal) : err;
}

TavError DbEngineSQLite::DeleteDbFiles(const std::string& path, bool onNfs)
{
   sqlite3* conn = nullptr;
   TavError err = OpenConnection(path, kOpenFlags, onNfs, nullptr, false, conn);
   std::string journal;
   if (err) {
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   } else {
      journal = JournalFileName(conn);
      int on = 1, off = 0;
      sqlite3_db_config(conn, SQLITE_DBCONFIG_RESET_DATABASE, on, nullptr);
      sqlite3_exec(conn, "VACUUM", nullptr, nullptr, nullptr);
      sqlite3_db_config(conn, SQLITE_DBCONFIG_RESET_DATABASE, off, nullptr);
      sqlite3_close(conn);
   }
   TavErrorSet errors;
   bool removed = false;
   if (!journal.empty()) {
      NfsLockHelper jl(journal, onNfs);
      TavError le = jl.Lock();
      if (le)
         return le.Comment("DeleteDbFiles: while locking journalPath '%1'", journal);
      TavError ue = Unlink(journal, true, &removed);
      if (ue)
         errors.Append(ue.Comment("While unlinking journalPath '%1'", journal));
   }
   NfsLockHelper dl(path, onNfs);
   TavError le = dl.Lock();
   if (le) {
      errors.Append(le.Comment("DeleteDbFiles: while locking dbPath '%1'", path));
   } else {
      TavError ue = Unlink(path, true, &removed);
      if (ue)
         errors.Append(ue.Comment("While unlinking dbPath '%1'", path));
   }
   // A removal a power loss undoes would bring a removed group's database
   // back for the next scan to find.
   if (removed) {
      TavError fe = FlushFolderOf(path);
      if (fe)
         errors.Append(fe.Comment("While removing dbPath '%1'", path));
   }
   return errors.SummaryError();
}
