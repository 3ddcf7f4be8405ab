/*
 * Copies one instance of a disk's chain through a child DiskCopyLro and tracks its state in the
 * instance row's movePhase. Create works out the source, destination and parent paths from the
 * instance's place in the list. Copy moves the phase from not copied to copying before any data is
 * written and to copied afterwards, and Undo walks it back in the opposite direction. The phase
 * therefore never claims a finished copy while the file is incomplete or being removed, which is
 * what a resumed move relies on.
 */
#include "server/lro/DiskInstanceCopyLro.h"

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/lro/DiskCopyOptions.h"
#include "server/core/RetryHelper.h"
#include "server/db/DistDb.h"
#include "server/storage/GroupState.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

Logger* Log() { return TavLogger::DiskMoveLog(); }

std::string KeyOf(const DbKey& key) { return key.isNull ? std::string("NULL") : std::to_string(key.value); }

// The database writes of a move's undo run under this workflow.
constexpr int kMoveWorkflowClass = 5;

} // namespace

Kernix::Ref<DiskInstanceCopyLro> DiskInstanceCopyLro::Create(const std::vector<DbDiskInstance>& list, size_t index,
                                                             const std::string& precedingBasename,
                                                             const Path& sourceDir, const DbDiskInfo& disk,
                                                             const Target& target)
{
   const DbDiskInstance& inst = list[index];
   std::string parentBasename;
   if (inst.depth != 0) {
      // The list runs from parent to child, so the parent is the previous entry. For the first
      // entry of a later pass it is the last instance of the pass before, given by
      // precedingBasename.
      parentBasename = index > 0 ? list[index - 1].basename : precedingBasename;
   }
   const Path targetDir = target.targetPath.Dirname();
   DiskCopyLro::Params p;
   p.groupId = disk.groupID;
   p.diskId = disk.diskID;
   p.srcPath = sourceDir.Join(inst.basename);
   // The base descriptor takes the disk's new name.
   p.dstPath = inst.depth != 0 ? targetDir.Join(inst.basename) : target.targetPath;
   if (!parentBasename.empty()) {
      p.srcParentPath = sourceDir.Join(parentBasename);
      // The base is renamed at the target, so a link directly above it must point to the new name.
      // Moving d.x to e.x, link c1 over d.x gets e.x as its destination parent, while c2 over c1
      // gets c1 in the target directory.
      p.dstParentPath =
         parentBasename == target.sourcePath.Basename() ? target.targetPath : targetDir.Join(parentBasename);
   }
   p.useNativeSnapshots = target.targetUsesNativeSnapshots;
   p.storageProfile = target.storagePolicy;
   p.allowCrossHostMove = target.allowCrossHostMove;
   p.classifyByBase = false;
   // The final entry of the list is marked as last, which makes Copy repeat it even when its row
   // says copied.
   return Kernix::Ref<DiskInstanceCopyLro>(new DiskInstanceCopyLro(disk.groupID, inst, index + 1 == list.size(), p));
}

DiskInstanceCopyLro::DiskInstanceCopyLro(const Tav_UUID& groupId, const DbDiskInstance& instance, bool isLast,
                                         const DiskCopyLro::Params& copy)
   : TavLro(true, LroTarget::Disk(instance.diskID)),
     _groupId(groupId),
     _instance(instance),
     _isLast(isLast),
     _copy(DiskCopyLro::Create(copy))
{
   // As a child, the copy takes part in this operation's progress and cancellation.
   AddChild(_copy.get());
}

