/*
 * Keeps the table that maps each group to its directory, owner and schema version, in one database
 * file per service directory. Row operations reach the file through Ensure, which joins the
 * connection this process already has for the directory, or opens one and enters it in a shared
 * registry. Close gives up the handle's share, and the last holder to leave closes the file. Where
 * an outcome must be judged, the statement and its check (a change count, or a look for a row left
 * behind) run as one sequence. UpdateOwnerIfMatch changes an owner only if the expected one is
 * still there, while UpdateOwner overwrites whatever it finds.
 */
#include "server/db/MappingDb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "server/db/DatastoreRootDir.h"
#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"

namespace {
const char* const kTable = "Mapping";

// Runs the update and gives the number of rows it changed (0 on failure).
TavError ExecuteUpdate(DbEngine& engine, const DbSqlStmt& update, int64_t& changed)
{
   // The change count is asked for in the same sequence as the update. Other threads share this
   // engine, so a separate query could report the count of someone else's statement.
   DbSqlSequence seq(update);
   seq.Append(DbSqlStmt(DbSqlStmtType::Changes));
   DbRowSet rows;
   TavError err = engine.Execute(seq, rows);
   // The whole chain of || is the condition of the ?:, and its order matters: rows[0] is touched
   // only once an error and an empty result are ruled out.
   changed = err || rows.rows.empty() || rows.rows[0].values.empty() ? 0 : rows.rows[0].values[0].AsInt64();
   return err;
}

// Sets one column of the group's row; a group without a row is not found.
// executeComment, when given, comments a failure to run the update.
TavError SetGroupColumn(DbEngine& engine, const Tav_UUID& group, const char* column, const std::string& value,
                        const char* executeComment)
{
   DbSqlStmt up(DbSqlStmtType::Update, kTable);
   // The value goes in as finished SQL text, so the caller must quote it first: UpdateOwner passes
   // DbSql::Quote, UpdateMappingVersion passes DbSql::Int64Literal.
   up.SetValue(column, value);
   up.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
   int64_t changed = 0;
   TavError err = ExecuteUpdate(engine, up, changed);
   if (err)
      return executeComment ? err.Comment(std::string(executeComment)) : err;
   // SQLite counts a matched row as changed even when the new value equals the old one, so 0 means
   // that the group has no row, not that nothing differed.
   if (changed == 0) {
      err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      return err.Comment("Invalid group '%1'", ::ToString(group));
   }
   return TavError::NONE;
}
} // namespace

// Nothing is opened or checked here. A missing file or an unreachable datastore shows up as the
// error of the first operation.
MappingDb::MappingDb(const std::string& datastore, const std::string& serviceId, bool create)
   : _datastore(datastore),
     _serviceId(serviceId),
     _create(create)
{}

MappingDb::MappingDb(const std::string& datastore, const std::string& serviceId, const std::string& serviceDir,
                     bool create)
   : _datastore(datastore),
     _serviceId(serviceId),
     _serviceDir(serviceDir),
     _create(create)
{}

DbSchema MappingDb::GetSchema()
{
   DbSchema s;
   // GetMapping and ReadAllMappings fetch these columns by name, and AddMapping writes them by
   // name, so a renamed or added column has to be followed there too.
   s.tables = {
      {kTable,
       {"groupID             TEXT NOT NULL", "groupDirDsPath      TEXT NOT NULL", "groupDirRelPath     TEXT NOT NULL",
        "ownerId             TEXT NOT NULL", "version             INTEGER NOT NULL DEFAULT 0"},
       {"groupID"}}};
   s.version = 0x1000001;
   s.versionIsMajorMinor = true;
   return s;
}

Path MappingDb::GetRootDir() const
{
   Kernix::Ref<DatastoreRootDir> root = DatastoreRootDir::Create(_datastore, _serviceId, _serviceDir);
   return root->MakeRootDirPath(_serviceId);
}

namespace {

// One connection per service directory for the whole process: on NFS the
// connection holds the lock on the directory's stamp file, so a second
// connection of this process would only wait for the first.
struct MappingEngineRegistry {
   struct Entry {
      // Counted apart from the engine's own references, because the registry entry holds one
      // itself and would otherwise keep the connection open for good.
      int holders = 0;
      Kernix::Ref<DbEngine> engine;
   };
   std::mutex lock;
   std::map<std::string, Entry> entries;
};

MappingEngineRegistry& Registry()
{
   static MappingEngineRegistry* r = new MappingEngineRegistry(); // outlives every handle
   return *r;
}

} // namespace

