/*
 * Opens, creates, checks, moves and deletes the per-group databases through handles that share
 * engines held by DbEngineCache. Route serves an existing group: it asks the cache first, then
 * finds the folder through GroupMapCache, opens the file and publishes the engine. NewAtPath
 * creates a database after ruling out an open or intact one, and InitSingleDb does the file work.
 * A handle with an engine gives it back to the cache when released or destroyed, so code that
 * opens an engine outside the cache must reset it before the handle goes.
 */
#include "server/db/DistDb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/db/DbEngineCache.h"
#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"
#include "server/db/DistDbOwnerPreCheck.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"

// Part of the on-disk layout: Route, NewAtPath, GetDbState and CheckFolderHoldsDb join it to the
// group's folder, so under another name existing databases would not be found.
const char* const DistDb::GroupDbFileName = "groupdb.db";
// UnlinkDbFiles looks for this name beside the database, so a leftover copy goes with it.
const char* const DistDb::UpgradeTempName = "__groupDbUpgrade.temp";

TavError DistDb::CheckFolderHoldsDb(const Path& dir)
{
   // Both layers take the same path limit and resolve paths alike; the
   // standard one needs no question to the datastore. Only the database a
   // group opens is checked: the upgrade copy is opened by an upgrade alone,
   // which refuses a path past the limit at once, and a group made by an
   // earlier server in a folder that holds its database but not that copy
   // is still recovered there.
   const Path file = dir.Join(GroupDbFileName);
   if (!file.IsValid())
      return file.GetError();
   // InitSingleDb makes the same check with the same layer name, so a path that passes here is not
   // refused there for its length.
   if (TavError err = DbEngineSQLite::CheckPathFits(file.FullPath(), "kexstandard"))
      return err.Comment("Checking the database path '%1'", file.FullPath());
   return TavError::NONE;
}
const char* const DistDb::OpNone = "NONE";
const char* const DistDb::OpAdd = "ADD";
const char* const DistDb::OpCommitToImage = "CommitToImage";
const char* const DistDb::OpPreparingCTI = "PreparingCTI";
const char* const DistDb::OpPreparedCTI = "PreparedCTI";
const char* const DistDb::OpFinalizingCTI = "FinalizingCTI";
const char* const DistDb::OpUnconfigure = "Unconfigure";
const char* const DistDb::OpRemove = "Remove";
const char* const DistDb::OpWipeInstances = "WipeInstances";
const char* const DistDb::OpRelease = "Release";
const char* const DistDb::MoveTaskOngoing = "ongoing";

// ---- schema ------------------------------------------------------------------


