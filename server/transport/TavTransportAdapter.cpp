/*
 * Connects group activation requests and the transport library's sync callbacks to one workflow
 * object per group. Beginning an activation creates the workflow and puts it in _begun, completing
 * it moves it to _active, and a sync, state query or deactivation then runs on that same object.
 * While an operation runs its group is also in _busy, which makes most other requests for the
 * group fail at once. One lock guards the three maps and the shutdown flag; callers' completions
 * run after it is released or are posted. The free functions at the end forward to the single
 * published adapter and give a fixed answer when there is none.
 */
#include "server/transport/TavTransportAdapter.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/liberrors/LibErrors.h"
#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/core/BrokerTokenManager.h"
#include "server/core/IoMemoryControl.h"
#include "server/transport/TransportKeys.h"
#include "server/transport/TransportSyncWorkflow.h"
#include "shared/IoServiceThreadPool.h"
#include "shared/JoinableItem.h"
#include "shared/RankLockableObjectImpl.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "wireclient/TavActivateGroupStateContext.h"
#include "wireclient/TavWireProtocolClient.h"

using Kernix::Ref;
using Kernix::Service::Logger;

namespace TavTransport {

namespace {

Logger* L() { return TavLogger::TransportLog(); }

template <class... A>
void Log(int level, const char* fmt, const A&... args)
{
   Kernix::Service::Log(L(), level, fmt, args...);
}

TavError Refusal(const char* reason, const char* operation, const std::string& groupId)
{
   TavError err = TavError::New().Comment(reason).Comment(operation);
   err.SetGroupID(groupId);
   return err;
}

// std::function requires a copyable callable, so everything a posted lambda captures must be
// copyable. The adapter's methods use this to deliver a completion while they hold the lock, since
// a completion called inline could re-enter the adapter.
template <class F>
void Post(F f)
{
   ScheduleJoinableFunc(std::function<void()>(std::move(f)));
}

// The library handles a thread group as an opaque void*. This function and the two below convert
// between that and LumoGroup*, and must agree on the type behind the pointer.
int AllocGroup(int maxThreads, void** group)
{
   return Lumo_AllocateGroupExImpl(maxThreads, 0, "operator()", reinterpret_cast<LumoGroup**>(group));
}

int QueueWork(void* group, UqWorkFn fn, void* arg)
{
   return Lumo_Queue(static_cast<LumoGroup*>(group), -2, fn, arg, 0, 0);
}

void FreeGroup(void* group) { Lumo_FreeGroup(static_cast<LumoGroup*>(group)); }

void CompleteSync(UqSyncData* sync, int status, UqTransportMetadata* list)
{
   int answer = UqTransport_SyncComplete(sync, status, list);
   Log(Logger::LEVEL_VERBOSE, "SyncComplete with status '%1', result (%2: %3)", answer, status,
       UqTransport_StatusToString(answer));
}

class TavTransportAdapter : public Kernix::ObjectImpl {
public:
   using WorkflowMap = std::map<std::string, Ref<TransportSync>>;

   TavTransportAdapter()
      : _lock(new RankLockableObjectImpl())
   {}

   void Register()
   {
      UqTransportCallbacks callbacks{OnRecoveryPrepare, nullptr, nullptr, OnSyncStart, OnSyncCancel};
      UqTransportWorkerTable workers{AllocGroup, QueueWork, FreeGroup};
      // The library gets a raw pointer to this adapter and gives it back to the callbacks as their
      // context, so the adapter must outlive the handle.
      int status = UqTransport_Create(&callbacks, kProviderName, this, &workers, 0, 1, &_handle);
      if (status != 0) {
         Log(Logger::LEVEL_ERROR, "Failed to register transport '%1', error '%2: %3'", kProviderName, status,
             UqTransport_StatusToString(status));
      }
      Log(Logger::LEVEL_INFO, "Transport API handle create complete with status %1", status);
   }

