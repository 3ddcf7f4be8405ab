// Upgrades of group databases written by older releases: the step table,
// and the procedure that runs the steps on a copy and swaps it in.

#include <vector>

#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"

namespace {

// Each entry of defs is a whole column definition: name, type and default. SQLite adds a NOT NULL
// column to an existing table only if the default is not null, which is why the isPrepared,
// isPromoted and isReleased entries below carry DEFAULT 0.
struct ColumnAdd {
   const char* table;
   std::vector<std::string> defs;
};

// Serves the versions whose step adds no columns. They still need an entry, because
// ApplyUpgradeStep refuses a target that the table does not hold.
TavError SetVersionStep(DistDb& db, uint32_t target) { return DistDb::SetDbVersion(db, target); }

// Adds the columns table by table; a step past 30003 names itself in the
// failure so that the log says which release's columns did not fit.
TavError ColumnStep(DistDb& db, uint32_t target, const std::vector<ColumnAdd>& adds)
{
   for (const ColumnAdd& a : adds) {
      TavError err = DistDb::AddColumns(db.Engine(), a.table, a.defs);
      if (err) {
         if (target == 30003)
            return err;
         // The definitions are joined with semicolons for the message only: "a INTEGER" and "b
         // TEXT" become "a INTEGER;b TEXT". The target number is built into the format text, while
         // %1 and %2 are left for Comment to fill.
         std::string joined;
         for (const std::string& d : a.defs)
            joined += (joined.empty() ? "" : ";") + d;
         return err.Comment(("On adding column(s) %1 to %2 for ver " + std::to_string(target)).c_str(), joined,
                            std::string(a.table));
      }
   }
   // The version is written last, so a step that failed on a column has not yet claimed the new
   // number.
   return DistDb::SetDbVersion(db, target);
}

// The lambda captures adds by value because the parameter is gone once this returns, while the
// static table keeps the function until the process ends.
GroupDbUpgradeStep Columns(std::vector<ColumnAdd> adds)
{
   return [adds](DistDb& db, uint32_t target) { return ColumnStep(db, target, adds); };
}

} // namespace

// A key is the version that its step produces, starting from the version just below. Keys must
// stay consecutive, since DbUpgradeWork counts up by one: a database at 30006 runs the steps
// 30007, 30008 and 30009. The first and last keys also set the supported range, so adding a step
// at the end raises NewestVersion by itself.
const std::map<uint32_t, GroupDbUpgradeStep>& GroupDbUpgradeTable()
{
   static const std::map<uint32_t, GroupDbUpgradeStep> kTable = {
      {30001, SetVersionStep},
      {30002, SetVersionStep},
      {30003, Columns({{"PersistentCleanups", {"cleanupOnInit INTEGER DEFAULT 0"}}})},
      {30004, Columns({{"DiskInstance", {"backingObjectUri TEXT DEFAULT NULL"}},
                       {"GroupInstance", {"isPrepared INTEGER NOT NULL DEFAULT 0"}},
                       {"ReplicatedDisk", {"runningPointObjectUri TEXT DEFAULT NULL"}}})},
      {30005, Columns({{"DiskInstance", {"snapshotCookie TEXT DEFAULT NULL"}}})},
      {30006, Columns({{"PersistentCleanups", {"snapshotCookie TEXT DEFAULT NULL"}}})},
      {30007, Columns({{"DiskInstance", {"promotedName TEXT DEFAULT NULL"}},
                       {"GroupInstance", {"isPromoted INTEGER NOT NULL DEFAULT 0"}},
                       {"ReplicationGroup", {"biosUuid TEXT DEFAULT NULL"}}})},
      {30008, Columns({{"GroupInstance", {"isReleased INTEGER NOT NULL DEFAULT 0"}}})},
      {30009, SetVersionStep},
   };
   return kTable;
}

uint32_t DistDb::NewestVersion() { return GroupDbUpgradeTable().rbegin()->first; }

bool DistDb::CanUpgradeFrom(uint32_t version)
{
   // The first step leads to 30001, so the oldest version that can enter the chain is 30000; 29999
   // is refused and logged.
   uint32_t oldest = GroupDbUpgradeTable().begin()->first - 1;
   if (version >= oldest)
      return true;
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO,
          "Upgrade of db version '%1' not possible (oldest supported version: '%2')", version, oldest);
   return false;
}

TavError DistDb::ApplyUpgradeStep(DistDb& handle, uint32_t target)
{
   const auto& table = GroupDbUpgradeTable();
   auto it = table.find(target);
   if (it == table.end()) {
      TavError err = TavError::NewTav(TavErrorCode::DbSchemaVersionMismatch);
      return err.Comment("Unknown target db version '%1'", target);
   }
   return it->second(handle, target);
}

