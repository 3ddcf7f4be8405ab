#include "server/db/DistDbOwnerPreCheck.h"

#include <set>

#include "server/db/DbEngineCache.h"
#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"

const DistDbOwnerPreCheck* DistDbOwnerPreCheck::Instance()
{
   static const DistDbOwnerPreCheck kInstance;
   return &kInstance;
}

std::string DistDbOwnerPreCheck::GetSql() const
{
   static const std::string kSql = Kernix::ASPrint(
      "SELECT h.ownerId, g.groupID FROM %1 h LEFT JOIN %2 g UNION SELECT h.ownerId, g.groupID FROM %2 g LEFT JOIN %1 "
      "h;",
      DistDb::DistDbHeaderTable(), DistDb::ReplicationGroupTable());
   return kSql;
}

TavError DistDbOwnerPreCheck::Check(const std::string& dbFileName, const DbRowSet& rows) const
{
   TavError result;
   if (rows.rows.empty()) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR, "Owner for '%1' is empty or unset", dbFileName);
   } else {
      const DbRow& row = rows.rows.front();
      Tav_UUID g{};
      row.Get("groupID").CopyToId(g.id);
      std::string owner = row.Get("ownerId").AsString();
      if (owner != DbServices::DurableHostId()) {
         result = TavError::NewTav(TavErrorCode::GroupHasOwner);
         result.Comment("While checking ownerId barrier");
         if (g.id[0]) {
            result.SetGroupID(g);
            result.SetOwnerID(owner);
            DbEngineCache::Get().RemoveGroup(g);
            PostOwnerChangeEvent(g, owner);
         }
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
                "OwnerCheck for '%1' reports owner change event: %2", dbFileName, result.Summarize());
      }
   }
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "OwnerCheck for '%1' complete, result '%2'",
          dbFileName, result ? result.Summarize() : std::string("No error"));
   return result;
}

void PostOwnerChangeEvent(const Tav_UUID& group, const std::string& ownerId)
{
   const auto& hook = DbServices::Get().ownerChange;
   if (!hook) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
             "PostOwnerChangeEvent: no group found for groupID: '%1'", ::ToString(group));
      return;
   }
   hook(group, ownerId);
}

// ---- owner header operations of the handle ---------------------------------------

DbSqlStmt DistDb::DistDbFirstTimeInit(const std::string& ownerId)
{
   DbSqlStmt header(DbSqlStmtType::InsertAbort, DistDbHeaderTable());
   header.SetValue("ownerId", ownerId.empty() ? std::string(DbSqlConst::kNull) : DbSql::Quote(ownerId));
   return header;
}

std::vector<DbSqlStmt> InitGlobalInts()
{
   std::vector<DbSqlStmt> rows;
   for (const char* key : {"instanceCounter", "timeAdjustment"}) {
      DbSqlStmt st(DbSqlStmtType::InsertIgnore, DistDb::GlobalIntTable());
      st.SetValue("key", DbSql::Quote(key)).SetValue("value", DbSql::Quote("0"));
      rows.push_back(st);
   }
   return rows;
}

std::vector<DbSqlStmt> DistDb::FirstRows(const std::string& ownerId)
{
   std::vector<DbSqlStmt> rows{DistDbFirstTimeInit(ownerId)};
   for (const DbSqlStmt& st : InitGlobalInts())
      rows.push_back(st);
   return rows;
}

std::string DistDb::ReadOwnerId()
{
   DbSqlStmt st(DbSqlStmtType::Select, DistDbHeaderTable());
   st.AddColumn("ownerId");
   DbRowSet rows;
   TavError err = _engine->Execute(DbSqlSequence(st), rows);
   if (err) {
      err.Comment("While reading ownerId");
      err.Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
      return std::string();
   }
   if (rows.rows.empty() || rows.rows[0].values.empty())
      return std::string();
   return rows.rows[0].values[0].AsString();
}

TavError DistDb::StampOwnerId(const std::string& expectedOwner, const std::string& newOwner)
{
   DbSqlStmt up(DbSqlStmtType::Update, DistDbHeaderTable());
   up.SetValue("ownerId", newOwner.empty() ? std::string(DbSqlConst::kNull) : DbSql::Quote(newOwner));
   if (expectedOwner.empty()) {
      // Databases made unowned by earlier builds hold the empty text rather
      // than NULL; both mean no owner.
      up.AddCondition("IFNULL(ownerId, '')", DbCondOp::Eq, "''");
   } else {
      up.AddCondition("ownerId", DbCondOp::Eq, DbSql::Quote(expectedOwner));
   }
   DbSqlSequence seq(up);
   DbSqlStmt sel(DbSqlStmtType::Select, DistDbHeaderTable());
   sel.AddColumn("ownerId");
   seq.Append(sel);
   DbRowSet rows;
   TavError err = _engine->Execute(seq, rows);
   if (err)
      return err.Comment("While stamping ownerId");
   std::string now =
      rows.rows.empty() || rows.rows[0].values.empty() ? std::string() : rows.rows[0].values[0].AsString();
   if (!rows.rows.empty() && now == newOwner)
      return TavError::NONE;
   err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
   return err.Comment("OwnerId mismatch (oldOwner: '%1', newOwner: '%2')", expectedOwner, newOwner);
}

TavError DistDb::CheckOwnerForUpgrade(const Tav_UUID& group, const std::string& expectedOwner)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (err)
      return err.SetGroupID(group);
   bool nfs = false;
   if (!m.groupDir.IsValid())
      return m.groupDir.GetError().SetGroupID(group);
   err = m.groupDir.IsOnNFSDatastore(nfs);
   if (err)
      return err;
   Path file = m.groupDir.Join(GroupDbFileName);
   uint32_t version = 0;
   err = DbEngine::OpenUnversioned(file.FullPath(), nfs, version, _engine);
   if (err)
      return err;
   _groupId = group;
   _path = file;
   TavError result;
   std::string owner;
   result = ReadOwnerIdForUpgrade(version, owner);
   if (!result && owner != expectedOwner) {
      result = TavError::NewTav(TavErrorCode::GroupHasOwner);
      result.SetOwnerID(owner);
      result.Comment("While checking for upgrade");
   }
   result.SetGroupID(group);
   _engine.Reset();
   _groupId.id[0] = 0;
   _path = Path();
   return result;
}

TavError DistDb::UpdateMappingOwner(const Tav_UUID& group, const std::string& newOwner)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (err && maps) {
      // Run before any group is loaded, the cache knows no group yet: read
      // the mappings of the host's datastores and look again.
      std::set<std::string> datastores;
      const auto& hooks = DbServices::Get();
      TavError ds = hooks.localDatastores ? hooks.localDatastores(datastores) : TavError::NONE;
      if (ds)
         return ds.Comment("While loading hosts from database");
      err = maps->Rescan(datastores);
      if (err)
         return err;
      err = maps->Lookup(group, m);
   }
   if (err)
      return err;
   MappingDb mdb(m.groupDir.Datastore(), m.serviceId, false);
   return mdb.UpdateOwner(group, newOwner);
}