   // ---- group operations ----
   void BeginActivateGroup(Ref<TavTransportGroupOps::ActivateGroupOp> op, ActivateCompletion completion)
   {
      const std::string gid = op->groupId.ToString();
      Kernix::System::ScopedLock g(*_lock);
      // The checks run in order and the first match decides: a group whose sync is running is in
      // both _busy and _active and is reported as busy. Only a group found in none of the maps
      // gets a new workflow.
      const char* reason = nullptr;
      TavError err;
      if (!op->groupId.Valid()) {
         err = TavError::New().Comment("Invalid groupId '%1'", gid);
      } else if (_shutdown) {
         reason = "Shutdown in progress";
      } else if (_busy.count(gid) != 0) {
         reason = "Group busy";
      } else if (_begun.count(gid) != 0) {
         reason = "Group activation has begun";
      } else if (_active.count(gid) != 0) {
         reason = "Group activation is already complete";
      }
      if (reason != nullptr) {
         err = TavError::New().Comment(reason);
      }
      if (err) {
         err.Comment("In BeginActivateGroup");
         err.SetGroupID(gid);
         Post([c = std::move(completion), err] { c(err, TavTransportGroupOps::ActivateGroupResult()); });
         return;
      }
      Log(Logger::LEVEL_TRIVIA, "Starting BeginActivateGroup of groupId '%1' (instanceUuid %2)", gid, op->instanceUuid);
      Log(Logger::LEVEL_TRIVIA, "Target Address: %1, Target Port: %2, Compress: %3, Encrypt: %4", op->targetAddress,
          op->targetPort, op->compress, op->encrypt);
      for (const auto& d : op->disks) {
         Log(Logger::LEVEL_TRIVIA, "Disk list: '%1'", d.diskId.ToString());
      }
      Ref<TransportSync> wf = CreateTransportSyncWorkflow(op);
      // The busy entry goes in before the workflow starts, since the completion below removes it.
      // It also blocks a second activation of the same group in the meantime.
      _busy[gid] = wf;
      Ref<TavTransportAdapter> self(this);
      // The lambda owns references to the adapter and the workflow, so both survive until the
      // completion has run, even if the maps drop the workflow.
      wf->BeginActivateGroup([self, wf, gid, c = std::move(completion)](TavError err) {
         TavTransportGroupOps::ActivateGroupResult result;
         {
            Kernix::System::ScopedLock g(*self->_lock);
            // Has to come before the success test: a cancelled workflow that nevertheless
            // succeeded becomes an error here and must not enter _begun.
            self->CancelCheckLocked(wf, err);
            if (err.IsSuccess()) {
               err = wf->GetActivateGroupResult(result);
               if (err.IsSuccess()) {
                  self->_begun[gid] = wf;
               }
            }
            self->_busy.erase(gid);
         }
         if (err) {
            err.Comment("In BeginActivateGroup");
            err.SetGroupID(gid);
         }
         // Called after the lock is released, so the caller may go straight on to
         // CompleteActivateGroup.
         c(err, result);
      });
   }

   void CompleteActivateGroup(const std::string& gid, Completion completion)
   {
      Kernix::System::ScopedLock g(*_lock);
      TavError err;
      Ref<TransportSync> wf;
      // There are four outcomes: refused, found in _begun with work left to do, already in
      // _active, or unknown. The _active case leaves both err and wf empty, so a repeated request
      // ends in the early return below.
      if (_shutdown) {
         err = Refusal("Shutdown in progress", "In CompleteActivateGroup", gid);
      } else if (_busy.count(gid) != 0) {
         err = Refusal("Group busy", "In CompleteActivateGroup", gid);
      } else if (auto it = _begun.find(gid); it != _begun.end()) {
         wf = it->second;
      } else if (_active.count(gid) == 0) {
         err = Refusal("CompleteActivation group not found", "In CompleteActivateGroup", gid);
      }
      if (err || !wf) {
         // An already complete activation reports success.
         Post([c = std::move(completion), err] { c(err); });
         return;
      }
      Log(Logger::LEVEL_TRIVIA, "Starting CompleteActivateGroup of groupId '%1'", gid);
      _busy[gid] = wf;
      Ref<TavTransportAdapter> self(this);
      wf->CompleteActivateGroup([self, wf, gid, c = std::move(completion)](TavError err) {
         {
            Kernix::System::ScopedLock g(*self->_lock);
            self->CancelCheckLocked(wf, err);
            // A success moves the group from _begun to _active. A failure removes it from _begun
            // as well, so the caller has to begin the activation again.
            if (err.IsSuccess()) {
               self->_active[gid] = wf;
            }
            self->_busy.erase(gid);
            self->_begun.erase(gid);
         }
         if (err) {
            err.Comment("In CompleteActivateGroup");
            err.SetGroupID(gid);
         }
         c(err);
      });
   }

