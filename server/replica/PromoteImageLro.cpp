/*
 * Promotes a group's test image: its disks are promoted one operation each, the image is reverted
 * and its instance is marked promoted. PromoteImageLro runs this on a StateExecutor whose table
 * maps states to methods of Steps, with PromoteImageData as their shared context. The steps that
 * start other operations suspend the executor, and those operations' callbacks wake it with
 * TransitionNotify. A failed step leads to ErrorStep, which undoes the promoted disks or finishes
 * the promotion, depending on whether the test image still holds the writes. Both ways end in
 * CompleteStep, which resumes replication and reports the result.
 */
#include "server/replica/PromoteImageLro.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernix/Logger.h"
#include "server/core/TavSrv.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/image/CancelPromoteImageLro.h"
#include "server/image/InstanceMgmt.h"
#include "server/image/PromoteDiskLro.h"
#include "server/image/PromotionSettle.h"
#include "server/lro/LroStep.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupState.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

// A successful run passes through these in ascending order. A failure goes to the executor's own
// kError state and from there straight to kComplete, so work that must happen on both ways belongs
// in the completing step. Each value also needs its row in kStates.
enum State : int {
   kPauseReplication = 201,
   kCancelExisting = 202,
   kPromoteDisks = 203,
   kRevertTestImage = 204,
   kDatabaseFix = 205,
   kResumeReplication = 206,
   kComplete = 207,
};

const ::Retry::Spec kPromoteGroupRetry = {"Promote group retry", 1000000, 300000000, 30000000, 0, 20, false};

// The execution context of one image promotion.
class PromoteImageData : public StateExecutor::StateData {
public:
   PromoteImageData(ReplicaGroupImageImpl* i, const Tav_UUID& g)
      : image(i),
        groupId(g)
   {}
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}

   std::mutex lock; // guards diskError and disks while disk promotions complete
   // Routed to the group's database by DoAsyncWork before the first step starts; the steps rely on
   // that and do not route it again.
   DistDb db;
   // The first error among the disk promotions. Later ones are only logged, so the operation
   // reports the failure that came first.
   TavError diskError;
   // Keeps the image object alive across the steps, including the one that reverts it, since its
   // instance key and id are still needed afterwards. CompleteStep lets it go.
   Kernix::Ref<ReplicaGroupImageImpl> image;
   const Tav_UUID groupId;
   Kernix::Ref<CancelPromoteImageLro> cancel;
   // The disk promotions still running. Each removes itself when it completes, and the one that
   // leaves the map empty wakes the executor.
   std::map<Tav_DiskUUID, Kernix::Ref<PromoteDiskLro>> disks;
   // The disks whose promotion succeeded, undone when the image promotion
   // fails: the instance is then not promoted, yet images made of it later
   // would be built on their promoted disks, which nothing would remove.
   std::vector<PromoteDiskParams> promoted;
   // Step 204 was entered: from here on the test image may be going, and
   // the promoted disks may hold the only copy of the test run's writes.
   bool revertBegun = false;
};

// Gives null when the executor holds no state data; the completion callbacks, which run in their
// own time, test for that.
PromoteImageData* DataOf(StateExecutor* ex) { return static_cast<PromoteImageData*>(ex->GetStateData().get()); }

std::string Gid(const PromoteImageData* d) { return ::ToString(d->groupId); }

// Does nothing to a success. An error gets the group id in any case and the comment only when
// there is one, so steps may pass null for it.
TavError& Annotate(TavError& err, const char* comment, const Tav_UUID& groupId)
{
   if (err) {
      if (comment != nullptr) {
         err.Comment(comment);
      }
      err.SetGroupID(groupId);
   }
   return err;
}

// The group's state is only looked up: one made here would belong to no
// group object.
Kernix::Ref<GroupClientHandler> HandlerOf(const Kernix::Ref<GroupState>& state)
{
   Kernix::Ref<GroupSessionHandler> h = state ? state->GetHandler() : nullptr;
   return Kernix::Ref<GroupClientHandler>(dynamic_cast<GroupClientHandler*>(h.get()));
}

