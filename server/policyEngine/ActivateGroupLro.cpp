/*
 * Activates a replication group on its target as a chain of states run by a StateExecutor. The
 * normal path marks the group as activating, reads missing disk generations from the daemon,
 * begins the activation on the target, stores the generations the target answered with and then
 * completes the activation. A step that starts asynchronous work names the next state, and its
 * completion resumes the machine with ContinueMachine, after reporting a failure through Error.
 * The target's answer passes between steps in ActivateGroupData, while the group's own state,
 * policy and disks are reached under the group's lock. An error that arrives once the begin step
 * is complete leads through a deactivation on the target before the operation finishes.
 */
#include "server/policyEngine/ActivateGroupLro.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/host/WydConnection.h"
#include "server/policyEngine/DeactivateGroupLro.h"
#include "server/policyEngine/SourceReplicationGroup.h"
#include "shared/TavErrorStackFilter.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;
using PersistentDataOp = Uq::ProtectionService::PersistentDataOp;
using BeginOp = TavServer::TransportServiceClient::BeginActivateGroupOp;
using CompleteOp = TavServer::TransportServiceClient::CompleteActivateGroupOp;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// A normal run goes through 101, 102, 103, 104, 105 and 107. State 106 is entered only from
// ErrorStep.
enum State : int {
   kActivatePrepare = 101,
   kReadDiskState = 102,
   kBeginActivate = 103,
   kStoreGenerations = 104,
   kCompleteActivate = 105,
   kDeactivateGroup = 106,
   kComplete = 107,
};

// Reading and storing use this same key, so the generations one activation stores are the ones a
// later one asks for.
constexpr const char* kGenerationsKey =
   Uq::VirtualMachineDiskPersistentDataItem::VIRTUALMACHINEPERSISTENTDATAKEY_DISKGENERATIONS;

template <class... Args>
void Log(int level, const char* format, const Args&... args)
{
   Logger* log = TavLogger::PolicyEngineLog();
   // The level is tested before formatting, so a suppressed line is never formatted. Its arguments
   // are still evaluated by the caller, including calls such as Summarize.
   if (log->ShouldLog(level))
      Kernix::Service::Log(log, level, format, args...);
}

class ActivateGroupData : public StateExecutor::StateData {
public:
   explicit ActivateGroupData(SourceReplicationGroup* g)
      : group(g)
   {}
   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}
   Kernix::Ref<SourceReplicationGroup> group;
   // Null until the completion of the begin step sets it. StoreGenerations takes its own reference
   // from here.
   Kernix::Ref<BeginOp::TaskResult> beginResult;
};

// The cast is unchecked and relies on the ActivateGroupLro constructor having given the executor
// an ActivateGroupData.
ActivateGroupData* DataOf(StateExecutor* ex) { return static_cast<ActivateGroupData*>(ex->GetStateData().get()); }

std::string GenerationsText(const SourceDiskRecord& disk)
{
   // Previous comes first, then current: 7 and 8 become "7,8", the order ParseDiskGenerations
   // reads them back in.
   return std::to_string(disk.previousGeneration) + "," + std::to_string(disk.currentGeneration);
}

// The target's answer applied to a disk set: a disk marked as needing a
// full sync stays marked.
void MergeBeginResult(const BeginOp::TaskResult* result, SourceDiskSet& disks)
{
   // Without an answer or a disk list the set stays as it is, and StoreGenerations then writes the
   // generations the group already had.
   if (!result || !result->disks)
      return;
   for (size_t i = 0; i < result->disks->size(); ++i) {
      const BeginOp::ActivateGroupDiskResult* r = (*result->disks)[i];
      // The match is by disk id, not by the device key the set is iterated with. Null entries and
      // disks that are not in this set are skipped, as the group's disks can change between the
      // request and the answer.
      SourceDiskRecord* disk = r ? disks.FindDiskId(r->diskId) : nullptr;
      if (!disk)
         continue;
      if (r->needsFullSync)
         disk->needsFullSync = true;
      // Both generations are replaced whether or not the target asked for a full sync.
      disk->previousGeneration = static_cast<uint64_t>(r->previousGeneration);
      disk->currentGeneration = static_cast<uint64_t>(r->currentGeneration);
   }
}