DbSchema DistDb::GetSchema()
{
   // Built once, on the first call; C++ makes this initialisation thread-safe. Tables keyed by an
   // AUTOINCREMENT column declare the key inside the column definition and leave the third list
   // empty, because a PRIMARY KEY clause on top would be a second primary key. Apart from
   // DistDbHeader, which has no key, the others name their key columns in that list, such as
   // groupInstanceKey and fileKey together for GroupInstanceFile.
   static const std::vector<DbTableSchema> kTables = {
      {"DistDbHeader", {"ownerId TEXT"}, {}},
      {"ReplicationGroup",
       {"groupID TEXT NOT NULL",
        "sessionID INTEGER NOT NULL DEFAULT 0",
        "instanceSeq INTEGER DEFAULT 0",
        "currentInstanceKey INTEGER DEFAULT NULL",
        "currentDisksRemaining INTEGER DEFAULT 0",
        "currentFilesRemaining INTEGER DEFAULT 0",
        "instanceAborted INTEGER DEFAULT 0",
        "configDirDsPath TEXT NOT NULL",
        "configDirRelPath TEXT NOT NULL",
        "rpo INTEGER DEFAULT 0",
        "pauseRpoViolationReporting INTEGER NOT NULL DEFAULT 0",
        "retentionPolicy TEXT",
        "moveDsPath TEXT DEFAULT NULL",
        "moveRelPath TEXT DEFAULT NULL",
        "lastMoveTaskId TEXT DEFAULT NULL",
        "lastMoveTaskStatus TEXT DEFAULT NULL",
        "lastMoveAllowCrossHost INTEGER NOT NULL DEFAULT 1",
        "trustedSite TEXT DEFAULT NULL",
        "maxIncrementalSnapshots INTEGER NOT NULL DEFAULT 30",
        "autoPin INTEGER NOT NULL DEFAULT 0",
        "archivalGroupID TEXT",
        "sourceGroupID TEXT",
        "clientEncryptionReq INTEGER NOT NULL DEFAULT 0",
        "serializedGroupStats TEXT DEFAULT NULL",
        "biosUuid TEXT DEFAULT NULL"},
       {"groupID"}},
      {"ReplicatedDisk",
       {"diskID TEXT NOT NULL",
        "groupID TEXT NOT NULL",
        "dsPath TEXT DEFAULT NULL",
        "relPath TEXT DEFAULT NULL",
        "baseInstanceKey INTEGER NOT NULL",
        "currentInstanceKey INTEGER NOT NULL",
        "tempInstanceKey INTEGER DEFAULT NULL",
        "longContentId TEXT NOT NULL",
        "generation INTEGER NOT NULL",
        "isUnconfigured INTEGER NOT NULL DEFAULT 0",
        "diskType INTEGER NOT NULL DEFAULT 0",
        "moveDsPath TEXT DEFAULT NULL",
        "moveRelPath TEXT DEFAULT NULL",
        "spaceUsed INTEGER NOT NULL DEFAULT 0",
        "useNativeSnapshots INTEGER NOT NULL DEFAULT 0",
        "newBorn INTEGER NOT NULL DEFAULT 0",
        "moveUseNativeSnapshots INTEGER NOT NULL DEFAULT 0",
        "archivalDiskID TEXT",
        "moveStoragePolicy TEXT",
        "sourceDiskID TEXT",
        "fullSync INTEGER NOT NULL DEFAULT 0",
        "capacity INTEGER DEFAULT -1",
        "allocationType TEXT DEFAULT NULL",
        "runningPointObjectUri TEXT DEFAULT NULL"},
       {"diskID"}},
      {"ReplicatedFile",
       {"fileKey INTEGER PRIMARY KEY AUTOINCREMENT", "fileType INTEGER NOT NULL", "identifier TEXT NOT NULL",
        "basename TEXT", "isComplete INTEGER NOT NULL DEFAULT 0", "startTime TEXT NOT NULL",
        "completionTime TEXT DEFAULT NULL", "sizeBytes INTEGER NOT NULL DEFAULT 0",
        "digestType INTEGER NOT NULL DEFAULT 0", "digest TEXT"},
       {}},
      {"DiskInstance",
       {"diskInstanceKey INTEGER PRIMARY KEY AUTOINCREMENT",
        "basename TEXT",
        "diskID TEXT NOT NULL",
        "parentInstanceKey INTEGER",
        "childInstanceKey INTEGER",
        "groupInstanceKey INTEGER",
        "isComplete INTEGER NOT NULL DEFAULT 0",
        "isDiskMoveHelper INTEGER NOT NULL DEFAULT 0",
        "transferBytes INTEGER NOT NULL DEFAULT 0",
        "transferSeconds INTEGER NOT NULL DEFAULT 0",
        "quiescedType INTEGER NOT NULL DEFAULT 0",
        "toolsVersion INTEGER DEFAULT 0",
        "cylinders INTEGER DEFAULT 0",
        "heads INTEGER DEFAULT 0",
        "sectors INTEGER DEFAULT 0",
        "biosCylinders INTEGER DEFAULT 0",
        "biosHeads INTEGER DEFAULT 0",
        "biosSectors INTEGER DEFAULT 0",
        "prunePhase INTEGER DEFAULT 0",
        "movePhase INTEGER DEFAULT 0",
        "deviceNode TEXT",
        "revertPhase INTEGER DEFAULT 0",
        "depth INTEGER NOT NULL DEFAULT 0",
        "backingObjectUri TEXT DEFAULT NULL",
        "snapshotCookie TEXT DEFAULT NULL",
        "promotedName TEXT DEFAULT NULL"},
       {}},
      {"GroupInstance",
       {"groupInstanceKey INTEGER PRIMARY KEY AUTOINCREMENT", "instanceLabel TEXT", "groupID TEXT NOT NULL",
        "startTime TEXT NOT NULL", "completionTime TEXT DEFAULT NULL", "rpoViolation INTEGER NOT NULL DEFAULT -1",
        "counterValue INTEGER NOT NULL DEFAULT 0", "transferBytes INTEGER NOT NULL DEFAULT 0",
        "transferSeconds INTEGER NOT NULL DEFAULT 0", "isPruned INTEGER NOT NULL DEFAULT 0",
        "snapshotTime TEXT NOT NULL", "isPinned INTEGER NOT NULL DEFAULT 0", "isArchived INTEGER NOT NULL DEFAULT 0",
        "isPrepared INTEGER NOT NULL DEFAULT 0", "isPromoted INTEGER NOT NULL DEFAULT 0",
        "isReleased INTEGER NOT NULL DEFAULT 0"},
       {}},
      {"GroupImage",
       {"groupInstanceKey INTEGER NOT NULL", "groupID TEXT NOT NULL", "dsPath TEXT NOT NULL", "relPath TEXT NOT NULL",
        "isReapable INTEGER NOT NULL", "isTestBubble INTEGER NOT NULL", "snapshotPITImages INTEGER NOT NULL",
        "disableNICs INTEGER NOT NULL", "keepOnlyReplicatedDisks INTEGER NOT NULL",
        "optimizeReprotect INTEGER NOT NULL DEFAULT 0"},
       {"groupInstanceKey"}},
      {"HostInfo",
       {"hostID TEXT NOT NULL", "nameOnCert TEXT", "addresses TEXT NOT NULL", "username TEXT", "password TEXT",
        "isPrimary INTEGER DEFAULT 0"},
       {"hostID"}},
      {"OpInProgress",
       {"groupID TEXT NOT NULL", "groupInstanceKey INTEGER NOT NULL DEFAULT 0", "op TEXT"},
       {"groupID"}},
      {"PersistentCleanups",
       {"key INTEGER PRIMARY KEY AUTOINCREMENT", "cleanupType INTEGER NOT NULL", "dsPath TEXT NOT NULL",
        "relPath TEXT NOT NULL", "childPath TEXT", "diskHostReq INTEGER DEFAULT 0",
        "useNativeSnapshots INTEGER DEFAULT 0", "batchID TEXT DEFAULT NULL", "waitCommit INTEGER DEFAULT 0",
        "cleanupOnInit INTEGER DEFAULT 0", "snapshotCookie TEXT DEFAULT NULL"},
       {}},
      {"GlobalInt", {"key TEXT NOT NULL", "value INTEGER NOT NULL"}, {"key"}},
      {"GroupInstanceFile",
       {"groupInstanceKey INTEGER NOT NULL", "fileKey INTEGER NOT NULL"},
       {"groupInstanceKey", "fileKey"}},
   };
   // Each caller gets its own copy, so setting onNfs or firstRows on it cannot reach the shared
   // table list.
   DbSchema s;
   s.tables = kTables;
   s.version = NewestVersion();
   // Every loaded group keeps its database open, and a connection would
   // otherwise end up caching the whole file (about 22 pages of 4 KiB):
   // multiplied by the groups of a host that is most of their memory. The
   // pages stay in the OS's cache; a statement reads the few it needs.
   s.cachePages = kGroupDbCachePages;
   return s;
}

