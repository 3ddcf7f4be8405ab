/*
 * One disk's promotion runs here as a table of states on a StateExecutor, with a static cleanup
 * that can undo it. DoAsyncWork looks up the database rows and file paths, then starts the table;
 * each step does its storage work and names the state that follows. The steps share one
 * PromoteDiskData, which the executor holds. The copy is the exception to the step pattern: its
 * step returns while data still moves, and the completion callback resumes the executor.
 * CleanupPromote relies on none of that state: it derives the paths again and looks at which files
 * exist, so it also serves a promotion that a restart cut short.
 */
#include "server/image/PromoteDiskLro.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/kernix/Logger.h"
#include "platform/parvlib/ParvLib.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/LroStep.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/AsyncCombine.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/JoinableItem.h"
#include "shared/TavLogger.h"
#include "shared/TavUtil.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

// A successful run takes these in numeric order. A failure goes to StateExecutor::kError instead,
// whose handler moves straight to kComplete.
enum State : int {
   kCreateUndoLog = 101,
   kRevertRPToInstance = 102,
   kCopyData = 103,
   kCreateSnapshot = 104,
   kRevertRPToUndoLog = 105,
   kCleanupUndoLog = 106,
   kComplete = 107,
};

const ::Retry::Spec kPromoteDiskRetry = {"Promote disk retry", 1000000, 300000000, 30000000, 0, 20, false};

// The error code the storage layer gives a revert or combine of links that
// were combined already.
constexpr auto kAlreadyCombined = static_cast<TavErrorCode::ErrNum>(150);

// Used in file names as well as in log lines, so a change of this text also changes the name of
// the temporary running point.
std::string KeyText(const DbKey& key) { return key.isNull ? std::string("NULL") : std::to_string(key.value); }

// The disk files one promotion works on. The tip and the instance disk exist beforehand; the
// promoted disk and the temporary running point are made by the steps.
struct Files {
   Path tip, instance, promoted, tempRp;
};

// The forward steps and CleanupPromote both get their names here, so a cleanup after a restart
// finds what the earlier run made. The names must therefore depend only on stored data: for disk
// instance key 42 the temporary running point is "<disk id>-42-temp-rp.zimg" in the instance
// disk's folder.
Files FilesOf(const DbDiskInfo& disk, const DbDiskInstance& test, const DbDiskInstance& tip)
{
   Files f;
   const Path dir = ImageMgmt::DiskDirectory(disk);
   f.tip = ImageMgmt::DiskInstancePath(dir, tip);
   f.instance = ImageMgmt::DiskInstancePath(dir, test);
   f.promoted = DiskPrune::PromotedDiskName(disk, test);
   f.tempRp =
      f.instance.Dirname().Join(::ToString(disk.diskID) + "-" + KeyText(test.diskInstanceKey) + "-temp-rp.zimg");
   return f;
}

// Leaves a success untouched. It returns the same object it was given, so a caller can annotate
// and return in one statement.
TavError& Annotate(TavError& err, const char* comment, const DbDiskInfo& disk)
{
   if (err) {
      err.Comment(comment).SetGroupID(disk.groupID).SetDiskID(disk.diskID);
   }
   return err;
}

// Whether the disk is a redo log over a parent (the running point of a chain).
bool IsRunningPoint(const Path& disk)
{
   ParvLibHandle h = nullptr;
   ParvLibInfo* info = nullptr;
   ParvLibOpenParams params{};
   const std::string full = disk.FullPath();
   params.path = full.c_str();
   // The parent hint comes with the disk's info, so opening the descriptor read-only is enough.
   params.flags = PARVLIB_OPEN_DESCRIPTOR_ONLY | PARVLIB_OPEN_READ_ONLY;
   if (ParvLib_OpenExWithInfo(&params, &h, &info) != PARVLIB_SUCCESS) {
      // A disk that cannot be opened counts as no running point. CleanupPromote then skips the
      // revert and combine and goes on to delete the file.
      return false;
   }
   // Evaluated before the info is freed, because the hint string belongs to it.
   const bool child = info->parentFileNameHint != nullptr && info->parentFileNameHint[0] != '\0';
   ParvLib_FreeInfo(info);
   ParvLib_Close(h);
   return child;
}

TavError DeleteDisk(const Path& disk) { return FileSystemDisk::DeleteDisk(disk, {}); }