// A destructor cannot return an error, so a failure to close is only logged.
MappingDb::~MappingDb() { Close().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING); }

TavError MappingDb::Ensure()
{
   // Makes the call cheap to repeat: each operation can start with it, and a handle that was
   // closed simply opens again.
   if (_engine)
      return TavError::NONE;
   Kernix::Ref<DatastoreRootDir> root = DatastoreRootDir::Create(_datastore, _serviceId, _serviceDir);
   // The directory, not the service id, is the key. A handle with an explicit service directory
   // and one that arrives at the same directory by default therefore share an entry.
   std::string key = root->GetRootDirPath();
   MappingEngineRegistry& reg = Registry();
   // Held until the open is finished, so two threads that use a directory for the first time
   // cannot both open it. The price is that opening or closing any other mapping database waits as
   // well, even while this open waits for a lock.
   std::lock_guard<std::mutex> g(reg.lock);
   auto it = reg.entries.find(key);
   if (it != reg.entries.end()) {
      // Joining skips all the steps below, so _create has no effect here and _created keeps its
      // earlier value. Only the handle that made the connection learns whether the file was new.
      _engine = it->second.engine;
      ++it->second.holders;
      _key = key;
      return TavError::NONE;
   }
   std::string path = root->GetMappingDbPath();
   TavError err = root->CreateRootDir(_create);
   if (err)
      return err.Comment("While opening mappingDb '%1'", path);
   struct stat st {};
   // Without create, a missing file must end as "not found" instead of leaving an empty database
   // behind. The error code lets callers tell this from a failed open.
   if (!_create && ::stat(path.c_str(), &st) != 0) {
      err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      err.Comment("mappingDb file '%1' doesn't exist.", path);
      err.Comment("While opening mapping database.");
      return err.Comment("While opening database %1.", path);
   }
   DbSchema schema = GetSchema();
   bool nfs = false;
   // The directory is asked, not the file, since with create the file may not exist yet.
   err = Path(path).Dirname().IsOnNFSDatastore(nfs);
   if (err)
      return err;
   if (nfs) {
      // These settings must be in the schema before DbEngine::Create, which opens the file with
      // them.
      schema.onNfs = true;
      schema.lockPath = root->GetServiceIdFilePath();
      schema.exclusiveLocking = true;
   }
   err = DbEngine::Create(false, path, schema, _create, DbEngine::InitCallback(), _engine);
   if (err) {
      err.Comment("While opening mapping database.");
      return err.Comment("While opening database %1.", path);
   }
   _created = _engine->Created();
   if (_created)
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO, "Created mappingDb '%1' successfully", path);
   // Registered only after a successful open. The error returns above leave no entry, so the next
   // call tries afresh. The count starts at 1 for this handle: a second handle makes it 2, and the
   // file closes when both have let go.
   reg.entries[key] = MappingEngineRegistry::Entry{1, _engine};
   _key = key;
   return TavError::NONE;
}

TavError MappingDb::AddMappingNoForce(const Tav_UUID& group, const Path& groupDir, const std::string& owner,
                                      uint32_t version)
{
   return AddMapping(group, groupDir, owner, version, false);
}

TavError MappingDb::AddMapping(const Tav_UUID& group, const Path& groupDir, const std::string& owner, uint32_t version,
                               bool force)
{
   TavError err = Ensure();
   if (!err) {
      // With force, an existing row of the group is replaced as a whole, owner included. Without
      // it the insert fails and the old row stays.
      DbSqlStmt st(force ? DbSqlStmtType::InsertReplace : DbSqlStmtType::InsertAbort, kTable);
      st.SetValue("groupID", DbSql::QuoteId(::ToString(group)))
         .SetValue("groupDirDsPath", DbSql::Quote(groupDir.Datastore()))
         .SetValue("groupDirRelPath", DbSql::Quote(groupDir.RelPath()))
         .SetValue("ownerId", DbSql::Quote(owner))
         .SetValue("version", DbSql::Int64Literal(version));
      err = _engine->Execute(DbSqlSequence(st));
      // Turns the clash with an existing row into a code of its own, so callers can tell "already
      // mapped" from a database failure.
      if (err && _engine->IsConstraintError(err)) {
         err.SetCode(TavErrorCode::GroupAlreadyExists);
         err.Comment("Group ID already in database!");
      }
   }
   return err.Comment("Adding group %1 to database", ::ToString(group));
}