TavError FailedTaskError(Orv::TaskInfo* info)
{
   return TavServer::WydErrorFromFault(info ? info->fault.get() : nullptr);
}

} // namespace

// Takes the first two non-empty pieces between commas and ignores further ones. "7,8" and
// ",7,,8,9" both give 7 and 8, while "7" and "7,x" are errors. The outputs are written only after
// both numbers have parsed, so on an error the caller's values are untouched.
TavError ParseDiskGenerations(const std::string& value, uint64_t& previous, uint64_t& current)
{
   std::vector<std::string> pieces;
   size_t start = 0;
   // The comparison includes the end, so an empty value or a trailing comma runs one more pass
   // with an empty piece, which is skipped. With no comma left, start becomes size + 1 and the
   // loop ends.
   while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos)
         comma = value.size();
      if (comma > start)
         pieces.push_back(value.substr(start, comma - start));
      start = comma + 1;
   }
   // Fewer than two numbers is as unreadable as a piece that is no number.
   if (pieces.size() < 2)
      return TavError::New().Comment("Disk generations '%1' do not hold two numbers", value);
   uint64_t parsed[2] = {0, 0};
   for (int i = 0; i < 2; ++i) {
      const std::string& p = pieces[static_cast<size_t>(i)];
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), parsed[i]);
      // from_chars succeeds on a leading number and stops at the first other character, so the
      // pointer check is what rejects "12x". A number too large for 64 bits is reported through
      // ec.
      if (ec != std::errc() || ptr != p.data() + p.size())
         return TavError::New().Comment("Disk generation '%1' is not an unsigned number", p);
   }
   previous = parsed[0];
   current = parsed[1];
   return TavError::NONE;
}

ActivateGroupLro::ActivateGroupLro(SourceReplicationGroup* group, DoneCallback done)
   : ReplicationGroupLro(group, EventOrigin::System, std::move(done))
{
   // This only creates the executor and its data, and no step runs before DoAsyncWork. The data
   // holds its own reference to the group.
   CreateExecutor(StateExecutor::kGroupActivation, "act-" + GroupIdText(), kActivateGroupRetry, true, false,
                  Kernix::Ref<StateExecutor::StateData>(new ActivateGroupData(group)));
}

// The activation's steps. The executor's handlers hold them, and with them
// the operation; a completion keeps its own copies of the group and its id.
class ActivateGroupLro::Steps {
public:
   explicit Steps(ActivateGroupLro* op)
      : self(op),
        group(op->Group()),
        id(op->GroupIdText())
   {}

   TavError ActivatePrepare(StateExecutor* ex)
   {
      WriteLock lock(group->Lock());
      Log(Logger::LEVEL_VERBOSE, "Begin prepare activating group %1", id);
      // The check and the state change below share one write lock, so the group cannot be marked
      // destroyed between them.
      if (group->IsDestroyedLocked()) {
         Log(Logger::LEVEL_VERBOSE, "Group %1 is being destroyed, cancel group begin activation", id);
         return CanceledByUser().Comment("Group '%1' destroying on activate prepare", id);
      }
      // The state to return to is saved once. If this step runs again, the group is already
      // activating or has a saved state, and the earlier value is kept. Saving again would record
      // the activating state, and completion would put the group back into it.
      if (group->GetStateLocked() != GROUP_STATE_ACTIVATING && !group->StateToRestoreLocked())
         group->StateToRestoreLocked() = group->GetStateLocked();
      group->SetStateLocked(GROUP_STATE_ACTIVATING);
      ex->TransitionTo(kReadDiskState);
      return TavError::NONE;
   }