// The disks of the image's instance that the image has a disk of.
TavError DisksToPromote(PromoteImageData* d, std::vector<PromoteDiskParams>& out)
{
   std::vector<DbDiskInstance> instances;
   TavError err = d->db.GetDiskInstancesForGroupInstance(d->image->GetInstanceKey(), instances);
   if (err) {
      return err.Comment("On getting disks for instance on promote disks step");
   }
   // This reference has to live to the end of the method: imageDisks below is a plain pointer into
   // the object it holds.
   Kernix::Ref<Tav::Replica::GroupImageInfo> info = d->image->GetGroupImageInfo();
   Zulat::DataArray<Tav::Replica::DiskImage>* imageDisks = nullptr;
   if (info && info->virtualMachines && !info->virtualMachines->items.empty() && info->virtualMachines->items.front()) {
      imageDisks = info->virtualMachines->items.front()->GetDisks();
   }
   for (const DbDiskInstance& di : instances) {
      DbDiskInfo disk;
      if ((err = d->db.GetDiskInfo(di.diskID, disk))) {
         return err.SetDiskID(di.diskID).Comment("On getting disk info");
      }
      // An image without a disk list leaves out empty, which the caller takes as nothing to
      // promote. The disk's row has been read by then, so a database error is still reported.
      if (imageDisks == nullptr) {
         continue;
      }
      const std::string id = ::ToString(di.diskID);
      for (const auto& imageDisk : imageDisks->items) {
         // Ids are compared up to 64 characters. Instance disks that the image has no disk for
         // fall through this loop and are not promoted.
         if (!imageDisk || !imageDisk->diskIdent || std::strncmp(imageDisk->diskIdent->id.c_str(), id.c_str(), 64)) {
            continue;
         }
         const Path path = Path::FromLocation(imageDisk->diskIdent->location.get());
         DbDiskInstance current;
         // A disk whose current instance cannot be read ends the step here, before any disk
         // promotion has been started.
         if ((err = d->db.GetDiskInstance(disk.currentInstanceKey, current))) {
            return err.SetDiskID(di.diskID).Comment("On getting current instance info");
         }
         out.push_back({disk, di.diskInstanceKey, path});
      }
   }
   return TavError::NONE;
}

// Whether the test image still holds the test run's writes, judged as the
// group's settle judges it. What cannot be read counts as gone, so that
// nothing is undone on a guess.
bool TestImageIntact(PromoteImageData* d)
{
   GroupInstanceInfo info;
   bool intact = false;
   TavError err = GetGroupInfoForInstance(d->groupId, d->image->GetInstanceKey(), info);
   if (!err) {
      err = PromotionSettle::TestImageIntact(d->db, info, intact);
   }
   // The error is logged here and goes no further; the caller sees only false, the same answer as
   // for an image whose writes are gone.
   err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
   return !err && intact;
}

// Pauses between the attempts to mark the instance promoted once its test
// image is going; a database that is busy for a moment is waited for.
constexpr std::chrono::milliseconds kMarkRetryPauses[] = {
   std::chrono::milliseconds(100), std::chrono::milliseconds(300), std::chrono::milliseconds(900)};

} // namespace

// The promotion's steps, which the executor's handlers hold, and with them
// the operation. The error a step returns carries the step's comment, when
// it has one, and the group id.
class PromoteImageLro::Steps {
public:
   explicit Steps(PromoteImageLro* op)
      : self(op)
   {}

