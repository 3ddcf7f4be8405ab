/*
 * Moves a disk's chain of instances to a new path while the disk stays in use, then switches the
 * database to the copy. Move records the target path, copies the chain, and repeats for instances
 * that appeared meanwhile, until CopyLast copies the running instance with its requests held and
 * Commit makes the switch under that same hold. _finished carries Commit's success back to the
 * loop in Move, and _copies gathers the copies of all passes so that Failed can undo them. The
 * disk's mutex covers chain reads and the final copy, but not the long copies before it.
 */
#include "server/lro/DiskMoveLro.h"

#include <algorithm>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/core/StatsEvents.h"
#include "server/core/Timestamp.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskMoveOptions.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/MoveSingleHostRefresh.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupState.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/storage/MoCallContext.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/StressRegisterer.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

Logger* Log() { return TavLogger::DiskMoveLog(); }

constexpr int kMoveWorkflowClass = 5;

// Gives null when the group has no handler or one of another kind, since dynamic_cast yields null
// in both cases; callers have to test the result.
Kernix::Ref<GroupClientHandler> ClientHandler(const GroupState& group)
{
   Kernix::Ref<GroupSessionHandler> h = group.GetHandler();
   return Kernix::Ref<GroupClientHandler>(dynamic_cast<GroupClientHandler*>(h.get()));
}

Kernix::Ref<GroupStorageHandler> StorageHandler(const GroupState& group)
{
   Kernix::Ref<GroupStorageHandler> h = group.GetStorageHandler();
   // A group without a storage handler gets a temporary one for its id, so callers can use the
   // result without a null check.
   return h ? h : Kernix::Ref<GroupStorageHandler>(new GroupStorageHandler(group.GetGroupId()));
}

// Holds the disk's requests (unless this thread already orders the group's
// requests) until released or destroyed.
class DiskHold {
public:
   DiskHold(const GroupState& group, const Tav_DiskUUID& disk)
      : _disk(disk),
        _handler(ClientHandler(group))
   {
      if (_handler && _handler->IsRequestMutexOwned()) {
         _handler = nullptr;
      }
      if (_handler) {
         _handler->BlockDisk(_disk);
      }
   }
   ~DiskHold() { Release(); }
   void Release()
   {
      if (_handler) {
         _handler->UnblockDisk(_disk);
         // Clearing the handler makes a second Release do nothing, so the destructor does not
         // unblock the disk again after an explicit release.
         _handler = nullptr;
      }
   }
   DiskHold(const DiskHold&) = delete;
   DiskHold& operator=(const DiskHold&) = delete;

private:
   const Tav_DiskUUID _disk;
   Kernix::Ref<GroupClientHandler> _handler;
};

TavError SpaceUsed(const Path& file, uint64_t& bytes)
{
   RetryClassObj retryClass(kRetryClassLongStorageOp);
   RetryHelper retry;
   RetryHelper::Init(retry);
   TavError err;
   // Repeats the query for as long as the retry helper accepts the error; the last error is what
   // the caller sees.
   do {
      err = FileSystemDisk::QuerySpaceUsage(file, bytes);
   } while (RetryHelper::Retry(retry, err));
   return err;
}

TavError Canceled(const Tav_UUID& group, const Tav_DiskUUID& disk)
{
   TavError err = TavError::NewTav(TavErrorCode::TaskCanceled);
   return err.SetDiskID(disk).Comment("On moving disk for group %1", ::ToString(group));
}

} // namespace

Kernix::Ref<DiskMoveLro> DiskMoveLro::Create(const Kernix::Ref<GroupState>& group, const Tav_DiskUUID& diskId,
                                             const Path& sourcePath, const Path& targetPath,
                                             bool targetUsesNativeSnapshots, bool allowCrossHostMove,
                                             const std::optional<std::string>& storagePolicy)
{
   return Kernix::Ref<DiskMoveLro>(new DiskMoveLro(group, diskId, sourcePath, targetPath, targetUsesNativeSnapshots,
                                                   allowCrossHostMove, storagePolicy));
}