// The mirror driver's node that a copy from the source disk into the
// promoted disk makes beside it: "<stem>-cow<the source link's id, 16 hex
// digits>.zimg". The copy removes it when it ends; a crash leaves it.
TavError CopyNodeOf(ParvLibHandle source, const Path& promoted, Path& node)
{
   ParvLibInfo* info = nullptr;
   if (ParvLibError st = ParvLib_GetInfo(source, &info); st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, promoted).Comment("On getting the image disk's info");
   }
   // Sixteen hex digits and the terminating null.
   char id[17];
   // Zero-padded to a fixed width: a link id of 0x1a2b and a promoted disk "a.zimg" give
   // "a-cow0000000000001a2b.zimg". The id is read before the info that holds it is freed.
   std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(info->diskId));
   ParvLib_FreeInfo(info);
   std::string stem;
   if (TavError err = Path::StripExtension(promoted.Basename(), stem)) {
      return err;
   }
   node = promoted.Dirname().Join(stem + "-cow" + id + ".zimg");
   return TavError::NONE;
}

// The batch name contains the disk instance key, so running the batch after one copy does not pick
// up the node of another disk instance's copy in the same group.
std::string CopyNodeBatch(const DbKey& testDiskInstance) { return "promoteCopyNode_" + testDiskInstance.ToSql(); }

// The execution context of one disk promotion.
class PromoteDiskData : public StateExecutor::StateData {
public:
   explicit PromoteDiskData(const PromoteDiskParams& p)
      : params(p)
   {}
   // Last resort for a handle that neither the copy's completion nor the error step has closed.
   ~PromoteDiskData() override { CloseImage(); }
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   // May be called repeatedly: clearing the handle turns later calls into no-ops. It must not run
   // while the copy is still reading through the handle.
   void CloseImage()
   {
      if (imageHandle != nullptr) {
         ParvLib_Close(imageHandle);
         imageHandle = nullptr;
      }
   }

   PromoteDiskParams params;
   DbDiskInstance testInstance;
   // Filled by DoAsyncWork before the first step starts; the steps only read it.
   Files files;
   // Non-null from the open in CopyDataStep until the copy has ended or failed to start.
   ParvLibHandle imageHandle = nullptr;
   DistDb db;
};

// The cast holds because the constructor of PromoteDiskLro sets this type as the executor's state
// data. The pointer is borrowed: the executor keeps the object alive.
PromoteDiskData* DataOf(StateExecutor* ex) { return static_cast<PromoteDiskData*>(ex->GetStateData().get()); }

// The order of the arguments matters: the child is folded into its parent, and the parent is the
// disk that remains in the chain.
TavError CombineInto(const Path& child, const Path& parent)
{
   return ImageStorageServices::CombineDisksSync(child, parent, {});
}

} // namespace

// The promotion's steps, which the executor's handlers hold, and with them
// the operation. The error a step returns carries the step's comment and
// the disk's group and disk ids.
class PromoteDiskLro::Steps {
public:
   explicit Steps(PromoteDiskLro* op)
      : self(op)
   {}

   TavError CreateUndoLogStep(StateExecutor* ex)
   {
      return Step(ex, "On creating undo log", [&](PromoteDiskData* d) -> TavError {
         LogStep("Creating undo log for disk %1 for group %2", d);
         // The name is stored before the file is made. A crash between the two leaves a name
         // without a file, which PromotionSettle recognises as an unfinished promotion and undoes.
         // In the reverse order a crash would leave a file that no row points to.
         TavError e = d->db.SetDiskInstancePromotedName(d->params.testDiskInstanceKey, d->files.promoted.Basename());
         if (e) {
            return e.Comment("On updating promoted disk name in database");
         }
         // The new disk starts as a child of the tip, not of the instance; the next step changes
         // its parent.
         e = ImageStorageServices::CreateChildDisk(d->params.disk.groupID, d->files.promoted, d->files.tip,
                                                   d->params.disk.diskType, false);
         if (e) {
            return e.Comment("On creating promoted disk");
         }
         return MoveOn(self.get(), ex, 1, kRevertRPToInstance);
      });
   }

