#include "server/replica/GroupMoveLro.h"

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/core/RetryHelper.h"
#include "server/core/StatsEvents.h"
#include "server/core/Timestamp.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmt.h"
#include "server/lro/DiskMoveLro.h"
#include "server/lro/GroupMoveOptions.h"
#include "server/lro/InstanceFilesMoveLro.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/PersistentStateMoveLro.h"
#include "server/replica/PromotionHold.h"
#include "server/replica/ReplicaVirtualMachineImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/storage/MoCallContext.h"
#include "shared/StressRegisterer.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

constexpr const char* kOngoing = "ongoing";
constexpr int kPrepareWorkflowClass = 3;
constexpr int kMoveWorkflowClass = 5;

void Post(const StatsEvent& ev) { StatsEvents::Post(ev); }

std::string FailureText(const TavError& err)
{
   std::string text = err.Serialize();
   return text.empty() ? "error " + err.Summarize() : text;
}

// Whether the database lies away from the group's directory, where a move
// that is not cross-host leaves it once it ended, on success or failure.
bool DatabaseAway(const DistDb& db, const DbGroupInfo& row, bool crossHost)
{
   return !crossHost && !(db.GetPath().Dirname() == Path(row.configDirDsPath, row.configDirRelPath));
}

// Whether the move of a disk had copied anything: an instance of its chain
// is being copied or was copied. Taken for yes when the rows cannot be read.
bool CopyBegun(DistDb& db, const DbDiskInfo& disk)
{
   std::vector<DbDiskInstance> chain;
   if (TavError err = db.GetDiskInstancesForDisk(disk, chain)) {
      err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      return true;
   }
   return std::any_of(chain.begin(), chain.end(), [](const DbDiskInstance& i) { return i.movePhase != 0; });
}

// The end of a resumed move with nothing left to move: every piece it
// recorded ended before the server did, and none failed (a failure is
// recorded as soon as the move knows it), so the move had finished but for
// its status. It did when the database lies in the group's directory, which
// is where a move that is not cross-host leaves it; away from it (a record
// written before failures were kept across the database's way back) the
// move failed, and away is set.
TavError ResumedMoveEnd(const Tav_UUID& groupId, bool crossHost, bool& away)
{
   DbGroupInfo row;
   Path dbPath;
   away = false;
   TavError err = DistDb::RouteAnd(groupId, [&](DistDb& db) {
      dbPath = db.GetPath();
      TavError e = db.GetGroupInfo(groupId, row);
      away = !e && DatabaseAway(db, row, crossHost);
      return e;
   });
   if (err) {
      return err.Comment("While checking where a resumed move of group %1 left it", ::ToString(groupId));
   }
   if (away) {
      return TavError::New().SetGroupID(groupId).Comment(
         "A resumed move found the group's database at %1, away from its directory %2", dbPath.FullPath(),
         Path(row.configDirDsPath, row.configDirRelPath).FullPath());
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                        "A resumed move of group %1 found every piece at its destination", ::ToString(groupId));
   return TavError::NONE;
}

} // namespace

// What the group state's move slot holds: the move's task, as the group's
// other objects ask for it.
class GroupMoveLro::Slot : public Kernix::ObjectImpl, public GroupLro {
public:
   Slot(Kernix::Ref<Zulat::MoRef> task, GroupMoveLro* move)
      : _task(std::move(task)),
        _move(move)
   {}
   const Zulat::MoRef* GetTask() const override { return _task.get(); }
   const GroupMoveLro* Move() const { return _move; }

private:
   const Kernix::Ref<Zulat::MoRef> _task;
   const GroupMoveLro* const _move; // identity only
};

DiskMoveSpec DiskMoveSpec::Directory(const Path& sourceDir, const Path& destDir)
{
   DiskMoveSpec s;
   s.isGroupConfig = true;
   s.sourceDir = sourceDir;
   s.destDir = destDir;
   return s;
}

