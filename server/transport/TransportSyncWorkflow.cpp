/*
 * Runs one replication group's source-side transport as a state machine. BeginActivateGroup starts
 * it. A step that waits for the target starts the work and returns, and a callback later notifies
 * the executor. After a successful operation the machine rests in kPauseWorkflow, where the
 * caller's completion is called, and Request wakes it by choosing the state that follows the
 * pause. Failures and cancels end in CompletionStep, which answers whoever still waits.
 * TransportSyncContext holds the data the steps share, and the whole scheme relies on the provider
 * issuing one request at a time.
 */
#include "server/transport/TransportSyncWorkflow.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kexcfgvault/KexCfgVault.h"
#include "server/transport/SyncSubWorkflows.h"
#include "server/transport/TavProgressManager.h"
#include "server/transport/TavTransportStatsProvider.h"
#include "server/transport/TransportKeys.h"
#include "server/transport/TransportSyncWorkflowOptions.h"
#include "shared/IoServiceThreadPool.h"
#include "shared/JoinableItem.h"
#include "shared/Semaphore.h"
#include "shared/StateExecutor.h"
#include "shared/TavErrorStackFilter.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "shared/TavStream.h"
#include "wireclient/TavWireProtocolClient.h"

using Kernix::Ref;
using Kernix::Service::Logger;

namespace TavTransport {

namespace {

enum State : int {
   kBeginActivateGroup = 401,
   kCompleteActivateGroup = 402,
   kPauseWorkflow = 403,
   kPerformSync = 404,
   kGetServerState = 405,
   kDeactivateGroup = 406,
   kCompletion = 407,
};

const ::Retry::Spec kFullSyncRetry{"Full sync retry", 1000000, 300000000, 30000000, 0, 20, false};

Logger* L() { return TavLogger::TransportLog(); }

TavError Generic(const std::string& text) { return TavError::New().Comment(text); }

// What the steps of one workflow share: the activation request, the bound sync, the disks with
// their full-sync marks, and the results. It is reference counted and held by both the workflow
// and the executor's state data.
class TransportSyncContext : public StateExecutor::StateData {
public:
   TransportSyncContext(Ref<TavTransportGroupOps::ActivateGroupOp> request)
      : op(std::move(request)),
        results(new KvMap()),
        progress(new TavProgressManager())
   {}

   TavError Validate(StateExecutor*) override
   {
      // Only encrypted groups are accepted. The certificate is looked up here, before any contact
      // with the target, so a missing one fails the activation during set-up.
      if (op->encrypt) {
         TavError err = LoadBrokerCertificate();
         if (err) {
            return err.Comment("Invalid or missing connection certificate");
         }
      } else {
         return Generic("Insecure connections unsupported");
      }
      // Rebuilt from the request, so running the validation twice would not list a disk twice.
      disks.clear();
      for (const auto& d : op->disks) {
         TavWireType::TavWireProtocolClientDisk entry;
         entry.diskId = d.diskId;
         entry.localSizeBytes = d.capacityBytes;
         entry.currentGeneration = d.currentGeneration;
         entry.previousGeneration = d.previousGeneration;
         disks.push_back(entry);
      }
      return TavError::NONE;
   }

   void Complete(StateExecutor*) override {}

   // While a sync runs, its sub-workflows end it with the cancel's error.
   bool Cancel(StateExecutor*, TavError reason) override
   {
      // The lock is held while the sub-workflows are cancelled, so a step cannot swap the table
      // during the loop. False tells the executor that no sync parts exist to end the work.
      std::lock_guard<std::mutex> g(subLock);
      if (subWorkflows.empty()) {
         return false;
      }
      for (auto& [name, wf] : subWorkflows) {
         wf->Cancel(reason);
      }
      return true;
   }

   TavError LoadBrokerCertificate()
   {
      try {
         Ref<KexCfgVault::CfgVault> store = KexCfgVault::CfgVault::GetStore();
         KexCfgVault::FilterSpecObject filter(KexCfgVault::CfgVaultObjectId("tavsvc_target_info", "services", "kex"));
         for (const auto& obj : store->GetObjects(filter)) {
            std::string ip;
            std::string cert;
            // Takes the first entry that has both the target's address and a certificate. An entry
            // with the right address but no certificate is passed over and the search goes on.
            if (obj->GetString("ip", ip) && ip == op->targetAddress && obj->GetString("certificate", cert)) {
               certificate = std::move(cert);
               return TavError::NONE;
            }
         }
         return TavError::New().Comment("Secure Cert for broker %1 not found", op->targetAddress);
      } catch (const KexCfgVault::InvalidTypeException& e) {
         return TavError::New().Comment("Config store property mismatch: %1", e.what());
      } catch (const KexCfgVault::CfgVaultException& e) {
         return TavError::New().Comment("Config exception: %1", e.what());
      }
   }