DiskMoveLro::DiskMoveLro(const Kernix::Ref<GroupState>& group, const Tav_DiskUUID& diskId, const Path& sourcePath,
                         const Path& targetPath, bool targetUsesNativeSnapshots, bool allowCrossHostMove,
                         const std::optional<std::string>& storagePolicy)
   : TavLro(true, LroTarget::Disk(diskId)),
     _group(group),
     _diskId(diskId),
     _sourcePath(sourcePath),
     _targetPath(targetPath),
     _targetUsesNativeSnapshots(targetUsesNativeSnapshots),
     _allowCrossHostMove(allowCrossHostMove),
     _storagePolicy(storagePolicy)
{}

// The base takes the target's descriptor name and other links keep theirs, the same rule
// DiskInstanceCopyLro::Create uses for its destination, so this finds the file that was copied.
Path DiskMoveLro::TargetFileOf(const DbDiskInstance& inst) const
{
   return inst.depth == 0 ? _targetPath : _targetPath.Dirname().Join(inst.basename);
}

void DiskMoveLro::PostProgressEvent(uint32_t percent, int64_t etaNs)
{
   StatsEvent ev;
   ev.Add("eventID", std::string("diskMoveProgress"));
   ev.Add("diskID", ::ToString(_diskId));
   ev.Add("percentCompleted", int64_t(percent));
   // Integer division drops the fraction of a second: 2500000000 ns becomes 2.
   ev.Add("ETA", Timestamp::ToCorrectedString(Timestamp(etaNs / 1000000000, 0), nullptr));
   StatsEvents::Post(ev);
}

void DiskMoveLro::PostEnd(bool failed)
{
   StatsEvent ev;
   ev.Add("eventID", std::string("diskMoveComplete"));
   ev.Add("diskID", ::ToString(_diskId));
   ev.Add("sourceDatastore", _sourcePath.Datastore());
   ev.Add("targetDatastore", _targetPath.Datastore());
   ev.Add("errorID", int64_t(failed ? 1 : 0));
   StatsEvents::Post(ev);
}

// The callers hold the disk's mutex, so the row and its instances belong together. A chain with an
// instance in the middle of a prune is refused, because its links may be about to change. The
// result is ordered from the base to the newest instance, which the copy passes depend on to find
// parents.
TavError DiskMoveLro::ReadChain(DistDb& db, DbDiskInfo& row, std::vector<DbDiskInstance>& chain)
{
   TavError err = db.GetDiskInfo(_diskId, row);
   if (!err) {
      err = db.GetDiskInstancesForDisk(row, chain);
   }
   if (err) {
      return err;
   }
   for (const DbDiskInstance& inst : chain) {
      if (inst.prunePhase != 0) {
         return TavError::New().SetDiskID(_diskId).Comment("Unexpected prunePhase value %1 in database",
                                                           inst.prunePhase);
      }
   }
   return OrderInstancesByChain(row, chain);
}

void DiskMoveLro::DoWork()
{
   MoCallContext context;
   const std::string targetDs = _targetPath.Datastore();
   LroStorageServices::AddConfiguredDatastore(targetDs);
   // Remembers that this move still owes a removal of the target datastore. Succeeded clears it
   // because the disk now lives there; after a failure or an early return DoWork removes the
   // datastore again.
   _heldDatastore = targetDs;
   TavError err = Move();
   if (_heldDatastore) {
      LroStorageServices::RemoveConfiguredDatastore(*_heldDatastore);
   }
   SetResult(err);
}