   TavError PauseReplicationStep(StateExecutor* ex)
   {
      // Step passes the state data to the body and adds the group id to an error it returns. With
      // a null comment the error keeps just the text given inside the body.
      return Step(ex, nullptr, [&](PromoteImageData* d) -> TavError {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                              "Pause replication for image promote for group %1.", Gid(d));
         Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(d->groupId, true);
         if (!state) {
            return TavError::NewTav(TavErrorCode::NoSuchGroup)
               .SetGroupID(d->groupId)
               .Comment("While pausing replication for promote");
         }
         // Paused only once the group's state was found. CompleteStep resumes both the network and
         // the active group, after a failure as well, so no other step has to.
         TavSrv::PauseClientNetwork(Gid(d));
         if (Kernix::Ref<GroupClientHandler> handler = HandlerOf(state)) {
            handler->PauseActiveGroup();
         }
         return MoveOn(self.get(), ex, 1, kCancelExisting);
      });
   }

   TavError CancelExistingStep(StateExecutor* ex)
   {
      return Step(ex, nullptr, [&](PromoteImageData*) { return self->CancelExistingPromotedImageStep(ex); });
   }

   TavError PromoteDisksStep(StateExecutor* ex)
   {
      return Step(ex, "On promoting disks step", [&](PromoteImageData*) { return self->PromoteDisksStep(ex); });
   }

   TavError RevertTestImageStep(StateExecutor* ex)
   {
      return Step(ex, "On reverting test image", [&](PromoteImageData* d) -> TavError {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                              "Reverting active image during test promote for group %1.", Gid(d));
         // Set before the lookup and the revert, because a revert that fails may already have
         // removed part of the image. If only the lookup fails, the flag is set over an untouched
         // image, and ErrorStep finds that out by examining it.
         d->revertBegun = true;
         Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(d->groupId);
         if (!group) {
            return TavError::NewTav(TavErrorCode::NoSuchGroup)
               .SetGroupID(d->groupId)
               .Comment("While removing test image during promote");
         }
         if (TavError err = group->RevertActiveImage(true, {})) {
            return err.Comment("On reverting test image").SetGroupID(d->groupId);
         }
         return MoveOn(self.get(), ex, 95, kDatabaseFix);
      });
   }

   TavError DatabaseFixStep(StateExecutor* ex)
   {
      return Step(ex, "On marking instance promoted", [&](PromoteImageData* d) -> TavError {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Finalizing promoted image %1 for group %2.",
                              d->image->GetInstanceId(), Gid(d));
         // Done only after the revert succeeded. When the marking fails, the writes live in the
         // promoted disks alone, so ErrorStep goes on to FinishAfterRevert instead of undoing
         // them.
         if (TavError err = d->db.MarkInstancePromoted(d->image->GetInstanceKey(), true)) {
            return err.Comment("On marking instance promoted");
         }
         return MoveOn(self.get(), ex, 98, kResumeReplication);
      });
   }

   TavError ResumeReplicationStep(StateExecutor* ex)
   {
      return Step(ex, nullptr, [&](PromoteImageData* d) -> TavError {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                              "Resume replication for image promote for group %1.", Gid(d));
         // Nothing is resumed here; the step only moves on, and CompleteStep does the resuming,
         // which it must do for failed runs too.
         return MoveOn(self.get(), ex, 99, kComplete);
      });
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      PromoteImageData* d = DataOf(ex);
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                           "Promote image encountered an error for group %1: %2", Gid(d), ex->GetStatus().Summarize());
      // No step after the instance was marked promoted fails, so the
      // instance is not promoted here.
      std::vector<PromoteDiskParams> promoted;
      {
         std::lock_guard<std::mutex> lock(d->lock);
         // Taking the list out under the lock lets the cleanup below, which works on disks, run
         // without holding it.
         promoted.swap(d->promoted);
      }
      // Before the revert began the image cannot have been touched by this run, so the check is
      // skipped and the disks are undone. Once it began, they are undone only if the image is
      // shown to be intact; otherwise undoing would destroy the last copy of the writes.
      if (d->revertBegun && !TestImageIntact(d)) {
         FinishAfterRevert(ex, d);
      } else {
         // The test image still holds the test run's writes: the promoted
         // disks are a second copy, and the promotion can be asked again.
         for (const PromoteDiskParams& p : promoted) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                                 "Undoing the promotion of disk %1 for group %2 after the image promotion failed",
                                 ::ToString(p.disk.diskID), Gid(d));
            // A failed cleanup is logged and the loop goes on, so that one stubborn disk does not
            // leave the others promoted.
            PromoteDiskLro::CleanupPromote(p).Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
         }
         if (d->revertBegun) {
            TavError status = ex->GetStatus();
            status.Comment("The test run's writes are still in the test image of instance %1; the promotion can be "
                           "asked again",
                           d->image->GetInstanceId());
            ex->SetStatus(status.SetGroupID(d->groupId));
         }
      }
      // The error has been dealt with, so this step itself succeeds. The failure stays in the
      // executor's status, where CompleteStep reads it.
      ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   TavError CompleteStep(StateExecutor* ex)
   {
      PromoteImageData* d = DataOf(ex);
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Completing promote image for group %1",
                           Gid(d));
      if (Kernix::Ref<GroupClientHandler> handler = HandlerOf(ObjectRegistry<GroupState>::Get(d->groupId, true))) {
         // Runs after success and after failure alike. The handler is looked up again, since the
         // group's state may have gone or changed its handler since the pausing step.
         handler->ResumeActiveGroup();
      }
      TavSrv::ResumeClientNetwork(Gid(d));
      // Let go before the result is published, so that this context no longer holds the image when
      // the caller learns of the end.
      d->image = nullptr;
      ex->Terminate();
      const TavError status = ex->GetStatus();
      // Progress reaches 100 only without an error. That includes a run that failed in between and
      // was finished by FinishAfterRevert, which resets the status.
      if (!status) {
         self->SetProgress(100);
      }
      self->Complete(LroResult(status));
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<PromoteImageLro> self;