   void SetSubWorkflows(std::map<std::string, Ref<SyncWorkflow>> table)
   {
      // Declared before the lock guard, so the old sub-workflows are released after subLock is.
      // Their destruction then cannot hold up a cancel or try to take the lock again.
      std::map<std::string, Ref<SyncWorkflow>> old;
      std::lock_guard<std::mutex> g(subLock);
      old.swap(subWorkflows);
      subWorkflows = std::move(table);
   }

   Ref<SyncOp> CurrentSyncOp()
   {
      std::lock_guard<std::mutex> g(opLock);
      return syncOp;
   }

   const Ref<TavTransportGroupOps::ActivateGroupOp> op;
   std::mutex opLock; // syncOp and statsKey
   Ref<SyncOp> syncOp;
   std::string statsKey;
   std::string certificate;
   const Ref<KvMap> results;
   // Has no lock. The client, the sync step and the server-state reply change it while an
   // operation runs, and the result getters read it after that operation's completion; one request
   // at a time keeps these apart.
   std::vector<TavWireType::TavWireProtocolClientDisk> disks;
   std::mutex subLock;
   std::map<std::string, Ref<SyncWorkflow>> subWorkflows;
   // Stays -1 until a server-state query succeeds.
   int32_t staleness = -1;
   const Ref<TavProgressManager> progress;
};

class TransportSyncWorkflow : public TransportSync {
public:
   explicit TransportSyncWorkflow(Ref<TavTransportGroupOps::ActivateGroupOp> op)
      : _ctx(new TransportSyncContext(std::move(op))),
        _done(new Semaphore(1))
   {
      using namespace TransportSyncWorkflowOptions;
      // The options are in seconds and KB, the stream's fields in microseconds and bytes: 30
      // seconds become 30000000 and 64 KB become 65536. GroupIdText below reads _ctx, which is
      // ready because it is the first member initialised.
      TavStreamConfig config;
      config.readTimeoutUs = tavStreamReadTimeoutSec * 1000000u;
      config.writeTimeoutUs = tavStreamWriteTimeoutSec * 1000000u;
      config.readBufferSize = tavStreamReadBufferSizeKB * 1024u;
      config.udsRcvBufferSize = tavStreamUdsRcvBufferSizeKB * 1024u;
      config.udsSndBufferSize = tavStreamUdsSndBufferSizeKB * 1024u;
      _stream = new TavStream(TavShared::IoServiceThreadPool::Get()->GetIoService(), config, GroupIdText());
      TavWireType::WireProtocolClientConfig clientConfig;
      clientConfig.commandStoreSize = twpcCommandStoreSize;
      clientConfig.maxRemoteCommands = twpcMaxRemoteCommands;
      clientConfig.maxPacketsPerCommand = twpcMaxPacketsPerCommand;
      TavWireType::GroupConfig group;
      group.groupId = _ctx->op->groupId;
      group.compression = _ctx->op->compress;
      // A constructor cannot return the error, so it is kept for SetupStep, which fails the first
      // request with it. Until then _client may be null, which is why the counters, Cancel and
      // CompletionStep test it.
      _createError = TavWireProtocolClient::Create(_stream.get(), clientConfig, group, _client);
   }

   // The delta sync's parameters carry a reference to the progress manager too, so it can outlive
   // this object; the reset takes the library's sync pointer away from it.
   ~TransportSyncWorkflow() override { _ctx->progress->Reset(nullptr, 0); }

   // ---- statistics view ----
   const std::string& GetStatsKey() override
   {
      std::lock_guard<std::mutex> g(_ctx->opLock);
      // Before the first sync is bound, the key is the activation's instance uuid. Afterwards it
      // is the sync's own option, and if a later sync lacks the option, the last key read remains.
      if (!_ctx->syncOp) {
         return _ctx->op->instanceUuid;
      }
      std::string key;
      if (_ctx->syncOp->options->Get(Keys::kGroupStatsKey, key).IsSuccess()) {
         _ctx->statsKey = key;
      }
      return _ctx->statsKey;
   }
   uint64_t TakeStreamCounter0() override { return StreamCounter(TavWireProtocolClientStream::kBytesWritten); }
   uint64_t TakeStreamCounter1() override { return StreamCounter(TavWireProtocolClientStream::kBytesRead); }
   uint64_t TakeGroupCounter0() override { return GroupCounter(0); }
   uint64_t TakeGroupCounter1() override { return GroupCounter(1); }
   uint64_t TakeGroupCounter2() override { return GroupCounter(2); }
   uint64_t TakeGroupCounter3() override { return GroupCounter(3); }