   void DeactivateGroup(const std::string& gid, Completion completion)
   {
      Kernix::System::ScopedLock g(*_lock);
      if (_shutdown) {
         // Deactivation reports success during shutdown, as Unregister cancels or deactivates the
         // remaining workflows itself.
         Post([c = std::move(completion)] { c(TavError::NONE); });
         return;
      }
      // An error of the deactivation is logged and the caller gets TavError::NONE in every case.
      // Exactly one of the branches below takes over this lambda, so the completion is passed on
      // once.
      auto ignored = [gid, c = std::move(completion)](TavError err) {
         if (err) {
            err.Comment("In DeActivateGroup");
            err.SetGroupID(gid);
            err.Ignored(L(), Logger::LEVEL_INFO);
         }
         c(TavError::NONE);
      };
      if (auto it = _busy.find(gid); it != _busy.end()) {
         // The cancelled operation's own completion updates the maps.
         it->second->CancelWithCompletion(TavError::New().Comment("DeactivateGroup"), std::move(ignored));
         return;
      }
      Ref<TransportSync> wf;
      if (auto it = _active.find(gid); it != _active.end()) {
         wf = it->second;
      } else if (auto jt = _begun.find(gid); jt != _begun.end()) {
         wf = jt->second;
      }
      if (!wf) {
         Post([c = std::move(ignored)] { c(TavError::NONE); });
         return;
      }
      _busy[gid] = wf;
      Log(Logger::LEVEL_TRIVIA, "Starting Deactivate of groupId '%1'", gid);
      Ref<TavTransportAdapter> self(this);
      wf->DeactivateGroup([self, gid, c = std::move(ignored)](TavError err) {
         {
            Kernix::System::ScopedLock g(*self->_lock);
            // The group leaves all three maps whether or not the deactivation failed, so that a
            // new BeginActivateGroup is accepted.
            self->_busy.erase(gid);
            self->_active.erase(gid);
            self->_begun.erase(gid);
         }
         c(err);
      });
   }

   void GetServerState(const std::string& gid, ServerStateCompletion completion)
   {
      Kernix::System::ScopedLock g(*_lock);
      const char* reason = nullptr;
      if (_shutdown) {
         reason = "Shutdown in progress";
      } else if (_busy.count(gid) != 0) {
         reason = "Group busy";
      } else if (_active.count(gid) == 0) {
         reason = "Group not active";
      }
      if (reason != nullptr) {
         TavError err = Refusal(reason, "In GetServerState", gid);
         Post([c = std::move(completion), err] { c(err, TavTransportGroupOps::GetServerStateResult()); });
         return;
      }
      Log(Logger::LEVEL_TRIVIA, "Starting GetServerState of groupId '%1'", gid);
      Ref<TransportSync> wf = _active[gid];
      _busy[gid] = wf;
      Ref<TavTransportAdapter> self(this);
      wf->GetServerState([self, wf, gid, c = std::move(completion)](TavError err) {
         TavTransportGroupOps::GetServerStateResult result;
         {
            Kernix::System::ScopedLock g(*self->_lock);
            self->CancelCheckLocked(wf, err);
            if (err.IsSuccess()) {
               err = wf->GetServerStateResult(result);
            }
            self->_busy.erase(gid);
            // A failed or cancelled query also ends the activation: a later sync is refused until
            // the group has been activated again.
            if (err) {
               self->_active.erase(gid);
            }
         }
         if (err) {
            err.Comment("In GetServerState");
            err.SetGroupID(gid);
            result = TavTransportGroupOps::GetServerStateResult();
         }
         c(err, result);
      });
   }

