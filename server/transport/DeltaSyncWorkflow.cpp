#include "server/transport/DeltaSyncWorkflow.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Logger.h"
#include "server/core/IoMemoryControl.h"
#include "server/transport/StateMachineWorkflow.h"
#include "server/transport/TransportKeys.h"
#include "server/transport/UqDiskCopier.h"
#include "server/transport/UqFileCopier.h"
#include "shared/JoinableItem.h"
#include "shared/StateExecutor.h"
#include "shared/TavLogger.h"
#include "shared/TavWireFormat.h"

using Kernix::Ref;
using Kernix::Service::Logger;

namespace TavTransport {

namespace {

enum State : int { kDelegateOwned = 1101, kCompletion = 1102 };

const ::Retry::Spec kDeltaSyncRetry{"Delta sync retry", 1000000, 300000000, 30000000, 0, 20, false};

// (path key, content key) of the machine's files, in the order they are sent.
const std::pair<UqTransportPeMetadataKey, UqTransportPeMetadataKey> kFileKeys[] = {{1, 0}, {3, 2}, {5, 4}};

Logger* L() { return TavLogger::TransportLog(); }

// The instance whose start each group's target accepted last (label and
// sequence), by group id. It outlives the group's activations: a target that
// ends right after it completed an instance, before its answer came, is
// asked to start that same instance again once the group is connected again,
// and refuses it as already complete.
class AcceptedStarts {
public:
   void Record(const std::string& group, const std::string& label, uint64_t sequence)
   {
      std::lock_guard<std::mutex> g(_lock);
      _starts[group] = {label, sequence};
   }
   bool Holds(const std::string& group, const std::string& label, uint64_t sequence)
   {
      std::lock_guard<std::mutex> g(_lock);
      auto it = _starts.find(group);
      return it != _starts.end() && it->second.first == label && it->second.second == sequence;
   }

private:
   std::mutex _lock;
   std::map<std::string, std::pair<std::string, uint64_t>> _starts;
};

AcceptedStarts& Accepted()
{
   static AcceptedStarts* starts = new AcceptedStarts();
   return *starts;
}

class DeltaSyncContext : public StateExecutor::StateData {
public:
   explicit DeltaSyncContext(const DeltaSyncParams& p)
      : op(p.op),
        client(p.client),
        progress(p.progress),
        fileCopyBufferSize(p.fileCopyBufferSize)
   {
      groupId = op->groupId;
      if (UqUuid_FromString(op->peId.c_str(), &pe) == 0) {
         pe = UqUuid{};
      }
      TavError err = op->options->Get(Keys::kInstanceLabel, label);
      if (err) {
         Log(L(), Logger::LEVEL_INFO, "Ignoring error: %1",
             err.Comment("On fetching instance label for group '%1'", groupId.ToString()).Summarize());
      }
      err = op->options->GetUint64(Keys::kInstanceSeq, sequence);
      if (err) {
         Log(L(), Logger::LEVEL_INFO, "Ignoring error: %1",
             err.Comment("On fetching instance seq for group '%1'", groupId.ToString()).Summarize());
      } else {
         hasSequence = true;
      }
      parallel =
         static_cast<uint32_t>(Keys::Uint64Or(*op->options, Keys::kDeltaMaxParallel, Keys::kDefaultDeltaMaxParallel));
      Log(L(), Logger::LEVEL_VERBOSE, "Using %1 maxParallelDeltaRegions for group %2", parallel, groupId.ToString());
      regionSize = Keys::Uint64Or(*op->options, Keys::kDeltaAllocRegionSize, Keys::kDefaultDeltaAllocRegionSize);
      Log(L(), Logger::LEVEL_VERBOSE, "Using diskAllocRegionSize %1 for group %2", regionSize, groupId.ToString());
      readBufferSize = static_cast<uint32_t>(
         Keys::Uint64Or(*op->options, Keys::kDeltaReadBufferSize, Keys::kDefaultDeltaReadBufferSize));
      Log(L(), Logger::LEVEL_VERBOSE, "Using diskReadBufferSize %1 for group %2", readBufferSize, groupId.ToString());
      for (const auto& d : *p.disks) {
         TavWireType::Disk disk;
         disk.diskId = d.diskId;
         disk.toolsVersion = 1;
         disk.cylinders = disk.heads = disk.sectors = disk.biosCylinders = disk.biosHeads = disk.biosSectors = 100;
         disk.sizeBytes = d.localSizeBytes;
         disks.push_back(disk);
      }
      for (const auto& [path, id] : op->sourceDisks) {
         diskMap[path] = id;
      }
   }

