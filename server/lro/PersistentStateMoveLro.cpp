#include "server/lro/PersistentStateMoveLro.h"

#include "platform/kernix/Logger.h"
#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"
#include "server/lro/GroupMoveOptions.h"
#include "server/storage/GroupState.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

Logger* Log() { return TavLogger::MiscLog(); }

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

} // namespace

Kernix::Ref<PersistentStateMoveLro> PersistentStateMoveLro::Create(const Kernix::Ref<GroupState>& group,
                                                                   const Path& destDir)
{
   return Kernix::Ref<PersistentStateMoveLro>(new PersistentStateMoveLro(group, destDir));
}

PersistentStateMoveLro::PersistentStateMoveLro(const Kernix::Ref<GroupState>& group, const Path& destDir)
   : TavLro(false, LroTarget::Group(group->GetGroupId()), GroupMoveOptions::groupMoveMinStatUpdateSec),
     _group(group),
     _destDir(destDir)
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
   if (!err) {
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Moving group db for %1 from %2 to %3", ::ToString(groupId),
                           sourceFile.FullPath(), destFile.FullPath());
      err = db.MovePrepare(destFile.FullPath());
      if (err) {
         err.Comment("On copying database");
      }
   }
   if (!err) {
      err = cache->RemoveMapping(groupId, true);
      if (err) {
         err.Comment("On removing mapping");
      } else {
         mappingRemoved = true;
      }
   }
   if (!err) {
      const uint32_t version = DistDb::NewestVersion();
      MappingDb mapping(destFile.Datastore(), source.serviceId, true);
      err = mapping.AddMappingNoForce(groupId, _destDir, hostId, version);
      if (err) {
         Kernix::Service::Log(
            Log(), Logger::LEVEL_ERROR,
            "Failed to add group entry to the destination mapping db, group '%1', destination datastore '%2'",
            ::ToString(groupId), destFile.Datastore());
      } else {
         cache->AddMapping(groupId, source.serviceId, mapping.GetRootDir(), _destDir, hostId, version);
         err = db.MoveCommit();
         if (err) {
            // The database stays at the source: so must its mapping.
            mapping.RemoveMapping(groupId, hostId).Ignored(Log(), Logger::LEVEL_INFO);
            cache->RemoveMapping(groupId);
         }
      }
   }
   if (!err) {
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
