// Archival of a group's instances into a linked archival group on the same
// server: the link (configure, unconfigure) and the archive of one completed
// instance as a new completed instance of the archival group.
#include "server/replica/GroupArchive.h"

#include <set>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Dispatch.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskCopyLro.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/storage/ActiveDisk.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupState.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;
using ArchivalReason = Tav::Replica::Fault::InvalidArchivalGroupSpec::Reason;

namespace {

// The archived label is the link between a source instance and its copy: "daily-1" becomes
// "daily-1-archived". Repeated calls find earlier work by it, and the parent check of incremental
// copies compares it, so changing it would cut off existing archives.
constexpr const char* kArchivedSuffix = "-archived";
constexpr int kArchiveWorkflowClass = 3;

[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   std::abort(); // only a success returns, and none is thrown
}

// Turns err, or a new error if none is given, into an InvalidArchivalGroupSpec error. The reason
// argument tells the client which check failed. The spec may be null, as in the first check of
// ConfigureArchival.
TavError SpecError(const Tav::Replica::ArchivalGroupSpec* spec, ArchivalReason reason, TavError err = TavError())
{
   if (!err) {
      err = TavError::New();
   }
   err.CopyOnWrite();
   err.SetCode(TavErrorCode::InvalidArchivalGroupSpec).SetSpec(spec);
   return err.SetPrimitiveArgument<ArchivalReason>("reason", reason);
}

Path PathOf(const DbDiskInfo& disk, const DbDiskInstance& inst)
{
   return Path(disk.dsPath, disk.relPath).Join(inst.basename);
}

// Both group states' write locks, the lower id first, so that two calls
// naming each other cannot wait for each other; one lock for one group.
class BothLocked {
public:
   // Orders the two states by the text of their ids, so a call for (B, A) and one for (A, B) both
   // lock A first. If both arguments are the same state, _second stays null and the lock is taken
   // once.
   BothLocked(const Kernix::Ref<GroupState>& a, const Kernix::Ref<GroupState>& b)
   {
      _first = a;
      _second = b.get() == a.get() ? nullptr : b;
      if (_second && ::ToString(_second->GetGroupId()) < ::ToString(_first->GetGroupId())) {
         std::swap(_first, _second);
      }
      _first->WriteLock();
      if (_second) {
         _second->WriteLock();
      }
   }
   ~BothLocked()
   {
      if (_second) {
         _second->Unlock();
      }
      _first->Unlock();
   }
   BothLocked(const BothLocked&) = delete;
   BothLocked& operator=(const BothLocked&) = delete;

private:
   // These references keep both states alive until the destructor has unlocked them.
   Kernix::Ref<GroupState> _first, _second;
};

} // namespace

GroupArchive::GroupArchive(GroupCore& core)
   : _core(core)
{}