TavError DiskInstanceCopyLro::Copy()
{
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      DbDiskInstance row;
      // The row is read again because _instance is a snapshot from when the list was made, and its
      // phase may be out of date.
      TavError err = db.GetDiskInstance(_instance.diskInstanceKey, row);
      if (err) {
         return err;
      }
      // The last instance of a pass may have taken writes since it was copied.
      if (!_isLast && row.movePhase == kCopied) {
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Disk instance %1 already copied, skipping",
                              KeyOf(_instance.diskInstanceKey));
         return TavError::NONE;
      }
      // Validation precedes the phase write, so a copy refused here leaves the row as it was.
      err = _copy->CheckValid();
      if (err) {
         return err;
      }
      // Written before the first byte: if the process stops during the copy, the row shows that a
      // partial file may exist, and Undo will act on it.
      err = db.SetDiskInstanceMovePhase(_instance.diskInstanceKey, kCopying);
      if (err) {
         return err.Comment("Could not update the move phase for disk instance %1", KeyOf(_instance.diskInstanceKey));
      }
      err = _copy->Run();
      // The fault is injected after a successful copy but before the phase becomes copied, so the
      // row stays at copying with a full file in place.
      if (!err && Kernix::GetRandomStressOptionHit(DiskCopyOptions::errorsDiskCopy)) {
         err = TavError::New().Comment("Injected failure of the copy of disk instance %1",
                                       KeyOf(_instance.diskInstanceKey));
      }
      if (err) {
         return err;
      }
      return db.SetDiskInstanceMovePhase(_instance.diskInstanceKey, kCopied)
         .Comment("Could not update the move phase for disk instance %1", KeyOf(_instance.diskInstanceKey));
   });
}

void DiskInstanceCopyLro::DoWork() { SetResult(Copy()); }

void DiskInstanceCopyLro::Undo()
{
   WorkflowClassObj workflow(kMoveWorkflowClass, "DiskMove");
   const std::string key = KeyOf(_instance.diskInstanceKey);
   // A resume reads the move phase: an undo that cannot read or write it
   // leaves the copy as its record says, and the group stops until the
   // record can be written (the group's next load takes the move up again).
   const auto fence = [&](const std::string& record, TavError err) {
      // With the group loaded, the failure stops it through its fence; with no group state to be
      // found, the error can only be logged.
      if (Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(_groupId, true)) {
         state->FenceOnGroupRow(record, err);
      } else {
         err.Ignored(Log(), Logger::LEVEL_ERROR);
      }
   };
   DistDb db;
   TavError err = DistDb::Route(db, _groupId);
   if (err) {
      fence("the move phase of disk instance " + key,
            err.Comment("In DiskInstanceCopyLro::Undo, opening the group database"));
      return;
   }
   DbDiskInstance row;
   err = db.GetDiskInstance(_instance.diskInstanceKey, row);
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING,
                           "Cannot find disk instance from DB: %1 when rolling back DiskInstanceCopy. Assuming the "
                           "instance was already removed in DB.",
                           key);
      // No row is left to update, but the file may still exist, so its cleanup is recorded all the
      // same.
      _copy->Undo();
      return;
   }
   if (err) {
      fence("the move phase of disk instance " + key,
            err.Comment("In DiskInstanceCopyLro::Undo, getting disk instance for %1", key));
      return;
   }
   // Nothing was written for this instance, so there is no file to remove. A copy that was created
   // but never started ends here.
   if (row.movePhase == kNotCopied) {
      return;
   }
   if (row.movePhase == kCopied) {
      // The phase drops from copied before the file is given up. Otherwise a stop between the two
      // steps would leave a row that says copied for a file on its way out, and a resumed move
      // would skip it.
      err = db.SetDiskInstanceMovePhase(_instance.diskInstanceKey, kCopying);
      if (err) {
         fence("the move phase of disk instance " + key,
               err.Comment("In DiskInstanceCopyLro::Undo, setting disk instance move phase for %1", key));
         return;
      }
   }
   _copy->Undo();
   // Reset last, once the cleanup has been requested; a stop before this leaves the phase at
   // copying, so a later undo repeats the removal.
   err = db.SetDiskInstanceMovePhase(_instance.diskInstanceKey, kNotCopied);
   if (err) {
      fence("the move phase of disk instance " + key,
            err.Comment("In DiskInstanceCopyLro::Undo, setting disk instance move phase for %1", key));
   }
}

} // namespace TavServer