TavError MappingDb::GetMapping(const Tav_UUID& group, GroupMapping& out)
{
   TavError err = Ensure();
   if (err)
      return err.Comment("While performing GetMapping.");
   DbSqlStmt st(DbSqlStmtType::Select, kTable);
   st.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
   DbRowSet rows;
   err = _engine->Execute(DbSqlSequence(st), rows);
   if (err)
      return err;
   // No row is an error here, and out is left as it was. UpdateOwnerIfMatch and
   // UpdateMappingVersion count on this to notice an unknown group.
   if (rows.rows.empty())
      return TavError::NewTav(TavErrorCode::DbObjectNotFound);
   const DbRow& r = rows.rows.front();
   r.Get("groupID").CopyToId(out.groupId.id);
   out.groupDirDsPath = r.Get("groupDirDsPath").AsString();
   out.groupDirRelPath = r.Get("groupDirRelPath").AsString();
   out.ownerId = r.Get("ownerId").AsString();
   out.version = r.Get("version").AsInt32();
   return TavError::NONE;
}

TavError MappingDb::RemoveMapping(const Tav_UUID& group, const std::string& owner)
{
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Removing mapping for group %1 from mappingDb",
          ::ToString(group));
   TavError err = Ensure();
   if (!err) {
      DbSqlStmt st(DbSqlStmtType::Delete, kTable);
      st.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
      // The empty owner is in the list so that a group nobody owns can be removed by any caller.
      st.AddCondition("ownerId", DbCondOp::In, DbSql::QuoteList({owner, ""}));
      DbSqlSequence seq(st);
      // The delete alone cannot tell a missing row from one with another owner, so the same
      // sequence looks again. With owner "A" and a row owned by "B", nothing is deleted, the row
      // is found and the call fails. With no row at all nothing is found and the call succeeds.
      DbSqlStmt left(DbSqlStmtType::Select, kTable);
      left.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
      seq.Append(left);
      DbRowSet rows;
      err = _engine->Execute(seq, rows);
      if (!err && !rows.rows.empty()) {
         // Mapped to another owner: not this caller's to remove.
         err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      }
      if (err)
         err.Comment("Removing mapping for group %1 from mappingDb", ::ToString(group));
      return err;
   }
   return err.Comment("While performing RemoveMapping.");
}

TavError MappingDb::ForceRemoveMapping(const Tav_UUID& group)
{
   TavError err = Ensure();
   if (!err) {
      DbSqlStmt st(DbSqlStmtType::Delete, kTable);
      st.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
      DbSqlSequence seq(st);
      // No owner condition this time, so a row still found after the delete means that the delete
      // did not take effect.
      DbSqlStmt left(DbSqlStmtType::Select, kTable);
      left.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
      seq.Append(left);
      DbRowSet rows;
      err = _engine->Execute(seq, rows);
      if (!err && !rows.rows.empty())
         err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING, "Forcibly removed mapping for group '%1'",
             ::ToString(group));
      if (err)
         err.Comment("Force removing mapping for group %1 from mappingDb", ::ToString(group));
      return err;
   }
   return err.Comment("While performing ForceRemoveMapping.");
}

TavError MappingDb::UpdateOwner(const Tav_UUID& group, const std::string& owner)
{
   TavError err = Ensure();
   if (err)
      return err;
   return SetGroupColumn(*_engine, group, "ownerId", DbSql::Quote(owner), nullptr);
}