   // ---- requests ----
   void BeginActivateGroup(Completion completion) override
   {
      {
         std::lock_guard<std::mutex> g(_lock);
         // Stored before the machine starts, because the steps may reach the pause and look for
         // the completion on another thread before RunWorkflow returns.
         _pending = std::move(completion);
      }
      RunWorkflow();
   }

   TavError GetActivateGroupResult(TavTransportGroupOps::ActivateGroupResult& result) override
   {
      Ref<StateExecutor> ex = Executor();
      if (!ex) {
         return Generic("BeginActivateGroup not completed");
      }
      // The machine's own error is checked first, so the caller learns why the activation failed
      // instead of only that it did not complete.
      if (TavError status = ex->GetStatus()) {
         return status;
      }
      if (!ex->DidCompleteState(kBeginActivateGroup)) {
         return Generic("BeginActivateGroup not completed");
      }
      result.disks.clear();
      for (const auto& d : _ctx->disks) {
         // The client works directly on the context's disks during activation, so the generations
         // and the full-sync mark returned here are the entries' values after the target's reply.
         result.disks.push_back(
            {d.diskId, d.localSizeBytes, d.generationMismatch, d.currentGeneration, d.previousGeneration});
      }
      return TavError::NONE;
   }

   void CompleteActivateGroup(Completion completion) override
   {
      Request(kCompleteActivateGroup, std::move(completion));
   }
   void PerformSync(Completion completion) override { Request(kPerformSync, std::move(completion)); }
   void GetServerState(Completion completion) override { Request(kGetServerState, std::move(completion)); }
   void DeactivateGroup(Completion completion) override { Request(kDeactivateGroup, std::move(completion)); }

   Ref<KvMap> GetSyncResult(TavError& status) override
   {
      Ref<StateExecutor> ex = Executor();
      // An error passed in by the caller is kept. Only a success is questioned, when no sync has
      // completed in this workflow. The final status is written into the results in either case,
      // so a success carries the detailed-error entry too.
      if (status.IsSuccess() && !(ex && ex->DidCompleteState(kPerformSync))) {
         status = Generic("Sync not completed");
      }
      _ctx->results->Set(Keys::kErrorDetailed, status.Serialize());
      return _ctx->results;
   }

   TavError GetServerStateResult(TavTransportGroupOps::GetServerStateResult& result) override
   {
      Ref<StateExecutor> ex = Executor();
      if (ex) {
         if (TavError status = ex->GetStatus()) {
            return status;
         }
      }
      if (!ex || !ex->DidCompleteState(kGetServerState)) {
         return Generic("GetServerState not completed");
      }
      result.staleness = _ctx->staleness;
      result.disksNeedingFullSync.clear();
      for (const auto& d : _ctx->disks) {
         if (d.generationMismatch) {
            result.disksNeedingFullSync.push_back(d.diskId);
         }
      }
      return TavError::NONE;
   }

   void GetProgress(Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo& info) override
   {
      _ctx->progress->FillProgressInfo(info);
   }

   void Cancel(TavError error) override
   {
      // Set before anything is scheduled, so IsCanceled is true as soon as this call returns, even
      // though the machine hears of the cancel later.
      _canceled = true;
      Ref<TransportSyncWorkflow> self(this);
      // Never inside the caller's stack: the provider cancels under its lock.
      ScheduleJoinableFunc([self, error] {
         if (Ref<StateExecutor> ex = self->Executor()) {
            ex->Cancel(error);
         }
         if (self->_client) {
            self->_client->Cancel();
         }
      });
   }