private:
   // The test image is being removed (or is gone), so the promoted disks
   // hold the only copy of the test run's writes, and nothing of them is
   // undone. The revert and the marking of the instance are tried again;
   // what stays undone is finished by the next refresh of the group's
   // instances or its next load, which find the promoted disks without a
   // test image that holds the writes (they stay pinned until then).
   // The status says which of the two holds.
   void FinishAfterRevert(StateExecutor* ex, PromoteImageData* d)
   {
      const DbKey key = d->image->GetInstanceKey();
      const std::string instance = d->image->GetInstanceId();
      if (Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(d->groupId)) {
         // The outcome is only logged, because the lookup of the image's row below decides whether
         // the image is gone.
         group->RevertActiveImage(true, {}).Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
      }
      DbGroupImage row;
      // Only a definite "not found" counts as gone. A row that is still there, or a database
      // error, leaves this false, and the operation then ends with an error even if the marking
      // works.
      const bool imageGone = d->db.GetGroupImage(key, row).IsTavCode(TavErrorCode::DbObjectNotFound);
      TavError mark = d->db.MarkInstancePromoted(key, true);
      // One attempt was made above and one follows each pause, so there are at most four, with 100
      // + 300 + 900 = 1300 ms of waiting in total. If the second attempt succeeds, only the first
      // 100 ms are spent.
      for (const std::chrono::milliseconds pause : kMarkRetryPauses) {
         if (!mark) {
            break;
         }
         mark.Ignored(TavLogger::MiscLog(), Logger::LEVEL_WARNING);
         std::this_thread::sleep_for(pause);
         mark = d->db.MarkInstancePromoted(key, true);
      }
      TavError status = ex->GetStatus();
      if (!mark && imageGone) {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                              "Finished promoting image %1 for group %2 after: %3", instance, Gid(d),
                              status.Summarize());
         // Everything the promotion was to achieve is done, so the error that led here is dropped
         // and the operation ends as a success.
         ex->SetStatus(TavError::NONE);
         return;
      }
      if (!mark) {
         status.Comment("Instance %1 is promoted with the test run's writes; its test image is removed when the "
                        "group is next loaded",
                        instance);
      } else {
         mark.Ignored(TavLogger::MiscLog(), Logger::LEVEL_ERROR);
         status.Comment("The test run's writes are kept in the promoted disks of instance %1, which is marked "
                        "promoted when the group's instances are next refreshed or the group is next loaded",
                        instance);
      }
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Promoting image %1 for group %2: %3", instance,
                           Gid(d), status.Summarize());
      ex->SetStatus(status.SetGroupID(d->groupId));
   }

   template <class Body>
   TavError Step(StateExecutor* ex, const char* comment, Body body)
   {
      TavError e = body(DataOf(ex));
      return Annotate(e, comment, self->_groupId);
   }
};

