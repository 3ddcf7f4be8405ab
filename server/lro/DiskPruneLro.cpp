#include "server/lro/DiskPruneLro.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/StatsEvents.h"
#include "server/lro/DiskPruneOptions.h"
#include "server/lro/LroStorageServices.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupState.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUUID.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

std::string KeyText(const DbKey& key) { return key.isNull ? std::string("NULL") : std::to_string(key.value); }

std::string DiskTypeText(int32_t type)
{
   std::string out;
   const std::pair<int32_t, const char*> names[] = {{1, "basic"}, {2, "over-64TB"}, {4, "copyonwrite-snapshots"}};
   for (const auto& [bit, name] : names) {
      if (type & bit) {
         if (!out.empty())
            out += ',';
         out += name;
      }
   }
   return out.empty() ? "(UNKNOWN)" : "(" + out + ")";
}

int64_t NowUs()
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Exists(const Path& p) { return ::access(p.FullPath().c_str(), F_OK) == 0; }

Kernix::Ref<GroupClientHandler> ClientHandler(const GroupState& group)
{
   Kernix::Ref<GroupSessionHandler> h = group.GetHandler();
   return Kernix::Ref<GroupClientHandler>(dynamic_cast<GroupClientHandler*>(h.get()));
}

// Holds the disk's requests while a step changes files a session may have
// open; skipped when this thread already orders the group's requests.
class DiskHold {
public:
   DiskHold(const GroupState& group, const Tav_DiskUUID& disk, bool wanted)
      : _disk(disk)
   {
      if (wanted) {
         _handler = ClientHandler(group);
         if (_handler && _handler->IsRequestMutexOwned()) {
            _handler = nullptr;
         }
         if (_handler) {
            _handler->BlockDisk(_disk);
         }
      }
   }
   ~DiskHold()
   {
      if (_handler) {
         _handler->UnblockDisk(_disk);
      }
   }
   DiskHold(const DiskHold&) = delete;
   DiskHold& operator=(const DiskHold&) = delete;

private:
   Kernix::Ref<GroupClientHandler> _handler;
   const Tav_DiskUUID _disk;
};

} // namespace

// The prune's hold of the disk's chain lock. Take may be called on the
// thread that reports the combine's progress while the prune's own thread
// waits for the combine; the two never call at once.
class DiskPruneLro::ChainHold {
public:
   explicit ChainHold(DiskChainLock& lock)
      : _lock(lock)
   {}
   ~ChainHold() { Release(); }
   ChainHold(const ChainHold&) = delete;
   ChainHold& operator=(const ChainHold&) = delete;

   void Take()
   {
      if (!_held.exchange(true)) {
         _lock.lock();
      }
   }
   void Release()
   {
      if (_held.exchange(false)) {
         _lock.unlock();
      }
   }

private:
   DiskChainLock& _lock;
   std::atomic<bool> _held{false};
};

Kernix::Ref<DiskPruneLro> DiskPruneLro::Create(const Kernix::Ref<GroupState>& group, const DbDiskInstance& instance,
                                               const PruneInstanceParams& params, TavWorkQueue::Class queue,
                                               DoneCallback done, bool runInline)
{
   return Kernix::Ref<DiskPruneLro>(new DiskPruneLro(group, instance, params, queue, std::move(done), runInline));
}

DiskPruneLro::DiskPruneLro(const Kernix::Ref<GroupState>& group, const DbDiskInstance& instance,
                           const PruneInstanceParams& params, TavWorkQueue::Class queue, DoneCallback done,
                           bool runInline)
   : TavAsyncLro(false, LroTarget::Disk(instance.diskID), DiskPruneOptions::diskConsolidateMinStatUpdateSec, queue,
                 std::move(done)),
     _group(group),
     _instance(instance),
     _startUs(NowUs()),
     _params(params),
     _diskAlreadyBlocked([&] {
        Kernix::Ref<GroupClientHandler> h = ClientHandler(*group);
        return h && (h->IsDiskBlocked(instance.diskID) || h->IsRequestMutexOwned());
     }()),
     _inline(runInline)
{}

uint32_t DiskPruneLro::PhaseProgress(uint32_t phase, uint32_t p)
{
   static const uint32_t kWeight[] = {90, 4, 4, 2};
   static const uint32_t kOffset[] = {0, 90, 94, 98};
   if (phase > 3) {
      return 0;
   }
   return p * kWeight[phase] / 100 + kOffset[phase];
}

