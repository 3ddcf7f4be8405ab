// Ownership of group databases as a whole: loading with the owner checks
// and hand-back, owner changes, erasing a group's database and mapping, and
// scrubbing a group's rows.

#include <sys/stat.h>

#include <cstring>

#include "server/db/DatastoreRootDir.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DbEngineSQLite.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/GroupBackupState.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"

namespace {

using L = Kernix::Service::Logger;

// Hands the mapping back to its previous owner when a load fails after
// taking it. The hand-back is a compare-and-set on this server's id, so a
// server that took the group meanwhile keeps it.
class ResetOwner {
public:
   // The guard starts out assuming failure, so a return that forgets Done() still hands the
   // mapping back. The strings are copied, but the MappingDb is held by reference and must outlive
   // the guard.
   ResetOwner(MappingDb& mdb, const Tav_UUID& group, const std::string& datastore, const std::string& me,
              const std::string& previous)
      : _mdb(mdb),
        _group(group),
        _datastore(datastore),
        _me(me),
        _previous(previous)
   {}
   // A copy would carry its own failed flag and could hand the mapping back after the original had
   // reported success.
   ResetOwner(const ResetOwner&) = delete;
   ResetOwner& operator=(const ResetOwner&) = delete;
   ~ResetOwner()
   {
      if (!_failed)
         return;
      // Example: previous owner "A", this host "B". The update turns "B" back into "A" only while
      // the row still says "B". A destructor cannot return the error, so it is logged and the row
      // stays as it is.
      TavError err = _mdb.UpdateOwnerIfMatch(_group, _me, _previous);
      if (err) {
         DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Cannot reset owner for group %1 on datastore %2: %3",
                ::ToString(_group), _datastore, err.Summarize());
      }
      // The cached mapping goes even when the hand-back failed, because the load cached it with
      // this host as owner and the load did not succeed.
      if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get())
         maps->RemoveMapping(_group);
   }
   // Wraps a return value: an error leaves the guard armed and NONE disarms it. The error passes
   // through unchanged, so callers can write `return guard.Done(...)`.
   TavError Done(TavError err)
   {
      _failed = static_cast<bool>(err);
      return err;
   }

private:
   MappingDb& _mdb;
   Tav_UUID _group;
   std::string _datastore, _me, _previous;
   bool _failed = true;
};

// The database files a removal left in the group's directory, whichever
// of them are still there (a journal too, should the file be gone).
TavError UnlinkLeftDbFiles(const Path& groupDir)
{
   const Path file = groupDir.Join(DistDb::GroupDbFileName);
   // Both deletions are attempted before either result is looked at, so a failure on the file does
   // not leave the journal behind untried. The file's error takes precedence in the return value.
   TavError err = DistDb::UnlinkDbFiles(file);
   TavError journal = DbEngineSQLite::UnlinkKeptJournal(file.FullPath());
   return err ? err : journal;
}

} // namespace

TavError DistDb::GetAllGroups(std::vector<Tav_UUID>& out)
{
   DbSqlStmt st(DbSqlStmtType::Select, ReplicationGroupTable());
   st.AddColumn("groupID");
   DbRowSet rows;
   TavError err = _engine->Execute(DbSqlSequence(st), rows);
   if (err)
      return err.Comment("Getting all groups from database");
   for (const DbRow& r : rows.rows) {
      Tav_UUID g{};
      std::string id = r.values.empty() || r.values[0].isNull ? std::string() : r.values[0].AsString();
      // g is zeroed and copy() adds no terminator, so the zeroes left behind the text end the
      // string. A NULL id or one longer than 63 characters still adds an entry, with an empty id,
      // which keeps the entry count equal to the row count that VerifySingleGroup tests.
      if (id.size() <= 63)
         id.copy(g.id, 63);
      out.push_back(g);
   }
   return TavError::NONE;
}

