#include "server/db/CleanupIndex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/db/DatastoreRootDir.h"
#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"
#include "shared/Retry.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"

namespace {

const char* const kIndexTable = "CleanupIndex";
const char* const kHeaderTable = "CleanupIndexHeader";

bool FileExists(const std::string& p)
{
   struct stat st {};
   return ::stat(p.c_str(), &st) == 0;
}

std::string TokenGuard(int64_t token)
{
   return Kernix::ASPrint("CASE WHEN %1.%2 = %3 THEN 1 ELSE NULL END", kHeaderTable, "leaseToken", token);
}

std::string HolderGuard(int64_t token, const std::string& host)
{
   // The host id is quoted as any literal, although it is our own id.
   return Kernix::ASPrint("CASE WHEN %1.%2 = %3 AND %1.%4 = %5 THEN 1 ELSE NULL END", kHeaderTable, "leaseToken", token,
                          "leaseHolder", DbSql::Quote(host));
}

// The header of a lease never taken.
DbSqlStmt FreeHeaderRow()
{
   DbSqlStmt st(DbSqlStmtType::InsertAbort, kHeaderTable);
   st.SetValue("leaseHolder", DbSqlConst::kNull)
      .SetValue("leaseStart", DbSqlConst::kNull)
      .SetValue("leaseTerm", "0")
      .SetValue("leaseToken", "0")
      .SetValue("tripwire", "0");
   return st;
}

// The creation writes the schema and the header row in two transactions: a
// crash between them leaves an index whose lease no host could ever take, so
// that no group could be listed in it again. Such a file never handed out a
// token, so it gets the header of a lease never taken. Two servers repairing
// it at once leave two equal rows, which stay equal: every header write
// changes all rows alike.
TavError RestoreMissingHeader(DbEngine& engine, const std::string& path)
{
   DbRowSet rows;
   TavError err = engine.Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Select, kHeaderTable)), rows);
   if (err || !rows.rows.empty())
      return err;
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "cleanupIndex '%1' has no header row (its creation was cut short); writing a free one", path);
   return engine.Execute(DbSqlSequence(FreeHeaderRow()));
}

DbSqlStmt GuardStmt(int64_t token, const std::string& host)
{
   DbSqlStmt st(DbSqlStmtType::Update, kHeaderTable);
   st.SetValue("tripwire", HolderGuard(token, host));
   return st;
}

} // namespace

Kernix::Ref<CleanupIndex> CleanupIndex::Create(const std::string& datastore, const std::string& serviceId,
                                               const std::string& ownerHostId)
{
   return Kernix::Ref<CleanupIndex>(new CleanupIndex(datastore, serviceId, "", ownerHostId, false));
}

CleanupIndex::CleanupIndex(const std::string& datastore, const std::string& serviceId, const std::string& rootDirPath,
                           const std::string& ownerHostId, bool create)
   : _datastore(datastore),
     _serviceId(serviceId),
     _rootDirPath(rootDirPath),
     _ownerHostId(ownerHostId),
     _create(create)
{}

CleanupIndex::~CleanupIndex()
{
   _engine.Reset();
   _openPass.Release();
}

DbSchema CleanupIndex::GetSchema()
{
   DbSchema s;
   s.tables = {{kIndexTable, {"groupID TEXT NOT NULL"}, {"groupID"}},
               {kHeaderTable,
                {"leaseHolder TEXT DEFAULT NULL", "leaseStart TEXT DEFAULT NULL", "leaseTerm INTEGER DEFAULT 0",
                 "leaseToken INTEGER DEFAULT 0", "tripwire INTEGER DEFAULT 0 NOT NULL"},
                {}}};
   s.version = (2u << 24) + 1;
   s.versionIsMajorMinor = true;
   return s;
}

Path CleanupIndex::DirPath() const
{
   return DatastoreRootDir::Create(_datastore, _serviceId, _rootDirPath)->MakeRootDirPath(_serviceId);
}