void DiskPruneLro::PhasePercent(uint32_t p)
{
   if (_phase <= 3) {
      SetProgress(PhaseProgress(_phase, p));
   }
}

TavError DiskPruneLro::RunInt()
{
   if (!_inline) {
      return TavAsyncLro::RunInt();
   }
   Kernix::Ref<DiskPruneLro> self(this);
   if (IsFinished()) {
      return GetResult().error;
   }
   DoWorkInline();
   return GetResult().error;
}

void DiskPruneLro::DoWorkInline() { DoAsyncWork(); }

Path DiskPruneLro::PathOf(const DbDiskInstance& inst) const
{
   return Path(_disk.dsPath, _disk.relPath).Join(inst.basename);
}

void DiskPruneLro::PostStart()
{
   StatsEvent ev;
   ev.Add("eventID", std::string("consolidateStart"));
   ev.Add("groupID", ::ToString(_disk.groupID));
   ev.Add("diskID", ::ToString(_instance.diskID));
   ev.Add("syncConsolidation", int64_t(_params.syncConsolidation ? 1 : 0));
   StatsEvents::Post(ev);
}

void DiskPruneLro::PostProgressEvent(uint32_t percent, int64_t etaNs)
{
   StatsEvent ev;
   ev.Add("eventID", std::string("consolidateProgress"));
   ev.Add("groupID", ::ToString(_disk.groupID));
   ev.Add("diskID", ::ToString(_instance.diskID));
   ev.Add("percentCompleted", int64_t(percent));
   ev.Add("ETA", Timestamp::ToCorrectedString(Timestamp(etaNs / 1000000000, 0), nullptr));
   StatsEvents::Post(ev);
}

void DiskPruneLro::DoAsyncWork()
{
   Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
       "Removing disk instance (GroupID=%1) (diskID=%2) (diskInstanceKey=%3)", TavMsgFmt(_group->GetGroupId()),
       TavMsgFmt(_instance.diskID), KeyText(_instance.diskInstanceKey));
   _disk.groupID = _group->GetGroupId();
   PostStart();
   PruneComplete(Prune());
}

TavError DiskPruneLro::Prune()
{
   TavError err = DistDb::Route(_db, _disk.groupID);
   if (err) {
      return err.Comment("While opening DB for pruning (group=%1, disk=%2, key=%3)", ::ToString(_disk.groupID),
                         ::ToString(_instance.diskID), KeyText(_instance.diskInstanceKey));
   }
   err = RunSyncFallback([this](bool retry) { return LoadPruneState(retry); });
   // The child is the running point: from its combine until the session
   // runs on the file it moves to, nothing may write it or keep it open.
   std::optional<DiskHold> running;
   if (!err && !_finished && _params.syncConsolidation && _grandChildKey.isNull && !_diskAlreadyBlocked) {
      running.emplace(*_group, _instance.diskID, true);
   }
   // From the end of the combine (which renews the parent's content id and
   // drops the child's file) until the grandchild leads to the parent's
   // file, the chain above cannot be opened: a new instance on it waits for
   // that step rather than fail. The combine's copy comes before that and
   // leaves the chain whole, so a snapshot of the disk goes on beside it.
   ChainHold chain(_group->GetDiskChainLock(_instance.diskID));
   _chain = _grandChildKey.isNull ? nullptr : &chain;
   while (!err && !_finished && !_stopped) {
      if (_chain && _phase == DB_DISK_INSTANCE_PRUNE_CONSOLIDATED) {
         _chain->Take();
      } else if (_phase >= DB_DISK_INSTANCE_PRUNE_REPARENTED) {
         chain.Release();
      }
      err = RunSyncFallback([this](bool retry) { return RunPrunePhase(retry); });
   }
   _chain = nullptr;
   return err;
}

TavError DiskPruneLro::RunSyncFallback(const std::function<TavError(bool retry)>& step)
{
   const bool wasSync = _params.syncConsolidation;
   TavError err = step(false);
   if (!(err.IsTavCode(TavErrorCode::NoCapableHost) && !wasSync && _params.syncConsolidation)) {
      return err;
   }
   Kernix::Ref<GroupSessionHandler> handler = _group->GetHandler();
   if (Kernix::Ref<GroupInternalInterface> gi = _group->GetGroupInterface()) {
      gi->NotifySirexState();
   }
   if (handler) {
      handler->BeginPrune();
   }
   Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "Switching to synchronous prune, diskId '%1', groupId '%2'",
       TavMsgFmt(_instance.diskID), TavMsgFmt(_disk.groupID));
   PostStart();
   err = step(true);
   if (handler) {
      handler->EndPrune();
   }
   return err;
}