   TavError ReadDiskState(StateExecutor* ex)
   {
      // Named before anything else, so the early return for nothing to read and the completion
      // both lead to the begin step.
      ex->TransitionTo(kBeginActivate);
      Log(Logger::LEVEL_VERBOSE, "Begin reading disk state for group %1", id);
      PersistentDataOp::ReadSpec spec;
      {
         ReadLock lock(group->Lock());
         Uq::ProtectedEntityPersistentOptions options;
         for (const auto& [key, disk] : group->ConfiguredDisksLocked()) {
            // A zero in either generation counts as unknown. A disk with 7 and 0 is asked for, one
            // with 7 and 8 is left out.
            if (disk.previousGeneration != 0 && disk.currentGeneration != 0)
               continue;
            Uq::VirtualMachineDiskPersistentDataItem item;
            item.deviceKey = key;
            item.items.push_back({kGenerationsKey, ""});
            options.persistentDataItems.push_back(std::move(item));
         }
         // Returning before TransitionAsync means there is no completion to wait for, and the
         // executor goes on to the next state.
         if (options.persistentDataItems.empty())
            return TavError::NONE;
         spec.entity = group->BuildProtectedEntityLocked();
         spec.policyString = group->PolicyLocked()->policyString;
         spec.persistentOptions.push_back(std::move(options));
      }
      // The lock is released before the backend is called. The completion takes the write lock,
      // and a shared_mutex cannot be taken again by a thread that already holds it.
      PersistentDataOp op;
      TavError err = GetSourceGroupOpsBackend().readPersistentData(group.get(), spec, op);
      if (err) {
         err.Comment("On read disk state invoke");
         Log(Logger::LEVEL_ERROR, "Failed to start reading disk state for group %1: %2", id, err.Summarize());
         return err;
      }
      // From here the end of the step is signalled by ContinueMachine and not by the return. The
      // completion is attached only by followTask below, so it cannot run before this call.
      ex->TransitionAsync();
      // The captured reference keeps the executor alive until the completion has run.
      Kernix::Ref<StateExecutor> exRef(ex);
      auto done = [group = group, id = id, exRef](Orv::TaskInfo* info, Zulat::MethodFault*) {
         Log(Logger::LEVEL_VERBOSE, "Reading disk state completed for group %1", id);
         if (!info) {
            TavError err = TavServer::WydErrorFromFault(nullptr);
            err.Comment("On disk state read complete exception").Comment("For group '%1'", id);
            Log(Logger::LEVEL_ERROR, "Exception while reading disk state for group %1: %2", id, err.Summarize());
            Log(Logger::LEVEL_ERROR, "Failed to read disk state for group %1: %2", id, err.Summarize());
            exRef->Error(err);
         } else if (info->state == Orv::TaskInfo::error) {
            // The disks keep the generations they had.
            Log(Logger::LEVEL_ERROR, "Task error while reading disk state for group %1: %2", id,
                FailedTaskError(info).Summarize());
         } else if (info->result) {
            PersistentDataOp::TaskResult result = PersistentDataOp::TaskResult::FromNode(*info->result);
            const auto& options = result.GetPePersistentOptions();
            // Only the first options entry is looked at, because the request put all its disks
            // into one.
            if (!options.empty() && !options[0].GetPersistentDataItems().empty()) {
               WriteLock lock(group->Lock());
               for (const auto& item : options[0].GetPersistentDataItems()) {
                  // The lock was free while the read ran, so a disk in the answer may have left
                  // the group by now.
                  SourceDiskRecord* disk = group->ConfiguredDisksLocked().FindKey(item.deviceKey);
                  if (!disk)
                     continue;
                  // A disk the daemon holds nothing for yet (a first
                  // activation) keeps its generations: the target then asks
                  // for its full sync.
                  if (item.GetItems().empty() || item.GetItems()[0].value.empty())
                     continue;
                  uint64_t previous = 0;
                  uint64_t current = 0;
                  TavError err = ParseDiskGenerations(item.GetItems()[0].value, previous, current);
                  // One unreadable value fails the activation. Disks handled before it keep the
                  // generations just read, and the rest of the answer is not looked at.
                  if (err) {
                     err.Comment("On reading generations from WYD").Comment("Group: %1", id);
                     Log(Logger::LEVEL_ERROR, "Failed to read disk generations: %1", err.Summarize());
                     exRef->Error(err);
                     break;
                  }
                  disk->previousGeneration = previous;
                  disk->currentGeneration = current;
               }
            }
         }
         // Runs on every path through the completion, since the machine waits for it, and after
         // the write lock has gone out of scope, because the next step locks the group again.
         ContinueMachine(exRef.get());
      };
      // With no task to follow, the completion would never be called, so the machine is resumed
      // directly and the disks keep what they have.
      if (op.task)
         GetSourceGroupOpsBackend().followTask(group.get(), *op.task, nullptr, done);
      else
         ContinueMachine(ex);
      return TavError::NONE;
   }