   void CancelWithCompletion(TavError error, Completion completion) override
   {
      bool ended = false;
      TavError status;
      {
         // The completed flag and the waiter list are examined under the same lock under which
         // CompletionStep changes them. A completion is therefore either queued before the step
         // collects the list or sees the flag and is scheduled here with the final status, so it
         // is called once.
         std::lock_guard<std::mutex> g(_lock);
         ended = _completed;
         status = _finalStatus;
         if (!ended) {
            _waiters.push_back(completion);
         }
      }
      if (ended) {
         ScheduleJoinableFunc([c = std::move(completion), status] { c(status); });
      }
      Cancel(std::move(error));
   }

   bool IsCanceled() override { return _canceled; }
   std::string GetGroupId() override { return GroupIdText(); }

   TavError UpdateSyncOp(Ref<SyncOp> op) override
   {
      // Lock order: opLock first, then _lock. The inner guard closes before Executor() is called,
      // because that function takes _lock again and std::mutex is not recursive.
      std::lock_guard<std::mutex> g(_ctx->opLock);
      if (!_ctx->syncOp) {
         StateExecutor::LogContext items;
         {
            std::lock_guard<std::mutex> lg(_lock);
            _logContext["peID"] = op->peId;
            items = _logContext;
         }
         if (Ref<StateExecutor> ex = Executor()) {
            ex->SetLogContext(items);
         }
      } else if (_ctx->syncOp->peId != op->peId) {
         return Generic("UpdateSyncOp: peId mismatch");
      }
      // Each disk of the sync must have a source path and must have been part of the activation.
      // With disks A and B activated, a sync naming C is refused even if it gives a path for C.
      // The new operation is stored only after these checks, so a refusal leaves the earlier one
      // bound.
      for (const auto& id : op->diskIds) {
         bool mapped = false;
         for (const auto& [path, diskId] : op->sourceDisks) {
            mapped = mapped || diskId == id.ToString();
         }
         if (!mapped) {
            return TavError::New().Comment("UpdateSyncOp: tavDiskId '%1' missing from sourceDisks", id.ToString());
         }
         bool known = false;
         for (const auto& d : _ctx->disks) {
            known = known || d.diskId == id;
         }
         if (!known) {
            return TavError::New().Comment("UpdateSyncOp: tavDiskId '%1' missing from ctx diskList", id.ToString());
         }
      }
      _ctx->syncOp = std::move(op);
      return TavError::NONE;
   }

   void WaitForCompletion() override
   {
      // Passes the semaphore on at once, so any number of callers can wait. It returns immediately
      // for a workflow that was never started, since the count begins at 1 and only RunWorkflow
      // takes it.
      _done->Acquire();
      _done->Post();
   }

   // Asked of a paused workflow, whose stream is idle.
   bool IsConnectionClosed() override { return _stream->PeerClosed(); }

private:
   std::string GroupIdText() const { return _ctx->op->groupId.ToString(); }

   Ref<StateExecutor> Executor()
   {
      std::lock_guard<std::mutex> g(_lock);
      return _executor;
   }

   uint64_t StreamCounter(TavWireProtocolClientStream::StatCounter counter)
   {
      return _client ? _client->ResetCounter(counter) : 0;
   }
   uint64_t GroupCounter(int counter)
   {
      // The numbers 0 to 3 are used directly as the client's counter enumeration, so they must
      // follow its order.
      return _client ? _client->GetStats()->ResetCounter(static_cast<TavWireProtocolStats::StatCounter>(counter)) : 0;
   }

   Completion TakePending()
   {
      std::lock_guard<std::mutex> g(_lock);
      // Taken out under the lock and called by the caller without it, so a completion runs once
      // and may issue the next request. The explicit null is needed because a moved-from
      // std::function has an unspecified value.
      Completion c = std::move(_pending);
      _pending = nullptr;
      return c;
   }

   void Request(int state, Completion completion)
   {
      Ref<StateExecutor> ex = Executor();
      if (!ex || ex->IsTerminated()) {
         // A request that reaches a workflow that has ended still completes.
         TavError status = ex ? ex->GetStatus() : TavError::NONE;
         if (status.IsSuccess()) {
            status = Generic("Transport workflow is not running");
         }
         ScheduleJoinableFunc([c = std::move(completion), status] { c(status); });
         return;
      }
      // Read before the transition is set, since this is the state that must be notified below;
      // for an idle workflow it is the pause. The transition then replaces the default successor
      // that the pausing step chose.
      int current = ex->GetActiveState();
      ex->TransitionTo(state);
      {
         // The completion must be in place before the notification is scheduled: once woken, the
         // new step may finish on another thread at any moment.
         std::lock_guard<std::mutex> g(_lock);
         _pending = std::move(completion);
      }
      // The notification may wait for the pausing step to return, and the
      // provider calls under its lock, which that step's completion takes.
      Ref<TransportSyncWorkflow> self(this);
      ScheduleJoinableFunc([self, ex, current] { ex->TransitionNotify(current); });
   }