TavError DiskPruneLro::RecordPhase(uint32_t phase)
{
   // A resume reads this column: a lost write would repeat or skip a step,
   // so nothing goes on without it.
   if (TavError err = _db.SetDiskInstancePrunePhase(_x.diskInstanceKey, static_cast<int32_t>(phase))) {
      return FenceOn(
         Kernix::ASPrint("the prune phase %1 of disk instance %2", phase, std::to_string(_x.diskInstanceKey.value)),
         err);
   }
   _phase = phase;
   _x.prunePhase = static_cast<int32_t>(phase);
   if (!ContinueAfterPhase(phase)) {
      _stopped = true;
   }
   return TavError::NONE;
}

TavError DiskPruneLro::FenceOn(const std::string& record, const TavError& cause)
{
   _stopped = true;
   const Tav_UUID group = _disk.groupID;
   const DbKey key = _x.diskInstanceKey;
   return _group->Fence(record, cause, [group, key] {
      return DistDb::RouteAnd(group, [&](DistDb& db) {
         DbDiskInstance row;
         TavError err = db.GetDiskInstance(key, row);
         return err ? err : db.SetDiskInstancePrunePhase(key, row.prunePhase);
      });
   });
}

TavError DiskPruneLro::LoadPruneState(bool /*retry*/)
{
   _finished = false;
   DiskHold hold(*_group, _instance.diskID, _params.syncConsolidation && !_diskAlreadyBlocked);
   TavError err = _db.GetDiskInfo(_instance.diskID, _disk);
   if (!err) {
      err = _db.GetDiskInstance(_instance.diskInstanceKey, _x);
   }
   if (!err) {
      _phase = static_cast<uint32_t>(_x.prunePhase);
      if (_phase == DB_DISK_INSTANCE_PRUNE_ZOMBIE) {
         err = RemoveZombie();
         if (!err) {
            _finished = true;
         }
         return err;
      }
      if (_x.childInstanceKey.isNull) {
         err = TavError::New().Comment("Can't remove top level redo log for diskID %1 (null child key)",
                                       ::ToString(_instance.diskID));
      }
   }
   for (int attempt = 0; !err; ++attempt) {
      err = _db.GetDiskInstance(_x.childInstanceKey, _y);
      if (err) {
         break;
      }
      _grandChildKey = _y.childInstanceKey;
      if (!_grandChildKey.isNull) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Found grandchild for disk %1 after %2 attempt(s)",
             TavMsgFmt(_instance.diskID), attempt + 1);
         err = _db.GetDiskInstance(_grandChildKey, _z);
         break;
      }
      if (_params.syncConsolidation) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "Removing most recent consistent disk instance for disk %1",
             TavMsgFmt(_instance.diskID));
         break;
      }
      if (attempt >= DiskPruneOptions::maxWaitGrandChildDiskRetries) {
         _params.syncConsolidation = true;
         err = TavError::NewTav(TavErrorCode::NoCapableHost);
         break;
      }
      Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "Waiting to create grand child disk for %1, attempt: %2",
          TavMsgFmt(_instance.diskID), attempt + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(DiskPruneOptions::grandChildDiskWaitTimeMillis));
   }
   if (!err) {
      for (const DbDiskInstance* inst : {&_x, &_y}) {
         if ((err = PathOf(*inst).IsValidDiskPath())) {
            break;
         }
      }
      if (!err && !_grandChildKey.isNull) {
         err = PathOf(_z).IsValidDiskPath();
      }
      if (err) {
         err.Comment("Read path out of database for instance collapse.");
      }
   }
   if (err) {
      err.Comment("Pruning instance of diskID %1", ::ToString(_instance.diskID));
   }
   return err;
}

TavError DiskPruneLro::RunPrunePhase(bool retry)
{
   if (retry) {
      _finished = false;
   }
   switch (_phase) {
      case DB_DISK_INSTANCE_PRUNE_NONE: return PrunePhaseStart();
      case DB_DISK_INSTANCE_PRUNE_CONSOLIDATED: return PrunePhasePostConsolidation();
      case DB_DISK_INSTANCE_PRUNE_REPARENTED: return Collapse();
      case DB_DISK_INSTANCE_PRUNE_BASE_REMOVED:
      case DB_DISK_INSTANCE_PRUNE_BASE_SWAPPED: return BaseOnBase();
      default: return TavError::New().Comment("Unknown prune phase '%1'", _phase);
   }
}

