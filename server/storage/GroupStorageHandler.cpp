/*
 * Builds a group's replica disks from their database rows, starts move helpers and recovers disks
 * left with a temporary instance. Questions about hosts and datastores go through a process-wide
 * set of hooks, which a storage manager fills with Install; two of them fall back to the local
 * file system when unset. The disk methods work through the group's shared state and its database,
 * and use the running session's disk object where there is one.
 */
#include "server/storage/GroupStorageHandler.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <mutex>

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/storage/ActiveDisk.h"
#include "server/storage/ActiveGroup.h"
#include "server/storage/DiskSpaceTracker.h"
#include "server/storage/LocalDisk.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// Guards the hook set. Each caller copies its hook under this lock and runs it after the release,
// so a slow hook blocks nobody and may itself call Install.
std::mutex gHooksLock;
StorageManagerHooks& Hooks()
{
   static StorageManagerHooks hooks;
   return hooks;
}

} // namespace

void StorageManagerHooks::Install(const StorageManagerHooks& hooks)
{
   std::lock_guard<std::mutex> g(gHooksLock);
   // Replaces the whole set: a hook left empty in the new set is unset from then on, even if the
   // old set had it.
   Hooks() = hooks;
}

TavError StorageManagerHooks::GetDiskHostRequirement(const Path& disk, bool useNativeSnapshots, uint32_t& requirement)
{
   // Cleared first, so the caller finds 0 when no hook is installed. Unlike the two datastore
   // queries, this one has no local fallback and returns an error.
   requirement = 0;
   decltype(Hooks().getDiskHostRequirement) fn;
   {
      std::lock_guard<std::mutex> g(gHooksLock);
      fn = Hooks().getDiskHostRequirement;
   }
   if (!fn) {
      return TavError::New().Comment("No storage manager to tell the host requirement of %1", disk.FullPath());
   }
   return fn(disk, useNativeSnapshots, requirement);
}

void StorageManagerHooks::ForgetHostAffinityOnError(const TavError& error, const Path& path)
{
   decltype(Hooks().forgetHostAffinityOnError) fn;
   {
      std::lock_guard<std::mutex> g(gHooksLock);
      fn = Hooks().forgetHostAffinityOnError;
   }
   // Callers may pass any result: without an error nothing is forgotten.
   if (fn && error) {
      fn(error, path);
   }
}