TavError CleanupIndex::OpenInto(Kernix::Ref<DbEngine>& out, CleanupIndexGate::Pass& pass)
{
   DbSchema schema = GetSchema();
   Kernix::Ref<DatastoreRootDir> root = DatastoreRootDir::Create(_datastore, _serviceId, _rootDirPath);
   std::string path = root->GetCleanupIndexPath(_ownerHostId);
   // Before the service directory too: with create, its making writes.
   CleanupIndexGate::Pass admitted;
   TavError err = CleanupIndexGate::Get().Enter(admitted);
   if (err)
      return err.Comment("While opening cleanupIndex '%1'.", path);
   err = root->CreateRootDir(_create);
   if (err)
      return err.Comment("While opening cleanupIndex '%1'", path);
   if (!_create && !FileExists(path)) {
      err = TavError::New();
      err.Comment("cleanupIndex file '%1' doesn't exist.", path);
      return err.Comment("While opening cleanupIndex '%1'.", path);
   }
   bool nfs = false;
   err = Path(path).Dirname().IsOnNFSDatastore(nfs);
   if (err)
      return err.Comment("While opening cleanupIndex '%1'.", path);
   if (nfs) {
      schema.onNfs = true;
      schema.exclusiveLocking = true;
   }
   DbEngine::InitCallback init;
   if (_create) {
      init = [](DbEngine* e, bool created) -> TavError {
         if (!created)
            return TavError::NONE;
         // Without its header row the index could never be leased again: a
         // failure here fails (and removes) the new file.
         return e->Execute(DbSqlSequence(FreeHeaderRow())).Comment("While performing InitDatabase");
      };
   }
   err = DbEngine::Create(false, path, schema, _create, init, out);
   if (err)
      return err.Comment("While opening cleanupIndex '%1'.", path);
   if (out->Created()) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Created cleanupIndex '%1' successfully",
             path);
   } else {
      // Not the open's failure: without the row, the lease calls fail on their own.
      RestoreMissingHeader(*out, path)
         .Comment("While checking the header of cleanupIndex '%1'", path)
         .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   if (!_timestampState)
      _timestampState = TavTimeUtil::CreateDefaultTimestampState();
   _indexPath = path;
   pass = std::move(admitted);
   return TavError::NONE;
}

TavError CleanupIndex::Open() { return OpenInto(_engine, _openPass); }

TavError CleanupIndex::GetDbHandle(Kernix::Ref<DbEngine>& out, CleanupIndexGate::Pass& pass)
{
   if (_engine) {
      out = _engine;
      return TavError::NONE;
   }
   return OpenInto(out, pass).Comment("While performing GetDbHandle.");
}

TavError CleanupIndex::Close()
{
   if (!_engine) {
      _indexPath.clear();
      return TavError::NONE;
   }
   TavError err = _engine->Close();
   if (err)
      return err.Comment("While closing CleanupIndex '%1'", _indexPath);
   _indexPath.clear();
   _engine.Reset();
   _openPass.Release();
   _timestampState.Reset();
   return TavError::NONE;
}

TavError CleanupIndex::CloseWithRetries()
{
   Retry retry(Kernix::ASPrint("Close CleanupIndex '%1'", _indexPath), DbSettings::CleanupIndexRetrySleepUs(), 0, 0,
               DbSettings::CleanupIndexCloseRetryCount(), DbSettings::CleanupIndexRetryBackoffRate(), true);
   for (;;) {
      TavError err = Close();
      if (!err)
         return err;
      err.Comment("While closing CleanupIndex '%1'", _indexPath);
      TavError logged = TavError::Dup(err);
      logged.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      if (!retry.WaitNext())
         return err;
   }
}

TavError CleanupIndex::Delete()
{
   std::string path = DatastoreRootDir::Create(_datastore, _serviceId, _rootDirPath)->GetCleanupIndexPath(_ownerHostId);
   CleanupIndexGate::Pass pass;
   TavError refused = CleanupIndexGate::Get().Enter(pass);
   if (refused)
      return refused.Comment("While deleting cleanupIndex path '%1'", path);
   if (!FileExists(path))
      return TavError::NONE;
   if (::unlink(path.c_str()) != 0) {
      TavError err = TavError::NewErrno(errno);
      return err.Comment("While deleting cleanupIndex path '%1'", path);
   }
   return DbEngineSQLite::UnlinkKeptJournal(path);
}

TavError CleanupIndex::ReadHeader(Header& out)
{
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   TavError err = GetDbHandle(db, pass);
   if (err)
      return err.Comment("While performing ReadHeader.");
   DbRowSet rows;
   err = db->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Select, kHeaderTable)), rows);
   if (err)
      return err;
   if (rows.rows.empty())
      return TavError::NewTav(TavErrorCode::DbObjectNotFound);
   const DbRow& r = rows.rows.front();
   out.leaseHolder = r.Get("leaseHolder").AsString();
   out.leaseStart = Timestamp();
   if (!r.Get("leaseStart").isNull && !Timestamp::Parse(r.Get("leaseStart").AsString(), &out.leaseStart)) {
      out.leaseStart = Timestamp();
   }
   out.leaseTerm = r.Get("leaseTerm").AsInt32();
   out.leaseToken = r.Get("leaseToken").AsInt64();
   return TavError::NONE;
}