TavError DiskPruneLro::PrunePhaseStart()
{
   if (_y.depth == 0) {
      return RecordPhase(DB_DISK_INSTANCE_PRUNE_REPARENTED);
   }
   const Path x = PathOf(_x), y = PathOf(_y);
   // A combine that finished before a crash has already taken the child's
   // links into the parent and removed them: repeating it finds no child.
   if (Exists(x) && !Exists(y)) {
      return RecordPhase(DB_DISK_INSTANCE_PRUNE_CONSOLIDATED);
   }
   // The combine reports 100 once the data is merged, before it changes a
   // descriptor of the chain: the chain lock is taken there.
   TavError err = LroStorageServices::CombineAndWait(y, x, [this](int p) {
      if (p >= 100 && _chain) {
         _chain->Take();
      }
      PhasePercent(static_cast<uint32_t>(p));
      return true;
   });
   if (err) {
      return err;
   }
   return RecordPhase(DB_DISK_INSTANCE_PRUNE_CONSOLIDATED);
}

TavError DiskPruneLro::PrunePhasePostConsolidation()
{
   if (!_grandChildKey.isNull && _z.depth > 0) {
      if (Kernix::GetRandomStressOptionHit(DiskPruneOptions::stressDelayPruneReparent)) {
         Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Stress option %1: delaying the re-parent of disk %2",
             std::string("stress.delayPruneReparent"), TavMsgFmt(_instance.diskID));
         std::this_thread::sleep_for(std::chrono::seconds(5));
      }
      const Path z = PathOf(_z), x = PathOf(_x);
      DiskHold hold(*_group, _instance.diskID, !_params.syncConsolidation && !_diskAlreadyBlocked);
      TavError err = LroStorageServices::Reparent(z, x, [this](int p) {
         PhasePercent(static_cast<uint32_t>(p));
         return true;
      });
      if (err.IsTavCode(TavErrorCode::DiskNotFound) || err.IsTavCode(TavErrorCode::FileNotFound)) {
         err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      } else if (err) {
         return err.Comment("Unable to reparent (grandchild=%1) to (target=%2) for diskID %3 with type %4",
                            z.FullPath(), x.FullPath(), ::ToString(_instance.diskID), DiskTypeText(_disk.diskType));
      }
   }
   return RecordPhase(DB_DISK_INSTANCE_PRUNE_REPARENTED);
}

TavError DiskPruneLro::Collapse()
{
   const bool yWasBase = _y.depth == 0;
   if (_grandChildKey.isNull && !yWasBase) {
      // The running point was combined into X's file, which took a content
      // id of its own: the disk row names it before the row leads there, so
      // that the disk opens as the same disk (rather than one asking for a
      // full sync), also when a crash comes in between.
      std::string contentId;
      TavError err = FileSystemDisk::GetDdbKey(PathOf(_x), "longContentID", "", contentId);
      if (err) {
         return err.SetDiskID(_instance.diskID).Comment("While reading the content id of the combined running point");
      }
      if (TavError werr = _db.SetDiskLongContentId(_instance.diskID, contentId)) {
         return FenceOn("the combined running point's content id of disk " + ::ToString(_instance.diskID), werr);
      }
   }
   if (TavError werr = _db.ZombifyCollapsedInstance(_disk, _x, _y)) {
      return FenceOn("the collapse of pruned disk instance " + std::to_string(_x.diskInstanceKey.value), werr);
   }
   if (_x.prunePhase == DB_DISK_INSTANCE_PRUNE_ZOMBIE) {
      // The deletion below still reports as part of the collapse.
      if (!ContinueAfterPhase(DB_DISK_INSTANCE_PRUNE_ZOMBIE)) {
         _stopped = true;
         return TavError::NONE;
      }
   }
   PhasePercent(100);
   if (yWasBase && _disk.baseInstanceKey == _y.diskInstanceKey) {
      Log(TavLogger::DeltaLog(), Logger::LEVEL_INFO,
          "Consolidating a base disk on top of the parent-most base disk (diskID=%1)", TavMsgFmt(_instance.diskID));
      return BaseOnBase();
   }
   if (_grandChildKey.isNull) {
      // Y was the newest instance and now owns X's file: the session's disk
      // moves there before the zombie (Y's old file) goes, or its next write
      // would open a file that is no more.
      RunOn(PathOf(_y));
   }
   TavError err = RemoveZombie();
   if (!err) {
      _finished = true;
   }
   return err;
}