// ---- handle ------------------------------------------------------------------

DistDb::DistDb() = default;

// Release does nothing for a handle without an engine, so resetting _engine beforehand keeps the
// destructor away from the cache. The failure paths below and IsIntactGroupDb rely on this.
DistDb::~DistDb() { Release(); }

void DistDb::Release()
{
   if (!_engine)
      return;
   DbEngineCache::Get().Release(*this);
}

TavError DistDb::ReleaseAndUnlink()
{
   // Copied first, so the unlink does not depend on what the cache leaves in the handle on
   // release.
   Path path = _path;
   Release();
   return UnlinkDbFiles(path);
}

TavError DistDb::ForgetAndUnlink()
{
   // The order matters: the cache drops the group while _groupId still names it, and only then is
   // the handle released and the file deleted.
   DbEngineCache::Get().RemoveGroup(_groupId);
   return ReleaseAndUnlink();
}

TavError DistDb::UnlinkDbFiles(const Path& dbPath)
{
   if (!dbPath.IsValid()) {
      TavError err = TavError::New();
      return err.Comment("Unlinking db files of an invalid path");
   }
   bool nfs = false;
   TavError err = dbPath.Dirname().IsOnNFSDatastore(nfs);
   // When the datastore cannot answer, the error is logged and the files are deleted as if they
   // were not on NFS, rather than left behind.
   if (err) {
      err.Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
      nfs = false;
   }
   Path temp = dbPath.Dirname().Join(UpgradeTempName);
   // Failing to delete the upgrade copy is logged and does not stop the removal; the caller learns
   // only how the main database's deletion went.
   TavError terr = DbEngineSQLite::DeleteDbFiles(temp.FullPath(), nfs);
   if (terr)
      terr.Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Unlinking db '%1'", dbPath.FullPath());
   return DbEngineSQLite::DeleteDbFiles(dbPath.FullPath(), nfs);
}