   void RunWorkflow()
   {
      Ref<SyncOp> syncOp = _ctx->CurrentSyncOp();
      std::string name = syncOp ? Kernix::ASPrint("tcsw-%1:%2", syncOp->peId, GroupIdText())
                                : Kernix::ASPrint("tcsw-%1", GroupIdText());
      Ref<StateExecutor> ex = StateExecutor::Create(StateExecutor::kTransportWorkflow, name, kFullSyncRetry);
      // From here until CompletionStep posts, WaitForCompletion blocks.
      _done->Acquire();
      ex->SetStateData(_ctx.get());
      StateExecutor::LogContext items = StateExecutor::CallerLogContext();
      if (syncOp) {
         items["peID"] = syncOp->peId;
      }
      items["groupID"] = GroupIdText();
      {
         // The executor must be visible before it starts, because the getters, Request and the
         // scheduled part of Cancel reach the machine through this field.
         std::lock_guard<std::mutex> g(_lock);
         _executor = ex;
         _logContext = items;
         _self = this;
      }
      ex->SetLogContext(items);
      // The steps hold the workflow as a plain pointer: it keeps itself
      // (_self) until its completion step has run.
      kStates.Start(ex.get(), this);
   }

   // The common shape of a step waiting for the client: an error is recorded,
   // and the wait ends.
   std::function<void(TavError)> StepDone(int state, StateExecutor* ex, bool firstErrorOnly)
   {
      Ref<TransportSyncWorkflow> self(this);
      Ref<StateExecutor> machine(ex);
      // The notification is sent on success and on error alike; without it the machine would stay
      // in the waiting step. With firstErrorOnly set, an error already recorded is kept, so a
      // failed deactivation does not hide the reason that led to it.
      return [self, machine, state, firstErrorOnly](TavError err) {
         if (err && (!firstErrorOnly || machine->GetStatus().IsSuccess())) {
            machine->Error(err);
         }
         machine->TransitionNotify(state);
      };
   }

   TavError SetupStep(StateExecutor* ex)
   {
      // A client that could not be created ends the set-up before validation, so the later steps
      // can use _client without testing it.
      TavError err = _createError;
      if (err.IsSuccess()) {
         err = ex->Validate();
      }
      if (err) {
         return err.Comment("During kOpSetup");
      }
      ex->TransitionTo(kBeginActivateGroup);
      return TavError::NONE;
   }

   TavError BeginActivateGroupStep(StateExecutor* ex)
   {
      // The next state and the asynchronous wait are declared before the client is called, because
      // the reply may arrive on another thread before this function returns. The other steps that
      // wait follow the same order.
      ex->TransitionTo(kPauseWorkflow);
      ex->TransitionAsync();
      Ref<TavWireProtocolClient::ActivateGroupSpec> spec(new TavWireProtocolClient::ActivateGroupSpec());
      spec->serverAddress = _ctx->op->targetAddress;
      spec->serverPort = _ctx->op->targetPort;
      spec->isBroker = true;
      spec->securityToken = _ctx->certificate;
      // A pointer into the context, not a copy: the vector must not be resized until the reply.
      // The callback holds the workflow and the request object, so both live that long.
      spec->disks = &_ctx->disks;
      Ref<TransportSyncWorkflow> self(this);
      Ref<StateExecutor> machine(ex);
      _client->BeginActivateGroup(spec.get(), [self, machine, spec](TavError err) {
         // Held only until the reply.
         std::string().swap(self->_ctx->certificate);
         if (err) {
            machine->Error(err);
         }
         machine->TransitionNotify(kBeginActivateGroup);
      });
      return TavError::NONE;
   }

   TavError CompleteActivateGroupStep(StateExecutor* ex)
   {
      ex->TransitionTo(kPauseWorkflow);
      ex->TransitionAsync();
      _client->CompleteActivateGroup(StepDone(kCompleteActivateGroup, ex, false));
      return TavError::NONE;
   }