void DiskPruneLro::RunOn(const Path& runningPath)
{
   DiskHold hold(*_group, _instance.diskID, _params.syncConsolidation && !_diskAlreadyBlocked);
   if (Kernix::Ref<GroupClientHandler> handler = ClientHandler(*_group)) {
      handler->ChangeDiskDatastore(_instance.diskID, runningPath);
   }
}

TavError DiskPruneLro::RemoveSnapshot()
{
   Kernix::Ref<GroupInternalInterface> gi = _group->GetGroupInterface();
   const bool independent = gi && gi->IsIndependent();
   return DiskPrune::RemoveInstanceBacking(_disk, _x, _params, independent, [this](int p) {
      PhasePercent(static_cast<uint32_t>(p));
      return true;
   });
}

TavError DiskPruneLro::RemoveZombie()
{
   TavError err = RemoveSnapshot();
   if (err.IsTavCode(TavErrorCode::DiskNotFound)) {
      // The leftover's descriptor is gone already: the combine dropped it,
      // or a deletion was cut short after it, and either may have been
      // killed before the data files went too. Nothing else names them.
      err = DiskPrune::RemoveLeftoverDataFiles(PathOf(_x));
   }
   if (!err) {
      err = _db.RemoveZombieInstance(_x.diskInstanceKey);
   }
   if (err) {
      err.Comment("Deleting zombie instance after reparent");
   }
   return err;
}

TavError DiskPruneLro::BaseOnBase()
{
   TavError err;
   if (_phase == DB_DISK_INSTANCE_PRUNE_REPARENTED) {
      err = RemoveSnapshot();
      if (err.IsTavCode(TavErrorCode::DiskNotFound)) {
         // A deletion killed before its phase was stored is taken up again
         // here, and may have gone past the descriptor.
         err = DiskPrune::RemoveLeftoverDataFiles(PathOf(_x));
      }
      if (err) {
         return err.Comment("Couldn't delete old basedisk backing");
      }
      RecordPhase(DB_DISK_INSTANCE_PRUNE_BASE_REMOVED);
      if (_stopped) {
         return TavError::NONE;
      }
   }
   if (_phase == DB_DISK_INSTANCE_PRUNE_BASE_REMOVED) {
      // Only the descriptor is copied: X's name then leads to Y's data. The
      // database names X's file as the new base once the names are swapped,
      // so the copy replaces it whole or not at all.
      err = LroStorageServices::ReplaceFile(PathOf(_y), PathOf(_x));
      if (err) {
         return err.SetPath(PathOf(_y)).Comment("Copying descriptor on top of old one");
      }
      if (!_y.childInstanceKey.isNull) {
         DbDiskInstance w;
         err = _db.GetDiskInstance(_y.childInstanceKey, w);
         if (!err && w.depth > 0 && w.prunePhase != DB_DISK_INSTANCE_PRUNE_ZOMBIE) {
            DiskHold hold(*_group, _instance.diskID, !_params.syncConsolidation && !_diskAlreadyBlocked);
            err = LroStorageServices::Reparent(PathOf(w), PathOf(_x), {});
            // A child with no file yet (an archival disk's running point
            // before the next archive copies into it) has nothing that
            // still leads to the old name; failing here would keep the
            // prune from ever finishing.
            if (err.IsTavCode(TavErrorCode::DiskNotFound) || err.IsTavCode(TavErrorCode::FileNotFound)) {
               err.Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
               err = TavError::NONE;
            }
         }
         if (err) {
            return err;
         }
      } else if (!_params.syncConsolidation) {
         _params.syncConsolidation = true;
         return TavError::NewTav(TavErrorCode::NoCapableHost);
      } else {
         // Y is the running point: it runs on X's descriptor from now on,
         // since its own goes once the names are swapped.
         RunOn(PathOf(_x));
      }
      if (TavError werr = _db.SwapInstanceBasenames(_instance.diskID, _y, _x)) {
         return FenceOn("the swapped base names of disk " + ::ToString(_instance.diskID), werr);
      }
      _phase = DB_DISK_INSTANCE_PRUNE_BASE_SWAPPED;
      _x.prunePhase = static_cast<int32_t>(_phase);
      if (!ContinueAfterPhase(_phase)) {
         _stopped = true;
         return TavError::NONE;
      }
   }
   // X's name now is Y's old descriptor, whose data the copy still uses.
   err = LroStorageServices::DeleteFile(PathOf(_x));
   if (err && !err.IsTavCode(TavErrorCode::FileNotFound)) {
      return err.Comment("Removing leaked descriptor");
   }
   err = _db.RemoveDiskInstance(_x.diskInstanceKey);
   if (!err) {
      _finished = true;
   }
   return err;
}