TavError DistDb::SetDbVersion(DistDb& handle, uint32_t version)
{
   DbSqlStmt st(DbSqlStmtType::Pragma, "");
   st.SetPragma("user_version=" + std::to_string(version));
   TavError err = handle.Engine()->Execute(DbSqlSequence(st), false);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR, "SetDbVersion: cannot set version.");
      err.Comment("SetDbVersion");
   }
   return err;
}

// Runs the steps from+1 up to the newest on the copy that UpgradePrepare sets up, commits, then
// records the new version in the mapping database and in the process cache. The handle must
// already have its engine and path set.
TavError DistDb::DbUpgradeWork(DistDb& handle, uint32_t from, const Tav_UUID& group, const std::string& serviceId,
                               const std::string& datastore)
{
   if (!CanUpgradeFrom(from)) {
      TavError err = TavError::NewTav(TavErrorCode::DbSchemaVersionMismatch);
      return err.Comment("Unsupported old database version '%1'", from);
   }
   Path dir = handle._path.Dirname();
   Path temp = dir.Join(UpgradeTempName);
   bool nfs = false;
   TavError err = dir.IsOnNFSDatastore(nfs);
   if (err)
      return err;
   DbEngine* engine = handle.Engine();
   err = engine->UpgradePrepare(temp.FullPath(), nfs);
   if (err)
      return err;
   uint32_t newest = NewestVersion();
   for (uint32_t v = from + 1; v <= newest; ++v) {
      err = ApplyUpgradeStep(handle, v);
      if (err) {
         // From UpgradePrepare on, a failed step or commit has to cancel the upgrade. An error of
         // the cancel itself is only logged, so that the caller gets the error that caused it.
         TavError c = engine->UpgradeCancel();
         if (c)
            c.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
         return err.Comment("While upgrading version '%1' database to version '%2'", from, v);
      }
   }
   err = engine->UpgradeCommit();
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
             "Commit failed, with error '%1', canceling upgrade", err.Summarize());
      TavError c = engine->UpgradeCancel();
      if (c)
         c.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING);
      return err;
   }
   // The group database is already upgraded here, so a failure from this point on returns an error
   // without undoing the commit. The stored mapping is updated before the cached one, so the cache
   // does not announce a version that the mapping database failed to take.
   MappingDb mdb(datastore, serviceId, false);
   err = mdb.UpdateMappingVersion(group, newest);
   if (err)
      return err.Comment("While trying to update MappingDb in DbUpgradeWork");
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   err = maps ? maps->UpdateMappingVersion(group, datastore, serviceId, newest)
              : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (err)
      return err.Comment("While trying to update GroupMapCache in DbUpgradeWork");
   handle._engine.Reset();
   return TavError::NONE;
}

// Finds the group's folder through the cache, opens the file without demanding a version, and
// lends scratch to DbUpgradeWork for the duration of the upgrade.
TavError DistDb::UpgradeGroupDb(DistDb& scratch, const Tav_UUID& group, const std::string& serviceId,
                                const std::string& datastore)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (!err && !m.groupDir.IsValid())
      err = m.groupDir.GetError();
   if (err)
      return err.SetGroupID(group);
   bool nfs = false;
   err = m.groupDir.IsOnNFSDatastore(nfs);
   if (err)
      return err;
   Path file = m.groupDir.Join(GroupDbFileName);
   uint32_t version = 0;
   Kernix::Ref<DbEngine> engine;
   err = DbEngine::OpenUnversioned(file.FullPath(), nfs, version, engine);
   if (err)
      return err;
   // The scratch handle is bound directly: routing failed on this file, so
   // the engine cache holds no entry for it.
   scratch._groupId = group;
   scratch._engine = engine;
   scratch._path = file;
   err = DbUpgradeWork(scratch, version, group, serviceId, datastore);
   // The binding is undone on success and on failure alike, so scratch does not go on pointing at
   // this group.
   scratch._engine.Reset();
   scratch._groupId.id[0] = 0;
   scratch._path = Path();
   return err;
}

// The range starts one above the oldest version that can be upgraded: 30000 passes CanUpgradeFrom
// but gets an error here, and owner is left untouched.
TavError DistDb::ReadOwnerIdForUpgrade(uint32_t version, std::string& owner)
{
   // Every version since 30001 has the owner header, 30007 and 30008
   // included: groups written by the previous release must load unforced.
   if (version >= 30001 && version <= NewestVersion()) {
      owner = ReadOwnerId();
      return TavError::NONE;
   }
   TavError err = TavError::New();
   err.Comment("Unexpected version '%1'", version);
   return err.Comment("While reading ownerId");
}