DiskMoveSpec DiskMoveSpec::Disk(const Tav_DiskUUID& id, const Path& sourceFile, const Path& destFile,
                                bool useNativeSnapshots, const std::optional<std::string>& storagePolicy)
{
   DiskMoveSpec s;
   s.id = id;
   s.sourceDir = sourceFile.Dirname();
   s.sourceBaseName = sourceFile.Basename();
   s.destDir = destFile.Dirname();
   s.destBaseName = destFile.Basename();
   s.useNativeSnapshots = useNativeSnapshots ? 1 : 0;
   s.storagePolicy = storagePolicy;
   return s;
}

LroTaskSpec GroupMoveLro::TaskSpecFor(const ReplicationGroupImpl& group, const std::string& taskId)
{
   LroTaskSpec spec;
   spec.taskId = taskId;
   spec.operation = Tav::Replica::TaskInfo::Operation::virtualMachineMove;
   spec.object = Kernix::Ref<Zulat::MoRef>(
      Zulat::MakeMoRef(Zulat::GetMoType<Tav::Replica::VirtualMachine>()->GetName(),
                       ReplicaVirtualMachineImpl::kMoIdPrefix + ::ToString(group.GetGroupState()->GetGroupId())));
   spec.method = Zulat::GetMoType<Tav::Replica::VirtualMachine>()->FindMethod("move");
   spec.methodName = "move";
   return spec;
}

GroupMoveLro::GroupMoveLro(const Kernix::Ref<ReplicationGroupImpl>& group, bool allowCrossHostMove,
                           const Kernix::Ref<Tav::Replica::VirtualMachineSpec>& spec, std::vector<DiskMoveSpec> pieces,
                           bool prepared)
   : TavLro(true, LroTarget::Group(group->GetGroupState()->GetGroupId()), GroupMoveOptions::groupMoveMinStatUpdateSec),
     _group(group),
     _groupState(group->GetGroupState()),
     _groupId(_groupState->GetGroupId()),
     _moveSpec(spec),
     _diskMoveSpecs(std::move(pieces)),
     _allowCrossHostMove(allowCrossHostMove),
     _prepared(prepared)
{}

Kernix::Ref<Zulat::MoRef> GroupMoveLro::StartMove(const Kernix::Ref<ReplicationGroupImpl>& group,
                                                  bool allowCrossHostMove,
                                                  const Kernix::Ref<Tav::Replica::VirtualMachineSpec>& spec)
{
   const Kernix::Ref<GroupState>& state = group->GetGroupState();
   Kernix::System::ScopedWriteLock lock(*state);
   if (Kernix::Ref<GroupLro> running = state->GetMoveLro()) {
      return Kernix::Ref<Zulat::MoRef>(const_cast<Zulat::MoRef*>(running->GetTask()));
   }
   Kernix::Ref<GroupMoveLro> move(new GroupMoveLro(group, allowCrossHostMove, spec, {}, false));
   move->_taskId = Kernix::StringUtil::GenerateUuid();
   Kernix::Ref<LroTask> task = move->CreateTask(TaskSpecFor(*group, move->_taskId));
   Kernix::Ref<Zulat::MoRef> ref = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
   state->SetMoveLro(Kernix::Ref<GroupLro>(new Slot(ref, move.get())));
   move->RunInBackgroundQueue(TavWorkQueue::ConsolidationWorkQueue);
   return ref;
}