   TavError BeginActivate(StateExecutor* ex)
   {
      Log(Logger::LEVEL_VERBOSE, "Begin transport activate for group %1", id);
      ex->TransitionTo(kStoreGenerations);
      // Set before the backend call, because the completion may call ContinueMachine before that
      // call returns.
      ex->TransitionAsync();
      Kernix::Ref<BeginOp::Spec> spec(new BeginOp::Spec());
      {
         ReadLock lock(group->Lock());
         Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy = group->PolicyLocked();
         spec->groupId = id;
         spec->instanceUuid = group->GetVmInstanceUuid();
         spec->targetIp = policy->targetAddress;
         spec->targetPort = policy->targetPort;
         spec->secure = true;
         // The policy holds a level, the target is told only on or off: a level above 0 turns
         // compression on.
         spec->compress = policy->compression > 0;
         // Every configured disk is sent, including those whose generations are still 0 after the
         // read step.
         for (const auto& [key, disk] : group->ConfiguredDisksLocked()) {
            Kernix::Ref<BeginOp::ActivateGroupDiskSpec> d(new BeginOp::ActivateGroupDiskSpec());
            d->diskId = disk.diskId;
            d->capacityBytes = disk.capacity;
            d->currentGeneration = static_cast<long>(disk.currentGeneration);
            d->previousGeneration = static_cast<long>(disk.previousGeneration);
            spec->GetDisks()->push_back(d.get());
         }
      }
      Kernix::Ref<StateExecutor> exRef(ex);
      GetSourceGroupOpsBackend().beginActivate(
         group.get(), spec.get(),
         [group = group, id = id, exRef](TavError err, BeginOp::Result*, BeginOp::TaskResult* result) {
            Log(Logger::LEVEL_VERBOSE, "Begin transport activate complete for group %1", id);
            if (!err) {
               Log(Logger::LEVEL_VERBOSE, "Begin activate done for group %1", id);
               if (ActivateGroupData* data = DataOf(exRef.get()))
                  data->beginResult = result;
            } else {
               err.Comment("Group begin activate result for %1", id);
               Log(Logger::LEVEL_ERROR, "Failed to begin transport activate for group %1: %2", id,
                   TavShared::SummaryForLine(err, id));
               exRef->Error(err);
            }
            ContinueMachine(exRef.get());
         });
      return TavError::NONE;
   }