   TavError RevertRunningPointToInstanceStep(StateExecutor* ex)
   {
      return Step(ex, "On reverting running point to instance snapshot", [&](PromoteDiskData* d) -> TavError {
         LogStep("Reverting running point for disk %1 for group %2", d);
         // From here the promoted disk hangs off the instance disk, so the copied data is kept
         // relative to the instance and not to the later links up to the tip.
         if (TavError e = ImageStorageServices::RevertChildDisk(d->files.promoted, d->files.instance, {})) {
            return e.Comment("On reverting running point to instance");
         }
         return MoveOn(self.get(), ex, 2, kCopyData);
      });
   }

   TavError CopyDataStep(StateExecutor* ex)
   {
      // The wrapper annotates only errors returned before the copy is under way. Later ones arrive
      // in the copy's completion, which adds the comment and ids itself.
      return Step(ex, "On copy data", [&](PromoteDiskData*) { return self->CopyDataStep(ex); });
   }

   TavError CreateSnapshotStep(StateExecutor* ex)
   {
      return Step(ex, "On create promoted instance snapshot", [&](PromoteDiskData* d) -> TavError {
         LogStep("Creating promoted snapshot for disk %1 for group %2, p: %3, c: %4", d, d->files.promoted.FullPath(),
                 d->files.tempRp.FullPath());
         // Putting a child over the promoted disk turns it into a parent, so the running point can
         // move away in the next step while the copied data stays where it is.
         if (TavError e = ImageStorageServices::CreateChildDisk(d->params.disk.groupID, d->files.tempRp,
                                                                d->files.promoted, d->params.disk.diskType, false)) {
            return e.Comment("On creating post copy running point");
         }
         return MoveOn(self.get(), ex, 97, kRevertRPToUndoLog);
      });
   }

   TavError RevertRunningPointToUndoLogStep(StateExecutor* ex)
   {
      return Step(ex, "On restore running point", [&](PromoteDiskData* d) -> TavError {
         LogStep("Restoring running point for disk %1 for group %2, %3 -> %4", d, d->files.tempRp.FullPath(),
                 d->files.tip.FullPath());
         // The revert has to come before the combine. Until then the temporary disk's parent is
         // the promoted disk, and combining would fold it into that one instead of the tip.
         if (TavError e = ImageStorageServices::RevertChildDisk(d->files.tempRp, d->files.tip, {})) {
            return e.Comment("On reverting running point to current instance");
         }
         if (TavError e = CombineInto(d->files.tempRp, d->files.tip)) {
            return e.Comment("On promote combining %1 to %2", d->files.tip.FullPath(), d->files.tempRp.FullPath());
         }
         return MoveOn(self.get(), ex, 97, kCleanupUndoLog);
      });
   }

   TavError CleanupUndoLogStep(StateExecutor* ex)
   {
      return Step(ex, "On cleanup undo log", [&](PromoteDiskData* d) -> TavError {
         LogStep("Cleanup undo log for disk %1 for group %2, removing %3", d, d->files.tempRp.FullPath());
         // Only the temporary running point is handed over for removal. The promoted disk stays,
         // since later images are built on it.
         PersistentCleanup::AddDiskCleanup(d->params.disk.groupID, d->files.tempRp,
                                           static_cast<uint32_t>(d->params.disk.diskType), false, std::nullopt);
         return MoveOn(self.get(), ex, 99, kComplete);
      });
   }

