/*
 * Runs one delta synchronisation as a state machine: it announces the instance to the replica,
 * lets the delegate send the files, then lets it update all disks side by side with a snapshot
 * after each, and reports once. Sync moves the start to a pool thread. The steps, the interfaces
 * given to the delegate and the callbacks share one DeltaSyncStateData, which they hold by
 * reference so that late answers still find it. Errors are recorded there against the machine, and
 * each callback ends its own wait separately.
 */
#include "wireclient/TavDeltaSyncExecutor.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/JoinableItem.h"
#include "shared/StateExecutor.h"
#include "shared/TavLogger.h"
#include "wireclient/TavWireProtocolClientImpl.h"

using Kernix::Ref;
using Kernix::Service::Log;

namespace {

enum State : int { kReplicaStart = 501, kCopyFiles = 502, kCopyDisks = 503, kCompleteDelta = 504 };

const ::Retry::Spec kDeltaRetry{"Delta sync retry", 1000000, 300000000, 30000000, 0, 20, false};

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

// Outlives the machine's run for as long as a callback or an interface refers to it. After
// Complete the spec is gone, so late callbacks may use only client, instance, sequence and the
// fields guarded by lock.
class DeltaSyncStateData : public StateExecutor::StateData {
public:
   DeltaSyncStateData(TavWireProtocolClientImpl* c, TavWireProtocolClient::DeltaSyncSpec* s,
                      std::function<void(TavError)> done)
      : client(c),
        spec(s),
        completion(std::move(done))
   {}

   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   // Runs at the end of the machine, whether the delta succeeded, failed or was cancelled. The
   // completion is taken out under the lock and so can be scheduled only once.
   void Complete(StateExecutor* ex) override
   {
      TavError status = ex->GetStatus();
      std::function<void(TavError)> c;
      {
         std::lock_guard<std::mutex> g(lock);
         completed = true;
         c = std::move(completion);
         completion = nullptr;
      }
      if (c) {
         // Scheduled instead of called, so the caller's code does not run inside the machine's own
         // completion. The status is captured by value for the same reason.
         ScheduleJoinableFunc([c, status]() { c(status); });
      }
      // Drops the delta description, and with it this object's hold on the delegate.
      spec = nullptr;
   }

   // Records the first error; later ones are only logged.
   void Record(StateExecutor* ex, TavError err)
   {
      // Recording an error does not end the step's wait. The caller still has to notify the
      // machine, or the step would hang.
      if (ex->GetStatus().IsError()) {
         err.Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
         return;
      }
      ex->Error(err);
   }

   Ref<TavWireProtocolClientImpl> client;
   Ref<TavWireProtocolClient::DeltaSyncSpec> spec;
   std::function<void(TavError)> completion;
   std::mutex lock;
   // Guarded by lock. Disk callbacks read it to learn that the report has already gone out.
   bool completed = false;
   // Copied at the start: the delta description goes when the delta completes, late disk
   // completions still name their instance.
   std::string instance;
   uint64_t sequence = 0;
};

// Handed to the delegate for the file phase. It passes each piece on under the sequence of this
// delta and keeps the state data alive while the delegate holds it.
class DeltaFileInterfaceImpl : public TavWireProtocolClient::FileInterface {
public:
   explicit DeltaFileInterfaceImpl(DeltaSyncStateData* d)
      : _data(d)
   {}
   void SendFileUpdate(TavWireType::FileType type, const std::string& fileName, TavWireType::TavDigest* digest,
                       TavWireType::Region piece, bool endOfFile, const uint8_t* data,
                       TavWireProtocolClient::Completion completion) override
   {
      // The raw digest is available only from the client's own digest class. A null pointer fails
      // the cast as well and ends in the same error.
      auto* impl = dynamic_cast<TavWireProtoDigestImpl*>(digest);
      if (impl == nullptr) {
         TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
         err.Comment("The digest of file '%1' was not made by the client", fileName);
         // Queued so that the completion does not run inside the caller's own SendFileUpdate call,
         // just as for a piece that was really sent.
         Kernix::System::GetThreadPool()->Queue([completion, err]() { completion(err); });
         return;
      }
      _data->client->GetCommandExecutor()->SendTransferFileWithChecksum(
         _data->sequence, type, fileName, piece.offset, data, piece.length, endOfFile, impl->GetDigestType(),
         impl->GetRawDigest(), impl->GetRawDigestLen(), std::move(completion));
   }

private:
   Ref<DeltaSyncStateData> _data;
};

// One object per disk, handed to the delegate for the update phase. It counts the bytes the
// replica has accepted for this disk and holds a copy of the disk's description, since the spec is
// released when the delta ends.
class DeltaDiskSyncInterfaceImpl : public TavWireProtocolClient::SyncInterface {
public:
   DeltaDiskSyncInterfaceImpl(StateExecutor* m, DeltaSyncStateData* d, const TavWireType::Disk* disk)
      : _machine(m),
        _data(d),
        _disk(*disk)
   {
      // The result is not checked here: CopyDisksStep tests the id before it hands the object to
      // the delegate.
      TavWireType::ToDiskUUID(disk->diskId, _uuid);
   }

