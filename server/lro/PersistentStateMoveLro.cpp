#include "server/lro/PersistentStateMoveLro.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "platform/kernix/Logger.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"
#include "server/lro/GroupMoveOptions.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/GroupState.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

Logger* Log() { return TavLogger::MiscLog(); }

bool SameDir(const Path& a, const Path& b) { return a.IsValid() && b.IsValid() && a.FullPath() == b.FullPath(); }

// Puts the group's mapping back in the mapping database of the source
// datastore and in the cache; false when the group is left unmapped.
bool RestoreSourceMapping(const Tav_UUID& group, const GroupMapCache::Mapping& source, const Path& destDir)
{
   MappingDb mapping(source.groupDir.Datastore(), source.serviceId, false);
   TavError err = mapping.AddMappingNoForce(group, source.groupDir, source.ownerId, source.version);
   if (err) {
      err.Ignored(Log(), Logger::LEVEL_ERROR);
      Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "Group %1 at path %2 is now orphan.", ::ToString(group),
                           source.groupDir.FullPath());
      return false;
   }
   if (Kernix::Ref<GroupMapCache> cache = GroupMapCache::Get()) {
      cache->AddMapping(group, source.serviceId, mapping.GetRootDir(), source.groupDir, source.ownerId, source.version);
   } else {
      TavError none = TavError::New().Comment(
         "Failed to add group to the in-memory mapping db cache while reverting a failed group db move, group '%1', "
         "source dir '%2', failed destination dir '%3'",
         ::ToString(group), source.groupDir.FullPath(), destDir.FullPath());
      none.Ignored(Log(), Logger::LEVEL_INFO);
   }
   return true;
}

// What a move of the group cut short can have left at dir while the group
// lives in liveFile: a copy of its database, and a row of the datastore's
// mapping database naming it there. Both go, so that neither is ever taken
// for the group; a row naming another group's database there refuses.
TavError ForgetCopyAt(const Tav_UUID& group, const std::string& serviceId, const std::string& hostId, const Path& dir,
                      const std::string& liveFile)
{
   if (!dir.IsValid()) {
      return TavError::NONE;
   }
   const Path file = dir.Join(DistDb::GroupDbFileName);
   if (file.FullPath() == liveFile) {
      return TavError::NONE;
   }
   MappingDb mapping(dir.Datastore(), serviceId, false);
   std::vector<MappingDb::GroupMapping> rows;
   if (TavError err = mapping.ReadAllMappings(rows)) {
      // No mapping database there: nothing maps a group to the directory.
      err.Ignored(Log(), Logger::LEVEL_VERBOSE);
      rows.clear();
   }
   bool mappedHere = false;
   for (const MappingDb::GroupMapping& row : rows) {
      if (Path(row.groupDirDsPath, row.groupDirRelPath).FullPath() != dir.FullPath()) {
         continue;
      }
      if (!(row.groupId == group)) {
         return TavError::New().Comment("Directory %1 holds the database of group %2", dir.FullPath(),
                                        ::ToString(row.groupId));
      }
      mappedHere = true;
   }
   if (mappedHere) {
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING,
                           "Removing the mapping of group %1 to %2 that a group move cut short left", ::ToString(group),
                           dir.FullPath());
      if (TavError err = mapping.RemoveMapping(group, hostId)) {
         return err.Comment("While removing the mapping of group %1 to %2", ::ToString(group), dir.FullPath());
      }
   }
   // A removal of an old database there, left pending by an earlier move,
   // ends before a new copy is made at its place.
   for (const Path& pending : {file, Path(file.Datastore(), file.RelPath() + "-journal")}) {
      if (TavError err = PersistentCleanup::CheckPending(pending)) {
         return err.Comment("While finishing the removal of %1", pending.FullPath());
      }
   }
   if (::access(file.FullPath().c_str(), F_OK) == 0) {
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING,
                           "Removing the database copy %1 that a group move cut short left", file.FullPath());
      if (TavError err = DistDb::UnlinkDbFiles(file)) {
         return err.Comment("While removing the database copy %1", file.FullPath());
      }
   }
   // A journal whose database is gone restores nothing: left there, it
   // would be rolled into the next database that takes the name whole.
   if (TavError err = DistDb::UnlinkOrphanJournal(file)) {
      return err.Comment("While removing the journal the database copy %1 left", file.FullPath());
   }
   return TavError::NONE;
}

// A destination row that a failed write left all the same (a commit that
// reported an error once it was durable) would route the group to a folder
// its database never reached: the row naming destDir goes again.
void TakeBackDestinationRow(MappingDb& mapping, const Tav_UUID& group, const Path& destDir, const std::string& hostId)
{
   MappingDb::GroupMapping row;
   if (mapping.GetMapping(group, row) || Path(row.groupDirDsPath, row.groupDirRelPath).FullPath() != destDir.FullPath())
      return;
   Kernix::Service::Log(Log(), Logger::LEVEL_WARNING,
                        "Removing the mapping of group %1 to %2 that the failed write left", ::ToString(group),
                        destDir.FullPath());
   mapping.RemoveMapping(group, hostId).Ignored(Log(), Logger::LEVEL_ERROR);
}

} // namespace

Kernix::Ref<PersistentStateMoveLro> PersistentStateMoveLro::Create(const Kernix::Ref<GroupState>& group,
                                                                   const Path& destDir, const Path& fromDir)
{
   return Kernix::Ref<PersistentStateMoveLro>(new PersistentStateMoveLro(group, destDir, fromDir));
}