   // The image handle is closed before the cleanup starts to revert and delete disks. The step
   // returns NONE even if the cleanup failed, so the executor's status still holds the error that
   // led here, and CompleteStep reports that one.
   TavError ErrorStep(StateExecutor* ex)
   {
      PromoteDiskData* d = DataOf(ex);
      d->CloseImage();
      PromoteDiskLro::CleanupPromote(d->params).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   // Success and failure both end here, so progress reaches 100 in either case; the executor's
   // status tells them apart.
   TavError CompleteStep(StateExecutor* ex)
   {
      self->SetProgress(100);
      ex->Terminate();
      self->Complete(LroResult(ex->GetStatus()));
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<PromoteDiskLro> self;

private:
   // Runs one step's body on the shared data and annotates whatever error it returns. The body's
   // own comment, such as "On creating promoted disk", is therefore added first and the step's
   // comment after it.
   template <class Body>
   static TavError Step(StateExecutor* ex, const char* comment, Body body)
   {
      PromoteDiskData* d = DataOf(ex);
      TavError e = body(d);
      return Annotate(e, comment, d->params.disk);
   }

   // A step's line: "%1" is the disk id, "%2" the group id, then `more`.
   template <class... A>
   static void LogStep(const char* fmt, const PromoteDiskData* d, const A&... more)
   {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, fmt, ::ToString(d->params.disk.diskID),
                           ::ToString(d->params.disk.groupID), more...);
   }
};

// The first entry is the state a run starts in. Being constinit, the table is ready before any
// dynamic initialisation runs. A new state needs a row here as well as an enum value, since both
// dispatch and PromoteDiskStateName go through the table.
constinit const StateExecutor::StateTable<PromoteDiskLro::Steps> PromoteDiskLro::Steps::kStates{
   kCreateUndoLog,
   {
      {kCreateUndoLog, "kCreateUndoLog", &Steps::CreateUndoLogStep},
      {kRevertRPToInstance, "kRevertRPToInstance", &Steps::RevertRunningPointToInstanceStep},
      {kCopyData, "kCopyData", &Steps::CopyDataStep},
      {kCreateSnapshot, "kCreateSnapshot", &Steps::CreateSnapshotStep},
      {kRevertRPToUndoLog, "kRevertRPToUndoLog", &Steps::RevertRunningPointToUndoLogStep},
      {kCleanupUndoLog, "kCleanupUndoLog", &Steps::CleanupUndoLogStep},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

std::string PromoteDiskStateName(int state) { return PromoteDiskLro::Steps::kStates.Name(state); }

PromoteDiskLro::PromoteDiskLro(const PromoteDiskParams& params, DoneCallback done)
   : TavAsyncLro(true, LroTarget::Disk(params.disk.diskID), kNoProgressEventsSec, TavWorkQueue::ConsolidationWorkQueue,
                 std::move(done))
{
   Kernix::Ref<Kernix::System::WorkQueue> queue;
   new TavWorkQueueProxy(queue, TavWorkQueue::ConsolidationWorkQueue, true);
   // Only created here; nothing runs until DoAsyncWork starts the state table on it.
   _executor = StateExecutor::Create(StateExecutor::kDiskPromotion, "promote-disk-" + ::ToString(params.disk.diskID),
                                     kPromoteDiskRetry, queue.get());
   _executor->SetStateData(Kernix::Ref<StateExecutor::StateData>(new PromoteDiskData(params)));
   // Taken in the constructor, while the creator's context is current, because the steps run later
   // on the work queue.
   _executor->SetLogContext(StateExecutor::CallerLogContext());
}

PromoteDiskLro::~PromoteDiskLro() = default;

void PromoteDiskLro::OnCompleted()
{
   // The handlers hold this operation, which holds the executor: dropping
   // them lets both go once the executor's last job has returned.
   if (_executor) {
      _executor->Detach();
   }
}

TavError PromoteDiskLro::CopyDataStep(StateExecutor* ex)
{
   PromoteDiskData* data = DataOf(ex);
   const DbDiskInfo& disk = data->params.disk;
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                        "Copying data for disk %1 for group %2, source: %3, target: %4", ::ToString(disk.diskID),
                        ::ToString(disk.groupID), data->params.imageDisk.FullPath(), data->files.promoted.FullPath());
   ParvLibError st = ParvLib_Open(data->params.imageDisk.FullPath().c_str(), 0xC, &data->imageHandle);
   if (st != PARVLIB_SUCCESS) {
      // The handle is reset so that the error step's CloseImage does not close something that was
      // never opened.
      data->imageHandle = nullptr;
      return TavError::NewParvLib(st, data->params.imageDisk).Comment("Failed to open image disk");
   }
   // Recorded before the copy starts, run once it ended: a crash during the
   // copy leaves the driver's node to the next start's cleanups.
   Path node;
   if (TavError err = CopyNodeOf(data->imageHandle, data->files.promoted, node)) {
      data->CloseImage();
      return err;
   }
   // Copied to locals because the completion callback captures them by value and runs after this
   // function has returned.
   const Tav_UUID groupId = disk.groupID;
   const std::string batch = CopyNodeBatch(data->params.testDiskInstanceKey);
   PersistentCleanup::AddFileCleanup(groupId, node, batch, true, true);
   // These references, captured by the callbacks, keep the operation and the executor alive until
   // the copy has reported its result.
   Kernix::Ref<PromoteDiskLro> self(this);
   Kernix::Ref<StateExecutor> exRef(ex);
   // The next state and the asynchronous mode are set before the copy starts, since its completion
   // may arrive on another thread before StartAsyncCopy returns.
   ex->TransitionTo(kCreateSnapshot);
   ex->TransitionAsync();
   StartAsyncCopy(
      data->params.imageDisk, data->imageHandle, data->files.promoted,
      [self](int32_t& percent) {
         // A false return tells the copy to stop. The cancelled copy still ends through the
         // completion callback below, which releases what it used.
         if (self->IsCancelRequested()) {
            return false;
         }
         // Maps the copy's 0 to 100 onto 2 to 94, so 50 shows as 48. That leaves room for the 95
         // set on completion and for the steps after it.
         self->SetProgress(static_cast<uint32_t>(percent * 0.92 + 2));
         return true;
      },
      [self, exRef, groupId, batch](const TavError& result) {
         // The result is copied, as the reference need not outlive this callback while the work
         // item runs later.
         TavError e = result;
         ScheduleJoinableFunc([self, exRef, e, groupId, batch]() mutable {
            // Run on success and failure alike, and only now that the copy has ended, because the
            // node belongs to the driver while data moves.
            PersistentCleanup::RunCleanups(groupId, batch);
            PromoteDiskData* d = DataOf(exRef.get());
            if (d != nullptr) {
               d->CloseImage();
               if (e) {
                  e.Comment("On promote data copy result")
                     .SetGroupID(d->params.disk.groupID)
                     .SetDiskID(d->params.disk.diskID);
               }
            }
            // The error is recorded before the notify resumes the executor, so that it goes to the
            // error state and not on to kCreateSnapshot, which was set as the next state before
            // the copy.
            if (e) {
               exRef->Error(e);
            } else {
               self->SetProgress(95);
            }
            exRef->TransitionNotify(kCopyData);
         });
      });
   return TavError::NONE;
}

// Resolves everything the steps need, then starts them. Each lookup depends on the one before, so
// the chain stops at the first error.
void PromoteDiskLro::DoAsyncWork()
{
   Kernix::Ref<PromoteDiskLro> self(this);
   PromoteDiskData* data = DataOf(_executor.get());
   const DbDiskInfo& disk = data->params.disk;
   TavError err = DistDb::Route(data->db, disk.groupID);
   if (err) {
      err.Comment("On opening database for test image disk promote.");
   } else if ((err = data->db.GetDiskInstance(data->params.testDiskInstanceKey, data->testInstance))) {
      err.Comment("On getting test instance");
   } else {
      DbDiskInstance tip;
      // Looked up once, before any step alters the chain, so the whole run agrees on which disk is
      // the tip.
      err = DiskPrune::FindHierarchyTip(disk, data->params.testDiskInstanceKey, tip);
      if (err) {
         err.Comment("While trying to the determine the tip of the sub-hierarchy for test instance: %1",
                     KeyText(data->params.testDiskInstanceKey));
      } else {
         data->files = FilesOf(disk, data->testInstance, tip);
      }
   }
   // No step has run yet, so there is nothing to undo: the operation completes directly instead of
   // passing through the error state.
   if (err) {
      Annotate(err, "On starting disk promote", disk);
      Complete(LroResult(err));
      return;
   }

   Steps::kStates.Start(_executor.get(), std::make_shared<Steps>(this));
}

// Works from the database rows and the files found on disk, so the failing step need not be known.
// The temporary running point is dealt with before the promoted disk, because it may still be a
// child of it. The stored promotion state is reset last and only if everything before succeeded;
// after a failure the name stays, and a later call, such as the one from PromotionSettle, can try
// again.
TavError PromoteDiskLro::CleanupPromote(const PromoteDiskParams& params)
{
   const DbDiskInfo& disk = params.disk;
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                        "Cleaning up failed promote for disk %1, instance %2, GID: %3", ::ToString(disk.diskID),
                        KeyText(params.testDiskInstanceKey), ::ToString(disk.groupID));
   DistDb db;
   DbDiskInstance test;
   TavError err = DistDb::Route(db, disk.groupID);
   if (err) {
      err.Comment("On opening database for promote disk cleanup");
      return Annotate(err, "On cleanup promote image", disk);
   }
   if ((err = db.GetDiskInstance(params.testDiskInstanceKey, test))) {
      err.Comment("On getting test instance");
      return Annotate(err, "On cleanup promote image", disk);
   }
   // Returns at the first failure, which keeps the reset below from running on a half-undone
   // promotion.
   auto undo = [&]() -> TavError {
      DbDiskInstance tip;
      if (TavError e = DiskPrune::FindHierarchyTip(disk, params.testDiskInstanceKey, tip)) {
         return e.Comment("While trying to the determine the tip of the sub-hierarchy for promote disk cleanup on "
                          "instance: %1",
                          KeyText(params.testDiskInstanceKey));
      }
      const Files f = FilesOf(disk, test, tip);
      auto state = [](const Path& p) {
         return p.FullPath() + " (" + (PathExists(p.FullPath()) ? "true" : "false") + ")";
      };
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                           "Cleanup disk %1 state: tip: %2, tid: %3, pr: %4, postrp: %5", ::ToString(disk.diskID),
                           state(f.tip), state(f.instance), state(f.promoted), state(f.tempRp));
      // Clears this one error code in place and leaves others as they are. It lets a cleanup get
      // past links that an earlier step or an earlier cleanup had already combined.
      auto ignoreCombined = [&](TavError& e) {
         if (e.IsTavCode(kAlreadyCombined)) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                                 "Ignoring failure to revert %1 to %2 on cleanup disk %3", f.tempRp.FullPath(),
                                 f.tip.FullPath(), ::ToString(disk.diskID));
            e.Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
            e = TavError::NONE;
         }
      };
      // The temporary disk is made only after the copy has ended, so finding it means the
      // promotion got at least as far as kCreateSnapshot.
      if (PathExists(f.tempRp.FullPath())) {
         if (IsRunningPoint(f.tempRp)) {
            // Same order as in the forward step: the tip must be the parent again before the
            // combine folds the disk into it.
            TavError e = ImageStorageServices::RevertChildDisk(f.tempRp, f.tip, {});
            ignoreCombined(e);
            if (e) {
               return e.Comment("Cannot revert temp disk to undo log on cleanup").SetPath(f.tempRp);
            }
            e = CombineInto(f.tempRp, f.tip);
            ignoreCombined(e);
            if (e) {
               return e.Comment("Cannot combine temp disk to undo log on cleanup").SetPath(f.tempRp);
            }
         }
         // Checked again, since the disk may be gone after the combine.
         if (PathExists(f.tempRp.FullPath())) {
            if (TavError e = DeleteDisk(f.tempRp)) {
               return e.Comment("On removing temp disk on cleanup").SetPath(f.tempRp);
            }
         }
         // Deleted only now that the temporary disk, possibly its child, is gone.
         if (PathExists(f.promoted.FullPath())) {
            if (TavError e = DeleteDisk(f.promoted)) {
               return e.Comment("On deleting promoted disk during cleanup").SetPath(f.promoted);
            }
         }
      }
      // Still present here only if no temporary disk was found, so the promotion stopped before
      // kCreateSnapshot had made one. The promoted disk may then be the running point itself and
      // is first moved back onto the tip, whichever parent it had.
      if (PathExists(f.promoted.FullPath())) {
         if (IsRunningPoint(f.promoted)) {
            if (TavError e = ImageStorageServices::RevertChildDisk(f.promoted, f.tip, {})) {
               return e.Comment("On reverting undo log").SetPath(f.promoted);
            }
            // The promoted disk goes next either way; a failed combine only
            // leaves nothing of it in the tip.
            CombineInto(f.promoted, f.tip).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
         }
         if (PathExists(f.promoted.FullPath())) {
            if (TavError e = DeleteDisk(f.promoted)) {
               return e.Comment("On deleting promoted disk during cleanup").SetPath(f.promoted);
            }
         }
      }
      return TavError::NONE;
   };
   err = undo();
   if (!err) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                           "Clearing promote state post clean for disk %1 (%2) (GID=%3)", ::ToString(disk.diskID),
                           KeyText(params.testDiskInstanceKey), ::ToString(disk.groupID));
      // With the name gone, PromotionSettle no longer counts the instance among those with an
      // unfinished promotion.
      if ((err = db.ResetDiskInstancePromoteState(params.testDiskInstanceKey))) {
         err.Comment("On reseting disk instance promote phase");
      }
   }
   return Annotate(err, "On cleanup promote image", disk);
}

} // namespace TavServer