   // False does not prove that the connection is open: it is also the answer during shutdown,
   // while an operation runs and between the two activation steps.
   bool TargetConnectionClosed(const std::string& gid)
   {
      Ref<TransportSync> wf;
      {
         Kernix::System::ScopedLock g(*_lock);
         if (_shutdown || _busy.count(gid) != 0 || _begun.count(gid) != 0) {
            return false;
         }
         auto it = _active.find(gid);
         // No activation held: a sync would be refused as not activated.
         if (it == _active.end()) {
            return true;
         }
         wf = it->second;
      }
      // Asked without the lock: the answer comes from the connection's IO
      // strand, whose callbacks may want the lock.
      return wf->IsConnectionClosed();
   }

   Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo> GetProgressInfo(const std::string& gid)
   {
      Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo> info(
         new Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo());
      Ref<TransportSync> wf;
      {
         Kernix::System::ScopedLock g(*_lock);
         if (!_shutdown) {
            // The busy workflow is asked first, which covers a running sync and an activation
            // still under way. A group resting in _begun is not looked up, so its info keeps the
            // default values.
            if (auto it = _busy.find(gid); it != _busy.end()) {
               wf = it->second;
            } else if (auto jt = _active.find(gid); jt != _active.end()) {
               wf = jt->second;
            }
         }
      }
      if (wf) {
         wf->GetProgress(*info);
      }
      return info;
   }

   // ---- library callbacks ----
   static void OnRecoveryPrepare(void*, UqSyncData*)
   {
      Log(Logger::LEVEL_ERROR, "Unsupported onRecoveryPrepare event.");
   }

   static void OnSyncStart(void* context, UqSyncData* sync, const UqTransportSyncSpec* spec)
   {
      Log(Logger::LEVEL_INFO, "TavTransport SyncStart");
      static_cast<TavTransportAdapter*>(context)->SyncStart(sync, spec);
   }

   // Returns 0 when a workflow was told to cancel and 2 when the sync has none attached.
   static int OnSyncCancel(void* context, UqSyncData* sync, int cancelType)
   {
      Log(Logger::LEVEL_INFO, "TavTransport SyncCancel");
      Log(Logger::LEVEL_VERBOSE, "Received onSyncCancel (type: %1) for UQ handle %2", cancelType,
          static_cast<const void*>(sync));
      return static_cast<TavTransportAdapter*>(context)->SyncCancel(sync, cancelType);
   }

   // ---- shutdown ----
   void Unregister()
   {
      std::vector<Ref<TransportSync>> waits;
      {
         Kernix::System::ScopedLock g(*_lock);
         if (_shutdown) {
            return;
         }
         // Set before anything is cancelled, and under the same lock the operations check it with,
         // so no new operation can slip in after the maps have been scanned.
         _shutdown = true;
         for (auto& [gid, wf] : _busy) {
            Log(Logger::LEVEL_INFO, "Found active workflow %1 during cleanup. Canceling.", gid);
            wf->Cancel(TavError::New().Comment("TavTransport Cleanup"));
            waits.push_back(wf);
         }
         CleanupTransportOpsLocked(_begun, waits);
         CleanupTransportOpsLocked(_active, waits);
      }
      // Waits without the lock, because the workflows' completions need it to update the maps.
      for (auto& wf : waits) {
         wf->WaitForCompletion();
      }
      {
         Kernix::System::ScopedLock g(*_lock);
         waits.clear();
      }
      TavWireProtocolClient_Uninitialize();
      if (_handle != nullptr) {
         // Destroyed after the waits, since a cancelled sync still reports through
         // UqTransport_SyncComplete.
         int status = UqTransport_Destroy(_handle);
         _handle = nullptr;
         if (status != 0) {
            Log(Logger::LEVEL_ERROR, "Failed to destroy transport, error '%1: %2'", status,
                UqTransport_StatusToString(status));
         } else {
            Log(Logger::LEVEL_INFO, "UqTransportDestroy complete.");
         }
      }
   }

private:
   // An operation that succeeded after its workflow was cancelled reports the
   // cancel, and the workflow is then deactivated.
   void CancelCheckLocked(const Ref<TransportSync>& wf, TavError& err)
   {
      // Suppose a DeactivateGroup arrives during a sync that still finishes without error. The
      // sync then reports "Workflow Canceled", the group leaves _active, and the posted call
      // deactivates the workflow. An operation that failed on its own keeps its error and nothing
      // is posted.
      if (err.IsSuccess() && wf->IsCanceled()) {
         err = TavError::New().Comment("Workflow Canceled");
         Ref<TransportSync> w = wf;
         Post([w] { HandleCanceledOp(w); });
      }
   }

   static void HandleCanceledOp(Ref<TransportSync> wf)
   {
      std::string gid = wf->GetGroupId();
      wf->DeactivateGroup(
         [gid](TavError) { Log(Logger::LEVEL_INFO, "HandleCanceledOp completed for group '%1'", gid); });
   }