   // Counts an update only when it succeeded, and before the caller's completion runs, so a
   // delegate that ends the disk from its last completion has that update in the total. If 65536
   // bytes succeed and 4096 fail, the count is 65536.
   void SendUpdate(TavWireType::Region region, const uint8_t* data, TavWireProtocolClient::SentCallback sent,
                   TavWireProtocolClient::Completion completion) override
   {
      Ref<DeltaDiskSyncInterfaceImpl> self(this);
      uint64_t len = region.length;
      _data->client->GetCommandExecutor()->SendReplicaUpdate(_uuid, region.offset, data, region.length, std::move(sent),
                                                             [self, len, completion](TavError e) {
                                                                if (e.IsSuccess()) {
                                                                   self->bytesTransferred.fetch_add(len);
                                                                }
                                                                completion(e);
                                                             });
   }
   void SendBatchUpdate(const TavWireType::DiskBatchUpdate& batch, TavWireProtocolClient::SentCallback sent,
                        TavWireProtocolClient::Completion completion) override
   {
      Ref<DeltaDiskSyncInterfaceImpl> self(this);
      // Copied now, because batch is the caller's reference and the answer comes later.
      uint64_t len = batch.totalLength;
      _data->client->GetCommandExecutor()->SendBatchReplicaUpdate(_uuid, batch, std::move(sent),
                                                                  [self, len, completion](TavError e) {
                                                                     if (e.IsSuccess()) {
                                                                        self->bytesTransferred.fetch_add(len);
                                                                     }
                                                                     completion(e);
                                                                  });
   }
   // Full synchronisation only: never used by a delta.
   void SendZeroes(TavWireType::Region, TavWireProtocolClient::SentCallback, TavWireProtocolClient::Completion) override
   {}
   void EndRegion(TavWireProtocolClient::FullSyncRegion*) override {}
   // Cancels the machine that all disks share, so it ends the entire delta and not just this disk.
   // A refusal is only logged.
   void Cancel(TavError err) override
   {
      if (!_machine->Cancel(err)) {
         Log(L(), Kernix::Service::Logger::LEVEL_INFO, "Cancel of delta for disk %1 refused", _disk.diskId.ToString());
      }
   }
   std::string GetDiskId() override { return _disk.diskId.ToString(); }
   uint64_t GetDiskSizeBytes() const override { return _disk.sizeBytes; }
   const Tav_DiskUUID& Uuid() const { return _uuid; }

   // Atomic because completions of several updates can add to it; read when the snapshot is
   // requested.
   std::atomic<uint64_t> bytesTransferred{0};

private:
   Ref<StateExecutor> _machine;
   Ref<DeltaSyncStateData> _data;
   TavWireType::Disk _disk;
   Tav_DiskUUID _uuid{};
};

// The delta's steps. The machine's handlers hold them, and with them the
// state data; not the delta's executor object, which holds the machine.
class DeltaSyncSteps {
public:
   explicit DeltaSyncSteps(DeltaSyncStateData* data)
      : _data(data)
   {}

   // Sends the instance, the number of files and the disks to expect before anything is copied.
   // The wait opens before the command is sent, so an early answer finds it.
   TavError ReplicaStartStep(StateExecutor* ex)
   {
      DeltaSyncStateData* d = _data.get();
      ex->TransitionTo(kCopyFiles);
      ex->TransitionAsync();
      Ref<StateExecutor> m(ex);
      Ref<DeltaSyncStateData> data(d);
      // Stands in for a null disk list. It is static because the command gets a reference, which
      // must not point to a temporary.
      static const std::vector<TavWireType::Disk> kNoDisks;
      const auto& disks = d->spec->disks ? *d->spec->disks : kNoDisks;
      d->client->GetCommandExecutor()->SendReplicaStart(
         d->spec->instanceLabel, d->spec->instanceSequence, d->spec->numFilesToReceive, disks, [m, data](TavError e) {
            if (e) {
               e.Comment("On sending replica start for instance %1 (seq: %2)", data->instance, data->sequence);
               // The error is recorded before the notification, so that the machine sees it when
               // the wait ends and does not go on to the files.
               data->Record(m.get(), e);
            }
            m->TransitionNotify(kReplicaStart);
         });
      return TavError::NONE;
   }