TavError DistDb::UnlinkOrphanJournal(const Path& dbPath)
{
   if (!dbPath.IsValid()) {
      return TavError::New().Comment("Unlinking the journal of an invalid path");
   }
   const std::string full = dbPath.FullPath();
   // The journal is an orphan only when the database is surely absent. If the file exists, SQLite
   // may need the journal to roll back an unfinished transaction. If access fails with anything
   // but ENOENT, such as EACCES, existence is unknown and the journal stays. Both cases return
   // success.
   if (::access(full.c_str(), F_OK) == 0 || errno != ENOENT) {
      return TavError::NONE;
   }
   return DbEngineSQLite::UnlinkKeptJournal(full);
}

// A handle without an engine reports version 0.
uint32_t DistDb::GetVersion() const { return _engine ? _engine->GetVersion() : 0; }

std::string DistDb::GetDatastore() const { return _path.IsValid() ? _path.Datastore() : std::string(); }

std::string DistDb::GetDbFilePath() const { return _path.IsValid() ? _path.FullPath() : std::string(); }

// Needs a handle with an engine, as do MoveCancel and MoveCommit. The target is remembered only
// once the engine has accepted it, and MoveCommit takes the new path from there.
TavError DistDb::MovePrepare(const std::string& targetPath)
{
   TavError err = _engine->MovePrepare(targetPath);
   if (!err)
      _moveTarget = targetPath;
   return err;
}

TavError DistDb::MoveCancel()
{
   // Cleared whatever the engine answers, so a failed cancel leaves no target behind for
   // MoveCommit.
   _moveTarget.clear();
   return _engine->MoveCancel();
}

// The path and datastore checks come before the engine's commit, so when they fail the engine has
// not been asked to switch and _moveTarget is kept for another try or a cancel. Once the engine
// has committed, the handle and the cache entry both take the new path, so the two keep naming the
// same file.
TavError DistDb::MoveCommit()
{
   Path target(_moveTarget);
   if (!target.IsValid()) {
      TavError err = target.GetError();
      return err.Comment("While committing the move to '%1'", _moveTarget);
   }
   bool nfs = false;
   TavError err = target.Dirname().IsOnNFSDatastore(nfs);
   if (err)
      return err;
   err = _engine->MoveCommit(nfs);
   if (err)
      return err;
   _moveTarget.clear();
   _path = target;
   DbEngineCache::Get().SetEntryPath(_groupId, _path);
   return TavError::NONE;
}