   TavError PauseWorkflowStep(StateExecutor* ex)
   {
      TavError status = ex->GetStatus();
      // Drops the finished sync's parts. With the table empty, a cancel that comes while the
      // workflow is idle is no longer sent to them.
      _ctx->SetSubWorkflows({});
      if (status.IsSuccess()) {
         // Only a default successor; Request puts the state it wants in its place before waking
         // the machine.
         ex->TransitionTo(kPerformSync);
         ex->TransitionAsync();
         // Called after the transition and the wait are set up, because the caller may send its
         // next request as soon as the completion runs.
         if (Completion c = TakePending()) {
            c(TavError::NONE);
         }
         return TavError::NONE;
      }
      // A cancel accepted during a sync whose sub-workflows all succeeded
      // still ends the workflow here.
      ex->Cancel(status);
      return status;
   }

   TavError PerformSyncStep(StateExecutor* ex)
   {
      Ref<SyncOp> op = _ctx->CurrentSyncOp();
      if (!op) {
         return Generic("Sync not bound");
      }
      _client->GetStats()->StartCollect();
      ex->TransitionTo(kPauseWorkflow);
      std::map<std::string, Ref<SyncWorkflow>> table;
      // Any type other than delta is treated as a full sync, and it covers all activated disks.
      if (op->syncType != UQ_SYNC_TYPE_DELTA) {
         bool skip = Keys::BoolOr(*op->options, Keys::kFullSyncSkip, Keys::kDefaultFullSyncSkip);
         if (skip) {
            Kernix::Service::Log(L(), Logger::LEVEL_VERBOSE, "Caller requested %1, skipping fullsync",
                                 Keys::kFullSyncSkip);
         }
         _ctx->progress->Reset(op->sync, static_cast<uint32_t>(_ctx->disks.size()));
         for (auto& disk : _ctx->disks) {
            const std::string id = disk.diskId.ToString();
            if (skip) {
               // A skipped disk still gets a result, with nothing transferred.
               _ctx->results->Set(Keys::DiskKey(id, Keys::kBytesTransferred), "0");
            } else {
               _client->GetStats()->AddDiskStatsCollector(disk.diskId);
               FullSyncDiskParams p;
               p.sync = op->sync;
               p.groupId = _ctx->op->groupId;
               auto key = op->diskKeys.find(id);
               if (key != op->diskKeys.end()) {
                  p.diskKey = key->second;
               }
               p.disk = disk;
               p.client = _client;
               p.reporter = _ctx->progress->GetProgressReporter(id, disk.localSizeBytes);
               p.checksumRegionSize = Keys::Uint64Or(*op->options, Keys::kFullSyncChecksumRegionSize,
                                                     Keys::kDefaultFullSyncChecksumRegionSize);
               p.regionSize = Keys::Uint64Or(*op->options, Keys::kFullSyncRegionSize, Keys::kDefaultFullSyncRegionSize);
               p.maxRegions = Keys::Uint32Or(*op->options, Keys::kFullSyncMaxRegions, Keys::kDefaultFullSyncMaxRegions);
               table[id] = CreateFullSyncDiskWorkflow(p);
            }
            // Cleared when the sync is set up, not when it ends, so that a later delta is
            // accepted. A full sync that fails does not leave a wrong mark for such a delta,
            // because the error ends the workflow.
            disk.generationMismatch = false;
         }
         if (skip) {
            ex->TransitionAsync();
            Ref<StateExecutor> machine(ex);
            Ref<TransportSyncWorkflow> self(this);
            // There are no parts to wait for, so the step notifies itself. This goes through a
            // worker thread because a notification may wait for the running step to return, which
            // could not happen from inside it.
            ScheduleJoinableFunc([self, machine] { machine->TransitionNotify(kPerformSync); });
            return TavError::NONE;
         }
      } else {
         for (const auto& disk : _ctx->disks) {
            // A delta is refused as a whole if even one disk is marked. With three disks of which
            // one is marked, none is sent.
            if (disk.generationMismatch) {
               return Generic("One or more disks requires fullsync");
            }
         }
         _ctx->progress->Reset(op->sync, static_cast<uint32_t>(_ctx->disks.size() + 1));
         for (const auto& disk : _ctx->disks) {
            _client->GetStats()->AddDiskStatsCollector(disk.diskId);
         }
         DeltaSyncParams p;
         p.op = op;
         p.disks = &_ctx->disks;
         p.client = _client;
         p.progress = _ctx->progress;
         p.fileCopyBufferSize =
            Keys::Uint32Or(*op->options, Keys::kFileCopyBufferSize, Keys::kDefaultFileCopyBufferSize);
         table[GroupIdText()] = CreateDeltaSyncWorkflow(p);
      }
      std::vector<std::string> names;
      for (const auto& [name, wf] : table) {
         names.push_back(name);
      }
      // The table is published before the parts run, so a cancel can reach each of them. The names
      // are given to the executor before that as well, since a part may finish while the loop is
      // still starting others. A full sync of two disks waits for two notifications, one per disk
      // id; a delta waits for one, named by the group.
      _ctx->SetSubWorkflows(table);
      ex->TransitionAsync(names);
      Ref<TransportSyncWorkflow> self(this);
      Ref<StateExecutor> machine(ex);
      for (auto& [name, wf] : table) {
         wf->Run([self, machine, name = name](TavError err, const KvMap& results) {
            if (err) {
               machine->Error(err);
            }
            // Results are taken over on failure too, so a failed sync can still report what its
            // parts delivered. This comes before the notification, after which the completion may
            // read them.
            self->_ctx->results->Assign(results);
            machine->TransitionNotify(kPerformSync, name);
         });
      }
      return TavError::NONE;
   }