TavError MappingDb::UpdateOwnerIfMatch(const Tav_UUID& group, const std::string& expectedOwner,
                                       const std::string& newOwner)
{
   TavError err = Ensure();
   if (err)
      return err;
   std::string id = DbSql::QuoteId(::ToString(group));
   DbSqlStmt up(DbSqlStmtType::Update, kTable);
   up.SetValue("ownerId", DbSql::Quote(newOwner));
   // Both conditions sit in the update itself. Reading the owner first and writing afterwards
   // would let another server change it in between.
   up.AddCondition("groupID", DbCondOp::Eq, id);
   up.AddCondition("ownerId", DbCondOp::Eq, DbSql::Quote(expectedOwner));
   int64_t changed = 0;
   err = ExecuteUpdate(*_engine, up, changed);
   if (err)
      return err.Comment("While performing UpdateOwnerIfMatch.");
   if (changed > 0) {
      return TavError::NONE;
   }
   // Nothing was changed, so the row is read again, only to explain why. Example: expected "A",
   // new "C", row says "B". "B" is neither of the two, so the result is GroupHasOwner carrying
   // "B".
   GroupMapping now;
   err = GetMapping(group, now);
   if (err)
      return err.Comment("Invalid group '%1'", ::ToString(group));
   // The row already names the wanted owner, for instance when a call is repeated after its first
   // run took effect, so this counts as success.
   if (now.ownerId == newOwner)
      return TavError::NONE;
   if (now.ownerId == expectedOwner) {
      err = TavError::New();
      return err.Comment("UpdateOwnerIfMatch failed to update owner despite expected current owner matching, "
                         "currentOwnerId: %1, newOwnerId: %2",
                         now.ownerId, newOwner);
   }
   err = TavError::NewTav(TavErrorCode::GroupHasOwner);
   err.SetGroupID(group);
   err.SetOwnerID(now.ownerId);
   return err.Comment("Owner of group '%1' is '%2', expected '%3'", ::ToString(group), now.ownerId, expectedOwner);
}

TavError MappingDb::UpdateMappingVersion(const Tav_UUID& group, uint32_t version)
{
   GroupMapping current;
   // Besides reporting an unknown group, this opens the connection that *_engine below depends on.
   TavError err = GetMapping(group, current);
   if (err)
      return err;
   return SetGroupColumn(*_engine, group, "version", DbSql::Int64Literal(version),
                         "While performing UpdateMappingVersion.");
}

TavError MappingDb::ReadAllMappings(std::vector<GroupMapping>& out)
{
   TavError err = Ensure();
   if (err)
      return err.Comment("While performing ReadAllMappings.");
   DbRowSet rows;
   err = _engine->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Select, kTable)), rows);
   if (err)
      return err.Comment("While performing ReadAllMappings.");
   for (const DbRow& r : rows.rows) {
      GroupMapping m;
      r.Get("groupID").CopyToId(m.groupId.id);
      m.groupDirDsPath = r.Get("groupDirDsPath").AsString();
      m.groupDirRelPath = r.Get("groupDirRelPath").AsString();
      m.ownerId = r.Get("ownerId").AsString();
      m.version = r.Get("version").AsInt32();
      // Rows are appended and out is not cleared, so a caller that reuses a vector keeps its
      // earlier contents.
      out.push_back(m);
   }
   return TavError::NONE;
}

TavError MappingDb::IsEmpty(bool& empty)
{
   std::vector<GroupMapping> rows;
   TavError err = ReadAllMappings(rows);
   // After a failed read the list is empty and this says true, so the returned error must be
   // checked before the answer is used, above all before deleting the database.
   empty = rows.empty();
   return err;
}

TavError MappingDb::Close()
{
   if (!_engine)
      return TavError::NONE;
   // Keeps the engine alive past the reset of _engine, so that the last reference is dropped
   // below, under the registry lock. A thread opening the same directory then waits until the file
   // is closed and cannot meet a half-closed connection.
   Kernix::Ref<DbEngine> mine = _engine;
   _engine.Reset();
   MappingEngineRegistry& reg = Registry();
   std::lock_guard<std::mutex> g(reg.lock);
   auto it = reg.entries.find(_key);
   if (it != reg.entries.end() && --it->second.holders <= 0)
      reg.entries.erase(it);
   mine.Reset(); // the file closes here when this was the last holder
   return TavError::NONE;
}

TavError MappingDb::Delete()
{
   Kernix::Ref<DatastoreRootDir> root = DatastoreRootDir::Create(_datastore, _serviceId, _serviceDir);
   std::string path = root->GetMappingDbPath();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "MappingDb: attempting delete of db at %1", path);
   // This handle's connection goes before the file is unlinked. The path is worked out from the
   // names, so a handle that was never opened can delete too.
   Close().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
   if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      TavError err = TavError::NewErrno(errno);
      return err.Comment("While deleting mappingDb path '%1'", path);
   }
   // Also runs when the file was already gone. SQLite could take a journal left behind for that of
   // a new database with the same name.
   return DbEngineSQLite::UnlinkKeptJournal(path);
}
