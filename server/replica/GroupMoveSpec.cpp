// The pieces a move request of a replicated virtual machine moves.

#include <unistd.h>

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/lro/LroStorageServices.h"
#include "server/replica/GroupMoveLro.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

// Compares the locations the spec asks for with those in the group's database rows and emits a
// piece for each difference, the directory before the disks. It only reads those rows; recording
// the move is left to GroupMoveLro. An error after the first piece leaves a partial list in out,
// so use out only when the result is NONE.
TavError AnalyzeVirtualMachineMoveSpec(const Tav_UUID& groupId, const Tav::Replica::VirtualMachineSpec* spec,
                                       std::vector<DiskMoveSpec>& out)
{
   TavError err = ValidateVirtualMachineSpec(::ToString(groupId), spec);
   if (err) {
      return err;
   }
   // Cleared only once the spec has passed validation: a rejected spec leaves the caller's list as
   // it was.
   out.clear();
   DistDb db;
   DbGroupInfo row;
   err = DistDb::Route(db, groupId);
   if (!err) {
      err = db.GetGroupInfo(groupId, row);
   }
   if (err) {
      return err;
   }
   const Path newDir =
      Path::FromLocation(spec->virtualMachineIdent ? spec->virtualMachineIdent->location.get() : nullptr);
   if (!newDir.IsValid()) {
      return newDir.GetError().Comment("The virtual machine's new location");
   }
   const Path oldDir(row.configDirDsPath, row.configDirRelPath);
   std::vector<DbFileInfo> files;
   err = db.GetConfiguredFiles(groupId, -1, files);
   if (err) {
      return err;
   }
   for (const DbFileInfo& f : files) {
      const Path target = newDir.Join(f.basename);
      LroStorageServices::AddConfiguredDatastore(target.Datastore());
      // The existence test needs a changed directory: with an unchanged one, each target is the
      // group's own current file and would be refused as a collision.
      if (newDir.FullPath() != oldDir.FullPath() && ::access(target.FullPath().c_str(), F_OK) == 0) {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR,
                              "Target datastore path %1 exists in the move destination", target.BracketPath());
         return TavError::NewTav(TavErrorCode::VmExistsAtTarget);
      }
   }
   if (newDir.FullPath() != oldDir.FullPath()) {
      out.push_back(DiskMoveSpec::Directory(oldDir, newDir));
   }
   if (spec->replicatedDisks) {
      for (const auto& disk : spec->replicatedDisks->items) {
         if (!disk || !disk->diskIdent) {
            continue;
         }
         Tav_DiskUUID id;
         err = StringToDiskID(disk->diskIdent->id, id);
         if (err) {
            return err;
         }
         DbDiskInfo diskRow;
         err = db.GetDiskInfo(id, diskRow);
         if (err) {
            // A failed row lookup, whatever its cause, is reported as an invalid disk spec that
            // carries the caller's spec.
            return err.SetCode(TavErrorCode::InvalidDiskSpec)
               .SetPrimitiveArgument("reason", std::string("invalidDiskSet"))
               .SetCloneArgument("spec", spec);
         }
         // The row holds only the disk's directory; the base instance supplies the file name that
         // completes the current path.
         DbDiskInstance base;
         err = db.GetDiskInstance(diskRow.baseInstanceKey, base);
         if (err) {
            return err;
         }
         const Path dest = Path::FromLocation(disk->diskIdent->location.get());
         const Path dir(diskRow.dsPath, diskRow.relPath);
         if (!dest.IsValid()) {
            return dest.GetError().Comment("The new path of disk %1", disk->diskIdent->id);
         }
         // Both directory and name must match for a disk to stay. With base a.vmdk in /ds1/vm, a
         // request for /ds1/vm/b.vmdk still yields a piece, though the directory is the same.
         if (dest.Dirname().FullPath() == dir.FullPath() && dest.Basename() == base.basename) {
            continue;
         }
         std::optional<std::string> policy;
         if (disk->storagePolicy) {
            policy = *disk->storagePolicy;
         }
         out.push_back(
            DiskMoveSpec::Disk(id, dir.Join(base.basename), dest, disk->useNativeSnapshots.GetValueOr(false), policy));
      }
   }
   // Zero moves is also a success: a spec that matches the current locations returns NONE with out
   // empty.
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                        "AnalyzeVirtualMachineMoveSpec: new spec ok (id=%1, %2 moves)", ::ToString(groupId),
                        out.size());
   return TavError::NONE;
}

} // namespace TavServer