TavError DistDb::AddColumns(DbEngine* engine, const std::string& table, const std::vector<std::string>& defs)
{
   return engine->Execute(DbSqlSequence(DbSqlStmt(table, defs)));
}

// ---- routing -------------------------------------------------------------------

TavError DistDb::Route(DistDb& handle, const Tav_UUID& group)
{
   DbEngineCache& cache = DbEngineCache::Get();
   // On false, this call has to report back to the cache: both ways out below call
   // PublishOrAbandon, with true once the engine is open and with false after a failure. A new
   // early return must do the same.
   if (cache.FindOrWait(group, handle))
      return TavError::NONE;
   TavError err;
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   if (!maps) {
      err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      err.Comment("No group mapping cache");
   } else {
      // The first failure wins: a lookup error, then an unusable folder, then a group marked as
      // being removed, whose file must not be opened again.
      err = maps->Lookup(group, m);
      if (!err && !m.groupDir.IsValid())
         err = m.groupDir.GetError();
      if (!err && m.version == kRemovingMappingVersion) {
         err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
         err.Comment("The group is being removed");
      }
   }
   if (err) {
      err.SetGroupID(group);
      err.Comment("While performing distdb route");
   } else {
      // Set before the open so that the error text below can name the file; a failure clears it
      // again.
      handle._path = m.groupDir.Join(GroupDbFileName);
      err = OpenAtPath(handle._path.FullPath(), handle);
      if (err) {
         err.SetGroupID(group);
         err.Comment("While performing distdb route for path '%1'", handle._path.FullPath());
      }
   }
   if (err) {
      // The handle must leave here empty: with an engine still set, its destructor would hand the
      // cache an engine that was never published.
      handle._engine.Reset();
      handle._path = Path();
      cache.PublishOrAbandon(group, handle, false);
      return err;
   }
   // Set only after a successful open and before publishing; MoveCommit and ForgetAndUnlink later
   // address the cache entry by this id.
   handle._groupId = group;
   cache.PublishOrAbandon(group, handle, true);
   return TavError::NONE;
}

namespace {

// Whether the database file at filePath lies on an NFS datastore; false for
// a path outside the datastore layout.
TavError FileOnNfs(const std::string& filePath, bool& nfs)
{
   nfs = false;
   Path p(filePath);
   return p.IsValid() ? p.Dirname().IsOnNFSDatastore(nfs) : TavError::NONE;
}

} // namespace

TavError DistDb::OpenAtPath(const std::string& filePath, DistDb& handle)
{
   struct stat st {};
   // Any stat failure is reported as a missing file, before an engine is made.
   if (::stat(filePath.c_str(), &st) != 0) {
      TavError err = TavError::New();
      return err.Comment("Database file doesn't exist.");
   }
   DbSchema schema = GetSchema();
   if (TavError err = FileOnNfs(filePath, schema.onNfs))
      return err;
   // A database closed by the idle purge and opened again must keep
   // mirroring into the group recovery file, or the file goes stale.
   bool replicated = DbSettings::BackupMode() == "backup_mode_on";
   return DbEngine::Create(replicated, filePath, schema, false, DbEngine::InitCallback(), handle._engine);
}