void DiskPruneLro::PruneComplete(TavError err)
{
   const int64_t seconds = (NowUs() - _startUs) / 1000000;
   if (!err) {
      Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
          "Disk instance removed (GroupID=%1) (diskID=%2) (diskInstanceKey=%3) after %4 seconds.",
          TavMsgFmt(_disk.groupID), TavMsgFmt(_instance.diskID), KeyText(_instance.diskInstanceKey), seconds);
   } else {
      err.SetDiskID(_instance.diskID)
         .Comment("Prune disks could not remove disk instance (instanceKey=%1) (DiskID=%2)",
                  KeyText(_instance.groupInstanceKey), ::ToString(_instance.diskID));
   }
   StatsEvent ev;
   ev.Add("eventID", std::string("consolidateComplete"));
   ev.Add("groupID", ::ToString(_disk.groupID));
   ev.Add("diskID", ::ToString(_instance.diskID));
   const int64_t throughput =
      seconds < 1 ? 0 : static_cast<int64_t>(static_cast<uint32_t>(_instance.transferBytes >> 20) / seconds);
   ev.Add("throughput", throughput);
   ev.Add("duration", seconds);
   ev.Add("bytesTransferred", _instance.transferBytes);
   ev.Add("errorID", int64_t(err ? 1 : 0));
   StatsEvents::Post(ev);
   if (_inline) {
      SetResult(LroResult(err));
      return;
   }
   Kernix::Ref<DiskPruneLro> self(this);
   TavWorkQueue::Queue(TavWorkQueue::CombineFinalizeQueue, true, [self, err] { self->Complete(LroResult(err)); });
}

TavError DiskPrune::PruneDiskMoveHelperInstances(const Tav_DiskUUID& diskId, const Kernix::Ref<GroupState>& group,
                                                 bool sync)
{
   return DistDb::RouteAnd(group->GetGroupId(), [&](DistDb& db) {
      DbDiskInfo disk;
      TavError err = db.GetDiskInfo(diskId, disk);
      if (err) {
         return err.Comment("Can't get diskInfo for %1 for consolidating diskMoveHelper instances", ::ToString(diskId));
      }
      std::vector<DbDiskInstance> instances;
      err = db.GetDiskInstancesForDisk(disk, instances);
      if (err) {
         return err.Comment("Can't get instances for %1 for consolidating diskMoveHelper instances",
                            ::ToString(diskId));
      }
      err = OrderInstancesByChain(disk, instances);
      for (size_t i = 0; !err && i < instances.size(); ++i) {
         const DbDiskInstance helper = instances[i];
         if (!helper.isDiskMoveHelper) {
            continue;
         }
         if (group->GetMoveLro()) {
            Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                "Cannot prune diskMoveHelper instances since there is a move task in progress.");
            err = TavError::NewTav(TavErrorCode::TaskInProgress);
            break;
         }
         if (i == 0 || instances[i - 1].isDiskMoveHelper) {
            err = TavError::New().Comment("Disk move helper instance %1 has no ordinary parent",
                                          KeyText(helper.diskInstanceKey));
            break;
         }
         Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Prune diskMoveHelper instance %1, target=%2",
             helper.basename, KeyText(instances[i - 1].diskInstanceKey));
         Kernix::Ref<DiskPruneLro> prune = DiskPruneLro::Create(group, instances[i - 1], {sync, false, false},
                                                                TavWorkQueue::ConsolidationWorkQueue, {}, true);
         err = prune->Run();
         instances[i].isDiskMoveHelper = false;
      }
      if (err) {
         err.Comment("Can't consolidate instances for instance %1 for disk %2.",
                     KeyText(instances.empty() ? DbKey() : instances.front().diskInstanceKey), ::ToString(diskId));
      }
      return err;
   });
}

} // namespace TavServer