bool CleanupIndex::IsTripwire(DbEngine* engine, const TavError& err)
{
   return engine->IsConstraintError(err) &&
          err.Summarize().find(Kernix::ASPrint("constraint failed: %1.%2", kHeaderTable, "tripwire")) !=
             std::string::npos;
}

TavError CleanupIndex::AcquireLease(int64_t termSec, bool force, int64_t& token)
{
   const std::string me = DbServices::DurableHostId();
   Header h;
   TavError err = ReadHeader(h);
   if (err) {
      return err.Comment(
         "Could not read the cleanup index header while trying to acquire lease, datastore: '%1', owner '%2', lease "
         "candidate '%3'",
         _datastore, _ownerHostId, me);
   }
   if (!_timestampState)
      _timestampState = TavTimeUtil::CreateDefaultTimestampState();
   Timestamp now = _timestampState->PeekNow();
   int64_t n = now.Internal();
   int64_t s = h.leaseStart.Internal();
   int64_t e = s + h.leaseTerm;
   bool active = s <= n && n <= e;
   if (active && h.leaseHolder != me) {
      err = TavError::New();
      return err.Comment(
         "Could not acquire lease (lease still active), datastore '%1', owner '%2', lease holder: '%3', lease "
         "candidate '%4'",
         _datastore, _ownerHostId, h.leaseHolder, me);
   }
   int64_t window = DbSettings::CleanupLeaseRenewWindowSec();
   if (active && h.leaseTerm > window && n < e - window && !force) {
      token = h.leaseToken;
      DbLogf(TavLogger::PersistentCleanupLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
             "Lease trivially acquired (we are still the lease holders), datastore '%1', owner '%2', lease holder "
             "'%3'",
             _datastore, _ownerHostId, me);
      return TavError::NONE;
   }
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   err = GetDbHandle(db, pass);
   if (err) {
      return err.Comment(
         "Could not acquire lease (failed get database handle), datastore: '%1', owner '%2', lease holder: '%3', "
         "lease candidate '%4'",
         _datastore, _ownerHostId, h.leaseHolder, me);
   }
   DbSqlStmt up(DbSqlStmtType::Update, kHeaderTable);
   up.SetValue("leaseHolder", DbSql::Quote(me))
      .SetValue("leaseStart", DbSql::Quote(Timestamp::Serialize(now)))
      .SetValue("leaseTerm", DbSql::Int64Literal(termSec))
      .SetValue("leaseToken", "leaseToken + 1")
      .SetValue("tripwire", TokenGuard(h.leaseToken));
   err = db->Execute(DbSqlSequence(up));
   if (!err) {
      token = h.leaseToken + 1;
      DbLogf(TavLogger::PersistentCleanupLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
             "Lease acquired, datastore '%1', owner '%2', previous lease holder '%3', current holder '%4', lease token "
             "'%5', lease term '%6s'",
             _datastore, _ownerHostId, h.leaseHolder, me, token, termSec);
      return TavError::NONE;
   }
   if (IsTripwire(db.get(), err)) {
      TavError beat = TavError::New();
      return beat.Comment(
         "Could not acquire lease (someone beat us to it), datastore '%1', owner '%2', previous lease holder: '%3', "
         "lease candidate '%4'",
         _datastore, _ownerHostId, h.leaseHolder, me);
   }
   return err.Comment(
      "Could not acquire lease (failed to update the database), datastore: '%1', owner '%2', lease holder: '%3', "
      "lease candidate '%4'",
      _datastore, _ownerHostId, h.leaseHolder, me);
}