TavError GroupMoveLro::ResumeMove(const Kernix::Ref<ReplicationGroupImpl>& group)
{
   const Kernix::Ref<GroupState>& state = group->GetGroupState();
   const Tav_UUID groupId = state->GetGroupId();
   DistDb db;
   DbGroupInfo row;
   TavError err = DistDb::Route(db, groupId);
   if (!err) {
      err = db.GetGroupInfo(groupId, row);
   }
   if (err) {
      return err;
   }
   if (row.lastMoveTaskId.empty()) {
      return TavError::NONE;
   }
   if (state->GetMoveLro()) {
      // Two loads of the group raced (the start-up's and one asked for):
      // the first one resumed the move, which goes on.
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                           "The move of group %1 runs already; not resumed again", ::ToString(groupId));
      return TavError::NONE;
   }
   const bool ongoing = row.lastMoveTaskStatus == kOngoing;
   const bool failed = !ongoing && !row.lastMoveTaskStatus.empty();
   std::vector<DbDiskInfo> disks;
   err = db.GetAllDisksForGroup(groupId, disks);
   if (err && ongoing) {
      return err;
   }
   if (err) {
      err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      disks.clear();
   }
   // The pieces still under way. After a recorded failure only a disk whose
   // copy had begun goes on (its copies are not lost); one that never began
   // stays where it is, and its path is cleared below.
   std::vector<DiskMoveSpec> pieces;
   std::vector<Tav_DiskUUID> neverBegun;
   for (const DbDiskInfo& disk : ongoing || failed ? disks : std::vector<DbDiskInfo>()) {
      if (disk.moveDsPath.empty() && disk.moveRelPath.empty()) {
         continue;
      }
      if (failed && !CopyBegun(db, disk)) {
         neverBegun.push_back(disk.diskID);
         continue;
      }
      DbDiskInstance base;
      err = db.GetDiskInstance(disk.baseInstanceKey, base);
      if (err) {
         return err;
      }
      pieces.push_back(DiskMoveSpec::Disk(disk.diskID, Path(disk.dsPath, disk.relPath).Join(base.basename),
                                          Path(disk.moveDsPath, disk.moveRelPath), disk.moveUseNativeSnapshots,
                                          disk.moveStoragePolicy));
   }
   if ((ongoing || failed) && (!row.moveDsPath.empty() || !row.moveRelPath.empty())) {
      pieces.push_back(DiskMoveSpec::Directory(Path(row.configDirDsPath, row.configDirRelPath),
                                               Path(row.moveDsPath, row.moveRelPath)));
   }
   // A failure recorded before a crash cut the move's return short: the move
   // runs again to finish it.
   const bool unfinished =
      ongoing || (failed && (!pieces.empty() || DatabaseAway(db, row, row.lastMoveAllowCrossHost)));
   if (!unfinished) {
      // A failed move records its failure before the paths it kept (pieces
      // that never ran) are cleared: a crash in between leaves them, and the
      // next move's resume would take them for pieces of its own.
      if (!row.moveDsPath.empty() || !row.moveRelPath.empty()) {
         db.ClearGroupMovePath(groupId).Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      }
      for (const DbDiskInfo& disk : disks) {
         if (!disk.moveDsPath.empty() || !disk.moveRelPath.empty()) {
            db.ClearDiskMovePath(disk.diskID).Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
         }
      }
      // The last move's task stays findable by its key, with its outcome.
      Kernix::Ref<LroTask> task = MakeLroTask(TaskSpecFor(*group, row.lastMoveTaskId));
      if (task) {
         if (row.lastMoveTaskStatus.empty()) {
            task->SetResult(nullptr);
         } else {
            TavError stored = TavError::Deserialize(row.lastMoveTaskStatus);
            Kernix::Ref<Zulat::MethodFault> fault = stored ? stored.GetZulatFault() : nullptr;
            if (!fault) {
               fault = Kernix::Ref<Zulat::MethodFault>(new Zulat::Fault::SystemError(row.lastMoveTaskStatus));
            }
            task->SetError(fault.get());
         }
      }
      return TavError::NONE;
   }
   for (const Tav_DiskUUID& id : neverBegun) {
      db.ClearDiskMovePath(id).Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
   }
   Kernix::Ref<GroupMoveLro> move(new GroupMoveLro(group, row.lastMoveAllowCrossHost, nullptr, pieces, true));
   move->_taskId = row.lastMoveTaskId;
   if (failed) {
      move->_recordedFailure = row.lastMoveTaskStatus;
   }
   Kernix::Ref<LroTask> task = move->CreateTask(TaskSpecFor(*group, row.lastMoveTaskId));
   Kernix::Ref<Zulat::MoRef> ref = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
   state->SetMoveLro(Kernix::Ref<GroupLro>(new Slot(ref, move.get())));
   if (failed) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                           "Finishing the failed move of group %1 (%2 pieces): %3", ::ToString(groupId), pieces.size(),
                           TavError::Deserialize(row.lastMoveTaskStatus).Summarize());
   } else {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Resuming the move of group %1 (%2 pieces)",
                           ::ToString(groupId), pieces.size());
   }
   move->RunInBackgroundQueue(TavWorkQueue::ConsolidationWorkQueue);
   return TavError::NONE;
}