   TavError Validate(StateExecutor*) override
   {
      if (label.empty()) {
         return TavError::New().Comment("Empty instance label for group %1", groupId.ToString());
      }
      if (!hasSequence) {
         return TavError::New().Comment("Missing instance seq for group %1", groupId.ToString());
      }
      return TavError::NONE;
   }
   void Complete(StateExecutor*) override {}

   bool Cancel(StateExecutor* ex, TavError reason) override
   {
      if (ex->GetActiveState() != kDelegateOwned) {
         return false;
      }
      std::map<std::string, Ref<SyncWorkflow>> taken;
      {
         std::lock_guard<std::mutex> g(lock);
         canceled = true;
         cancelError = reason;
         taken.swap(subOps);
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      for (auto& [name, wf] : taken) {
         Log(L(), Logger::LEVEL_VERBOSE, "DeltaSync canceling subOp '%1'", name);
         wf->Cancel(reason);
      }
      return true;
   }

   uint32_t CountConfigFiles()
   {
      uint32_t n = 0;
      for (auto key : {3u, 1u, 5u}) {
         n += UqTransport_GetPeFileMetadataCount(op->sync, &pe, key);
      }
      Log(L(), Logger::LEVEL_VERBOSE, "DeltaSync got '%1' config files", n);
      return n;
   }

   Ref<SyncOp> op;
   UqUuid pe{};
   TavWireType::GroupId groupId;
   std::string label;
   uint64_t sequence = 0;
   bool hasSequence = false;
   std::vector<TavWireType::Disk> disks;
   Ref<TavWireProtocolClient> client;
   Ref<TavProgressManager> progress;
   uint32_t fileCopyBufferSize = 0;
   uint64_t regionSize = 0;
   uint32_t readBufferSize = 0;
   uint32_t parallel = 0;
   uint32_t configFiles = 0;
   std::unordered_map<std::string, std::string> diskMap;
   std::mutex lock;
   std::atomic<bool> canceled{false};
   TavError cancelError;
   std::map<std::string, Ref<SyncWorkflow>> subOps;
   TavError firstFileError;
};

class DeltaSyncDelegateImpl : public TavWireProtocolClient::DeltaSyncDelegate {
public:
   DeltaSyncDelegateImpl(DeltaSyncContext* ctx, uint32_t expectedFiles)
      : results(new KvMap()),
        _ctx(ctx),
        _coordinator(new UqDiskCopyCoordinator(
           Ref<TavServer::IoMemoryControl>(TavServer::IoMemoryControl::GetTransportInstance(0)))),
        _expected(expectedFiles)
   {}

   // The client asks for files or disks only once the target has accepted
   // the instance's start.
   bool Started() const { return _started.load(); }

   void FilePhaseBegin(TavWireProtocolClient::FileInterface* files, TavWireProtocolClient::Completion done) override
   {
      MarkStarted();
      Ref<DeltaSyncDelegateImpl> self(this);
      Ref<TavWireProtocolClient::FileInterface> iface(files);
      ScheduleJoinableFunc([self, iface, done] { self->SendConfigFiles(iface, done); });
   }

   void UpdatePhaseBegin(TavWireProtocolClient::SyncInterface* disk,
                         std::function<void(TavError, TavWireType::QuiesceType)> done) override
   {
      MarkStarted();
      Ref<DeltaSyncDelegateImpl> self(this);
      Ref<TavWireProtocolClient::SyncInterface> iface(disk);
      TavWireType::DiskId id = TavWireType::DiskId::FromString(disk->GetDiskId());
      ScheduleJoinableFunc([self, iface, id, done] { self->CopyDiskDelta(iface, id, done); });
   }

   Ref<KvMap> results;

private:
   void MarkStarted()
   {
      if (!_started.exchange(true)) {
         Accepted().Record(_ctx->groupId.ToString(), _ctx->label, _ctx->sequence);
      }
   }

   void SendConfigFiles(Ref<TavWireProtocolClient::FileInterface> files, TavWireProtocolClient::Completion done)
   {
      _fileDone = std::move(done);
      _config = _ctx->progress->GetProgressReporter("config", 0);
      std::map<std::string, Ref<SyncWorkflow>> table;
      for (const auto& [pathKey, contentKey] : kFileKeys) {
         uint32_t count = UqTransport_GetPeFileMetadataCount(_ctx->op->sync, &_ctx->pe, pathKey);
         for (uint32_t i = 0; i < count; ++i) {
            UqFileCopyParams p;
            p.sync = _ctx->op->sync;
            p.groupId = _ctx->groupId;
            p.pe = _ctx->pe;
            p.files = files;
            p.diskMap = _ctx->diskMap;
            p.reporter = _config;
            p.digest = _ctx->client->CreateDigest();
            p.bufferSize = _ctx->fileCopyBufferSize;
            p.pathKey = pathKey;
            p.contentKey = contentKey;
            p.index = i;
            table[std::to_string(pathKey) + "-" + std::to_string(i)] = CreateUqFileCopier(p);
         }
      }
      {
         std::lock_guard<std::mutex> g(_ctx->lock);
         _ctx->subOps = table;
      }
      if (table.empty()) {
         // The client asked although the snapshot no longer lists a file.
         _config->UpdateProcessedBytes(0, 0, true);
         auto cb = std::move(_fileDone);
         cb(TavError::NONE);
         return;
      }
      _expected = static_cast<uint32_t>(table.size());
      Ref<DeltaSyncDelegateImpl> self(this);
      for (auto& [name, copier] : table) {
         Ref<SyncWorkflow> keep = copier;
         copier->Run([self, keep](TavError err, const KvMap& r) { self->OnFileCopied(err, r); });
      }
   }