PersistentStateMoveLro::PersistentStateMoveLro(const Kernix::Ref<GroupState>& group, const Path& destDir,
                                               const Path& fromDir)
   : TavLro(false, LroTarget::Group(group->GetGroupId()), GroupMoveOptions::groupMoveMinStatUpdateSec),
     _group(group),
     _destDir(destDir),
     _fromDir(fromDir)
{}

void PersistentStateMoveLro::DoWork()
{
   const Tav_UUID& groupId = _group->GetGroupId();
   DistDb db;
   TavError err = DistDb::Route(db, groupId);
   if (err) {
      SetResult(err.Comment("On opening group database."));
      return;
   }
   bool mappingRemoved = false;
   GroupMapCache::Mapping source;
   const std::string hostId = DbServices::DurableHostId();
   const std::string owner = db.ReadOwnerId();
   Kernix::Ref<GroupMapCache> cache = GroupMapCache::Get();
   if (owner != hostId) {
      err = TavError::New().Comment("Group owned by other TAV (%1)", owner);
   } else if (!cache) {
      err = TavError::New().Comment("No group mapping cache").Comment("On lookup group in the cache.");
   } else {
      err = cache->Lookup(groupId, source);
      if (err) {
         err.Comment("On lookup group in the cache.");
      }
   }
   const Path sourceFile = source.groupDir.IsValid() ? source.groupDir.Join(DistDb::GroupDbFileName) : Path();
   const Path destFile = _destDir.Join(DistDb::GroupDbFileName);
   if (!err && SameDir(source.groupDir, _destDir)) {
      // A move cut short after its mapping switch: the database is at its
      // destination already and is not copied onto itself.
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "The database of group %1 is at %2 already", ::ToString(groupId),
                           destFile.FullPath());
      err = ForgetCopyAt(groupId, source.serviceId, hostId, _fromDir, db.GetDbFilePath());
      if (!err) {
         SetResult(TavError::NONE);
         return;
      }
   } else if (!err) {
      err = ForgetCopyAt(groupId, source.serviceId, hostId, _destDir, db.GetDbFilePath());
      if (err) {
         err.Comment("On clearing the destination");
      }
   }
   if (!err) {
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Moving group db for %1 from %2 to %3", ::ToString(groupId),
                           sourceFile.FullPath(), destFile.FullPath());
      err = db.MovePrepare(destFile.FullPath());
      if (err) {
         err.Comment("On copying database");
      }
   }
   if (!err) {
      const uint32_t version = DistDb::NewestVersion();
      // On one datastore the group's row is replaced in one write; across
      // two the destination is mapped before the source mapping goes, so a
      // crash in between leaves the group mapped, never unmapped.
      const bool oneDatastore = source.groupDir.Datastore() == _destDir.Datastore();
      MappingDb mapping(destFile.Datastore(), source.serviceId, true);
      err = oneDatastore ? mapping.AddMapping(groupId, _destDir, hostId, version, true)
                         : mapping.AddMappingNoForce(groupId, _destDir, hostId, version);
      if (err) {
         Kernix::Service::Log(
            Log(), Logger::LEVEL_ERROR,
            "Failed to add group entry to the destination mapping db, group '%1', destination datastore '%2'",
            ::ToString(groupId), destFile.Datastore());
         if (!oneDatastore)
            TakeBackDestinationRow(mapping, groupId, _destDir, hostId);
      } else if (!oneDatastore) {
         err = cache->RemoveMapping(groupId, true);
         if (err) {
            err.Comment("On removing mapping");
            mapping.RemoveMapping(groupId, hostId).Ignored(Log(), Logger::LEVEL_INFO);
         } else {
            mappingRemoved = true;
         }
      }
      if (!err) {
         cache->AddMapping(groupId, source.serviceId, mapping.GetRootDir(), _destDir, hostId, version);
         err = db.MoveCommit();
         if (err && oneDatastore) {
            // The database stays at the source: so must its mapping.
            mapping.AddMapping(groupId, source.groupDir, source.ownerId, source.version, true)
               .Ignored(Log(), Logger::LEVEL_ERROR);
            cache->AddMapping(groupId, source.serviceId, source.serviceDir, source.groupDir, source.ownerId,
                              source.version);
         } else if (err) {
            mapping.RemoveMapping(groupId, hostId).Ignored(Log(), Logger::LEVEL_INFO);
            cache->RemoveMapping(groupId);
         }
      }
   }
   if (!err) {
      // The old database (or its journal) that a refused removal left at
      // the source goes by a cleanup recorded in the moved database.
      for (const Path& left : {sourceFile, Path(sourceFile.Datastore(), sourceFile.RelPath() + "-journal")}) {
         struct stat st {};
         if (::lstat(left.FullPath().c_str(), &st) == 0 || errno != ENOENT) {
            Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Removing %1, left at the source of the move, later",
                                 left.FullPath());
            PersistentCleanup::AddFileCleanup(groupId, left, "", false, true);
         }
      }
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Successfully moved group %1 from %2 to %3",
                           ::ToString(groupId), sourceFile.FullPath(), destFile.FullPath());
      SetResult(TavError::NONE);
      return;
   }
   if (mappingRemoved) {
      RestoreSourceMapping(groupId, source, _destDir);
   }
   err.Comment("On persistent state files move").SetGroupID(groupId);
   TavError cancel = db.MoveCancel();
   if (cancel) {
      err.Comment("Additionally, an error occurred when trying to cancel the move: %1", cancel.Summarize());
   }
   SetResult(err);
}

} // namespace TavServer