   TavError GetServerStateStep(StateExecutor* ex)
   {
      ex->TransitionTo(kPauseWorkflow);
      ex->TransitionAsync();
      Ref<TavWireProtocolClient::GetServerStateResponse> response(new TavWireProtocolClient::GetServerStateResponse());
      // A reply that leaves the field untouched yields 4294967295, which the cast below turns back
      // into -1, the value for unknown staleness. A reply of 90 stays 90.
      response->state1 = static_cast<uint32_t>(-1);
      std::vector<TavWireType::DiskId> ids;
      for (const auto& d : _ctx->disks) {
         ids.push_back(d.diskId);
      }
      Ref<TransportSyncWorkflow> self(this);
      Ref<StateExecutor> machine(ex);
      _client->GetServerState(std::move(ids), response, [self, machine, response](TavError err) {
         if (err) {
            if (machine->GetStatus().IsSuccess()) {
               machine->Error(err);
            }
         } else {
            self->_ctx->staleness = static_cast<int32_t>(response->state1);
            for (auto& d : self->_ctx->disks) {
               bool listed = false;
               for (const auto& id : response->disks) {
                  listed = listed || id == d.diskId;
               }
               // The target's list replaces the mark in both directions: a listed disk now needs a
               // full sync, and a disk that is not listed loses an earlier mark. On an error the
               // marks stay as they were.
               d.generationMismatch = listed;
            }
         }
         machine->TransitionNotify(kGetServerState);
      });
      return TavError::NONE;
   }

   TavError DeactivateGroupStep(StateExecutor* ex)
   {
      // The view leaves the registry before the target is asked, so queries that start from now on
      // do not find a group that is ending.
      TavTransportStatsProvider::Unregister(GroupIdText(), this);
      ex->TransitionTo(kCompletion);
      ex->TransitionAsync();
      _client->DeactivateGroup(StepDone(kDeactivateGroup, ex, true));
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      // The caller prints the error itself; a cause already written with its
      // stack is only named here.
      Kernix::Service::Log(L(), Logger::LEVEL_ERROR, "TransportSyncWorkflow got error '%1'",
                           TavShared::SummaryForLine(ex->GetStatus()));
      // Deactivated once at the target when the activation had begun.
      bool deactivate = ex->DidCompleteState(kBeginActivateGroup) && !ex->PassedThroughState(kDeactivateGroup);
      // A failure in set-up goes straight to completion, as the target knows nothing of the group
      // yet. A failed sync goes through deactivation. A failed deactivation has already passed
      // that state and goes to completion, which keeps the machine from looping.
      ex->TransitionTo(deactivate ? kDeactivateGroup : kCompletion);
      return TavError::NONE;
   }

   TavError CanceledStep(StateExecutor* ex)
   {
      Ref<SyncOp> op = _ctx->CurrentSyncOp();
      Kernix::Service::Log(L(), Logger::LEVEL_VERBOSE, "Sync for pe '%1' canceled ('%2') during %3",
                           op ? op->peId : std::string(), ex->GetStatus().Summarize(), ex->GetLastState());
      // Leads to the state that the cancelled step's row in kStates names, which is the
      // deactivation for each cancellable step.
      ex->TransitionToCancelState();
      return TavError::NONE;
   }