TavError DiskMoveLro::Move()
{
   DistDb db;
   TavError err = DistDb::Route(db, _group->GetGroupId());
   if (!err) {
      err = db.GetDiskInfo(_diskId, _disk);
   }
   if (err) {
      return err.Comment("On disk %1 move from %2 to %3", ::ToString(_diskId), _sourcePath.BracketPath(),
                         _targetPath.BracketPath());
   }
   // Source and target are the same, so the move ends before a path is recorded or an event is
   // posted, and there is nothing to undo.
   if (_sourcePath.FullPath() == _targetPath.FullPath()) {
      return TavError::NONE;
   }
   std::vector<DbDiskInstance> list;
   {
      // One lock spans the recovery, the chain read and the recording of the target, so the chain
      // cannot change under this mutex between those steps.
      std::lock_guard<std::mutex> lock(_group->GetDiskMutex(_diskId));
      err = db.GetDiskInfo(_diskId, _disk);
      if (!err && _disk.tempInstanceKey.Valid()) {
         Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "In-progress instance detected for disk %1.  Rolling back.",
                              ::ToString(_diskId));
         // A temporary instance is the trace of an unfinished change to the disk. It is rolled
         // back first, and the chain is read afterwards so that the list reflects the recovered
         // state.
         err = StorageHandler(*_group)->RecoverDiskState(_disk);
         if (err) {
            err.Comment("Rollback of tempInstance failed for disk %1.", ::ToString(_diskId));
         }
      }
      if (!err) {
         err = ReadChain(db, _disk, list);
      }
      if (!err) {
         err = db.SetDiskMovePath(_diskId, _targetPath, _targetUsesNativeSnapshots, _storagePolicy);
         // Failed clears the recorded path only when this flag is set, so a move that stopped
         // earlier does not touch the row.
         _movePathRecorded = !err;
      }
   }
   if (!err) {
      StatsEvent ev;
      ev.Add("eventID", std::string("diskMoveStart"));
      ev.Add("diskID", ::ToString(_diskId));
      ev.Add("sourceDatastore", _sourcePath.Datastore());
      ev.Add("targetDatastore", _targetPath.Datastore());
      StatsEvents::Post(ev);
      // The first pass starts at the base, which has no parent, hence the empty preceding name.
      err = CopyPass(list, "");
   }
   // A pass that ends without a commit means its last instance had gained a child, so newer
   // instances are waiting. The loop goes on until Commit sets _finished or an error occurs.
   while (!err && !_finished) {
      std::vector<DbDiskInstance> next, fresh;
      std::string preceding;
      {
         std::lock_guard<std::mutex> lock(_group->GetDiskMutex(_diskId));
         err = ReadChain(db, _disk, next);
      }
      if (err) {
         break;
      }
      for (const DbDiskInstance& inst : next) {
         // Instances are matched by key against the previous chain. If that was {b, c1} and the
         // chain is now {b, c1, c2}, only c2 is fresh.
         const bool known = std::any_of(list.begin(), list.end(), [&](const DbDiskInstance& o) {
            return o.diskInstanceKey == inst.diskInstanceKey;
         });
         if (known) {
            if (!list.empty() && inst.diskInstanceKey == list.back().diskInstanceKey) {
               // The last instance already copied is the parent of the first fresh one. Its name
               // goes to CopyPass, whose list no longer contains it.
               preceding = inst.basename;
            }
            continue;
         }
         Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Found new instance %1 to be moved", inst.basename);
         fresh.push_back(inst);
      }
      if (fresh.empty()) {
         // Nothing newer than what was copied, yet the running instance was
         // never copied with writes held: the target is not a whole disk.
         err = TavError::New().SetDiskID(_diskId).Comment(
            "The move of disk %1 found no instance to copy before it committed", ::ToString(_diskId));
         break;
      }
      err = CopyPass(fresh, preceding);
      // A cancel that arrives after the commit is ignored, since the disk has already switched to
      // the target.
      if (!err && !_finished && IsCancelRequested()) {
         err = Canceled(_group->GetGroupId(), _diskId);
      }
      // The whole chain becomes the new reference, not just the fresh part, so the next round
      // compares against everything copied so far.
      list = next;
   }
   PostEnd(static_cast<bool>(err));
   if (!err) {
      Succeeded(list);
      return TavError::NONE;
   }
   Failed(err);
   return err;
}