// A group database must hold exactly one group row, and it must be the expected group. A failed
// read, a wrong count and a wrong id are logged separately but all return DbCorrupted with the
// group's id, so the log is where they can be told apart.
TavError DistDb::VerifySingleGroup(const Tav_UUID& group)
{
   std::vector<Tav_UUID> groups;
   TavError err = GetAllGroups(groups);
   if (err) {
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Cannot read group db for %1", ::ToString(group));
   } else if (groups.size() != 1) {
      // This branch also covers zero rows and so has to come before the one that reads groups[0].
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Too many/few group entries: %1 (%2)", ::ToString(group),
             groups.size());
   } else if (std::strncmp(groups[0].id, group.id, sizeof(group.id)) != 0) {
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Group mismatch on load. Expected %1, got %2", ::ToString(group),
             ::ToString(groups[0]));
   } else {
      return TavError::NONE;
   }
   TavError bad = TavError::NewTav(TavErrorCode::DbCorrupted);
   return bad.SetGroupID(group);
}

// Ownership is recorded twice, in the datastore's mapping row and in the group database itself,
// and a load has to win both. It takes the mapping first, caches it, opens and verifies the group
// database, then settles the owner stored there. Example with force: both records say "A" and this
// host is "B". The mapping goes from "A" to "B", then the database does; if that second write
// fails, the guard puts "A" back in the mapping.
TavError DistDb::LoadGroupDb(const Tav_UUID& group, const std::string& datastore, const std::string& serviceId,
                             bool force, bool upgrade)
{
   const std::string me = DbServices::DurableHostId();
   const std::string gid = ::ToString(group);
   MappingDb mdb(datastore, serviceId, false);
   MappingDb::GroupMapping row;
   TavError err = mdb.GetMapping(group, row);
   if (err) {
      DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Cannot find mapping for group %1 on datastore %2", gid, datastore);
      err.SetCode(TavErrorCode::NoSuchGroup);
      return err.SetGroupID(group);
   }
   // This test comes before the one for a cut-short removal, so a marked row that names another
   // host is refused with GroupHasOwner unless force is set. An empty owner means that nobody
   // holds the group.
   if (!row.ownerId.empty()) {
      if (row.ownerId == me) {
         DbLogf(TavLogger::DbLog(), L::LEVEL_INFO, "Mapping db entry '%1' already owned by this host, proceeding.",
                gid);
      } else if (force) {
         DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Force loading group %1 with existing owner: %2", gid,
                row.ownerId);
      } else {
         DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Cannot load group %1, owned by %2", gid, row.ownerId);
         err = TavError::NewTav(TavErrorCode::GroupHasOwner);
         err.SetGroupID(group);
         return err.SetOwnerID(row.ownerId);
      }
   }
   if (row.version == static_cast<int32_t>(kRemovingMappingVersion)) {
      // A removal cut short: what it left is finished, not loaded.
      DbLogf(TavLogger::MiscLog(), L::LEVEL_INFO, "Finishing the removal of group %1, cut short on datastore %2", gid,
             datastore);
      // The cached engine is dropped before the files are unlinked, so that the cache does not go
      // on serving a database whose file is gone.
      DbEngineCache::Get().RemoveGroup(group);
      err = UnlinkLeftDbFiles(Path(row.groupDirDsPath, row.groupDirRelPath));
      // The row goes last. If unlinking fails, the marked row survives with its directory, and the
      // next load comes back here to try again.
      if (!err)
         err = mdb.RemoveMapping(group, row.ownerId);
      if (err)
         return err.SetGroupID(group).Comment("While finishing the removal of group %1", gid);
      if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get())
         maps->RemoveMapping(group);
      // Finishing the removal successfully still ends in an error, since there is no group left
      // for the caller to use.
      err = TavError::NewTav(TavErrorCode::NoSuchGroup);
      return err.SetGroupID(group).Comment("Group %1 was being removed; its removal is finished", gid);
   }
   // Take the mapping only if it still names the owner read above: two
   // servers loading the same group at once cannot both win.
   err = mdb.UpdateOwnerIfMatch(group, row.ownerId, me);
   // No guard exists yet, and none is needed: the mapping was not taken, so there is nothing to
   // hand back.
   if (err) {
      DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Cannot update owner for group %1 on datastore %2", gid, datastore);
      return err;
   }
   // On NFS the open mapping database holds its directory's lock: let other
   // servers at it while this one works on the group's own database.
   mdb.Close().Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
   // From here on every return has to go through Done(), or a successful load would give its
   // mapping away again. The guard is declared after mdb and so is destroyed before it, while its
   // reference is still valid.
   ResetOwner guard(mdb, group, datastore, me, row.ownerId);
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   if (!maps) {
      err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Cannot update cache for group %1 on datastore %2", gid, datastore);
      return guard.Done(err.Comment("On updating cache during load"));
   }
   // The mapping has to be cached before Route is called, because Route finds the group's database
   // through this cache. The owner entered is this host, not the one in the row read earlier,
   // which is out of date by now.
   maps->AddMapping(group, serviceId, mdb.GetRootDir(), Path(row.groupDirDsPath, row.groupDirRelPath), me,
                    static_cast<uint32_t>(row.version));
   DistDb db;
   err = Route(db, group);
   // Only an outdated schema leads to an upgrade, and only if the caller allows it. Otherwise the
   // error falls through to the general routing failure below and is returned as NoSuchGroup.
   if (err && err.IsTavCode(TavErrorCode::DbSchemaNeedsUpdate) && upgrade) {
      if (!force) {
         DistDb scratch;
         // An upgrade writes to the group database, so the owner stored there is checked first,
         // ahead of the normal owner check further down, which needs a routed database. With force
         // the check is skipped.
         TavError o = scratch.CheckOwnerForUpgrade(group, me);
         if (o)
            return guard.Done(o.Comment("While performing LoadDb."));
      }
      DistDb scratch;
      TavError u = UpgradeGroupDb(scratch, group, serviceId, datastore);
      if (u)
         return guard.Done(u.Comment("While attempting upgrade of db for group '%1'", gid));
      // The first attempt did not produce a usable handle, so the upgraded database is routed
      // afresh, and this result replaces the schema error.
      err = Route(db, group);
   }
   if (err) {
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Cannot route for group %1 on load", gid);
      err.SetCode(TavErrorCode::NoSuchGroup);
      return guard.Done(err.SetGroupID(group));
   }
   err = db.VerifySingleGroup(group);
   if (err)
      return guard.Done(err.Comment("While performing LoadDb"));
   std::string dbOwner = db.ReadOwnerId();
   // A database without an owner is claimed. The stamp passes the owner just read, here the empty
   // string, along with the new one.
   if (dbOwner.empty())
      return guard.Done(db.StampOwnerId("", me));
   if (dbOwner == me) {
      DbLogf(TavLogger::DbLog(), L::LEVEL_INFO, "Group db '%1' already owned by this host, proceeding.", gid);
      return guard.Done(TavError::NONE);
   }
   if (force) {
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Force loading group %1 with existing owner in db: %2", gid, dbOwner);
      return guard.Done(db.StampOwnerId(dbOwner, me));
   }
   DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Cannot load group in db %1, owned by %2", gid, dbOwner);
   // The mapping could be taken but the database names someone else, so the two records disagree.
   // The load is refused with the database's owner in the error, and the guard returns the mapping
   // to whoever held it before.
   err = TavError::NewTav(TavErrorCode::GroupHasOwner);
   err.SetGroupID(group);
   return guard.Done(err.SetOwnerID(dbOwner));
}