   TavError CopyFilesStep(StateExecutor* ex)
   {
      DeltaSyncStateData* d = _data.get();
      ex->TransitionTo(kCopyDisks);
      // The successor is already set, so returning without a wait moves straight on. A delta with
      // 0 files and no disks therefore sends the start command and then completes.
      if (d->spec->numFilesToReceive == 0) {
         return TavError::NONE;
      }
      ex->TransitionAsync();
      Ref<StateExecutor> m(ex);
      Ref<DeltaSyncStateData> data(d);
      Ref<DeltaFileInterfaceImpl> files(new DeltaFileInterfaceImpl(d));
      // The delegate decides how the files are sent and calls back once for the whole phase, not
      // for each file.
      d->spec->delegate->FilePhaseBegin(files.get(), [m, data](TavError e) {
         if (e) {
            e.Comment("On copying files for instance %1 (seq: %2)", data->instance, data->sequence);
            data->Record(m.get(), e);
         }
         m->TransitionNotify(kCopyFiles);
      });
      return TavError::NONE;
   }

   // Opens one wait per disk, keyed by the disk's name, and starts all disks without waiting in
   // between. The step ends when each name has been notified, which happens after a failed copy or
   // after the answer to the snapshot.
   TavError CopyDisksStep(StateExecutor* ex)
   {
      DeltaSyncStateData* d = _data.get();
      ex->TransitionTo(kCompleteDelta);
      if (d->spec->disks == nullptr || d->spec->disks->empty()) {
         return TavError::NONE;
      }
      std::vector<std::string> names;
      for (const auto& disk : *d->spec->disks) {
         names.push_back(disk.diskId.ToString());
      }
      // All names are registered before the first disk starts; a delegate that finishes a disk at
      // once would otherwise notify a wait that does not exist yet.
      ex->TransitionAsync(names);
      Ref<StateExecutor> m(ex);
      Ref<DeltaSyncStateData> data(d);
      Ref<TavWireProtocolClient::DeltaSyncDelegate> delegate = d->spec->delegate;
      for (const auto& disk : *d->spec->disks) {
         std::string name = disk.diskId.ToString();
         Ref<DeltaDiskSyncInterfaceImpl> iface(new DeltaDiskSyncInterfaceImpl(ex, d, &disk));
         if (!disk.diskId.Valid()) {
            TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
            err.Comment("Invalid disk id '%1' in delta of instance %2", name, d->instance);
            data->Record(ex, err);
            // The failed disk's wait has to end like the others. The notification is queued so
            // that it does not arrive from inside the running step.
            Kernix::System::GetThreadPool()->Queue([m, name]() { m->TransitionNotify(kCopyDisks, name); });
            continue;
         }
         // Called when the delegate is done with this disk. The captured iface keeps the byte
         // count alive until the snapshot is requested.
         delegate->UpdatePhaseBegin(iface.get(), [m, data, iface, name](TavError e, TavWireType::QuiesceType q) {
            if (e) {
               e.Comment("On copying disk %1 for instance %2 (seq: %3)", name, data->instance, data->sequence);
               data->Record(m.get(), e);
               // Without a complete copy no snapshot is requested, so the disk's wait ends right
               // here.
               m->TransitionNotify(kCopyDisks, name);
               return;
            }
            {
               // A cancelled delta can report while the delegate is still copying. A disk that
               // finishes after that must not create a snapshot for a delta whose caller has
               // already had its answer.
               std::lock_guard<std::mutex> g(data->lock);
               if (data->completed) {
                  Log(L(), Kernix::Service::Logger::LEVEL_WARNING,
                      "Delta of instance %1 has already reported: no snapshot of disk %2", data->instance, name);
                  return;
               }
            }
            // Sent after the lock is released. The disk's wait stays open until the answer
            // arrives, so the delta cannot report success before its snapshots are confirmed.
            data->client->GetCommandExecutor()->SendReplicaSnapshot(iface->Uuid(), q, iface->bytesTransferred.load(),
                                                                    [m, data, name](TavError se) {
                                                                       if (se) {
                                                                          data->Record(m.get(), se);
                                                                       }
                                                                       m->TransitionNotify(kCopyDisks, name);
                                                                    });
         });
      }
      return TavError::NONE;
   }