// Copies the listed instances in order, parents first. All but the last run without the disk's
// mutex, and CopyLast decides how the last one is handled.
TavError DiskMoveLro::CopyPass(const std::vector<DbDiskInstance>& list, const std::string& precedingBasename)
{
   ++_passes;
   _finished = false;
   DistDb db;
   TavError err = DistDb::Route(db, _group->GetGroupId());
   if (!err) {
      // Read again for this pass because the source directory is taken from this row.
      err = db.GetDiskInfo(_diskId, _disk);
   }
   if (err) {
      return err;
   }
   const Path sourceDir(_disk.dsPath, _disk.relPath);
   DiskInstanceCopyLro::Target target;
   target.targetPath = _targetPath;
   target.sourcePath = _sourcePath;
   target.targetUsesNativeSnapshots = _targetUsesNativeSnapshots;
   target.storagePolicy = _storagePolicy;
   target.allowCrossHostMove = _allowCrossHostMove;
   std::vector<Kernix::Ref<DiskInstanceCopyLro>> pass;
   for (size_t i = 0; i < list.size(); ++i) {
      Kernix::Ref<DiskInstanceCopyLro> copy =
         DiskInstanceCopyLro::Create(list, i, precedingBasename, sourceDir, _disk, target);
      // Stored before anything runs, so Failed also visits copies that never started; their Undo
      // returns at once if the row says not copied.
      _copies.push_back(copy);
      pass.push_back(copy);
      AddChild(copy.get());
   }
   std::vector<uint64_t> sizes(list.size(), 0);
   for (size_t i = 0; i < list.size(); ++i) {
      TavError sizeErr = SpaceUsed(sourceDir.Join(list[i].basename), sizes[i]);
      if (sizeErr) {
         sizeErr.Ignored(Log(), Logger::LEVEL_INFO);
         // One unknown size would distort the shares, so all sizes are dropped and the instances
         // count equally. The sizes serve progress alone, which is why the error does not stop the
         // move.
         std::fill(sizes.begin(), sizes.end(), 0);
         break;
      }
   }
   const float base = static_cast<float>(DiskMoveOptions::moveDiskBaseContribution);
   float sum = 0;
   for (size_t i = 0; i < list.size(); ++i) {
      // The fixed part gives an empty instance some weight too. With a fixed part of 50, sizes of
      // 300 and 100 weigh 350 and 150; a base of 20 brings the pass to 520.
      const float w =
         static_cast<float>(DiskMoveOptions::moveDiskInstanceBaseContribution) + static_cast<float>(sizes[i]);
      pass[i]->SetWeight(w);
      sum += w;
   }
   SetOwnWeight(base);
   SetWeight(sum + base);
   SetProgress(33);
   // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
   for (size_t i = 0; i + 1 < pass.size(); ++i) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Copying instance %1 for disk %2", list[i].basename,
                           ::ToString(_diskId));
      err = pass[i]->Run();
      if (err) {
         return err;
      }
      CrashIfHit(DiskMoveOptions::crashDiskInstanceMoveDone);
      if (Kernix::GetRandomStressOptionHit(DiskMoveOptions::errorsCancelAfterChildDiskCopy)) {
         Cancel();
      }
      // Checked between copies as well, since a cancel may arrive after the last progress report
      // of the copy that just finished.
      if (IsCancelRequested()) {
         return Canceled(_group->GetGroupId(), _diskId);
      }
   }
   // back() on an empty list would be undefined, so an empty pass ends here with _finished still
   // false.
   if (pass.empty()) {
      return TavError::NONE;
   }
   return CopyLast(db, pass.back().get(), list.back());
}