// The answer is in intact, not in the error: a missing, unopenable or damaged file, or one from
// which the group's info cannot be read, gives NONE with intact false. An error comes back only
// when the datastore cannot say whether the file is on NFS. NewAtPath then stops, since going on
// would purge a file whose state is unknown.
TavError DistDb::IsIntactGroupDb(const Tav_UUID& group, const Path& dbPath, bool& intact, uint32_t& version)
{
   intact = false;
   version = 0;
   struct stat st {};
   if (!dbPath.IsValid() || ::stat(dbPath.FullPath().c_str(), &st) != 0)
      return TavError::NONE;
   DbSchema schema = GetSchema();
   if (TavError err = FileOnNfs(dbPath.FullPath(), schema.onNfs))
      return err;
   DistDb db;
   // Opened directly and with replication off, so the check is neither mirrored nor seen by the
   // cache.
   if (TavError err = DbEngine::Create(false, dbPath.FullPath(), schema, false, DbEngine::InitCallback(), db._engine)) {
      err.Comment("Opening %1 to check it", dbPath.FullPath())
         .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
      return TavError::NONE;
   }
   db._groupId = group;
   DbSqlStmt check(DbSqlStmtType::Pragma);
   check.SetPragma("integrity_check");
   DbRowSet rows;
   TavError err = db._engine->Execute(DbSqlSequence(check), rows, false);
   // SQLite answers integrity_check with the single row "ok" for a sound file and with rows
   // describing the problems otherwise. A damaged file may also give just one row, so the text has
   // to be compared as well as the count.
   const bool ok =
      !err && rows.rows.size() == 1 && !rows.rows[0].values.empty() && rows.rows[0].values[0].AsString() == "ok";
   DbGroupInfo info;
   // A sound file still counts only if this group's info can be read from it. version is set
   // together with intact and otherwise stays 0.
   if (ok && !db.GetGroupInfo(group, info)) {
      intact = true;
      version = db.GetVersion();
   }
   // This engine never went through the cache, so it is dropped here; the destructor would
   // otherwise pass it to DbEngineCache.
   db._engine.Reset();
   db._groupId.id[0] = 0;
   return TavError::NONE;
}

namespace {

// Makes dir and its missing parents; made lists the folders this call made,
// the deepest first. A failure removes them again.
TavError MakeDirs(const std::string& dir, std::vector<std::string>& made)
{
   std::vector<std::string> missing;
   std::error_code ec;
   // Climbs from the wanted folder until an existing one is met. For /a/b/c where only /a exists,
   // missing becomes /a/b/c, /a/b. A folder that cannot be examined counts as missing, and mkdir
   // then gives the real error.
   for (std::filesystem::path p(dir); !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p.string());
      // The root is its own parent, so without this the loop would not end if the root itself
      // tested as missing.
      if (p == p.parent_path())
         break;
   }
   // Runs in reverse because a parent has to exist before its child: /a/b first, then /a/b/c.
   // Inserting at the front leaves made as /a/b/c, /a/b, the order RemoveMadeDirs needs.
   for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // A folder that something else made in the meantime gives EEXIST: it is used, but stays out
      // of made, so a later cleanup does not try to remove it.
      if (::mkdir(it->c_str(), 0777) == 0) {
         made.insert(made.begin(), *it);
      } else if (errno != EEXIST) {
         // Taken before RemoveMadeDirs, whose rmdir calls may overwrite errno.
         TavError err = TavError::NewErrno(errno);
         DistDb::RemoveMadeDirs(made);
         made.clear();
         return err.Comment("While creating distdb dir '%1'", *it);
      }
   }
   return TavError::NONE;
}

} // namespace

// Expects the deepest folder first. rmdir removes only empty folders, so one that has come to hold
// something stays, and the loop ends there because its parents cannot be empty either. A failure
// is logged, not returned.
void DistDb::RemoveMadeDirs(const std::vector<std::string>& made)
{
   for (const std::string& dir : made) {
      if (::rmdir(dir.c_str()) != 0) {
         TavError err = TavError::NewErrno(errno);
         err.Comment("While removing the folder '%1' made for a group database", dir)
            .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
         return;
      }
   }
}