void GroupMoveLro::ClearSlot()
{
   Kernix::System::ScopedWriteLock lock(*_groupState);
   Kernix::Ref<GroupLro> current = _groupState->GetMoveLro();
   const auto* slot = dynamic_cast<const Slot*>(current.get());
   if (slot != nullptr && slot->Move() == this) {
      _groupState->ClearMoveLro();
   }
}

TavError GroupMoveLro::RunInt()
{
   TavError err = TavLro::RunInt();
   // A move cancelled or refused before its body ran still held the slot:
   // later moves, prunes and releases would wait for a move that is over.
   ClearSlot();
   return err;
}

void GroupMoveLro::FenceOn(const std::string& record, const TavError& cause)
{
   TavError fault = _groupState->FenceOnGroupRow(record, cause);
   if (!_fault) {
      _fault = fault;
   }
}

void GroupMoveLro::RecordStatus(const std::string& status)
{
   WorkflowClassObj workflow(kMoveWorkflowClass, "");
   DistDb db;
   TavError err = DistDb::Route(db, _groupId);
   if (!err) {
      err = db.SetGroupLastMoveTaskStatus(_groupId, status);
   }
   if (err) {
      FenceOn("the status of move task " + _taskId, err);
   }
}

bool GroupMoveLro::RecordMovePath(const std::optional<Path>& dir)
{
   // A resume reads this path: a lost write would skip or repeat the
   // directory move.
   WorkflowClassObj workflow(kMoveWorkflowClass, "");
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      return dir ? db.SetGroupMovePath(_groupId, *dir) : db.ClearGroupMovePath(_groupId);
   });
   if (err) {
      FenceOn("the group's move path", err);
      return false;
   }
   return true;
}

void GroupMoveLro::ClearDiskMovePaths()
{
   // A disk move that committed or failed cleared its own; one that ended
   // before it began (nothing to move, its row unreadable) did not.
   WorkflowClassObj workflow(kMoveWorkflowClass, "");
   for (const DiskMoveSpec& piece : _diskMoveSpecs) {
      if (piece.isGroupConfig) {
         continue;
      }
      DbDiskInfo row;
      TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) {
         TavError e = db.GetDiskInfo(piece.id, row);
         if (!e && (!row.moveDsPath.empty() || !row.moveRelPath.empty())) {
            e = db.ClearDiskMovePath(piece.id);
         }
         return e;
      });
      err.SetDiskID(piece.id)
         .Comment("While clearing the move path a disk move left")
         .Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
   }
}

void GroupMoveLro::RecordPieceFailure(const TavError& err)
{
   // Kept in the record until the move's end writes its own status, which
   // is the first failure of all its pieces.
   RecordStatus(FailureText(err));
}