   void OnFileCopied(TavError err, const KvMap& r)
   {
      if (err) {
         std::lock_guard<std::mutex> g(_ctx->lock);
         if (!_ctx->firstFileError) {
            _ctx->firstFileError = err;
         }
      } else {
         results->Merge(r);
      }
      if (_completed.fetch_add(1) + 1 != _expected) {
         return;
      }
      TavError outcome = err;
      {
         std::lock_guard<std::mutex> g(_ctx->lock);
         _ctx->subOps.clear();
         if (_ctx->firstFileError) {
            if (err && err != _ctx->firstFileError) {
               Log(L(), Logger::LEVEL_INFO, "Ignoring error: %1", err.Summarize());
            }
            outcome = _ctx->firstFileError;
         }
      }
      _config->UpdateProcessedBytes(0, 0, true);
      auto cb = std::move(_fileDone);
      cb(outcome);
   }

   void CopyDiskDelta(Ref<TavWireProtocolClient::SyncInterface> iface, TavWireType::DiskId id,
                      std::function<void(TavError, TavWireType::QuiesceType)> done)
   {
      if (_ctx->canceled.load()) {
         TavError err;
         {
            std::lock_guard<std::mutex> g(_ctx->lock);
            err = _ctx->cancelError;
         }
         done(err ? err : TavError::New().Comment("Delta sync canceled"), TavWireType::kQuiesceFilesystem);
         return;
      }
      UqDiskCopierParams p;
      p.sync = _ctx->op->sync;
      p.groupId = _ctx->groupId;
      p.diskId = id;
      auto key = _ctx->op->diskKeys.find(id.ToString());
      if (key != _ctx->op->diskKeys.end()) {
         p.diskKey = key->second;
      }
      p.syncInterface = iface;
      p.coordinator = _coordinator;
      p.regionSize = _ctx->regionSize;
      p.readBufferSize = _ctx->readBufferSize;
      p.parallelReads = _ctx->parallel;
      p.transferCapacity = _ctx->client->GetConfig()->maxRemoteCommands;
      p.reporter = _ctx->progress->GetProgressReporter(id.ToString(), 0);
      TavWireProtocolStats* stats = _ctx->client->GetStats();
      p.stats = stats != nullptr ? stats->GetDiskStatsCollector(id) : nullptr;
      Ref<SyncWorkflow> copier = CreateUqDiskCopier(p);
      {
         std::lock_guard<std::mutex> g(_ctx->lock);
         _ctx->subOps[id.ToString()] = copier;
      }
      Ref<DeltaSyncDelegateImpl> self(this);
      copier->Run([self, copier, done](TavError err, const KvMap& r) {
         self->results->Merge(r);
         done(err, TavWireType::kQuiesceFilesystem);
      });
   }

   DeltaSyncContext* _ctx;
   Ref<UqDiskCopyCoordinator> _coordinator;
   uint32_t _expected;
   std::atomic<uint32_t> _completed{0};
   TavWireProtocolClient::Completion _fileDone;
   Ref<TavProgressReporter> _config;
   std::atomic<bool> _started{false};
};

// A start refused because the target already completed this very instance:
// its own earlier start of it was accepted (the target then ended before its
// answer to the last disk came), and the target names the label as taken.
// A label given again for a new replica is refused before any start of it
// is accepted, and stays a failure.
bool CompletedBefore(const DeltaSyncContext& ctx, const TavError& err)
{
   return err && Accepted().Holds(ctx.groupId.ToString(), ctx.label, ctx.sequence) &&
          err.Summarize().find(TavWire::InstanceLabelExistsText(ctx.label)) != std::string::npos;
}

class DeltaSyncWorkflow : public StateMachineWorkflow {
public:
   explicit DeltaSyncWorkflow(const DeltaSyncParams& p)
      : _ctx(new DeltaSyncContext(p)),
        _results(new KvMap())
   {}