// Changes only the owner stored in the group database; the mapping row is left alone.
TavError DistDb::UpdateDbOwner(const Tav_UUID& group, const std::string& newOwner)
{
   DistDb db;
   TavError err = Route(db, group);
   if (err) {
      // The mapping cache may not know the group yet: rescan the host's
      // datastores and try once more.
      std::set<std::string> datastores;
      const auto& hooks = DbServices::Get();
      // Without a localDatastores hook the set stays empty and this counts as success, so the
      // rescan gets no datastores and the second Route decides the outcome.
      TavError ds = hooks.localDatastores ? hooks.localDatastores(datastores) : TavError::NONE;
      if (ds)
         return ds.Comment("While loading hosts from database");
      Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
      if (maps) {
         TavError rescan = maps->Rescan(datastores);
         if (rescan)
            return rescan;
      }
      err = Route(db, group);
      if (err)
         return err.Comment("While performing UpdateDbOwner");
   }
   return db.StampOwnerId(db.ReadOwnerId(), newOwner);
}

// With clearOwner the owner is erased in the group database and then in the mapping row before the
// local caches are dropped. Without it only the caches go, and both records keep naming their
// owner.
TavError DistDb::ReleaseOwner(const Tav_UUID& group, bool clearOwner)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   if (clearOwner) {
      GroupMapCache::Mapping m;
      TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
      if (err) {
         DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "Cannot lookup group %1 on release.", ::ToString(group));
         return err.SetGroupID(group);
      }
      DistDb db;
      err = Route(db, group);
      if (err) {
         DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Cannot route db for group %1.", ::ToString(group));
         err.SetCode(TavErrorCode::DbOperationFailed);
         return err.SetGroupID(group);
      }
      // The database is cleared before the mapping. If the mapping update then fails, the row
      // still names this host, and a later load here passes the mapping check, finds no owner in
      // the database and stamps itself again.
      err = db.StampOwnerId(DbServices::DurableHostId(), "");
      if (err)
         return err.Comment("On releasing group owner");
      MappingDb mdb(m.groupDir.Datastore(), m.serviceId, false);
      err = mdb.UpdateOwner(group, "");
      if (err) {
         DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Cannot release owner for group %1.", ::ToString(group));
         err.SetCode(TavErrorCode::DbOperationFailed);
         return err.SetGroupID(group);
      }
   }
   // The routed handle above has already gone out of scope here, so this function holds no use of
   // the engine when the cache lets go of it.
   DbEngineCache::Get().RemoveGroup(group);
   if (maps)
      maps->RemoveMapping(group);
   return TavError::NONE;
}