   // The caller holds the lock. Busy groups are skipped because Unregister has already cancelled
   // them and put them on the wait list.
   void CleanupTransportOpsLocked(WorkflowMap& map, std::vector<Ref<TransportSync>>& waits)
   {
      for (auto& [gid, wf] : map) {
         if (_busy.count(gid) != 0) {
            continue;
         }
         Log(Logger::LEVEL_INFO, "Found paused workflow %1 during cleanup. Deactivating.", gid);
         Ref<TavTransportAdapter> self(this);
         WorkflowMap* from = &map;
         // The callback needs its own copy of the key, because it runs on after the loop variable
         // is gone.
         std::string group = gid;
         wf->DeactivateGroup([self, from, group](TavError) {
            Kernix::System::ScopedLock g(*self->_lock);
            from->erase(group);
         });
         waits.push_back(wf);
      }
   }

   // Translates the library's description of a sync into a SyncOp. An object is returned even on
   // failure, but it is complete only when err is success. After the first error the remaining
   // lookups are skipped, so err keeps the earliest cause. If the group id was read, gidText still
   // carries it for the error report.
   Ref<SyncOp> MakeSyncOp(UqSyncData* sync, const UqTransportSyncSpec* spec, std::string& gidText, TavError& err)
   {
      Ref<SyncOp> op(new SyncOp());
      op->sync = sync;
      UqUuid pe{};
      UqTransportSyncSpec_GetPeId(spec, &pe);
      char peText[37];
      UqUuid_ToString(&pe, peText);
      op->peId = peText;
      op->options = new KvMap();
      op->options->FromMetadata(UqTransportSyncSpec_GetOptions(spec));
      op->syncType = UqTransportSyncSpec_GetSyncType(spec) == UQ_SYNC_TYPE_DELTA ? 1u : 0u;
      err = op->options->Get(Keys::kGroupId, gidText);
      if (err.IsSuccess()) {
         op->groupId = TavWireType::GroupId::FromString(gidText);
         if (!op->groupId.Valid()) {
            err = TavError::New().Comment("Invalid GroupId: %1", gidText);
         }
      }
      std::string statsKey;
      if (err.IsSuccess()) {
         // This read only makes a sync without the key fail early; the value itself is not kept.
         err = op->options->Get(Keys::kGroupStatsKey, statsKey);
      }
      uint32_t count = 0;
      const UqTransportDiskId* disks = nullptr;
      if (err.IsSuccess()) {
         int status = UqTransport_GetDiskIds(sync, &count, &disks);
         if (status != 0) {
            err = TavError::NewUq(status);
         }
      }
      for (uint32_t i = 0; err.IsSuccess() && i < count; ++i) {
         std::string text = disks[i].diskId != nullptr ? disks[i].diskId : "";
         TavWireType::DiskId id = TavWireType::DiskId::FromString(text);
         if (!id.Valid()) {
            err = TavError::New().Comment("Invalid DiskId: %1", text);
            break;
         }
         op->diskIds.push_back(id);
         op->diskKeys[text] = disks[i].diskKey;
         std::string path;
         err = op->options->Get(Keys::DiskKey(text, Keys::kSourceDiskPath), path);
         if (err.IsSuccess()) {
            // Keyed by source path with the disk's text id as the value, whereas diskKeys is keyed
            // by the id. Two disks naming the same path would leave just the later one here.
            op->sourceDisks[path] = text;
         }
      }
      err.Comment("In MakeSyncOp");
      return op;
   }