constinit const StateExecutor::StateTable<PromoteImageLro::Steps> PromoteImageLro::Steps::kStates{
   kPauseReplication,
   {
      {kPauseReplication, "kPauseReplication", &Steps::PauseReplicationStep},
      {kCancelExisting, "kCancelExisting", &Steps::CancelExistingStep},
      {kPromoteDisks, "kPromoteDisks", &Steps::PromoteDisksStep},
      {kRevertTestImage, "kRevertTestImage", &Steps::RevertTestImageStep},
      {kDatabaseFix, "kDatabaseFix", &Steps::DatabaseFixStep},
      {kResumeReplication, "kResumeReplication", &Steps::ResumeReplicationStep},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

std::string PromoteImageStateName(int state) { return PromoteImageLro::Steps::kStates.Name(state); }

PromoteImageLro::PromoteImageLro(ReplicaGroupImageImpl* image, DoneCallback done)
   : TavAsyncLro(true, LroTarget::Group(image->GetGroupState()->GetGroupId()), kNoProgressEventsSec,
                 TavWorkQueue::ConsolidationWorkQueue, std::move(done)),
     _groupId(image->GetGroupState()->GetGroupId())
{
   Kernix::Ref<Kernix::System::WorkQueue> queue;
   new TavWorkQueueProxy(queue, TavWorkQueue::ConsolidationWorkQueue, true);
   _executor = StateExecutor::Create(StateExecutor::kImagePromotion, "promote-group-" + ::ToString(_groupId),
                                     kPromoteGroupRetry, queue.get());
   // The state data takes its own reference on the image, so the image stays alive from the
   // construction of the operation, not just from its first step.
   _executor->SetStateData(Kernix::Ref<StateExecutor::StateData>(new PromoteImageData(image, _groupId)));
   _executor->SetLogContext(StateExecutor::CallerLogContext());
}

PromoteImageLro::~PromoteImageLro() = default;

void PromoteImageLro::OnCompleted()
{
   // The context holds the group database and the image; neither outlives
   // the operation's result. The handlers hold this operation, which holds
   // the executor: dropping them lets both go.
   if (_executor) {
      _executor->Detach();
   }
}

TavError PromoteImageLro::CancelExistingPromotedImageStep(StateExecutor* ex)
{
   PromoteImageData* d = DataOf(ex);
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                        "Canceling any promoted instance for group %1 during promote.", Gid(d));
   // The next state and the wait are set before the cancel operation starts, because its callback
   // may run before RunInt returns and must find the executor already waiting.
   ex->TransitionTo(kPromoteDisks);
   ex->TransitionAsync();
   Kernix::Ref<StateExecutor> exRef(ex);
   const Tav_UUID groupId = _groupId;
   Kernix::Ref<CancelPromoteImageLro> cancel(new CancelPromoteImageLro(groupId, true, [exRef, groupId](TavLro* done) {
      PromoteImageData* data = DataOf(exRef.get());
      if (data != nullptr) {
         // Drops the reference to the finished operation. It holds this callback, which holds the
         // executor, which holds this data, so keeping it would leave them all referring to one
         // another.
         data->cancel = nullptr;
      }
      const LroResult r = done->GetResult();
      TavError err = r.error;
      const std::string label = CancelPromoteImageLro::DemotedLabel(r);
      // An empty label means that no promoted instance was demoted, so the group object need not
      // be told and its absence is no error.
      if (!err && !label.empty()) {
         if (Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(groupId)) {
            group->DemoteInstance(label);
         } else {
            err = TavError::NewTav(TavErrorCode::NoSuchGroup)
                     .SetGroupID(groupId)
                     .Comment("While marking instance as no longer promoted");
         }
      }
      if (err) {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR,
                              "Cannot cancel existing promoted instance for group %1: %2", ::ToString(groupId),
                              err.Summarize());
         // Recorded before the notification below, so that the executor wakes up to the failure
         // and does not go on to promote disks.
         exRef->Error(err);
      }
      // Names the step that was waiting, not the one to run next; that was chosen by TransitionTo.
      // It is sent on failure too, since otherwise the executor would wait forever.
      exRef->TransitionNotify(kCancelExisting);
   }));
   d->cancel = cancel;
   // The return value is only logged; what the promotion acts on is the result the callback reads.
   cancel->RunInt().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
   return TavError::NONE;
}