// Checks the link between the groups, finds or starts the archived instance, copies and commits
// each disk, copies the files, and marks the instance complete last. An error return leaves
// finished steps in place. A later call with the same instance id finds the incomplete instance by
// its label and carries on from there.
TavError GroupArchive::DoArchiveInstance(const std::string& instanceId, std::string& archivedLabel)
{
   const Kernix::Ref<GroupState>& state = _core.GetGroupState();
   const Tav_UUID groupId = state->GetGroupId();
   GroupOpLogContext context(groupId);
   // The guard, the instance lock and the state lock are taken in this order and stay held until
   // return, so they also span the disk and file copies.
   GroupOperationGuard guard(state, false);
   Kernix::System::ScopedLock instances(state->InstanceLock());
   Kernix::System::ScopedWriteLock stateLock(*state);
   WorkflowClassObj workflow(kArchiveWorkflowClass, ::ToString(groupId));

   DistDb source;
   TavError err = DistDb::Route(source, groupId);
   if (err) {
      return err;
   }
   DbGroupInstance sourceRow;
   // Only a completed instance can be archived; one still being transferred is reported as not
   // found.
   err = source.GetGroupInstanceByLabel(instanceId, DbCompletionFilter::CompletedOnly, sourceRow);
   if (err) {
      return TavError::NewTav(TavErrorCode::InstanceNotFound).SetGroupID(groupId).SetInstanceID(instanceId);
   }
   if ((err = _core.SetDestroyOp("NONE")) || (err = _core.CheckNoMoveInProgress())) {
      return err;
   }
   DbGroupInfo groupRow;
   if ((err = source.GetGroupInfo(groupId, groupRow))) {
      return err;
   }
   // A default-constructed id marks a group that has no archival group linked.
   if (groupRow.archivalGroupID == Tav_UUID{}) {
      return TavError::NewTav(TavErrorCode::ArchivalNotConfigured).SetGroupID(groupId);
   }
   const Tav_UUID archivalId = groupRow.archivalGroupID;
   Kernix::Ref<GroupState> archivalState = ObjectRegistry<GroupState>::Get(archivalId, true);
   if (!archivalState) {
      return TavError::NewTav(TavErrorCode::NoSuchGroup).SetGroupID(archivalId);
   }
   Kernix::System::ScopedWriteLock archivalLock(*archivalState);
   std::vector<DbDiskInstance> sourceDisks;
   if ((err = source.GetDiskInstancesForGroupInstance(sourceRow.groupInstanceKey, sourceDisks))) {
      return err;
   }
   // Each group is routed on its own, and everything below keeps to the matching handle: source
   // for reads of the original, archival for all rows of the copy.
   DistDb archival;
   if ((err = DistDb::Route(archival, archivalId))) {
      return err.Comment("While routing to archival group ID '%1'", ::ToString(archivalId));
   }
   // Maps the text of an archival disk id to the source disk and its instance, because the copy
   // loop below walks the archival group's disks and has to find the source from there.
   std::map<std::string, std::pair<DbDiskInfo, DbDiskInstance>> work;
   for (const DbDiskInstance& inst : sourceDisks) {
      DbDiskInfo disk;
      if ((err = source.GetDiskInfo(inst.diskID, disk))) {
         return err;
      }
      if (disk.archivalDiskID == Tav_DiskUUID{}) {
         return TavError::NewTav(TavErrorCode::ArchivalDiskNotConfigured).SetDiskID(disk.diskID);
      }
      work[::ToString(disk.archivalDiskID)] = {disk, inst};
      DistDb::Geometry geometry;
      geometry.cylinders = inst.cylinders;
      geometry.heads = inst.heads;
      geometry.sectors = inst.sectors;
      geometry.biosCylinders = inst.biosCylinders;
      geometry.biosHeads = inst.biosHeads;
      geometry.biosSectors = inst.biosSectors;
      if ((err = archival.SetDiskInstanceGeometry(disk.archivalDiskID, inst.toolsVersion, geometry))) {
         return err;
      }
   }
   // Set before the lookups, so the caller also gets the label when the instance turns out to be
   // archived already.
   archivedLabel = sourceRow.instanceLabel + kArchivedSuffix;
   Timestamp start;
   if ((err = state->GetCurrentTime(start))) {
      return err;
   }
   DbGroupInstance archived;
   err = archival.GetGroupInstanceByLabel(archivedLabel, DbCompletionFilter::CompletedOnly, archived);
   if (!err) {
      return TavError::NONE; // archived before
   }
   // The first lookup found no completed copy. This one accepts any state: a hit is the unfinished
   // instance of an earlier attempt, whose key is reused, and only a not-found answer starts a new
   // instance. Other errors end the call.
   err = archival.GetGroupInstanceByLabel(archivedLabel, DbCompletionFilter::Any, archived);
   DbKey archivedKey;
   if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      // Passes on the source's snapshot time, while start is the time of the archive itself.
      err = archival.StartNewInstance(archivalId, archivedLabel, 0, 0, 0, start, sourceRow.snapshotTime, archivedKey);
      if (err) {
         return err;
      }
   } else if (err) {
      return err;
   } else {
      archivedKey = archived.groupInstanceKey;
   }
   std::vector<DbDiskInfo> archivalDisks;
   DbGroupInfo archivalRow;
   if ((err = archival.GetConfiguredDisks(archivalId, archivalDisks)) ||
       (err = archival.GetGroupInfo(archivalId, archivalRow))) {
      return err;
   }
   for (const DbDiskInfo& d : archivalDisks) {
      DbDiskInstance tip;
      // The current disk instance of the archival disk is the tip, which receives the copied data
      // and is then committed.
      if ((err = archival.GetDiskInstance(d.currentInstanceKey, tip))) {
         return err;
      }
      // An interrupted archive already committed this disk for the archived
      // instance: its tip moved on, and copying again would add a second
      // disk instance of the same archived instance.
      if (!tip.parentInstanceKey.isNull) {
         DbDiskInstance committed;
         if (!archival.GetDiskInstance(tip.parentInstanceKey, committed) && committed.groupInstanceKey == archivedKey) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Disk %1 already holds archived instance %2",
                                 ::ToString(d.diskID), archivedLabel);
            continue;
         }
      }
      auto entry = work.find(::ToString(d.diskID));
      if (entry == work.end()) {
         return TavError::NewTav(TavErrorCode::ArchivalDiskNotConfigured)
            .SetDiskID(d.diskID)
            .Comment("No disk of the archived instance is linked to archival disk %1", ::ToString(d.diskID));
      }
      const DbDiskInfo& sourceDisk = entry->second.first;
      const DbDiskInstance& sourceInst = entry->second.second;
      DiskCopyLro::Params p;
      p.groupId = groupId;
      p.diskId = d.diskID;
      p.srcPath = PathOf(sourceDisk, sourceInst);
      // The copy goes straight into the file of the tip, so no separate file has to be moved into
      // place afterwards.
      p.dstPath = PathOf(d, tip);
      p.allowCrossHostMove = true;
      // Stays 0 when the source instance has no parent. The disk is then copied whole, whatever
      // depth the tip had.
      int32_t tipDepth = 0;
      // A source instance with a parent holds only changes against it. The archive must therefore
      // end in the copy of that same parent, or the changes would land on the wrong base. If the
      // parent is "mon", the tip's parent has to be labelled "mon-archived"; a skipped or
      // reordered archive is refused here.
      if (!sourceInst.parentInstanceKey.isNull) {
         DbDiskInstance parent;
         DbGroupInstance parentGroup;
         if ((err = source.GetDiskInstance(sourceInst.parentInstanceKey, parent)) ||
             (err = source.GetGroupInstance(parent.groupInstanceKey, parentGroup))) {
            return err;
         }
         if (tip.parentInstanceKey.isNull) {
            return TavError::NewTav(TavErrorCode::InvalidInstance)
               .SetInstanceID(instanceId)
               .Comment("No archival instance found")
               .Comment("Expected an archival instance");
         }
         DbDiskInstance tipParent;
         DbGroupInstance tipParentGroup;
         if ((err = archival.GetDiskInstance(tip.parentInstanceKey, tipParent)) ||
             (err = archival.GetGroupInstance(tipParent.groupInstanceKey, tipParentGroup))) {
            return err;
         }
         const std::string expected = parentGroup.instanceLabel + kArchivedSuffix;
         if (tipParentGroup.instanceLabel != expected) {
            return TavError::NewTav(TavErrorCode::InvalidInstance)
               .SetInstanceID(instanceId)
               .Comment("Invalid archival instance tip %1", tipParentGroup.instanceLabel)
               .Comment("Expected archival instance tip to be %1", expected);
         }
         // Depth 0 means that the tip is to become a new base. The parent paths are then left
         // unset and the disk is copied whole; otherwise they are set and the copy is made
         // relative to the parents.
         tipDepth = tip.depth;
         if (tipDepth == 0) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                                 "Creating a new base disk for instance %1 since the incremental snapshots limit was "
                                 "reached",
                                 archivedLabel);
         } else {
            p.srcParentPath = PathOf(sourceDisk, parent);
            p.dstParentPath = PathOf(d, tipParent);
         }
      }
      // This is the depth of the next tip. With maxIncrementalSnapshots 2, tips of depth 0, 1 and
      // 2 give 1, 2 and 3 % 3 = 0, so a base is followed by two incremental copies and then by a
      // new base. A limit of 0 skips the wrap, and the chain grows without a new base being
      // forced.
      int32_t newDepth = tipDepth + 1;
      if (archivalRow.maxIncrementalSnapshots != 0) {
         newDepth %= archivalRow.maxIncrementalSnapshots + 1;
      }
      // The data is copied before the database moves the tip on. If the copy fails, the same tip
      // is still current and the next attempt fills it again.
      Kernix::Ref<DiskCopyLro> copy = DiskCopyLro::Create(p);
      if ((err = copy->CheckValid()) || (err = copy->Run())) {
         return err;
      }
      DbDiskInfo updated;
      // Adds the next tip on top of the one just filled. The row returned in updated carries the
      // key of the new instance, which the file name below is built from, so this call has to come
      // first.
      if ((err = archival.AddDiskInstance(d.diskID, false, d.currentInstanceKey, newDepth, std::nullopt, updated))) {
         return err;
      }
      std::optional<std::string> backing;
      {
         // Opens the copied disk just to read its backing object id, if it has one, for the
         // commit. The block ends before the commit, and a failed close is only logged because the
         // id has been read by then.
         Kernix::Ref<FileSystemDisk> opened;
         if ((err = FileSystemDisk::Open(p.dstPath, 0x8001, opened))) {
            return err.Comment("On opening archival disk");
         }
         if (opened->HasBackingObjectId()) {
            backing = opened->GetBackingObjectId();
         }
         opened->Close().Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
      const std::string name = ActiveDisk::MakeRedoLogName(d.diskID, updated.tempInstanceKey);
      if ((err = archival.SetDiskInstanceBasename(updated.tempInstanceKey, name))) {
         return err;
      }
      // Gives the committed instance the depth it really has. If the tip had depth 3 but the
      // source has no parent, tipDepth is 0 and newDepth 1, so it is committed with depth 0. After
      // a wrap to 0 no depth is passed.
      std::optional<int32_t> committedDepth;
      if (newDepth >= 1) {
         committedDepth = newDepth - 1;
      }
      // Ties the filled tip to the archived instance. The check at the top of the loop looks for
      // exactly this key, so once the commit is done a repeated call skips the disk.
      if ((err = archival.CommitDiskInstance(d.diskID, false, 0, 0, archivedKey, sourceInst.quiescedType,
                                             committedDepth, backing))) {
         return err;
      }
   }
   // Read a second time after the disk commits. The configuration directory and autoPin used below
   // come from this later row.
   if ((err = archival.GetGroupInfo(archivalId, archivalRow))) {
      return err;
   }
   std::vector<DbFileInfo> files;
   if ((err = source.GetInstanceFiles(sourceRow.groupInstanceKey, files))) {
      return err;
   }
   const Path sourceDir(groupRow.configDirDsPath, groupRow.configDirRelPath);
   const Path archivalDir(archivalRow.configDirDsPath, archivalRow.configDirRelPath);
   for (const DbFileInfo& f : files) {
      Timestamp now;
      DbFileInfo added;
      // Looks for the file entry of an earlier attempt before adding one, so a repeated call does
      // not register the same file twice. After an add the entry is read back, because the copy
      // needs the basename and key stored in it.
      if ((err = state->GetCurrentTime(now)) ||
          (err = archival.GetInstanceFileByIdentifier(archivedKey, f.fileType, f.identifier, added))) {
         if (!err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
            return err;
         }
         if ((err = archival.AddFile(archivalId, archivedKey, f.fileType, f.identifier, 0, "", now)) ||
             (err = archival.GetInstanceFileByIdentifier(archivedKey, f.fileType, f.identifier, added))) {
            return err;
         }
      }
      Olt::CopySpec spec;
      const Path from = sourceDir.Join(f.basename);
      const Path to = archivalDir.Join(added.basename);
      spec.source.datastorePath = from.BracketPath();
      spec.destination.datastorePath = to.BracketPath();
      // A repeated call may meet a file left by an earlier attempt, so the target has to be
      // replaceable.
      spec.options.overwrite = true;
      spec.options.failFast = true;
      spec.options.linkedClone = false;
      if ((err = LroStorageServices::Copy(
              {from.Datastore(), to.Datastore()}, {spec}, [](int) { return true; }, true))) {
         return err;
      }
      if ((err = state->GetCurrentTime(now)) ||
          (err = archival.MarkFileComplete(archivalId, added.fileKey, f.sizeBytes, now))) {
         return err;
      }
   }
   Timestamp done;
   // Comes after all disks and files, because from here on the CompletedOnly lookup finds the
   // instance and later calls return early. The start time is that of this attempt, even when an
   // earlier one is being continued.
   if ((err = state->GetCurrentTime(done)) ||
       (err = archival.CompleteInstance(archivalId, archivedKey, 0, start, done, 0, 0, archivalRow.autoPin, true))) {
      return err;
   }
   // Queued and not called here, since this method still holds the locks of both groups. The
   // archival group is looked up by id when the job runs and is skipped if it is gone by then. A
   // failed refresh is only logged, as the archive itself is already complete.
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [keep = _core.Keep(*this), archivalId] {
      if (Kernix::Ref<ReplicationGroupImpl> target = ReplicationGroupImpl::Lookup(archivalId)) {
         // A prune pass runs under the group-operation lock, so that no
         // request holds the request lock while it waits for the pass.
         GroupOperationGuard guard(target->GetGroupState(), false);
         target->RefreshInstances(true).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
   });
   return TavError::NONE;
}