TavError CleanupIndex::TerminateLease(int64_t token)
{
   const std::string me = DbServices::DurableHostId();
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   TavError err = GetDbHandle(db, pass);
   if (err) {
      return err.Comment(
         "Could not terminate lease (failed to get database handle), datastore '%1', owner '%2', lease holder '%3', "
         "lease token '%4'",
         _datastore, _ownerHostId, me, token);
   }
   DbSqlStmt up(DbSqlStmtType::Update, kHeaderTable);
   up.SetValue("leaseHolder", DbSqlConst::kNull)
      .SetValue("leaseStart", DbSql::Quote(""))
      .SetValue("leaseTerm", "0")
      .SetValue("leaseToken", "leaseToken + 1")
      .SetValue("tripwire", TokenGuard(token));
   err = db->Execute(DbSqlSequence(up));
   if (!err) {
      DbLogf(TavLogger::PersistentCleanupLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
             "Lease terminated, datastore '%1', owner: '%2', lease holder '%3', lease token '%4'", _datastore,
             _ownerHostId, me, token);
      return TavError::NONE;
   }
   if (IsTripwire(db.get(), err)) {
      DbLogf(TavLogger::PersistentCleanupLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Lease already terminated (probably expired and has a new lease holder), datastore '%1', owner '%2', "
             "previous lease holder '%3', lease token '%4'",
             _datastore, _ownerHostId, me, token);
      return TavError::NONE;
   }
   return err.Comment(
      "Could not terminate lease (failed to update the database), datastore: '%1', owner '%2', lease holder: '%3', "
      "lease token '%4'",
      _datastore, _ownerHostId, me, token);
}

TavError CleanupIndex::AddGroup(const Tav_UUID& group, int64_t token)
{
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   TavError err = GetDbHandle(db, pass);
   if (err)
      return err.SetGroupID(group).Comment("While performing AddGroup.");
   DbSqlSequence seq(GuardStmt(token, DbServices::DurableHostId()));
   DbSqlStmt ins(DbSqlStmtType::InsertAbort, kIndexTable);
   ins.SetValue("groupID", DbSql::QuoteId(::ToString(group)));
   seq.Append(ins);
   err = db->Execute(seq);
   if (err && db->IsConstraintError(err)) {
      err.SetGroupID(group);
      if (IsTripwire(db.get(), err)) {
         err.SetCode(TavErrorCode::InvalidToken).Comment("Lease token has expired or is invalid");
      } else {
         err.SetCode(TavErrorCode::GroupAlreadyExists).Comment("Group ID already in database!");
      }
   }
   return err.Comment("Adding group %1 to cleanupIndex", ::ToString(group));
}

TavError CleanupIndex::BulkAddGroup(const std::vector<Tav_UUID>& groups, int64_t token)
{
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   TavError err = GetDbHandle(db, pass);
   if (err)
      return err.Comment("While performing BulkAddGroup.");
   DbSqlSequence seq(GuardStmt(token, DbServices::DurableHostId()));
   for (const auto& g : groups) {
      DbSqlStmt ins(DbSqlStmtType::InsertIgnore, kIndexTable);
      ins.SetValue("groupID", DbSql::QuoteId(::ToString(g)));
      seq.Append(ins);
   }
   err = db->Execute(seq);
   if (err && db->IsConstraintError(err)) {
      if (IsTripwire(db.get(), err)) {
         err.SetCode(TavErrorCode::InvalidToken).Comment("Lease token has expired or is invalid");
      } else {
         err.SetCode(TavErrorCode::GroupAlreadyExists).Comment("Group ID already in database!");
      }
   }
   return err.Comment("Adding bulk groups to cleanupIndex");
}

TavError CleanupIndex::RemoveGroup(const Tav_UUID& group, int64_t token)
{
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   TavError err = GetDbHandle(db, pass);
   if (err)
      return err.SetGroupID(group).Comment("While performing RemoveGroup.");
   DbSqlSequence seq(GuardStmt(token, DbServices::DurableHostId()));
   DbSqlStmt del(DbSqlStmtType::Delete, kIndexTable);
   del.AddCondition("groupID", DbCondOp::Eq, DbSql::QuoteId(::ToString(group)));
   seq.Append(del);
   err = db->Execute(seq);
   if (err && IsTripwire(db.get(), err)) {
      err.SetCode(TavErrorCode::InvalidToken).Comment("Lease token has expired or is invalid");
   }
   return err.Comment("Removing group %1 from cleanupIndex", ::ToString(group));
}

TavError CleanupIndex::ReadAllGroups(std::vector<Tav_UUID>& out)
{
   CleanupIndexGate::Pass pass;
   Kernix::Ref<DbEngine> db;
   TavError err = GetDbHandle(db, pass);
   if (err)
      return err.Comment("While performing ReadAllGroups.");
   DbRowSet rows;
   err = db->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Select, kIndexTable)), rows);
   if (err)
      return err;
   for (const auto& r : rows.rows) {
      Tav_UUID g{};
      r.Get("groupID").CopyToId(g.id);
      out.push_back(g);
   }
   return TavError::NONE;
}