   TavError CompleteDeltaStep(StateExecutor* ex)
   {
      // Leads to DeltaSyncStateData::Complete, which schedules the caller's completion.
      ex->Complete();
      return TavError::NONE;
   }

   // Goes to kCompleteDelta with the error still in the machine's status, so a failure is reported
   // on the same path as a success.
   TavError ErrorStep(StateExecutor* ex)
   {
      ex->TransitionTo(kCompleteDelta);
      Log(L(), Kernix::Service::Logger::LEVEL_ERROR, "Cannot perform delta sync for %1: %2", _data->instance,
          ex->GetStatus().Summarize());
      return TavError::NONE;
   }

   // Follows the cancel target given in the state table, which is kCompleteDelta for both copy
   // states; a cancelled delta therefore reports to its caller too.
   TavError CopyCanceledStep(StateExecutor* ex)
   {
      ex->TransitionToCancelState();
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<DeltaSyncSteps> kStates;

private:
   const Ref<DeltaSyncStateData> _data;
};

// Only the two copy states carry a cancel target, as they wait for the delegate. The start command
// and the final report run to their end.
constinit const StateExecutor::StateTable<DeltaSyncSteps> DeltaSyncSteps::kStates{
   kReplicaStart,
   {
      {kReplicaStart, "kReplicaStart", &DeltaSyncSteps::ReplicaStartStep},
      {kCopyFiles, "kCopyFiles", &DeltaSyncSteps::CopyFilesStep, StateExecutor::Cancellable{kCompleteDelta}},
      {kCopyDisks, "kCopyDisks", &DeltaSyncSteps::CopyDisksStep, StateExecutor::Cancellable{kCompleteDelta}},
      {kCompleteDelta, "kCompleteDelta", &DeltaSyncSteps::CompleteDeltaStep},
      {StateExecutor::kError, &DeltaSyncSteps::ErrorStep},
      {StateExecutor::kCanceled, &DeltaSyncSteps::CopyCanceledStep},
   }};

class TavDeltaSyncExecutorImpl : public TavDeltaSyncExecutor {
public:
   TavDeltaSyncExecutorImpl(TavWireProtocolClientImpl* client, TavWireProtocolClient::DeltaSyncSpec* spec,
                            std::function<void(TavError)> completion)
      : _data(new DeltaSyncStateData(client, spec, std::move(completion)))
   {
      _data->instance = spec->instanceLabel;
      _data->sequence = spec->instanceSequence;
   }

   // The queued call holds a reference, so the caller may let go of the executor right after Sync.
   void Sync() override
   {
      Ref<TavDeltaSyncExecutorImpl> self(this);
      Kernix::System::GetThreadPool()->Queue([self]() { self->Start(); });
   }

private:
   void Start()
   {
      std::string gid = _data->client->GetGroupId().ToString();
      // Created here and not in the constructor, so an executor that is never synced has no
      // machine.
      _machine = StateExecutor::Create(StateExecutor::kDeltaSync, "delta-" + gid + "-" + _data->instance, kDeltaRetry);
      _machine->SetStateData(_data.get());
      StateExecutor::LogContext items = StateExecutor::CallerLogContext();
      items["groupID"] = gid;
      _machine->SetLogContext(items);
      // The machine gets its own shared steps object, so its handlers do not depend on how long
      // this executor lives.
      DeltaSyncSteps::kStates.Start(_machine.get(), std::make_shared<DeltaSyncSteps>(_data.get()));
   }

   Ref<DeltaSyncStateData> _data;
   Ref<StateExecutor> _machine;
};

} // namespace

// Only builds the object and copies the instance label and sequence from spec, which must not be
// null; no command is sent before Sync.
Ref<TavDeltaSyncExecutor> TavDeltaSyncExecutor::Create(TavWireProtocolClientImpl* client,
                                                       TavWireProtocolClient::DeltaSyncSpec* spec,
                                                       std::function<void(TavError)> completion)
{
   return Ref<TavDeltaSyncExecutor>(new TavDeltaSyncExecutorImpl(client, spec, std::move(completion)));
}