   TavError StoreGenerations(StateExecutor* ex)
   {
      Log(Logger::LEVEL_VERBOSE, "Begin store generations for group %1", id);
      ActivateGroupData* data = DataOf(ex);
      // The completion captures this reference, so the text sent to the daemon and the later
      // change to the disk records come from the same answer.
      Kernix::Ref<BeginOp::TaskResult> result = data->beginResult;
      PersistentDataOp::UpdateSpec spec;
      {
         ReadLock lock(group->Lock());
         if (group->IsDestroyedLocked()) {
            Log(Logger::LEVEL_ERROR, "Begin store generations canceled for group %1. Destroying.", id);
            return CanceledByUser().Comment("Group '%1' destroying on store generations", id);
         }
         // The answer is merged into a copy to build the text for the daemon. If a disk holds 7
         // and 8 and the target answers 8 and 9, the daemon is sent "8,9" while the group's record
         // stays at 7 and 8. If the store fails, the record is still unchanged.
         SourceDiskSet copy = group->ConfiguredDisksLocked();
         MergeBeginResult(result.get(), copy);
         Uq::ProtectedEntityPersistentOptions options;
         for (const auto& [key, disk] : copy) {
            Uq::VirtualMachineDiskPersistentDataItem item;
            item.deviceKey = key;
            item.items.push_back({kGenerationsKey, GenerationsText(disk)});
            options.persistentDataItems.push_back(std::move(item));
         }
         spec.entity = group->BuildProtectedEntityLocked();
         spec.policyString = group->PolicyLocked()->policyString;
         spec.persistentOptions.push_back(std::move(options));
      }
      PersistentDataOp op;
      TavError err = GetSourceGroupOpsBackend().updatePersistentData(group.get(), spec, op);
      if (err) {
         err.Comment("On storing disk generations for group %1", id);
         Log(Logger::LEVEL_ERROR, "Failed to initiate storing disk generations for group %1: %2", id, err.Summarize());
         return err;
      }
      ex->TransitionTo(kCompleteActivate);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      auto done = [group = group, id = id, exRef, result](Orv::TaskInfo* info, Zulat::MethodFault*) {
         Log(Logger::LEVEL_VERBOSE, "Store generations complete for group %1", id);
         TavError err;
         if (!info) {
            err = TavServer::WydErrorFromFault(nullptr);
            err.Comment("On store generations complete exception").Comment("For group '%1'", id);
            Log(Logger::LEVEL_ERROR, "Exception while storing generations for group %1: %2", id, err.Summarize());
         } else if (info->state == Orv::TaskInfo::error) {
            // A failed task ends the activation here, unlike in the read step, since the target's
            // generations would not be known to be stored.
            err = FailedTaskError(info);
            err.Comment("On store generations complete task result").Comment("For group '%1'", id);
            Log(Logger::LEVEL_ERROR, "Task error while storing generations for group %1: %2", id, err.Summarize());
         }
         if (!err) {
            // Only generations the daemon holds may reach the disk records.
            WriteLock lock(group->Lock());
            // Merged again into the group's current set. Assigning the earlier copy would undo
            // changes made to the disks while the store ran.
            MergeBeginResult(result.get(), group->ConfiguredDisksLocked());
         } else {
            // The error must be set before ContinueMachine, which would otherwise go on to
            // complete the activation.
            exRef->Error(err);
         }
         ContinueMachine(exRef.get());
      };
      // A store without a task counts as failed: the null info takes the error branch of the
      // completion. The read step simply goes on in the same case.
      if (op.task)
         GetSourceGroupOpsBackend().followTask(group.get(), *op.task, nullptr, done);
      else
         done(nullptr, nullptr);
      return TavError::NONE;
   }