// On success out gets the engine and madeDirs, if given, the folders this call made, so the caller
// can undo them later. On failure neither is written. With purge set, whatever is at the path is
// deleted before anything else, so the caller must first make sure that nothing there is still
// needed.
TavError DistDb::InitSingleDb(const std::string& filePath, bool purge, const std::string& ownerId,
                              Kernix::Ref<DbEngine>& out, std::vector<std::string>* madeDirs)
{
   if (purge) {
      // A file that is not there counts as purged.
      if (::unlink(filePath.c_str()) != 0 && errno != ENOENT) {
         TavError err = TavError::NewErrno(errno);
         return err.Comment("While purging db '%1'", filePath);
      }
      // A journal left beside a deleted database belongs to the old content, and SQLite could try
      // to roll it back into the new file of the same name.
      TavError journal = DbEngineSQLite::UnlinkKeptJournal(filePath);
      if (journal) {
         return journal.Comment("While purging db '%1'", filePath);
      }
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "DistDb::Init: Purged database %1", filePath);
   }
   DbSchema schema = GetSchema();
   // A file the engine can never open is refused before its folder is made.
   if (TavError err = DbEngineSQLite::CheckPathFits(filePath, "kexstandard"))
      return err.Comment("Opening database %1", filePath);
   std::vector<std::string> made;
   // MakeDirs removes its own folders on failure, so a plain return is enough here; later errors
   // have to go through RemoveMadeDirs.
   if (TavError err = MakeDirs(std::filesystem::path(filePath).parent_path().string(), made))
      return err;
   std::string mode = DbSettings::BackupMode();
   bool replicated = mode == "backup_mode_on";
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO, "Backup mode is: %1.", mode);
   // Held rather than returned at once, so that this failure too reaches the removal of the new
   // folders below.
   TavError err = FileOnNfs(filePath, schema.onNfs);
   schema.firstRows = FirstRows(ownerId);
   Kernix::Ref<DbEngine> engine;
   if (!err)
      err = DbEngine::Create(replicated, filePath, schema, true, {}, engine);
   if (err) {
      RemoveMadeDirs(made);
      return err;
   }
   out = engine;
   if (madeDirs)
      *madeDirs = std::move(made);
   return TavError::NONE;
}

TavError DistDb::NewAtPath(const Tav_UUID& group, const std::string& dirPath, const std::string& ownerId,
                           DistDb& handle, std::vector<std::string>* madeDirs)
{
   Path dir(dirPath);
   Path dbPath = dir.IsValid() ? dir.Join(GroupDbFileName) : Path();
   // When either path is invalid, a plain join stands in, so the error texts can still name a
   // file.
   std::string full = dbPath.IsValid() ? dbPath.FullPath() : dirPath + "/" + GroupDbFileName;
   if (!dbPath.IsValid()) {
      TavError err = dir.IsValid() ? dbPath.GetError() : dir.GetError();
      return err.Comment("While performing NewAtPath for path '%1'", full);
   }
   // Creating purges the file at the path: never do it under an engine of
   // this group that is open in this process.
   if (DbEngineCache::Get().Has(group)) {
      TavError err = TavError::NewTav(TavErrorCode::GroupAlreadyExists);
      err.SetGroupID(group);
      err.Comment("Group database is open");
      return err.Comment("While performing NewAtPath for path '%1'", full);
   }
   // Nor over an intact database of this group: it holds rows of data on
   // the datastore that nothing else records.
   bool intact = false;
   uint32_t version = 0;
   if (TavError err = IsIntactGroupDb(group, dbPath, intact, version)) {
      return err.Comment("While performing NewAtPath for path '%1'", full);
   }
   if (intact) {
      TavError err = TavError::NewTav(TavErrorCode::GroupAlreadyExists);
      err.SetGroupID(group);
      err.Comment("An intact database of group %1 is at '%2'; recover the group to load it", ::ToString(group), full);
      return err.Comment("While performing NewAtPath for path '%1'", full);
   }
   Kernix::Ref<DbEngine> engine;
   // Passing true for purge relies on the two checks above: the group has no open engine in the
   // cache, and no intact database of it was found at this path.
   TavError err = InitSingleDb(full, true, ownerId, engine, madeDirs);
   if (err)
      return err.Comment("While performing NewAtPath for path '%1'", full);
   // The handle may still hold another engine. It is given back only now, so a failure above
   // leaves the handle as it was.
   handle.Release();
   handle._groupId = group;
   handle._engine = engine;
   handle._path = dbPath;
   // The earlier Has check and this insertion are separate steps, so another thread may have
   // opened the group between them. This handle is then emptied, engine included, so that its
   // destructor does not release an engine the cache never took.
   if (!DbEngineCache::Get().InsertPublished(group, handle)) {
      handle._engine.Reset();
      handle._groupId.id[0] = 0;
      handle._path = Path();
      err = TavError::NewTav(TavErrorCode::GroupAlreadyExists);
      err.SetGroupID(group);
      err.Comment("Group database was opened meanwhile");
      return err.Comment("While performing NewAtPath for path '%1'", full);
   }
   return TavError::NONE;
}