void GroupMoveLro::ReturnToSource(const std::optional<Path>& newDir)
{
   DbGroupInfo row;
   Path dbFile;
   std::vector<Path> copies;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      dbFile = db.GetPath();
      TavError e = db.GetGroupInfo(_groupId, row);
      std::vector<DbGroupInstance> instances;
      if (e || !newDir || *newDir == Path(row.configDirDsPath, row.configDirRelPath)) {
         return e;
      }
      e = db.GetGroupInstances(_groupId, DbInstanceFilter(), instances);
      for (size_t i = 0; !e && i < instances.size(); ++i) {
         std::vector<DbFileInfo> files;
         e = db.GetInstanceFiles(instances[i].groupInstanceKey, files);
         for (const DbFileInfo& f : files) {
            copies.push_back(newDir->Join(f.basename));
         }
      }
      return e;
   });
   if (err) {
      err.Comment("While taking the failed move of group %1 back", ::ToString(_groupId))
         .Ignored(TavLogger::MiscLog(), Logger::LEVEL_ERROR);
      return;
   }
   // The directory's copies, whole or cut short, are named by no row.
   for (const Path& p : copies) {
      PersistentCleanup::AddFileCleanup(_groupId, p, "", false, false);
   }
   const Path dir(row.configDirDsPath, row.configDirRelPath);
   if (_allowCrossHostMove || (!newDir && dbFile.Dirname() == dir)) {
      return;
   }
   // From the directory the database was moving to or from: a move cut
   // short there can have left a copy and a mapping at either place.
   SendDatabaseBack(dir, newDir ? *newDir : dbFile.Dirname(), dbFile.FullPath(), std::nullopt);
}

void GroupMoveLro::SendDatabaseBack(const Path& to, const Path& from, const std::string& current,
                                    const std::optional<Path>& recordFirst)
{
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                        "Moving group %1 failed, restoring original location of per group db to %2",
                        ::ToString(_groupId), to.FullPath());
   TavError back = !recordFirst || RecordMovePath(*recordFirst)
                      ? PersistentStateMoveLro::Create(_groupState, to, from)->RunInt()
                      : _fault;
   if (back) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR,
                           "Failed to restore original location of the per group DB for %1. Original: %2, "
                           "Current: %3: %4",
                           ::ToString(_groupId), to.FullPath(), current, back.Summarize());
   }
}

void GroupMoveLro::DoWork()
{
   GroupOpLogContext context(_groupId);
   TavError err = _prepared ? TavError::NONE : PrepareMove();
   if (!err) {
      err = DoMove();
   } else {
      ClearSlot();
   }
   SetResult(err);
   _group = nullptr;
}

TavError GroupMoveLro::PrepareMove()
{
   GroupOperationGuard guard(_groupState, false);
   Kernix::System::ScopedLock instances(_groupState->InstanceLock());
   Kernix::System::ScopedWriteLock lock(*_groupState);
   TavError err = _group->SetDestroyOp("NONE");
   if (err) {
      return err;
   }
   if (_groupState->GetImageKey().Valid()) {
      return TavError::NewTav(TavErrorCode::GroupHasImage)
         .SetGroupID(_groupId)
         .Comment("Cannot move group which has an image.");
   }
   // The disks of a promoted instance, or of one a promotion named, are not
   // part of the chain a disk move copies: the move would leave them behind.
   std::string held;
   err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return PromotionHold::HeldInstance(db, _groupId, held); });
   if (err) {
      return err.Comment("On looking for a promoted instance of group %1", ::ToString(_groupId));
   }
   if (!held.empty()) {
      return TavError::NewTav(TavErrorCode::GroupHasPromotedInstance)
         .SetGroupID(_groupId)
         .SetInstanceID(held)
         .Comment("Cannot move group %1 while its instance %2 is promoted or named by a promotion.",
                  ::ToString(_groupId), held);
   }
   WorkflowClassObj workflow(kPrepareWorkflowClass, ::ToString(_groupId));
   err = AnalyzeVirtualMachineMoveSpec(_groupId, _moveSpec.get(), _diskMoveSpecs);
   if (err) {
      return err;
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Group move starting sync prune for group %1",
                        ::ToString(_groupId));
   err = InstanceMgmt::PruneInstances(_groupState, true);
   if (err) {
      return err;
   }
   // Every piece's destination is recorded with the task: a move resumed
   // after a crash moves all that was asked. An independent group's move
   // fails before anything moves, and records none.
   std::optional<Path> dir;
   std::vector<DistDb::DiskMoveTarget> disks;
   for (const DiskMoveSpec& piece : _group->IsIndependent() ? std::vector<DiskMoveSpec>() : _diskMoveSpecs) {
      if (piece.isGroupConfig) {
         dir = piece.destDir;
      } else {
         disks.push_back(
            {piece.id, piece.destDir.Join(piece.destBaseName), piece.useNativeSnapshots != 0, piece.storagePolicy});
      }
   }
   DistDb db;
   err = DistDb::Route(db, _groupId);
   if (!err) {
      err = db.StartGroupMove(_groupId, _taskId, kOngoing, _allowCrossHostMove, dir, disks);
   }
   CrashIfHit(GroupMoveOptions::crashGroupRightAfterMoveStart);
   return err;
}