   TavError CompletionStep(StateExecutor* ex)
   {
      TavError status = ex->GetStatus();
      if (_client) {
         _client->GetStats()->StopCollect();
         _client->GetStats()->RemoveAllCollectors();
      }
      // A workflow that failed before its deactivation step must not stay
      // registered: the view would hold the workflow, its client and stream.
      TavTransportStatsProvider::Unregister(GroupIdText(), this);
      ex->Terminate();
      // A cancel that came too late to stop anything leaves the machine without an error, yet the
      // callers must not take the end of the workflow for a success.
      if (status.IsSuccess() && _canceled) {
         status = Generic("Workflow Canceled");
      }
      std::vector<Completion> waiters;
      Ref<TransportSyncWorkflow> keep;
      {
         std::lock_guard<std::mutex> g(_lock);
         waiters.swap(_waiters);
         _completed = true;
         _finalStatus = status;
         // Moves the self-reference into a local one. Clearing it ends the cycle that kept the
         // workflow alive, and the local copy keeps the object valid until this function returns,
         // even if a completion drops the provider's last reference.
         keep = std::move(_self);
      }
      // Still set when an operation ended by error or cancel, or was a deactivation, because those
      // do not return to the pause. Completions run without _lock, so they may call back into the
      // workflow.
      if (Completion c = TakePending()) {
         c(status);
      }
      for (Completion& w : waiters) {
         w(status);
      }
      // Posted after the completions, so a thread returning from WaitForCompletion knows that they
      // have run.
      _done->Post();
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<TransportSyncWorkflow> kStates;

   Ref<TransportSyncContext> _ctx;
   Ref<TavStream> _stream;
   Ref<TavWireProtocolClient> _client;
   TavError _createError;
   std::mutex _lock; // the fields below
   Ref<StateExecutor> _executor;
   StateExecutor::LogContext _logContext;
   // There is one slot only: a second request before the first completes would overwrite its
   // completion.
   Completion _pending;
   std::vector<Completion> _waiters;
   bool _completed = false;
   TavError _finalStatus;
   // A deliberate reference to itself, held from RunWorkflow to CompletionStep.
   Ref<TransportSyncWorkflow> _self;
   std::atomic<bool> _canceled{false};
   Ref<Semaphore> _done;
};

// The pause, the deactivation and the completion have no cancel state. The table is
// constant-initialised, so it is ready before any dynamic initialisation runs.
constinit const StateExecutor::StateTable<TransportSyncWorkflow> TransportSyncWorkflow::kStates{
   StateExecutor::kOpSetup,
   {
      {StateExecutor::kOpSetup, &TransportSyncWorkflow::SetupStep},
      {StateExecutor::kError, &TransportSyncWorkflow::ErrorStep},
      {StateExecutor::kCanceled, &TransportSyncWorkflow::CanceledStep},
      {kBeginActivateGroup, "kBeginActivateGroup", &TransportSyncWorkflow::BeginActivateGroupStep,
       StateExecutor::Cancellable{kDeactivateGroup}},
      {kCompleteActivateGroup, "kCompleteActivateGroup", &TransportSyncWorkflow::CompleteActivateGroupStep,
       StateExecutor::Cancellable{kDeactivateGroup}},
      {kPauseWorkflow, "kPauseWorkflow", &TransportSyncWorkflow::PauseWorkflowStep},
      {kPerformSync, "kPerformSync", &TransportSyncWorkflow::PerformSyncStep,
       StateExecutor::Cancellable{kDeactivateGroup}},
      {kGetServerState, "kGetServerState", &TransportSyncWorkflow::GetServerStateStep,
       StateExecutor::Cancellable{kDeactivateGroup}},
      {kDeactivateGroup, "kDeactivateGroup", &TransportSyncWorkflow::DeactivateGroupStep},
      {kCompletion, "kCompletion", &TransportSyncWorkflow::CompletionStep},
   }};

} // namespace

Ref<TransportSync> CreateTransportSyncWorkflow(Ref<TavTransportGroupOps::ActivateGroupOp> op)
{
   // Read first, because the operation is moved into the workflow on the next line.
   std::string key = op->groupId.ToString();
   Ref<TransportSyncWorkflow> wf(new TransportSyncWorkflow(std::move(op)));
   // The registry now shares ownership, so the workflow lives on after the provider lets go of it,
   // until one of its steps unregisters the view or a newer one replaces it.
   TavTransportStatsProvider::Register(key, Ref<TransportStats>(wf.get()));
   return Ref<TransportSync>(wf.get());
}

} // namespace TavTransport