   void SyncStart(UqSyncData* sync, const UqTransportSyncSpec* spec)
   {
      std::string gid;
      TavError err;
      Ref<SyncOp> op = MakeSyncOp(sync, spec, gid, err);
      Kernix::System::ScopedLock g(*_lock);
      Ref<TransportSync> wf;
      if (err.IsSuccess()) {
         if (_shutdown) {
            err = TavError::New().Comment("Shutdown in progress");
         } else if (_busy.count(gid) != 0) {
            err = TavError::New().Comment("Sync in progress");
         } else if (auto it = _active.find(gid); it != _active.end()) {
            wf = it->second;
            // The workflow may still refuse the operation. The group then stays in _active and is
            // not marked busy, so a later sync can try again.
            err = wf->UpdateSyncOp(op);
         } else {
            err = TavError::New().Comment("Sync requires complete activation");
         }
      }
      if (err) {
         err.Comment("On sync start");
         err.SetGroupID(gid);
         err.SetFlag(TavErrorFlag::OnSyncStart);
         std::string detailed = err.Serialize();
         // OnSyncStart returns nothing, so a refusal reaches the library only as a completed sync
         // with status 2 and the serialized error in its metadata. It is posted because the lock
         // is still held and the library is still inside its own callback.
         Post([sync, detailed] {
            UqTransportMetadata* list = UqTransport_CreateMetadata();
            UqTransport_AddMetadataItem(list, Keys::kErrorDetailed, detailed.c_str());
            CompleteSync(sync, 2, list);
         });
         return;
      }
      // The library holds a bare pointer. The _busy entry keeps the workflow behind it alive, and
      // both are set and cleared under the lock, so SyncCancel does not see a pointer to a freed
      // workflow.
      UqTransport_SetSyncConsumerData(sync, wf.get());
      _busy[gid] = wf;
      Log(Logger::LEVEL_TRIVIA, "Starting %1sync of '%2', groupId '%3'", op->syncType == 1 ? "delta" : "full", op->peId,
          gid);
      for (const auto& [diskId, key] : op->diskKeys) {
         char keyText[37];
         UqUuid_ToString(&key, keyText);
         Log(Logger::LEVEL_TRIVIA, "Disk data: '%1' => '%2'", diskId, keyText);
      }
      op->options->Log("Sync Data:");
      Ref<TavTransportAdapter> self(this);
      wf->PerformSync([self, wf, gid, sync](TavError err) {
         UqTransportMetadata* list = nullptr;
         int status = 0;
         {
            Kernix::System::ScopedLock g(*self->_lock);
            UqTransport_SetSyncConsumerData(sync, nullptr);
            self->CancelCheckLocked(wf, err);
            if (err) {
               err.Comment("On sync start op");
               err.SetGroupID(gid);
               err.SetFlag(TavErrorFlag::OnSyncStart);
               // Works on a copy, since err is still needed for the map update and GetSyncResult
               // below.
               TavError(err).Ignored(L(), Logger::LEVEL_INFO);
               status = 2;
            }
            self->_busy.erase(gid);
            // A failed sync costs the group its activation: the next SyncStart is refused with
            // "Sync requires complete activation". After a success the group stays in _active and
            // can sync again.
            if (err) {
               self->_active.erase(gid);
            }
            list = wf->GetSyncResult(err)->ToMetadata();
         }
         // The library is told last and without the lock. The group has left _busy by then, so a
         // next sync started in response is not refused as still in progress.
         CompleteSync(sync, status, list);
      });
   }

   int SyncCancel(UqSyncData* sync, int cancelType)
   {
      Kernix::System::ScopedLock g(*_lock);
      auto* wf = static_cast<TransportSync*>(UqTransport_GetSyncConsumerData(sync));
      if (wf == nullptr) {
         return 2;
      }
      std::string gid = wf->GetGroupId();
      Log(Logger::LEVEL_VERBOSE, "Canceling existing workflow for groupId '%1'", gid);
      Ref<TransportSync> busy = _busy[gid];
      TavError err = TavError::New().Comment("Cancel request type %1 for groupId '%2', handle %3", cancelType, gid,
                                             static_cast<const void*>(sync));
      (busy ? busy.get() : wf)->Cancel(err);
      return 0;
   }