// Wraps DoArchiveInstance in a task and returns the task's reference. The id is captured by value
// because the work may outlive this call, and Keep holds on to this object for the same reason.
void GroupArchive::ArchiveInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext context(_core.GetGroupId());
   Kernix::Ref<TavLro> lro(new GroupRoleLro<GroupArchive>(
      "ArchiveInstanceLro", _core.Keep(*this), [instanceId](GroupArchive& archive, TavLro& op) {
         op.SetProgress(5);
         std::string label;
         TavError err = archive.DoArchiveInstance(instanceId, label);
         // The task's result is the archived label on success, including for an instance that had
         // been archived before, and the error otherwise.
         op.SetResult(err ? LroResult(err) : LroResult(Zulat::Box::Of(label), TavError::NONE));
      }));
   _core.StartConsolidationTask(*lro, Tav::Replica::TaskInfo::Operation::archiveInstance, "archiveInstance", result);
}

// Checks everything that can be told from the spec alone before taking a lock, then verifies and
// writes the links under the locks of both groups. Failures are thrown, so the caller gets no
// partial answer.
void GroupArchive::ConfigureArchival(Tav::Replica::ArchivalGroupSpec* spec)
{
   const Tav_UUID& groupId = _core.GetGroupId();
   GroupOpLogContext context(groupId);
   if (spec == nullptr) {
      Throw(SpecError(spec, ArchivalReason::invalidGroupId));
   }
   Tav_UUID archivalId;
   if (TavError err = StringToGroupID(spec->archivalGroupId, archivalId)) {
      Throw(SpecError(spec, ArchivalReason::invalidGroupId, err));
   }
   // A link joins one group to one archival group, so the spec must name exactly one virtual
   // machine.
   if (!spec->vmMappings || spec->vmMappings->items.size() != 1) {
      Throw(SpecError(spec, ArchivalReason::invalidNumberOfVms));
   }
   for (const auto& vm : spec->vmMappings->items) {
      Tav_UUID id;
      // The tests run from left to right, so the null checks protect the reads after them. The
      // source id must parse and must be this group's own id; the destination id below must
      // likewise equal the archival group's id.
      if (!vm || !vm->vmMapping || StringToGroupID(vm->vmMapping->sourceId, id) || !(id == groupId)) {
         Throw(SpecError(spec, ArchivalReason::invalidSourceVmId));
      }
      if (StringToGroupID(vm->vmMapping->destinationId, id) || !(id == archivalId)) {
         Throw(SpecError(spec, ArchivalReason::invalidDestinationVmId));
      }
      // Source and destination ids share one set, so an id may occur once on either side. Mappings
      // A to B and B to C are refused because B appears twice.
      std::set<std::string> seen;
      if (vm->diskMappings) {
         for (const auto& m : vm->diskMappings->items) {
            for (const std::string* text : {&m->sourceId, &m->destinationId}) {
               Tav_DiskUUID disk;
               if (StringToDiskID(*text, disk)) {
                  Throw(SpecError(spec, ArchivalReason::invalidDiskId));
               }
               if (!seen.insert(*text).second) {
                  Throw(SpecError(spec, ArchivalReason::duplicateDiskId));
               }
            }
         }
      }
   }
   Kernix::Ref<GroupState> archivalState = ObjectRegistry<GroupState>::Get(archivalId, true);
   if (!archivalState) {
      Throw(SpecError(spec, ArchivalReason::invalidGroupId).Comment("No such group %1", spec->archivalGroupId));
   }
   // Held to the end of the method and released by the destructor when one of the checks below
   // throws.
   BothLocked locks(_core.GetGroupState(), archivalState);
   DistDb db;
   TavError err = DistDb::Route(db, groupId);
   if (err) {
      Throw(err);
   }
   DbGroupInfo row;
   if ((err = db.GetGroupInfo(groupId, row))) {
      Throw(err.Comment("Failed to get database state for group %1", ::ToString(groupId)));
   }
   // An existing link is not replaced, not even by the same archival group. It has to be removed
   // with UnconfigureArchival first.
   if (!(row.archivalGroupID == Tav_UUID{})) {
      Throw(TavError::NewTav(TavErrorCode::ArchivalAlreadyConfigured).SetGroupID(groupId));
   }
   DistDb archival;
   if ((err = DistDb::Route(archival, archivalId))) {
      Throw(SpecError(spec, ArchivalReason::invalidDestinationVmId, err));
   }
   for (const auto& vm : spec->vmMappings->items) {
      size_t mapped = 0;
      if (vm->diskMappings) {
         for (const auto& m : vm->diskMappings->items) {
            // Both texts were parsed successfully in the checks above, so the results are not
            // looked at again here.
            Tav_DiskUUID sourceDisk, archivalDisk;
            (void)StringToDiskID(m->sourceId, sourceDisk);
            (void)StringToDiskID(m->destinationId, archivalDisk);
            DbDiskInfo target;
            // The target disk must exist and belong to the named archival group. If it exists but
            // belongs to another group, err is empty and SpecError starts a new error.
            if ((err = archival.GetDiskInfo(archivalDisk, target)) || !(target.groupID == archivalId)) {
               Throw(SpecError(spec, ArchivalReason::invalidDiskId, err));
            }
            // Disks are linked in both directions, each through its own group's database handle.
            // DoArchiveInstance follows the link from the source disk to the archival disk.
            if ((err = db.SetDiskArchivalIds(sourceDisk, archivalDisk))) {
               Throw(err.Comment("Failed to link disk %1 to archival disk %2", m->sourceId, m->destinationId));
            }
            if ((err = archival.SetDiskArchivalIds(archivalDisk, sourceDisk))) {
               Throw(
                  err.Comment("Failed to link disk %1 to archival disk %2 (archive)", m->sourceId, m->destinationId));
            }
            ++mapped;
         }
      }
      std::vector<DbDiskInfo> disks;
      if ((err = db.GetConfiguredDisks(groupId, disks))) {
         Throw(err.Comment("Failed to get disks for group %1", ::ToString(groupId)));
      }
      // A group with three disks and two mappings is refused. A missing mapping list counts as
      // zero mappings.
      if (mapped < disks.size()) {
         Throw(SpecError(spec, ArchivalReason::insufficientDiskMappings));
      }
   }
   // Written after the disk links, because DoArchiveInstance takes a set archival group id as its
   // sign that the group is linked and only then reads the disks' links.
   if ((err = db.SetGroupArchivalIds(groupId, archivalId))) {
      Throw(err.Comment("Failed to link group %1 to archival group %2", ::ToString(groupId), spec->archivalGroupId));
   }
   if ((err = archival.SetGroupArchivalIds(archivalId, groupId))) {
      Throw(err.Comment("Failed to link group %1 to archival group %2 (archive)", ::ToString(groupId),
                        spec->archivalGroupId));
   }
}

// Throws on failure. Under the group state's write lock no archive of this group can be running,
// since DoArchiveInstance holds the same lock throughout.
void GroupArchive::UnconfigureArchival()
{
   const Tav_UUID& groupId = _core.GetGroupId();
   GroupOpLogContext context(groupId);
   Kernix::System::ScopedWriteLock lock(*_core.GetGroupState());
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) {
      std::vector<DbDiskInfo> disks;
      TavError e = db.GetConfiguredDisks(groupId, disks);
      // Stops at the first error, and the group's own link is cleared only after all its disks.
      // After a failure the group therefore still counts as linked, and the call can be repeated.
      for (size_t i = 0; !e && i < disks.size(); ++i) {
         e = db.ClearDiskArchivalIds(disks[i].diskID);
      }
      return e ? e : db.ClearGroupArchivalIds(groupId);
   });
   if (err) {
      Throw(err.Comment("Failed to unlink group %1 from its archival group", ::ToString(groupId)));
   }
}

} // namespace TavServer