TavError GroupMoveLro::DoMove()
{
   Kernix::Service::Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Called GroupMoveLro::DoWork for group %1",
                        ::ToString(_groupId));
   std::vector<Kernix::Ref<TavLro>> children;
   Kernix::Ref<InstanceFilesMoveLro> filesMove;
   std::optional<Path> oldDir, newDir;
   for (const DiskMoveSpec& piece : _diskMoveSpecs) {
      if (_group->IsIndependent()) {
         TavError err = TavError::New();
         if (piece.isGroupConfig) {
            err.Comment("GroupMoves from Qarn XRA datastore when the replication is configured with "
                        "IndependentRetentionPolicy are forbidden. Offending move for GID: %1",
                        ::ToString(_groupId));
         } else {
            err.Comment("GroupMoves from Qarn XRA datastore when the replication is configured with "
                        "IndependentRetentionPolicy are forbidden. Offending move for DiskID: %1",
                        ::ToString(piece.id));
         }
         RecordStatus(err.Summarize());
         ClearSlot();
         return err;
      }
      Kernix::Ref<TavLro> child;
      // Reads _groupId only, which outlives the children: the move waits
      // for them.
      auto recordFailure = [this](const TavError& failure) { RecordPieceFailure(failure); };
      if (piece.isGroupConfig) {
         oldDir = piece.sourceDir;
         newDir = piece.destDir;
         if (_recordedFailure) {
            // The directory of a failed move goes back, not on.
            continue;
         }
         filesMove = InstanceFilesMoveLro::Create(_groupState, piece.destDir, _allowCrossHostMove);
         filesMove->OnFailing(recordFailure);
         child = filesMove;
      } else {
         Kernix::Ref<DiskMoveLro> disk = DiskMoveLro::Create(
            _groupState, piece.id, piece.sourceDir.Join(piece.sourceBaseName), piece.destDir.Join(piece.destBaseName),
            piece.useNativeSnapshots != 0, _allowCrossHostMove, piece.storagePolicy);
         disk->OnFailing(recordFailure);
         child = disk;
      }
      AddChild(child.get());
      children.push_back(child);
   }
   bool databaseMoved = false;
   if (!_recordedFailure && !_allowCrossHostMove && newDir) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                           "Moving distributed DB for group %1 from %2 to %3", ::ToString(_groupId), oldDir->FullPath(),
                           newDir->FullPath());
      TavError err;
      {
         Kernix::System::ScopedWriteLock lock(*_groupState);
         // Recorded before the database moves: a crash inside the database
         // step leaves a directory move that the next load resumes (the copy
         // is in both places then, and the resumed step settles which one
         // stays).
         err =
            RecordMovePath(*newDir) ? PersistentStateMoveLro::Create(_groupState, *newDir, *oldDir)->RunInt() : _fault;
      }
      if (err) {
         // The failure first: a crash before the paths are cleared then
         // takes the database back rather than move the pieces on.
         RecordStatus(err.Summarize());
         RecordMovePath(std::nullopt);
         ClearDiskMovePaths();
         ClearSlot();
         return err;
      }
      databaseMoved = true;
   }
   for (const Kernix::Ref<TavLro>& child : children) {
      child->RunInBackground();
   }
   TavError err;
   // A resumed move that finds the database away from the group's directory
   // with nothing left to move.
   bool away = false;
   if (_recordedFailure) {
      // The disks under way end as they can; the move's outcome is the
      // failure it recorded.
      WaitForChildren()
         .Comment("While a failed move of group %1 finished its pieces", ::ToString(_groupId))
         .Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      ClearDiskMovePaths();
      err = TavError::Deserialize(*_recordedFailure);
      if (!err) {
         err = TavError::New().Comment(*_recordedFailure);
      }
   } else if (!_prepared || !_diskMoveSpecs.empty()) {
      StatsEvent start;
      start.Add("eventID", std::string("groupMoveStart"));
      start.Add("groupID", ::ToString(_groupId));
      start.Add("sourceDatastore", oldDir ? oldDir->Datastore() : std::string());
      start.Add("targetDatastore", newDir ? newDir->Datastore() : std::string());
      Post(start);
      err = WaitForChildren();
      // With every piece ended, a resume would find nothing left to move
      // and take the move for finished: a failure is recorded before
      // anything else, before the database goes back too (a crash on its
      // way back then finishes the return and reports the failure).
      if (err) {
         RecordStatus(FailureText(err));
      }
      ClearDiskMovePaths();
   } else {
      err = ResumedMoveEnd(_groupId, _allowCrossHostMove, away);
      if (away) {
         RecordStatus(FailureText(err));
      }
   }
   {
      Kernix::System::ScopedWriteLock lock(*_groupState);
      const std::string status = _recordedFailure ? *_recordedFailure : err ? FailureText(err) : std::string();
      const bool restore = databaseMoved && filesMove && filesMove->GetResult().error;
      const bool returning = _recordedFailure || away;
      if (returning) {
         ReturnToSource(newDir);
      } else if (restore) {
         // The directory move cleared its move path; it is recorded again
         // while the database goes back, so that a crash in between finishes
         // the return from there (the failure is recorded already).
         SendDatabaseBack(*oldDir, *newDir, newDir->FullPath(), *newDir);
      }
      CrashIfHit(GroupMoveOptions::crashGroupRightBeforeMoveEnd);
      RecordStatus(status);
      if (restore || (returning && newDir)) {
         RecordMovePath(std::nullopt);
      }
      if (_groupState->GetMoveLro()) {
         const auto* slot = dynamic_cast<const Slot*>(_groupState->GetMoveLro().get());
         if (slot != nullptr && slot->Move() == this) {
            _groupState->ClearMoveLro();
         }
      }
   }
   StatsEvent done;
   done.Add("eventID", std::string("groupMoveComplete"));
   done.Add("groupID", ::ToString(_groupId));
   done.Add("errorID", int64_t(err ? 1 : 0));
   Post(done);
   Kernix::Ref<ReplicationGroupImpl> group = _group;
   Kernix::Ref<GroupMoveLro> self(this);
   TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [self, group] {
      GroupOpLogContext context(self->_groupId);
      if (group) {
         // A prune pass runs under the group-operation lock, so that no
         // request holds the request lock while it waits for the pass.
         GroupOperationGuard guard(self->_groupState, false);
         group->RefreshInstances(true).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      }
   });
   return _fault ? _fault : err;
}

void GroupMoveLro::PostProgressEvent(uint32_t percent, int64_t etaNs)
{
   StatsEvent ev;
   ev.Add("eventID", std::string("groupMoveProgress"));
   ev.Add("groupID", ::ToString(_groupId));
   ev.Add("percentCompleted", int64_t(percent));
   ev.Add("ETA", Timestamp::ToCorrectedString(Timestamp(etaNs / 1000000000, 0), nullptr));
   Post(ev);
}

} // namespace TavServer