bool StorageManagerHooks::LocalHostReaches(const std::string& datastore)
{
   decltype(Hooks().localHostReaches) fn;
   {
      std::lock_guard<std::mutex> g(gHooksLock);
      fn = Hooks().localHostReaches;
   }
   if (fn) {
      return fn(datastore);
   }
   struct stat st {};
   // Without a hook, a datastore counts as reached when its directory exists under the volumes
   // root. The empty name is refused first, since it would test the root itself and succeed.
   return !datastore.empty() && ::stat((Path::VolumesRoot() + datastore).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TavError StorageManagerHooks::QueryDatastoreCapacity(const std::string& dsPath, uint64_t& capacity, uint64_t& freeBytes)
{
   decltype(Hooks().queryDatastoreCapacity) fn;
   {
      std::lock_guard<std::mutex> g(gHooksLock);
      fn = Hooks().queryDatastoreCapacity;
   }
   if (fn) {
      return fn(dsPath, capacity, freeBytes);
   }
   const std::string dir = Path(dsPath, "").FullPath();
   struct statvfs st {};
   if (::statvfs(dir.c_str(), &st) != 0) {
      return TavError::NewErrno(errno).Comment("While querying the capacity of datastore %1", dsPath);
   }
   // Blocks are counted in units of f_frsize, and the cast comes first so that the product is
   // computed in 64 bits: 1000 blocks of 4096 bytes give 4096000. On failure neither output is
   // touched.
   capacity = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
   // f_bavail leaves out the blocks reserved for privileged users, so free plus used space may
   // come to less than the capacity.
   freeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
   return TavError::NONE;
}

GroupStorageHandler::GroupStorageHandler(const Tav_UUID& groupId)
   : _state(ObjectRegistry<GroupState>::Get(groupId, false))
{}

// Names the set bits from the lowest up, and those without a name by number: 5 gives
// "(basic,copyonwrite-snapshots)" and 10, bits 1 and 3, gives "(over-64TB,bit3)".
std::string GroupStorageHandler::HostRequirementText(uint32_t requirement)
{
   if (requirement == 0) {
      return "(UNKNOWN)";
   }
   static const char* const kNames[] = {"basic", "over-64TB", "copyonwrite-snapshots"};
   std::string text;
   for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((requirement & (1u << bit)) == 0) {
         continue;
      }
      if (!text.empty()) {
         text += ",";
      }
      text += bit < 3 ? kNames[bit] : "bit" + std::to_string(bit);
   }
   return "(" + text + ")";
}

TavError GroupStorageHandler::CreateDisk(const DbDiskInfo& row, Kernix::Ref<TargetDisk>& out)
{
   // Stays null on every error return; it is set only once all the steps that can fail are done.
   out = nullptr;
   return DistDb::RouteAnd(row.groupID, [&](DistDb& db) {
      DbDiskInstance current, base;
      // The base instance is read only if the current one was found, and it serves just the log
      // line; the disk opens on the current instance's path.
      TavError err = db.GetDiskInstance(row.currentInstanceKey, current);
      if (!err) {
         err = db.GetDiskInstance(row.baseInstanceKey, base);
      }
      if (err) {
         return err.Comment("Getting base instance information (diskID=%1)", ::ToString(row.diskID));
      }
      const Path dir(row.dsPath, row.relPath);
      const Path basePath = dir.Join(base.basename);
      const Path curPath = dir.Join(current.basename);
      if (curPath.Datastore().empty()) {
         return TavError::New()
            .Comment("Bad disk path %1", curPath.FullPath())
            .Comment("Read from database: diskInfo.baseInstanceInfo path");
      }
      uint32_t requirement = static_cast<uint32_t>(row.diskType);
      // 0 means that no requirement is stored yet. It is asked for once and saved in the row, so
      // later calls skip the query.
      if (requirement == 0) {
         err = StorageManagerHooks::GetDiskHostRequirement(curPath, row.useNativeSnapshots, requirement);
         if (err) {
            // A failed query does not stop the disk: the row keeps its 0, the log shows
            // "(UNKNOWN)" and the next call asks again. A failure to save a known requirement does
            // fail the call.
            err.Comment("Updating disk type for diskID=%1", ::ToString(row.diskID))
               .Ignored(TavLogger::SetupLog(), Kernix::Service::Logger::LEVEL_INFO);
            requirement = 0;
         } else {
            err = db.SetDiskType(row.diskID, requirement);
            if (err) {
               return err.Comment("Updating disk type for diskID=%1", ::ToString(row.diskID));
            }
         }
      }
      // The disk's space tracker belongs to its replicated-disk object, which
      // unregisters it when the disk goes; the replica disk only counts into
      // it.
      out = Kernix::Ref<TargetDisk>(new LocalDisk(row.groupID, row.diskID, curPath, row.longContentId, row.newBorn));
      Kernix::Service::Log(TavLogger::SetupLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "Created new disk for DiskID: %1 Base path: %2 curPath: %3, diskHostReq: %4",
                           ::ToString(row.diskID), basePath.FullPath(), curPath.FullPath(),
                           HostRequirementText(requirement));
      // Not err, which may still hold the query error ignored above.
      return TavError::NONE;
   });
}

TavError GroupStorageHandler::CreateDiskMoveHelper(const DbDiskInfo& row)
{
   TavError err;
   Kernix::Ref<GroupSessionHandler> handler = _state->GetHandler();
   Kernix::Ref<ActiveGroup> group = handler ? handler->GetActiveGroup() : nullptr;
   ActiveDisk* disk = nullptr;
   // FindActiveDisk returns an error when the session has no such disk, so disk is used only after
   // a successful find. With no handler, session or disk, the helper instance is made through the
   // database alone.
   if (group && !group->FindActiveDisk(row.diskID, disk)) {
      err = disk->CreateMoveHelperInstance();
   } else {
      err = ActiveDisk::CreateMoveHelperInstanceInDb(row.groupID, row.diskID, Path(row.dsPath, row.relPath), nullptr,
                                                     ActiveDisk::GroupServices(_state));
   }
   if (err) {
      return err.Comment("Creating diskMoveHelper instance for disk %1", ::ToString(row.diskID));
   }
   return TavError::NONE;
}

TavError GroupStorageHandler::RecoverDiskState(const DbDiskInfo& row)
{
   return DistDb::RouteAnd(row.groupID, [&](DistDb& db) {
      // Without a temporary instance in the row there is nothing to recover, and the call succeeds
      // without touching the disk.
      if (!row.tempInstanceKey.Valid()) {
         return TavError::NONE;
      }
      return ActiveDisk::RecoverState(db, row, ActiveDisk::GroupServices(_state));
   });
}

} // namespace TavServer