// Erases the mapping row, the cached mapping and the database files, as far as GetDbState finds
// them. A database that is still open after its cached engine was dropped is left untouched and an
// error is returned.
TavError DistDb::ZapDb(const Tav_UUID& group, const std::string& serviceId, const Path& groupDir)
{
   DistDbState st = GetDbState(group, serviceId, groupDir);
   if (st.open) {
      DbEngineCache::Get().RemoveGroup(group);
      st = GetDbState(group, serviceId, groupDir);
      if (st.open) {
         TavError err = TavError::New();
         return err.Comment("ZapDb: Database for group '%1' is currently opened, doing nothing.", ::ToString(group));
      }
   }
   // Every step runs even after a failure; the first failure is returned so
   // that a caller never takes a half-erased group for a removed one.
   TavError result;
   // Sorts the outcome of one step: success is ignored, the first error becomes the result, and
   // later ones are only logged. If both the mapping and the file step fail, the caller sees the
   // mapping error.
   auto keep = [&](TavError err, const char* what) {
      if (!err)
         return;
      err.Comment(what, ::ToString(group));
      if (!result) {
         result = err;
      } else {
         err.Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
      }
   };
   if (st.inMapping) {
      MappingDb mdb(groupDir.Datastore(), serviceId, false);
      keep(mdb.ForceRemoveMapping(group), "While removing the mapping of group '%1'");
   }
   if (st.inMappingCache) {
      if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get())
         maps->RemoveMapping(group);
   }
   if (st.fileExists)
      keep(UnlinkDbFiles(groupDir.Join(GroupDbFileName)), "While deleting the database of group '%1'");
   return result;
}

// Writes a reserved version number into the mapping row, which LoadGroupDb and FinishMarkedRemoval
// recognise and act on. Marking a group whose cached mapping already carries the mark succeeds
// without touching the datastore.
TavError DistDb::MarkRemoving(const Tav_UUID& group)
{
   const std::string gid = ::ToString(group);
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (err)
      return err.SetGroupID(group).Comment("While marking the removal of group %1", gid);
   if (m.version == kRemovingMappingVersion)
      return TavError::NONE;
   MappingDb mdb(m.groupDir.Datastore(), m.serviceId, false);
   err = mdb.UpdateMappingVersion(group, kRemovingMappingVersion);
   if (err) {
      // A refused commit may have landed, and a marked row is what the next
      // load finishes: the row decides.
      MappingDb::GroupMapping row;
      // GetMapping returns an error, so a true left side means the row could not be read. Only a
      // row that was read back and carries the mark turns the failed update into a success;
      // otherwise the update's own error is returned.
      if (mdb.GetMapping(group, row) || row.version != static_cast<int32_t>(kRemovingMappingVersion))
         return err.SetGroupID(group).Comment("While marking the removal of group %1", gid);
      err.Comment("The removal of group %1 is marked nonetheless", gid).Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
   }
   // The row is the record; the cache only keeps new handles off the
   // database from now on.
   maps->UpdateMappingVersion(group, m.groupDir.Datastore(), m.serviceId, kRemovingMappingVersion)
      .Ignored(TavLogger::DbLog(), L::LEVEL_INFO);
   return TavError::NONE;
}