   TavError CompleteActivate(StateExecutor* ex)
   {
      Log(Logger::LEVEL_VERBOSE, "Complete transport activation for group %1", id);
      {
         // The lock covers only this check and is released before the backend call, whose
         // completion needs the write lock.
         ReadLock lock(group->Lock());
         if (group->IsDestroyedLocked()) {
            Log(Logger::LEVEL_VERBOSE, "Group %1 is being destroyed, cancel complete transport activate", id);
            return CanceledByUser().Comment("Group '%1' destroying on store generations", id);
         }
      }
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      Kernix::Ref<CompleteOp::Spec> spec(new CompleteOp::Spec());
      spec->groupId = id;
      Kernix::Ref<StateExecutor> exRef(ex);
      GetSourceGroupOpsBackend().completeActivate(
         group.get(), spec.get(),
         [group = group, id = id, exRef](TavError err, CompleteOp::Result*, CompleteOp::TaskResult*) {
            {
               WriteLock lock(group->Lock());
               Log(Logger::LEVEL_VERBOSE, "Transport activation complete for group %1", id);
               // A saved state is put back on success and on failure alike. With none saved, the
               // group becomes inactive on success and gets the none state on failure. Only
               // success marks it connected.
               std::optional<uint32_t>& restore = group->StateToRestoreLocked();
               if (!err) {
                  Log(Logger::LEVEL_VERBOSE, "Done with complete activation for group %1", id);
                  group->SetStateLocked(restore ? *restore : static_cast<uint32_t>(GROUP_STATE_INACTIVE));
                  group->SetConnectedLocked(true);
                  Log(Logger::LEVEL_VERBOSE, "Group %1 is now connected to remote site", id);
               } else {
                  group->SetStateLocked(restore ? *restore : static_cast<uint32_t>(GROUP_STATE_NONE));
               }
               // Cleared so that the next activation saves its own starting state. ActivatePrepare
               // does not replace a value it finds here.
               restore.reset();
            }
            if (err)
               exRef->Error(err);
            ContinueMachine(exRef.get());
         });
      return TavError::NONE;
   }

   TavError DeactivateGroup(StateExecutor* ex)
   {
      Log(Logger::LEVEL_VERBOSE, "Deactivate group %1", id);
      ex->TransitionTo(kComplete);
      ex->TransitionAsync();
      Kernix::Ref<StateExecutor> exRef(ex);
      // The result of the deactivation is not examined, so the operation goes on to its end
      // whether or not the target could undo the activation.
      GetSourceGroupOpsBackend().deactivate(group.get(), id, [exRef](TavError) { ContinueMachine(exRef.get()); });
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      Log(Logger::LEVEL_ERROR, "ActivateGroupLro got error '%1'",
          TavShared::SummaryForLine(ex->GetStatus(), group->GetGroupId()));
      // Once the target began the activation it must be undone there.
      if (ex->DidCompleteState(kBeginActivate) && !ex->DidCompleteState(kDeactivateGroup))
         ex->TransitionTo(kDeactivateGroup);
      else
         ex->TransitionTo(kComplete);
      return TavError::NONE;
   }

   TavError CompleteStep(StateExecutor*)
   {
      // A finished activation, a deactivation and an early error all lead here, so these steps
      // call Finish in this one place.
      self->Finish(TavError::NONE, false);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<Steps> kStates;

   const Kernix::Ref<ActivateGroupLro> self;
   const Kernix::Ref<SourceReplicationGroup> group;
   const std::string id;
};

// A state passed to TransitionTo in the steps needs a row here. constinit makes the table a
// compile-time constant, so it is ready before dynamic initialization runs.
constinit const StateExecutor::StateTable<ActivateGroupLro::Steps> ActivateGroupLro::Steps::kStates{
   kActivatePrepare,
   {
      {kActivatePrepare, "kActivatePrepare", &Steps::ActivatePrepare},
      {kReadDiskState, "kReadDiskState", &Steps::ReadDiskState},
      {kBeginActivate, "kBeginActivate", &Steps::BeginActivate},
      {kStoreGenerations, "kStoreGenerations", &Steps::StoreGenerations},
      {kCompleteActivate, "kCompleteActivate", &Steps::CompleteActivate},
      {kDeactivateGroup, "kDeactivateGroup", &Steps::DeactivateGroup},
      {StateExecutor::kError, &Steps::ErrorStep},
      {kComplete, "kComplete", &Steps::CompleteStep},
   }};

// Steps takes a reference to this operation and the executor's handlers share it, so the operation
// lives on while asynchronous work is pending.
void ActivateGroupLro::DoAsyncWork() { Steps::kStates.Start(Executor().get(), std::make_shared<Steps>(this)); }

} // namespace Tav::PolicyEngine