   void Run(Completion completion) override
   {
      Ref<StateExecutor> ex =
         StateExecutor::Create(StateExecutor::kDeltaSyncWorkflow, "tds-" + _ctx->groupId.ToString(), kDeltaSyncRetry);
      Start(std::move(completion), ex, _ctx.get(), _ctx->groupId.ToString(), kStates, this);
   }

private:
   TavError SetupStep(StateExecutor* ex)
   {
      TavError err = ex->Validate();
      if (err) {
         return err.Comment("On setup delta sync for %1", _ctx->groupId.ToString());
      }
      ex->TransitionTo(kDelegateOwned);
      _ctx->configFiles = _ctx->CountConfigFiles();
      return TavError::NONE;
   }

   TavError DelegateOwnedStep(StateExecutor* ex)
   {
      Ref<DeltaSyncDelegateImpl> delegate(new DeltaSyncDelegateImpl(_ctx.get(), _ctx->configFiles));
      _spec = Ref<TavWireProtocolClient::DeltaSyncSpec>(new TavWireProtocolClient::DeltaSyncSpec());
      _spec->instanceLabel = _ctx->label;
      _spec->instanceSequence = _ctx->sequence;
      _spec->numFilesToReceive = _ctx->configFiles;
      _spec->disks = &_ctx->disks;
      _spec->delegate = delegate;
      if (_ctx->configFiles == 0) {
         // No file phase will come, yet the files count as one of the
         // sync's operations: done now, or the sync's progress would stop
         // short of 100 with every disk sent.
         _ctx->progress->GetProgressReporter("config", 0)->UpdateProcessedBytes(0, 0, true);
      }
      ex->TransitionTo(kCompletion);
      ex->TransitionAsync();
      Ref<StateExecutor> machine(ex);
      Ref<DeltaSyncWorkflow> self(this);
      _ctx->client->StartDelta(_spec.get(), [self, machine, delegate](TavError err) {
         if (err && !delegate->Started() && CompletedBefore(*self->_ctx, err)) {
            Log(L(), Logger::LEVEL_INFO,
                "Instance '%1' (seq: %2) of group '%3' is already complete at the target: the delta is done",
                self->_ctx->label, self->_ctx->sequence, self->_ctx->groupId.ToString());
            err = TavError::NONE;
         }
         if (err) {
            machine->Error(err);
         }
         self->_results->Merge(*delegate->results);
         machine->TransitionNotify(kDelegateOwned);
      });
      return TavError::NONE;
   }

   TavError CompletionStep(StateExecutor* ex)
   {
      TavError status = ex->GetStatus();
      ex->Terminate();
      Ref<KvMap> results(new KvMap());
      results->Assign(*_results);
      Finish(status, results);
      return TavError::NONE;
   }

   TavError ErrorStep(StateExecutor* ex)
   {
      TavError status = ex->GetStatus();
      if (status) {
         Log(L(), Logger::LEVEL_ERROR, "DeltaSync for group '%1' got error '%2'", _ctx->groupId.ToString(),
             status.Summarize());
      }
      ex->TransitionTo(kCompletion);
      return TavError::NONE;
   }

   TavError CanceledStep(StateExecutor* ex)
   {
      Log(L(), Logger::LEVEL_VERBOSE, "deltasync for group '%1' canceled ('%2') during '%3'", _ctx->groupId.ToString(),
          ex->GetStatus().Summarize(), ex->GetLastState());
      ex->TransitionToCancelState();
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<DeltaSyncWorkflow> kStates;

   Ref<DeltaSyncContext> _ctx;
   Ref<KvMap> _results;
   Ref<TavWireProtocolClient::DeltaSyncSpec> _spec;
};

constinit const StateExecutor::StateTable<DeltaSyncWorkflow> DeltaSyncWorkflow::kStates{
   StateExecutor::kOpSetup,
   {
      {StateExecutor::kOpSetup, &DeltaSyncWorkflow::SetupStep, StateExecutor::Cancellable{kCompletion}},
      {kDelegateOwned, "kDelegateOwned", &DeltaSyncWorkflow::DelegateOwnedStep, StateExecutor::Cancellable{}},
      {kCompletion, "kCompletion", &DeltaSyncWorkflow::CompletionStep},
      {StateExecutor::kError, &DeltaSyncWorkflow::ErrorStep},
      {StateExecutor::kCanceled, &DeltaSyncWorkflow::CanceledStep},
   }};

} // namespace

Ref<SyncWorkflow> CreateDeltaSyncWorkflowImpl(const DeltaSyncParams& params)
{
   return Ref<SyncWorkflow>(new DeltaSyncWorkflow(params));
}

} // namespace TavTransport