// Answers from the cache alone. False also covers a group that is not cached, so it does not prove
// that the row on the datastore is unmarked.
bool DistDb::IsMarkedRemoving(const Tav_UUID& group)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   return maps && !maps->Lookup(group, m) && m.version == kRemovingMappingVersion;
}

// Checks in three stages, each needing the one before: the cache supplies the datastore and
// service, the mapping database file must exist there, and the group's row must be readable in it.
// A cached mapping alone is not enough to pass.
TavError DistDb::CheckMapped(const Tav_UUID& group)
{
   const std::string gid = ::ToString(group);
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (!err) {
      // An engine another caller holds open still reads a file removed
      // under it: the file itself must be there.
      const std::string file = DatastoreRootDir::Create(m.groupDir.Datastore(), m.serviceId, "")->GetMappingDbPath();
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) {
         err = TavError::NewTav(TavErrorCode::DbObjectNotFound).Comment("mappingDb file '%1' doesn't exist.", file);
      }
   }
   if (!err) {
      MappingDb mdb(m.groupDir.Datastore(), m.serviceId, false);
      MappingDb::GroupMapping row;
      err = mdb.GetMapping(group, row);
      mdb.Close().Ignored(TavLogger::DbLog(), L::LEVEL_INFO);
   }
   if (err) {
      // If the cache lookup failed, m may hold no directory, so the datastore is asked for only
      // when the path is valid.
      return err.SetGroupID(group).Comment(
         "The mapping of group %1 on datastore '%2' is gone or cannot be read: the group takes no instance until it "
         "is mapped again (recover the group)",
         gid, m.groupDir.IsValid() ? m.groupDir.Datastore() : std::string("<unknown>"));
   }
   return TavError::NONE;
}

// NONE alone does not mean that something was removed. Callers must read finished, which is true
// only when a marked group's files and mapping are both gone; it stays false for an uncached or
// unmarked group and on errors.
TavError DistDb::FinishMarkedRemoval(const Tav_UUID& group, bool& finished)
{
   finished = false;
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   if (!maps || maps->Lookup(group, m) || m.version != kRemovingMappingVersion)
      return TavError::NONE;
   const std::string gid = ::ToString(group);
   DbLogf(TavLogger::MiscLog(), L::LEVEL_INFO, "Finishing the removal of group %1, cut short in %2", gid,
          m.groupDir.FullPath());
   DbEngineCache::Get().RemoveGroup(group);
   TavError err = UnlinkLeftDbFiles(m.groupDir);
   // As in LoadGroupDb, the mapping outlives the files: after a failed unlink it still carries the
   // mark and the directory needed for another attempt.
   if (!err)
      err = maps->RemoveMapping(group, true);
   if (err)
      return err.SetGroupID(group).Comment("While finishing the removal of group %1", gid);
   finished = true;
   return TavError::NONE;
}

// Takes the service and directory from the cache, so it works only for a group that is mapped
// there. ZapGroupOnDatastore reads them from the datastore's mapping database instead.
TavError DistDb::ZapGroup(const Tav_UUID& group)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   GroupMapCache::Mapping m;
   TavError err = maps ? maps->Lookup(group, m) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   if (err)
      return err;
   return ZapDb(group, m.serviceId, m.groupDir);
}

TavError DistDb::ZapGroupOnDatastore(const Tav_UUID& group, const std::string& serviceId, const std::string& datastore)
{
   MappingDb mdb(datastore, serviceId, false);
   MappingDb::GroupMapping row;
   TavError err = mdb.GetMapping(group, row);
   if (err) {
      DbLogf(TavLogger::MiscLog(), L::LEVEL_ERROR, "Cannot find mapping for group %1 on datastore %2",
             ::ToString(group), datastore);
      err.SetCode(TavErrorCode::NoSuchGroup);
      return err.SetGroupID(group);
   }
   return ZapDb(group, serviceId, Path(row.groupDirDsPath, row.groupDirRelPath));
}