TavError DistDb::Start(const Kernix::Ref<GroupMapCache>& cache)
{
   // The mapping cache is installed before the purge thread starts. While none is installed, Route
   // answers DbObjectNotFound for a group that the engine cache cannot supply.
   GroupMapCache::SetProcessCache(cache);
   DbEngineCache::Get().StartPurgeThread();
   return TavError::NONE;
}

// ---- state ---------------------------------------------------------------------

DistDbState DistDb::GetDbState(const Tav_UUID& group, const std::string& serviceId, const Path& groupDir)
{
   // Ownership is gathered from the mapping database, the group database and the mapping cache,
   // each on its own: when one lookup fails, its fields keep their defaults and the others are
   // still filled in.
   DistDbState st;
   if (!groupDir.IsValid())
      return st;
   {
      MappingDb mdb(groupDir.Datastore(), serviceId, false);
      MappingDb::GroupMapping row;
      // TavError tests true on failure, so the negation means the mapping was read.
      if (!mdb.GetMapping(group, row)) {
         st.inMapping = true;
         st.mappingOwner = row.ownerId;
      }
   }
   Kernix::Ref<DbEngine> engine;
   // Only an engine that is already open is asked for its owner, so this query opens no group
   // database itself. If none is open, just the file's presence is looked up and dbOwner keeps its
   // default.
   if (DbEngineCache::Get().TakeOpenEngine(group, engine)) {
      st.open = true;
      st.fileExists = true;
      // A short-lived handle lends ReadOwnerId the engine; releasing it gives back what
      // TakeOpenEngine took.
      DistDb tmp;
      tmp._engine = engine;
      tmp._groupId = group;
      st.dbOwner = tmp.ReadOwnerId();
      DbEngineCache::Get().Release(tmp);
   } else {
      struct stat sb {};
      st.fileExists = ::stat(groupDir.Join(GroupDbFileName).FullPath().c_str(), &sb) == 0;
   }
   if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get()) {
      GroupMapCache::Mapping m;
      if (!maps->Lookup(group, m)) {
         st.inMappingCache = true;
         st.cacheOwner = m.ownerId;
      }
   }
   return st;
}

// ---- execution helpers ---------------------------------------------------------

TavError DistDb::RunBackedUp(DbBackupSqlSequence& seq) { return _engine->Execute(seq); }
// The parameter type makes callers pass a sequence that can name its group, while RunPlain accepts
// any sequence.
TavError DistDb::RunBackedUp(DbBackupSqlSequence& seq, DbRowSet& rows) { return _engine->Execute(seq, rows); }
TavError DistDb::RunPlain(const DbSqlSequence& seq) { return _engine->Execute(seq); }
TavError DistDb::RunPlain(const DbSqlSequence& seq, DbRowSet& rows) { return _engine->Execute(seq, rows); }

// Without a hook the times stay as they are. The start time is passed on in every other case, but
// an unset completion time is skipped, so an instance that has not completed does not gain one
// here.
void DistDb::CorrectTimes(DbGroupInstance& inst)
{
   const auto& hook = DbServices::Get().ensureNotInFuture;
   if (!hook)
      return;
   hook(inst.startTime, this);
   if (inst.completionTime.IsSet())
      hook(inst.completionTime, this);
}

// The same rule for files: with a hook installed, startTime goes through it and completionTime
// only if it is set.
void DistDb::CorrectTimes(DbFileInfo& file)
{
   const auto& hook = DbServices::Get().ensureNotInFuture;
   if (!hook)
      return;
   hook(file.startTime, this);
   if (file.completionTime.IsSet())
      hook(file.completionTime, this);
}