TavError PromoteImageLro::PromoteDisksStep(StateExecutor* ex)
{
   PromoteImageData* d = DataOf(ex);
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Promoting disks for image %1 for group %2.",
                        d->image->GetInstanceId(), Gid(d));
   std::vector<PromoteDiskParams> params;
   if (TavError err = DisksToPromote(d, params)) {
      Annotate(err, "On preparing disks to promote", _groupId);
      return err.Comment("On promoting disks");
   }

   Kernix::Ref<PromoteImageLro> self(this);
   Kernix::Ref<StateExecutor> exRef(ex);
   std::map<Tav_DiskUUID, Kernix::Ref<PromoteDiskLro>> toStart;
   // Every operation is built and added as a child before any is started, so a disk whose size
   // cannot be read ends the step with no promotion under way.
   for (const PromoteDiskParams& p : params) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO, "Test promote for group %1 (disk: %2)", Gid(d),
                           ::ToString(p.disk.diskID));
      uint64_t size = 0;
      if (TavError err = FileSystemDisk::QueryDiskSize(p.imageDisk, size)) {
         return err.SetDiskID(p.disk.diskID).Comment("On query disk capacity for promote");
      }
      const Tav_DiskUUID diskId = p.disk.diskID;
      Kernix::Ref<PromoteDiskLro> disk(new PromoteDiskLro(p, [self, exRef, diskId, p](TavLro* done) {
         const bool cancelRequested = self->IsCancelRequested();
         PromoteImageData* data = DataOf(exRef.get());
         if (data == nullptr) {
            return;
         }
         const TavError result = done->GetResult().error;
         std::unique_lock<std::mutex> lock(data->lock);
         // Erasing and testing for emptiness happen under one lock, so exactly one callback finds
         // the map empty. With three disks, the first two to finish leave entries behind and
         // return, and the third wakes the executor.
         data->disks.erase(diskId);
         if (!result) {
            // Remembered even if another disk has already failed, since ErrorStep needs every disk
            // that was promoted in order to undo it.
            data->promoted.push_back(p);
         } else {
            if (!data->diskError) {
               data->diskError = result;
            } else {
               TavError later = result;
               later.Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
            }
         }
         if (data->disks.empty()) {
            const TavError first = data->diskError;
            lock.unlock();
            // A failure is passed on only after the last disk has finished. By then no promotion
            // is still running and the list of promoted disks is complete, which the undoing in
            // ErrorStep depends on.
            if (first) {
               exRef->Error(first);
            } else {
               self->SetProgress(90);
            }
            exRef->TransitionNotify(kPromoteDisks);
            return;
         }
         if (cancelRequested) {
            // The operations are copied out so that Cancel is called without the lock. Cancelling
            // may complete an operation on the spot, and its callback would then wait for the
            // mutex this thread holds. The references also keep the operations alive once they
            // leave the map.
            std::vector<Kernix::Ref<PromoteDiskLro>> remaining;
            for (const auto& [id, lro] : data->disks) {
               remaining.push_back(lro);
            }
            lock.unlock();
            for (const Kernix::Ref<PromoteDiskLro>& lro : remaining) {
               lro->Cancel();
            }
         }
      }));
      // Progress is weighted by size. A disk of 1048576 bytes weighs 1049576 and an empty one
      // 1000, so even the smallest has a share; the operation's own part is 1000 as well.
      disk->SetWeight(static_cast<float>(size) + 1000.0F);
      AddChild(disk.get());
      toStart[diskId] = disk;
   }
   SetOwnWeight(1000.0F);
   ex->TransitionTo(kRevertTestImage);
   // Without disks the executor is not made to wait, since no callback would ever wake it; it goes
   // on to the state set above.
   if (toStart.empty()) {
      return TavError::NONE;
   }
   {
      std::lock_guard<std::mutex> lock(d->lock);
      // The whole map is in place before the first operation starts. Filled one by one, it could
      // become empty after an early finisher while others had yet to start. The loops below walk
      // toStart because callbacks erase from this copy.
      d->disks = toStart;
   }
   ex->TransitionAsync();
   for (const auto& [id, lro] : toStart) {
      lro->RunInt().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
   }
   // A cancel that came before the disk promotions were children reached
   // none of them.
   if (IsCancelRequested()) {
      for (const auto& [id, lro] : toStart) {
         lro->Cancel();
      }
   }
   return TavError::NONE;
}

void PromoteImageLro::DoAsyncWork()
{
   PromoteImageData* data = DataOf(_executor.get());
   // The steps use the database without routing it, so this comes before they start. On failure no
   // step has run and nothing is paused, so the operation is completed directly, without ErrorStep
   // or CompleteStep.
   if (TavError err = DistDb::Route(data->db, _groupId)) {
      err.Comment("On opening database for test image disk promote.").SetGroupID(_groupId);
      data->image = nullptr;
      Complete(LroResult(err));
      return;
   }
   Steps::kStates.Start(_executor.get(), std::make_shared<Steps>(this));
}

} // namespace TavServer