// Disks and instances are read first, since some tables are cleared by disk or instance key rather
// than by group id. The deletes are collected and run as one sequence: a group with 2 disks and 3
// instances gives 2 + 3 + 3 + 1 = 9 statements.
TavError DistDb::ScrubGroup(const Tav_UUID& group)
{
   const std::string gid = ::ToString(group);
   std::vector<DbDiskInfo> disks;
   TavError err = GetAllDisksForGroup(group, disks);
   if (err)
      return err.Comment("Finding all disks when removing group %1", gid);
   std::vector<DbGroupInstance> instances;
   err = GetGroupInstances(group, DbInstanceFilter(), instances);
   if (err)
      return err.Comment("Finding group instances when removing group %1", gid);
   DbBackupSqlSequence seq;
   seq.skipBackup = true;
   for (const DbDiskInfo& d : disks) {
      DbSqlStmt st(DbSqlStmtType::Delete, DiskInstanceTable());
      st.AddCondition("diskID", DbCondOp::Eq, DbSql::QuoteId(::ToString(d.diskID)));
      seq.Append(st);
   }
   for (const char* table : {ReplicationGroupTable(), ReplicatedDiskTable(), GroupInstanceTable()}) {
      DbSqlStmt st(DbSqlStmtType::Delete, table);
      st.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
      seq.Append(st);
   }
   for (const DbGroupInstance& gi : instances) {
      std::vector<DbFileInfo> files;
      if (!GetInstanceFiles(gi.groupInstanceKey, files)) {
         // RemoveFile runs its own sequences right away, ahead of the one being collected here.
         // Its failures are only logged, and an instance whose files cannot be listed skips this
         // step but still gets its image rows deleted.
         for (const DbFileInfo& f : files)
            RemoveFile(f.fileKey, gi.groupInstanceKey).Ignored(TavLogger::DbLog(), L::LEVEL_INFO);
      }
      DbSqlStmt st(DbSqlStmtType::Delete, GroupImageTable());
      st.AddCondition("groupInstanceKey", DbCondOp::Eq, gi.groupInstanceKey.ToSql());
      seq.Append(st);
   }
   DbSqlStmt op(DbSqlStmtType::Delete, OpInProgressTable());
   op.AddCondition("groupID", DbCondOp::Eq, QuoteGroupId(group));
   seq.Append(op);
   err = RunBackedUp(seq);
   // A failure is returned to the rebuild, which can report it; ending the
   // process here would take every other group down with it.
   if (err)
      return err.Comment("Executing DB Scrub block for group %1", gid);
   return TavError::NONE;
}

// Removes the link between a file and one instance, then the file's own row once no instance links
// to it. Example: instances 7 and 8 share a file. Removing it from 7 leaves the link of 8, so the
// file row stays; removing it from 8 leaves no link and the file row goes too.
TavError DistDb::RemoveFile(const DbKey& fileKey, const DbKey& groupInstanceKey)
{
   DbFileInfo info;
   // The info itself is not used afterwards; the read makes a file that cannot be looked up fail
   // before anything is deleted.
   TavError err = GetFileInfo(fileKey, info);
   if (!err) {
      DbBackupSqlSequence del;
      del.SetGroupInstanceKey(groupInstanceKey);
      DbSqlStmt st(DbSqlStmtType::Delete, GroupInstanceFileTable());
      st.AddCondition("fileKey", DbCondOp::Eq, fileKey.ToSql());
      st.AddCondition("groupInstanceKey", DbCondOp::Eq, groupInstanceKey.ToSql());
      del.Append(st);
      err = RunBackedUp(del);
   }
   if (!err) {
      DbSqlStmt sel(DbSqlStmtType::Select, GroupInstanceFileTable());
      sel.AddColumn("groupInstanceKey").AddColumn("fileKey");
      sel.AddCondition("fileKey", DbCondOp::Eq, fileKey.ToSql());
      DbRowSet rows;
      // This has to run after the delete above, or the link being removed would itself be counted
      // and the file row would never go.
      err = _engine->Execute(DbSqlSequence(sel), rows);
      if (!err && rows.rows.empty()) {
         DbBackupSqlSequence forget;
         forget.SetGroupInstanceKey(groupInstanceKey);
         DbSqlStmt st(DbSqlStmtType::Delete, ReplicatedFileTable());
         st.AddCondition("fileKey", DbCondOp::Eq, fileKey.ToSql());
         forget.Append(st);
         err = RunBackedUp(forget);
      }
   }
   if (err)
      return err.Comment("Removing file from database (fileKey=%1)", fileKey.ToSql());
   return TavError::NONE;
}