   Ref<RankLockableObjectImpl> _lock;
   UqTransport* _handle = nullptr;
   // A group passes through the maps like this: beginning puts it in _busy alone, then in _begun;
   // completing has it in _begun and _busy, then in _active; a sync has it in _active and _busy,
   // then in _active again.
   WorkflowMap _begun;
   WorkflowMap _active;
   WorkflowMap _busy;
   bool _shutdown = false;
};

std::mutex gAdapterLock;
Ref<TavTransportAdapter> gAdapter;

// Returns a counted reference, so callers work without gAdapterLock and an adapter that is
// replaced meanwhile lives on until their call ends.
Ref<TavTransportAdapter> Adapter()
{
   std::lock_guard<std::mutex> g(gAdapterLock);
   return gAdapter;
}

std::once_flag gClientLibrary;

} // namespace

void BeginActivateGroup(Ref<TavTransportGroupOps::ActivateGroupOp> op, ActivateCompletion completion)
{
   if (Ref<TavTransportAdapter> a = Adapter()) {
      a->BeginActivateGroup(std::move(op), std::move(completion));
      return;
   }
   // op was moved only in the branch that has returned, so it can still be read here.
   TavError err = Refusal("TavTransport is not enabled.", "In BeginActivateGroup", op->groupId.ToString());
   Post([c = std::move(completion), err] { c(err, TavTransportGroupOps::ActivateGroupResult()); });
}

void CompleteActivateGroup(const std::string& groupId, Completion completion)
{
   if (Ref<TavTransportAdapter> a = Adapter()) {
      a->CompleteActivateGroup(groupId, std::move(completion));
      return;
   }
   TavError err = Refusal("TavTransport is not enabled.", "In CompleteActivateGroup", groupId);
   Post([c = std::move(completion), err] { c(err); });
}

void DeactivateGroup(const std::string& groupId, Completion completion)
{
   if (Ref<TavTransportAdapter> a = Adapter()) {
      a->DeactivateGroup(groupId, std::move(completion));
      return;
   }
   // With no adapter there is nothing to deactivate, which counts as success, unlike in the other
   // group operations.
   Post([c = std::move(completion)] { c(TavError::NONE); });
}

void GetServerState(const std::string& groupId, ServerStateCompletion completion)
{
   if (Ref<TavTransportAdapter> a = Adapter()) {
      a->GetServerState(groupId, std::move(completion));
      return;
   }
   TavError err = Refusal("TavTransport is not enabled.", "In GetServerState", groupId);
   Post([c = std::move(completion), err] { c(err, TavTransportGroupOps::GetServerStateResult()); });
}

bool TargetConnectionClosed(const std::string& groupId)
{
   Ref<TavTransportAdapter> a = Adapter();
   return a && a->TargetConnectionClosed(groupId);
}

Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo> GetProgressInfo(const std::string& groupId)
{
   if (Ref<TavTransportAdapter> a = Adapter()) {
      return a->GetProgressInfo(groupId);
   }
   return Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo>(
      new Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo());
}

} // namespace TavTransport

void RegisterTavTransport(uint32_t ioThreads)
{
   using namespace TavTransport;
   if (FeatureSwitch_IsOn(kSourceSideFeature) == 0) {
      Kernix::Service::Log(TavLogger::TransportLog(), Logger::LEVEL_INFO, "TavTransport is not enabled.");
      return;
   }
   // Snapshot reads of the syncs take their buffers from the transport's own
   // IO memory, apart from the target side's.
   TavServer::IoMemoryControl::Init(true);
   // A group may begin its activation as soon as the adapter is published:
   // the streams' io context and the client library must already be there.
   TavShared::IoServiceThreadPool::Init(ioThreads);
   std::call_once(gClientLibrary, [] {
      TavWireProtocolClient_Initialize();
      // A broker's token names the server our data goes to: it is believed
      // only when it verifies with the key this host was given for that
      // broker, the one its own data path checks brokers' tokens with.
      TavWireProtocolClient_SetBrokerTokenKeyLookup([](const std::string& broker, std::string& key) {
         // Asked for on each lookup, so the manager need not exist yet at registration. Without
         // one the lookup returns false and leaves key as it was.
         TavServer::BrokerTokenManager* brokers = TavServer::BrokerTokenManager::GetInstance();
         return brokers != nullptr && brokers->LookupBroker(broker, key);
      });
   });
   Ref<TavTransportAdapter> adapter(new TavTransportAdapter());
   // Receives the replaced adapter, so that its reference is dropped when this function returns
   // and not while gAdapterLock is held.
   Ref<TavTransportAdapter> earlier;
   {
      std::lock_guard<std::mutex> g(gAdapterLock);
      earlier = std::move(gAdapter);
      gAdapter = adapter;
   }
   adapter->Register();
}

void UnregisterTavTransport()
{
   // The adapter stays published after this with its shutdown flag set, so later activation
   // requests are refused with "Shutdown in progress" and not as "not enabled". Without an earlier
   // registration this does nothing.
   if (Ref<TavTransport::TavTransportAdapter> a = TavTransport::Adapter()) {
      a->Unregister();
   }
}