// Handles the last instance of a pass in one of three ways: it copies without a hold if a child
// has taken over the writes, adds a helper instance and copies without a hold if the running
// instance is large, or copies with the hold in place and commits.
TavError DiskMoveLro::CopyLast(DistDb& db, DiskInstanceCopyLro* copy, const DbDiskInstance& last)
{
   std::unique_lock<std::mutex> lock(_group->GetDiskMutex(_diskId));
   DbDiskInstance row;
   // The child key has to be read under the mutex; the value in the list may predate a new child.
   TavError err = db.GetDiskInstance(last.diskInstanceKey, row);
   if (err) {
      return err;
   }
   if (!row.childInstanceKey.isNull) {
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE,
                           "Instance %1 has a child %2. Will be copied without blocking "
                           "I/Os.",
                           row.basename, row.childInstanceKey.value);
      // With a child above it this instance no longer takes the disk's writes, so the mutex can be
      // given up during the copy. The pass ends uncommitted and Move picks up the child in the
      // next round.
      lock.unlock();
      err = copy->Run();
      if (!err) {
         CrashIfHit(DiskMoveOptions::crashDiskInstanceMoveDone);
      }
      if (!err && IsCancelRequested()) {
         err = Canceled(_group->GetGroupId(), _diskId);
      }
      return err;
   }
   // The running instance: nothing completes on the disk while the mutex is
   // held, and no write reaches it while its requests are held.
   DiskHold hold(*_group, _diskId);
   const Path source = Path(_disk.dsPath, _disk.relPath).Join(row.basename);
   uint64_t size = 0;
   // The size decides how long requests would stay held, so a failure here ends the move, unlike
   // the estimate in CopyPass.
   err = FileSystemDisk::QuerySpaceUsage(source, size);
   if (err) {
      return err.Comment("Can't get size for instance %1", row.basename);
   }
   const bool large = Kernix::GetRandomStressOptionHit(DiskMoveOptions::otherEnforceDiskMoveHelper) ||
                      size > static_cast<uint64_t>(DiskMoveOptions::maxSizeOfActiveInstanceToMove);
   // The limit on helpers ends what could otherwise go on forever on a busy disk: once it is
   // reached, even a large instance is copied with requests held.
   if (large && _helpersCreated < static_cast<uint64_t>(DiskMoveOptions::maxDiskMoveHelperInstancesCreated)) {
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Creating a diskMoveHelper for instance %1", row.basename);
      DbDiskInfo disk;
      TavError helper = db.GetDiskInfo(_diskId, disk);
      if (!helper) {
         helper = StorageHandler(*_group)->CreateDiskMoveHelper(disk);
      }
      if (!helper) {
         ++_helpersCreated;
         CrashIfHit(DiskMoveOptions::crashDiskInstanceMoveWithHelperIns);
         // The helper now stands above the large instance, so both holds are dropped before the
         // long copy, requests first and then the mutex. The next pass finds the helper as a fresh
         // instance and copies it.
         hold.Release();
         lock.unlock();
         err = copy->Run();
         if (!err) {
            CrashIfHit(DiskMoveOptions::crashDiskInstanceMoveDone);
         }
         if (!err && IsCancelRequested()) {
            err = Canceled(_group->GetGroupId(), _diskId);
         }
         return err;
      }
      Kernix::Service::Log(
         Log(), Logger::LEVEL_VERBOSE,
         "Failed to create a diskMoveHelper for instance: %1. Go on to copy directly with blocked I/Os", row.basename);
      // Failing to make a helper costs time but not correctness: the hold is still in place, and
      // the copy below proceeds under it.
      helper.Ignored(Log(), Logger::LEVEL_VERBOSE);
   }
   // Requests and the mutex stay held through the copy and the commit. A write let in between them
   // would reach the source alone and be lost at the switch.
   err = copy->Run();
   if (err) {
      return err;
   }
   // The last point at which a cancel still counts; Commit does not look at it.
   if (IsCancelRequested()) {
      return Canceled(_group->GetGroupId(), _diskId);
   }
   return Commit(db, row);
}

// Switches the disk to the target. It runs with the disk's requests and mutex held by CopyLast,
// and sets _finished only after the database has accepted the change.
TavError DiskMoveLro::Commit(DistDb& db, const DbDiskInstance& last)
{
   const Path running = TargetFileOf(last);
   uint32_t requirement = 0;
   // Asked before the first database write, so a failure here leaves no cleanup records behind.
   TavError err = LroStorageServices::HostRequirement(running, requirement, _targetUsesNativeSnapshots);
   if (err) {
      return err.Comment("Couldn't get host capabilities for disk %1", ::ToString(_diskId));
   }
   {
      WorkflowClassObj workflow(kMoveWorkflowClass, "DiskMove");
      // Every instance's file at the source is recorded for deletion before
      // the disk switches, newest first (each waits for its child), and
      // committed with it: a crash leaves them either kept or on their way
      // out, never forgotten.
      std::vector<DbDiskInstance> chain;
      // The full chain is read again because earlier passes copied instances that are not in this
      // pass's list, and their source files have to go as well.
      DbDiskInfo row;
      if (TavError rerr = ReadChain(db, row, chain)) {
         return rerr.Comment("On reading the chain of a disk move");
      }
      // A resume reads the commit: a group that cannot write it fails the
      // move and stops until it can.
      if (TavError werr = db.RemoveUncommittedCleanups(CleanupBatch())) {
         return _group->FenceOnGroupRow("the cleanups of disk " + ::ToString(_diskId) + "'s move", werr);
      }
      const Path sourceDir = _sourcePath.Dirname();
      Path child;
      // For a chain b, c1, c2 this records c2 with no child, then c1 waiting for c2, then b
      // waiting for c1, so a parent is not deleted before the link that depends on it.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
         const Path file = sourceDir.Join(it->basename);
         PersistentCleanup::AddCleanup(_group->GetGroupId(), CleanupType::Disk, file, child,
                                       static_cast<uint32_t>(_disk.diskType), _disk.useNativeSnapshots, CleanupBatch(),
                                       false, std::nullopt);
         child = file;
      }
      // The batch name ties the cleanups recorded above to this commit; the new path and the host
      // requirement of the running file go in with it.
      if (TavError werr = db.CommitDiskMove(_diskId, _targetPath, requirement, CleanupBatch())) {
         return _group->FenceOnGroupRow("the commit of disk " + ::ToString(_diskId) + "'s move", werr);
      }
   }
   if (Kernix::Ref<GroupClientHandler> handler = ClientHandler(*_group)) {
      // Done after the commit, while requests are still held, so the client handler learns the new
      // location before held requests continue.
      handler->ChangeDiskDatastore(_diskId, running);
   }
   _finished = true;
   return TavError::NONE;
}

// Built from the two paths alone, so a move taken up again after a restart arrives at the same
// name and can find its earlier records.
std::string DiskMoveLro::CleanupBatch() const
{
   return "disk move " + _sourcePath.FullPath() + " -> " + _targetPath.FullPath();
}

// Runs after the commit, when the disk already uses the target. The loop just logs the files,
// newest first; their deletion comes from the cleanup batch.
void DiskMoveLro::Succeeded(const std::vector<DbDiskInstance>& last)
{
   SetProgress(66);
   const Path sourceDir = _sourcePath.Dirname();
   for (auto it = last.rbegin(); it != last.rend(); ++it) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Removing instance %1 at the source",
                           sourceDir.Join(it->basename).BracketPath());
   }
   // Recorded with the commit.
   PersistentCleanup::RunCleanups(_group->GetGroupId(), CleanupBatch());
   LroStorageServices::RemoveConfiguredDatastore(_sourcePath.Datastore());
   // Tells DoWork to leave the target datastore configured, since the disk now needs it.
   _heldDatastore.reset();
   MoveSingleHostRefresh::Disk(_group->GetGroupId(), _diskId, _targetPath.Datastore());
}

// Takes the error by reference so that the added context reaches the caller, which returns the
// same object as the result of the move.
void DiskMoveLro::Failed(TavError& err)
{
   err.Comment("On disk %1 move from %2 to %3", ::ToString(_diskId), _sourcePath.BracketPath(),
               _targetPath.BracketPath());
   // The callback runs before the copies are undone, so it sees the copied files and their phases
   // still in place.
   if (_onFailing) {
      _onFailing(err);
   }
   // Newest first, so a child link is given up before the parent it is attached to.
   for (auto it = _copies.rbegin(); it != _copies.rend(); ++it) {
      (*it)->Undo();
   }
   // Cleared after the copies are undone: if the process stops in between, the recorded path still
   // marks the move as unfinished.
   if (_movePathRecorded) {
      WorkflowClassObj workflow(kMoveWorkflowClass, "DiskMove");
      TavError werr = DistDb::RouteAnd(_group->GetGroupId(), [&](DistDb& db) { return db.ClearDiskMovePath(_diskId); });
      if (werr) {
         // The path stays recorded and the group's next load takes the move
         // up again; until the path can be cleared the group stops.
         _group->FenceOnGroupRow("the cleared move path of disk " + ::ToString(_diskId), werr);
      }
   }
}

} // namespace TavServer
