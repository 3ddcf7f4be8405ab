/*
 * Keeps the receiving side of one replicated group: its open disks, the files tracked for the
 * instance being received, and the counts of files and disks still to come. Activate rebuilds this
 * state from the database, and Deactivate tears it down. An instance runs from StartInstance
 * through UpdateFile for its files and then SnapshotDisk for its disks; whichever arrival brings
 * both counts to zero completes it, and AbortInstance discards it. The instance key, the abort
 * flag and the sequence number are shared by these methods and decide whether a request is
 * current, repeated or stale. The idle-disk timer runs beside them and is guarded by _lock.
 */
#include "server/storage/ActiveGroup.h"

#include <algorithm>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/RetryHelper.h"
#include "server/core/StatsEvents.h"
#include "server/db/DistDb.h"
#include "server/storage/ActiveGroupOptions.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/storage/QcfProcessor.h"
#include "shared/StressRegisterer.h"
#include "shared/TavLogger.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

namespace {

using Kernix::Service::Log;

std::string Id(const Tav_UUID& g) { return ::ToString(g); }
std::string Id(const Tav_DiskUUID& d) { return ::ToString(d); }

// Wire ids are fixed-size byte fields, so wireId must point to at least kTavIdSize readable bytes.
// The last byte is overwritten with a terminator, which keeps a later string use of the id inside
// the array even if the sender filled every byte.
Tav_DiskUUID DiskOf(const char* wireId)
{
   Tav_DiskUUID d{};
   std::memcpy(d.id, wireId, kTavIdSize);
   d.id[kTavIdSize - 1] = '\0';
   return d;
}

// A null reference counts as a point that does not fire, so callers need no check of their own.
bool Fires(const Kernix::Ref<Kernix::StressOption>& point)
{
   return point && Kernix::GetRandomStressOptionHit(point.get());
}

} // namespace

// Copies the abort flag and the sequence number from the row but leaves out the current instance
// key and the remaining counts. Those are set by LoadInProgressInstance, after the disks are open,
// because restoring them can fail or can complete an instance.
ActiveGroup::ActiveGroup(const Kernix::Ref<GroupState>& state, const Kernix::Ref<RequestLock>& lock,
                         const DbGroupInfo& row)
   : _state(state),
     _groupUuid(state->GetGroupId()),
     _groupStats(state->GetStats()),
     _requestLock(lock),
     _configDir(row.configDirDsPath, row.configDirRelPath),
     _instanceAborted(row.instanceAborted),
     _instanceSeq(static_cast<uint64_t>(row.instanceSeq))
{
   // A group whose object gave no statistics still counts its instances.
   if (!_groupStats) {
      _groupStats = Kernix::Ref<GroupStatsInt>(new BasicGroupStats());
   }
}

ActiveGroup::~ActiveGroup() = default;

// ---- life ----------------------------------------------------------------

TavError ActiveGroup::Activate(const Kernix::Ref<GroupState>& state, const Kernix::Ref<RequestLock>& lock,
                               Kernix::Ref<ActiveGroup>& out)
{
   // Cleared first so that each failed return leaves the caller with a null group; out is set
   // again after loading has succeeded as a whole.
   out = nullptr;
   const Tav_UUID& g = state->GetGroupId();
   DistDb db;
   TavError err = DistDb::Route(db, g);
   if (err) {
      return err.Comment("Failed to activate group, db not found for (GroupID=%1) ", Id(g));
   }
   DbGroupInfo row;
   err = db.GetGroupInfo(g, row);
   if (err) {
      return err.Comment("Cannot activate group.  Cannot find in database (GroupID=%1) ", Id(g));
   }
   Kernix::Ref<ActiveGroup> group(new ActiveGroup(state, lock, row));
   err = group->LoadActiveState(row);
   if (err) {
      // Needed even though the group is about to be dropped: LoadActiveState arms the idle timer
      // first, and the timer's callback holds a reference to the group. Without this call the
      // callback would keep the group alive and arm itself again on every run. Disks that were
      // already opened are closed here as well.
      group->Deactivate();
      return err;
   }
   out = group;
   return TavError::NONE;
}

TavError ActiveGroup::LoadActiveState(const DbGroupInfo& row)
{
   {
      // The timer is armed before any step that can fail, because Deactivate asserts that it is
      // armed and Activate calls Deactivate on a failed load. The lock is needed because
      // scheduling writes _activeDiskCb.
      std::lock_guard<std::mutex> g(_lock);
      ScheduleIdleDiskTimerLocked();
   }
   TavError err = CreateActiveDisks();
   if (err) {
      return err.Comment("Cannot activate group. Loading disks from database (GroupID=%1) ", Id(_groupUuid));
   }
   err = LoadInProgressInstance(row);
   if (err) {
      return err.Comment("Cannot activate group. Loading in progress instance from database (GroupID=%1) ",
                         Id(_groupUuid));
   }
   return TavError::NONE;
}

// Turns each configured row into an open ActiveDisk. It stops at the first failure and leaves the
// disks added so far in _disks, where the Deactivate call made by Activate finds and closes them.
TavError ActiveGroup::CreateActiveDisks()
{
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      std::vector<DbDiskInfo> rows;
      TavError err = db.GetConfiguredDisks(_groupUuid, rows);
      if (err) {
         return err.Comment("Cannot find disk info for group in database (GroupID=%1)", Id(_groupUuid));
      }
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO, "Configured disks for group %1:", Id(_groupUuid));
      for (const auto& r : rows) {
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO, "\t%1", Id(r.diskID));
      }
      for (const auto& r : rows) {
         err = AddActiveDisk(r);
         if (err) {
            return err.Comment("Can't create replica state (GroupID=%1) (DiskID=%2)", Id(_groupUuid), Id(r.diskID));
         }
      }
      return TavError::NONE;
   });
}

ActiveDisk::Services ActiveGroup::DiskServices() const
{
   // The callback captures this local reference instead of the ActiveGroup pointer. A disk that
   // keeps its services thus keeps the group state alive, but holds no reference back to the
   // ActiveGroup that owns the disk.
   Kernix::Ref<GroupState> state = _state;
   ActiveDisk::Services s = ActiveDisk::GroupServices(state);
   s.createReplica = [state](const DbDiskInfo& row, Kernix::Ref<TargetDisk>& out) {
      // The handler is looked up on each call, not once when the services are built, so a handler
      // the state gains later is used. Without one, a temporary handler made from the group id
      // creates the disk.
      Kernix::Ref<GroupStorageHandler> handler = state->GetStorageHandler();
      if (!handler) {
         handler = Kernix::Ref<GroupStorageHandler>(new GroupStorageHandler(state->GetGroupId()));
      }
      return handler->CreateDisk(row, out);
   };
   s.logEvent = [](const StatsEvent& ev) { StatsEvents::Post(ev); };
   return s;
}

ConfigFile::Clock ActiveGroup::FileClock() const
{
   // Captured by value for the same reason as in DiskServices: the clock stays usable by whoever
   // holds it and does not tie it to this object.
   Kernix::Ref<GroupState> state = _state;
   return [state](Timestamp& t) { return state->GetCurrentTime(t); };
}

void ActiveGroup::PostEvent(const StatsEvent& event) const { StatsEvents::Post(event); }

// A state that has no group interface is treated as not independent.
bool ActiveGroup::IsIndependent() const
{
   Kernix::Ref<GroupInternalInterface> group = _state->GetGroupInterface();
   return group && group->IsIndependent();
}

// The disk is opened before it enters _disks, so the map holds opened disks and no half-made ones.
// Until then Deactivate cannot reach it, which is why both failures after Create close the disk
// here.
TavError ActiveGroup::AddActiveDisk(const DbDiskInfo& row)
{
   Kernix::Ref<ActiveDisk> disk;
   TavError err = ActiveDisk::Create(_groupUuid, row.diskID, DiskServices(), disk);
   if (err) {
      return err.Comment("Failed to create ActiveDisk (GroupID=%1) (DiskID=%2)", Id(_groupUuid), Id(row.diskID));
   }
   err = disk->OpenDisk();
   if (err) {
      disk->StopAndClose();
      return err.Comment("Failed to open activeDisk (GroupID=%1) (DiskID=%2)", Id(_groupUuid), Id(row.diskID));
   }
   // emplace leaves an existing entry alone when the id is already present. The disk already in
   // the map keeps working; the new duplicate is closed and reported as an error.
   if (!_disks.emplace(row.diskID, disk).second) {
      disk->StopAndClose();
      return TavError::New().Comment("Group already has ActiveDisk for diskID (GroupID=%1) (DiskID=%2)", Id(_groupUuid),
                                     Id(row.diskID));
   }
   return TavError::NONE;
}

TavError ActiveGroup::LoadInProgressInstance(const DbGroupInfo& row)
{
   // The key tells whether an instance was being received when the row was last written. Without a
   // valid key there is nothing to resume and the counts are left as they are.
   _currentInstanceKey = row.currentInstanceKey;
   if (!_currentInstanceKey.Valid()) {
      return TavError::NONE;
   }
   TavError err = LoadInProgressFiles();
   if (err) {
      return err;
   }
   Timestamp start;
   // A start time that cannot be read does not stop activation. GetInstanceTimestamp logs the
   // failure and _instanceStartTime keeps its previous value.
   if (GetInstanceTimestamp(start)) {
      _instanceStartTime = start;
   }
   // The row holds signed counts and the members are unsigned, so the check has to come before the
   // casts: a stored -1 would otherwise turn into 4294967295 disks to wait for, and the instance
   // could not complete.
   if (row.currentDisksRemaining < 0 || row.currentFilesRemaining < 0) {
      return TavError::New().Comment("Invalid remaining tracking state (disks %1; files %2)", row.currentDisksRemaining,
                                     row.currentFilesRemaining);
   }
   _disksRemaining = static_cast<uint32_t>(row.currentDisksRemaining);
   _filesRemaining = static_cast<uint32_t>(row.currentFilesRemaining);
   // Everything for the instance had arrived, but its completion was not recorded. No further
   // request would bring the counts to zero again, so the completion is done here. The completed
   // key goes no further than this method.
   if (_disksRemaining == 0 && _filesRemaining == 0) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
          "Group %1 is active but has no disks.  Rolling forward to complete instance.", Id(_groupUuid));
      DbKey completed;
      return CompleteInstance(completed);
   }
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
       "Resuming delta (group=%1) waiting for (Number of disks=%2) (Number of files=%3)", Id(_groupUuid),
       _disksRemaining, _filesRemaining);
   return TavError::NONE;
}

// Reopens the files that the database lists for the current instance, so that UpdateFile can
// continue them. Both activation and the last DetachClient use it. A file that is already tracked
// makes AddTrackedFile fail, so the map must not hold these files beforehand.
TavError ActiveGroup::LoadInProgressFiles()
{
   if (!_currentInstanceKey.Valid()) {
      return TavError::NONE;
   }
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      std::vector<DbFileInfo> files;
      TavError err = db.GetInstanceFiles(_currentInstanceKey, files);
      if (err) {
         return err;
      }
      for (const auto& f : files) {
         Kernix::Ref<ConfigFile> file;
         err = GenericConfigFileImpl::Open(f, _configDir, file);
         if (!err) {
            err = AddTrackedFile(static_cast<uint32_t>(f.fileType), f.identifier, file);
         }
         if (err) {
            return err.Comment("Can't load in-progress instance file %1 (Group=%2)", f.basename, Id(_groupUuid));
         }
      }
      return TavError::NONE;
   });
}

void ActiveGroup::Deactivate()
{
   {
      // Cancelling and clearing happen under the lock so that a callback already waiting for it
      // sees the null pointer and returns. That is what allows the disks to be closed below
      // without the lock: after this block no idle callback walks _disks. The assertion also means
      // that a second Deactivate is not allowed.
      std::lock_guard<std::mutex> g(_lock);
      KERNIX_ASSERT(_activeDiskCb != nullptr);
      _activeDiskCb->Cancel();
      _activeDiskCb = nullptr;
   }
   for (auto& [id, disk] : _disks) {
      disk->StopAndClose();
   }
   _disks.clear();
   ClearTrackedFiles();
}

void ActiveGroup::AttachClient()
{
   // The first client to attach makes the group drop its open config files; further clients are
   // merely counted. The matching reload is done by DetachClient.
   if (_attachCount == 0) {
      ClearTrackedFiles();
   }
   ++_attachCount;
}

TavError ActiveGroup::DetachClient()
{
   // Attachments nest. With two clients, the first detach takes the count from 2 to 1 and returns;
   // the second takes it to 0 and goes on to the reload. The test keeps the unsigned-style count
   // from dropping below zero on an extra call.
   if (_attachCount > 0) {
      --_attachCount;
   }
   if (_attachCount > 0) {
      return TavError::NONE;
   }
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      DbGroupInfo row;
      TavError err = db.GetGroupInfo(_groupUuid, row);
      if (err) {
         return err;
      }
      // The row is read again because the config directory may have changed while clients were
      // attached. It must be stored before the files are loaded, since they are opened relative to
      // it.
      _configDir = Path(row.configDirDsPath, row.configDirRelPath);
      return LoadInProgressFiles();
   });
}

// ---- disk set ------------------------------------------------------------

TavError ActiveGroup::FindActiveDisk(const Tav_DiskUUID& disk, ActiveDisk*& out) const
{
   // The pointer handed out is borrowed from _disks and is valid as long as the entry stays there.
   // On a miss it is set to null, so a caller cannot go on with an old value.
   auto it = _disks.find(disk);
   if (it == _disks.end()) {
      out = nullptr;
      return TavError::New().Comment("Group has no matching disk (GroupID=%1) (DiskID=%2)", Id(_groupUuid), Id(disk));
   }
   out = it->second.get();
   return TavError::NONE;
}

TavError ActiveGroup::CheckDiskSet(uint32_t count, const TavWireReplicaStartDisk* entries)
{
   return CheckDiskSetImpl(count, nullptr, entries, nullptr);
}

TavError ActiveGroup::GetDiskStates(uint32_t count, const Tav_DiskUUID* disks, std::vector<Tav_DiskUUID>& needsFullSync)
{
   return CheckDiskSetImpl(count, disks, nullptr, &needsFullSync);
}

// Serves two callers that name disks in different ways: GetDiskStates passes ids, CheckDiskSet
// passes wire entries, and the other pointer is null. The number of disks is compared first, then
// each named disk must be both configured in the database and present in _disks. An error ends the
// check at once.
TavError ActiveGroup::CheckDiskSetImpl(uint32_t count, const Tav_DiskUUID* ids, const TavWireReplicaStartDisk* entries,
                                       std::vector<Tav_DiskUUID>* needsFullSync)
{
   KERNIX_ASSERT(count == 0 || ids == nullptr || entries == nullptr);
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      std::vector<DbDiskInfo> rows;
      TavError err = db.GetConfiguredDisks(_groupUuid, rows);
      if (err) {
         return err.Comment("Querying database for configured disks.").SetGroupID(_groupUuid);
      }
      if (count != rows.size()) {
         return TavError::NewTav(TavErrorCode::DiskSetMismatch)
            .Comment("Disk set check invoked with %1 disks, server has %2 disks", count, rows.size())
            .SetGroupID(_groupUuid);
      }
      for (uint32_t i = 0; i < count; ++i) {
         const Tav_DiskUUID disk = ids != nullptr ? ids[i] : DiskOf(entries[i].diskId);
         const bool configured =
            std::any_of(rows.begin(), rows.end(), [&](const DbDiskInfo& r) { return r.diskID == disk; });
         if (!configured) {
            return TavError::NewTav(TavErrorCode::DiskSetMismatch)
               .Comment("Disk %1 not configured for group.", Id(disk))
               .SetGroupID(_groupUuid);
         }
         ActiveDisk* active = nullptr;
         err = FindActiveDisk(disk, active);
         if (err) {
            return err.Comment("Finding ActiveDisk for disk %1", Id(disk)).SetGroupID(_groupUuid);
         }
         // A mismatch is no error here: the disk belongs to the set but needs a full sync. Ids are
         // appended, so needsFullSync may hold some of them even when a later disk makes the call
         // fail.
         if (needsFullSync != nullptr && active->HasCidMismatch()) {
            needsFullSync->push_back(disk);
         }
      }
      return TavError::NONE;
   });
}

// Judges by the flag in the database rows, which outlasts a restart, whereas AnyDiskInFullSync
// asks the disks in memory. The error names the first such disk found.
TavError ActiveGroup::CheckNoFullSyncOpen(DistDb& db)
{
   // A full sync that began and did not complete (cut off, or with a failed
   // write) leaves its row set: the disk holds only part of the source's
   // data, and an instance made on it now would be acknowledged with what
   // was never sent.
   std::vector<DbDiskInfo> rows;
   TavError err = db.GetConfiguredDisks(_groupUuid, rows);
   if (err) {
      return err.Comment("Querying database for configured disks.").SetGroupID(_groupUuid);
   }
   for (const DbDiskInfo& row : rows) {
      if (row.fullSync) {
         return TavError::NewTav(TavErrorCode::DiskNeedsFullSync)
            .Comment("The full sync of disk %1 did not complete", Id(row.diskID))
            .SetDiskID(row.diskID)
            .SetGroupID(_groupUuid);
      }
   }
   return TavError::NONE;
}

// The error is carried in err instead of being returned at once, so that every failure gets the
// same closing comment with the group id. Records appended before a failing disk stay in out, so
// the list is complete only when the call succeeds.
TavError ActiveGroup::GetDisksCapacity(std::vector<TavWireInitSessionDisk>& out)
{
   TavError err;
   DistDb db;
   err = DistDb::Route(db, _groupUuid);
   std::vector<DbDiskInfo> rows;
   if (!err) {
      err = db.GetConfiguredDisks(_groupUuid, rows);
      if (err) {
         err.Comment("Querying database for configured disks.");
      }
   }
   for (size_t i = 0; !err && i < rows.size(); ++i) {
      ActiveDisk* disk = nullptr;
      err = FindActiveDisk(rows[i].diskID, disk);
      if (err) {
         err.Comment("Finding ActiveDisk for disk %1", Id(rows[i].diskID));
         break;
      }
      uint64_t capacity = 0;
      err = disk->QueryDiskCapacity(capacity);
      if (err) {
         break;
      }
      TavWireInitSessionDisk rec{};
      std::memcpy(rec.diskId, rows[i].diskID.id, kTavIdSize);
      rec.generation = static_cast<uint64_t>(rows[i].generation);
      rec.sizeBytes = capacity;
      out.push_back(rec);
   }
   if (err) {
      return err.Comment("On GetDisksCapacity (groupID=%1).", Id(_groupUuid));
   }
   return TavError::NONE;
}

ActiveGroup::DiskDatastoreMap ActiveGroup::GetDiskDatastoreMap() const
{
   DiskDatastoreMap map;
   map.max_load_factor(1.0f);
   for (const auto& [id, disk] : _disks) {
      map.emplace(id, Kernix::Deduplicated(disk->Directory().Datastore()));
   }
   return map;
}

void ActiveGroup::StopAllDisks()
{
   for (auto& [id, disk] : _disks) {
      disk->Stop();
   }
}

void ActiveGroup::ResumeAllDisks()
{
   for (auto& [id, disk] : _disks) {
      disk->Resume();
   }
}

// Stops at the first disk that is still syncing. CompleteFullSync uses it to tell whether the disk
// that just finished was the last one.
bool ActiveGroup::AnyDiskInFullSync() const
{
   for (const auto& [id, disk] : _disks) {
      if (disk->IsFullSync()) {
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "disk %1 still in sync", Id(id));
         return true;
      }
   }
   return false;
}

// ---- instances -----------------------------------------------------------

TavError ActiveGroup::StartInstance(const std::string& label, uint64_t sequence, uint32_t numFiles, uint32_t numDisks,
                                    const TavWireReplicaStartDisk* entries)
{
   // Each step below runs only while err is clear, in place of early returns. This way the
   // statistics event near the end is posted for failed starts as well as for good ones.
   TavError err;
   bool repeated = false;
   DistDb db;
   err = DistDb::Route(db, _groupUuid);
   if (!err) {
      // An equal sequence is merely logged at this point. Whether the running instance is kept is
      // decided further down, and that also requires an instance in progress.
      if (sequence == _instanceSeq) {
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Stale start instance (group %1; seq %2 vs %3).  Ignored", Id(_groupUuid), sequence, _instanceSeq);
      }
      err = CheckDiskSet(numDisks, entries);
   }
   if (!err) {
      err = CheckNoFullSyncOpen(db);
   }
   if (!err) {
      // A group no mapping names is found by no later load: what it would
      // acknowledge now could not be opened after a restart.
      err = DistDb::CheckMapped(_groupUuid);
      if (err) {
         err.SetCode(TavErrorCode::InstanceAborted);
      }
   }
   // A repeated start of the instance being received (a source that
   // resends REPLICA_START after a reconnect) must not throw away what
   // already arrived for it.
   if (!err && sequence == _instanceSeq && IsInstanceInProgress()) {
      // Suppose instance 7 is running with 2 files left and a second start for 7 arrives. The flag
      // skips each step that would change state, so the count stays at 2 and the tracked files
      // survive. The event is still posted and the caller gets success.
      repeated = true;
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
          "Instance %1 of group %2 is already in progress; kept", sequence, Id(_groupUuid));
   }
   if (!err && !repeated && IsInstanceInProgress()) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
          "New instance start triggering old instance abort (group %1)", Id(_groupUuid));
      // The abort sets _instanceAborted, which is cleared again once the new instance is in the
      // database. If a step in between fails, the group therefore stays aborted and refuses later
      // file updates and snapshots with InstanceAborted.
      err = AbortInstance();
   }
   if (!err && !repeated) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
          "Starting consistent instance (%1, %2) creation (group %3)", sequence, label, Id(_groupUuid));
      for (uint32_t i = 0; i < numDisks; ++i) {
         const TavWireReplicaStartDisk& e = entries[i];
         const Tav_DiskUUID disk = DiskOf(e.diskId);
         DistDb::Geometry geo;
         geo.cylinders = static_cast<int32_t>(e.cylinders);
         geo.heads = static_cast<int32_t>(e.heads);
         geo.sectors = static_cast<int32_t>(e.sectors);
         geo.biosCylinders = static_cast<int32_t>(e.biosCylinders);
         geo.biosHeads = static_cast<int32_t>(e.biosHeads);
         geo.biosSectors = static_cast<int32_t>(e.biosSectors);
         // The properties of every disk are stored before the instance is created, so a failure
         // here ends the start with no new instance key.
         err = db.SetDiskInstanceGeometry(disk, static_cast<int32_t>(e.toolsVersion), geo);
         if (err) {
            err.Comment("Adding disk properties (diskID=%1)", Id(disk));
            break;
         }
         ActiveDisk* active = nullptr;
         TavError found = FindActiveDisk(disk, active);
         // Holds because CheckDiskSet has already looked up the ActiveDisk of each entry and would
         // have set err.
         KERNIX_ASSERT(!found);
         active->ResetForInstance();
      }
   }
   Timestamp start;
   if (!err && !repeated) {
      err = _state->GetCurrentTime(start);
      if (err) {
         err.Comment("Fetching startTime for instance");
      }
   }
   if (!err && !repeated) {
      DbKey key;
      err = db.StartNewInstance(_groupUuid, label, static_cast<int64_t>(sequence), static_cast<int32_t>(numFiles),
                                static_cast<int32_t>(numDisks), start,
                                Timestamp::ToCorrectedString(start, _state->GetClockState().get()), key);
      if (err) {
         err.Comment("Starting instance in database.");
      } else {
         // The members change after the database has accepted the instance, so a failed call
         // leaves the key, sequence and counts describing the earlier state. Storing the sequence
         // here is what lets UpdateFile tell pieces of this instance from stale ones.
         _currentInstanceKey = key;
         _instanceStartTime = start;
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Started consistence instance: instance key %1, label %2, group %3", key.ToSql(), label, Id(_groupUuid));
         _instanceAborted = false;
         _instanceSeq = sequence;
         _filesRemaining = numFiles;
         _disksRemaining = numDisks;
      }
   }
   // The sequence and the counts are taken from the members, so for a failed start they show what
   // the group held at that moment, not what was requested. The errorID field is just 1 or 0; the
   // error itself goes back to the caller.
   StatsEvent ev;
   ev.Add("eventID", std::string("deltaSyncStart"));
   ev.Add("groupID", Id(_groupUuid));
   ev.Add("instanceSeq", static_cast<int64_t>(_instanceSeq));
   ev.Add("instanceLabel", label);
   ev.Add("numFilesToReceive", static_cast<int64_t>(_filesRemaining));
   ev.Add("numDisksToReceive", static_cast<int64_t>(_disksRemaining));
   ev.Add("errorID", static_cast<int64_t>(err ? 1 : 0));
   PostEvent(ev);
   if (err) {
      return err.Comment("On start instance (%1, %2, groupID=%3)", sequence, label, Id(_groupUuid));
   }
   return TavError::NONE;
}

TavError ActiveGroup::DiskInstanceDone(DbKey& completedKey)
{
   // With 3 disks left this leaves 2 and returns without touching completedKey. The instance is
   // completed when both counts are zero, so disks that finish while files are outstanding do not
   // complete it.
   if (_disksRemaining > 0) {
      --_disksRemaining;
   }
   if (_filesRemaining == 0 && _disksRemaining == 0) {
      CrashIfHit(ActiveGroupOptions::crashLastDiskSnapshotGap);
      return CompleteInstance(completedKey);
   }
   return TavError::NONE;
}

// Collects the facts about a completion that both ways of completing share: CompleteInstance, and
// the last disk in SnapshotDisk. Reading the clock is the one step that can fail.
TavError ActiveGroup::CompletionFor(DistDb::InstanceCompletion& out)
{
   TavError err = _state->GetCurrentTime(out.completion);
   if (err) {
      return err.Comment("Failed to mark instance complete.").SetGroupID(_groupUuid);
   }
   Kernix::Ref<GroupInternalInterface> group = _state->GetGroupInterface();
   out.group = _groupUuid;
   out.start = _instanceStartTime;
   // Without a group interface the instance is recorded with an RPO of 0 and unpinned; a missing
   // interface does not stop the completion.
   out.rpoMinutes = static_cast<int32_t>(group ? group->GetRpo() : 0);
   out.pinned = group ? group->GetAutoPin().value_or(false) : false;
   return TavError::NONE;
}

// Records the completion as a database step of its own. It serves the cases where no disk commit
// can carry it, such as rolling forward at activation or a file being the last thing to arrive.
TavError ActiveGroup::CompleteInstance(DbKey& completedKey)
{
   DistDb::InstanceCompletion c;
   TavError err = CompletionFor(c);
   if (err) {
      return err;
   }
   KERNIX_ASSERT(_groupStats != nullptr);
   DistDb db;
   err = DistDb::Route(db, _groupUuid);
   if (err) {
      return err.Comment("Failed to route to db").Comment("Failed to mark instance complete.").SetGroupID(_groupUuid);
   }
   std::vector<DbDiskInstance> disks;
   err = db.GetDiskInstancesForGroupInstance(_currentInstanceKey, disks);
   if (err) {
      return err.Comment("Failed to get disks for instance")
         .Comment("Failed to mark instance complete.")
         .SetGroupID(_groupUuid);
   }
   // Bytes are added up while the duration is the longest of the disks. Two disks with 100 bytes
   // in 5 seconds and 300 bytes in 8 seconds give 400 bytes and 8 seconds, not 13.
   int64_t bytes = 0, seconds = 0;
   for (const auto& d : disks) {
      bytes += d.transferBytes;
      seconds = std::max(seconds, d.transferSeconds);
   }
   // Without disk instances there is nothing to add up, so the byte count comes from the group's
   // running statistics and the duration is zero.
   if (disks.empty()) {
      bytes = static_cast<int64_t>(_groupStats->InProgressDeltaBytes());
      seconds = 0;
   }
   {
      WorkflowClassObj scope(kWorkflowInstance, "");
      err = db.CompleteInstance(_groupUuid, _currentInstanceKey, bytes, c.start, c.completion, seconds, c.rpoMinutes,
                                c.pinned, false);
   }
   if (err) {
      return err.Comment("Failed to mark instance complete.").SetGroupID(_groupUuid);
   }
   // The members are reset after the database call has succeeded. On an earlier failure the key
   // and the counts remain, and the instance still counts as in progress.
   InstanceCompleted(completedKey);
   return TavError::NONE;
}

// Resets the members once the database holds the completion. _instanceSeq is left alone on purpose
// of the checks in UpdateFile: a late piece with the same sequence is then recognized as
// redundant, not rejected as stale.
void ActiveGroup::InstanceCompleted(DbKey& completedKey)
{
   ClearTrackedFiles();
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO, "Instance complete (key %1) for group %2",
       _currentInstanceKey.ToSql(), Id(_groupUuid));
   // The key is copied out before it is cleared. A valid completedKey is how the caller learns
   // that its request finished an instance.
   completedKey = _currentInstanceKey;
   _currentInstanceKey = DbKey();
   _instanceAborted = false;
   _filesRemaining = 0;
   _disksRemaining = 0;
   KERNIX_ASSERT(_groupStats != nullptr);
   _groupStats->UpdateCounter(GroupStatsInt::kInstancesCompleted, 1);
}

// Gives up the current instance in the database and then in memory. The key and the counts are
// cleared after the database call succeeds, so a failed abort leaves the instance in progress as
// far as the key shows.
TavError ActiveGroup::AbortInstance()
{
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING, "Aborting in-progress instance for group %1",
       Id(_groupUuid));
   DistDb db;
   TavError err = DistDb::Route(db, _groupUuid);
   if (err) {
      return err.Comment("On aborting instance");
   }
   ClearTrackedFiles();
   {
      WorkflowClassObj scope(kWorkflowInstance, "");
      err = db.AbortCurrentInstance(_groupUuid);
   }
   if (err) {
      return err.Comment("On aborting instance in database");
   }
   _filesRemaining = 0;
   _disksRemaining = 0;
   // The flag separates an aborted instance from a completed one, since both leave an invalid key.
   // SnapshotDisk and UpdateFile refuse requests while it is set, and a successful StartInstance
   // clears it.
   _instanceAborted = true;
   _currentInstanceKey = DbKey();
   KERNIX_ASSERT(_groupStats != nullptr);
   _groupStats->UpdateCounter(GroupStatsInt::kInstancesAborted, 1);
   return TavError::NONE;
}

// Returns false both when no instance is in progress and when the row cannot be read; out is
// unchanged in either case. The read error is logged and goes no further.
bool ActiveGroup::GetInstanceTimestamp(Timestamp& out)
{
   if (!_currentInstanceKey.Valid()) {
      return false;
   }
   DbGroupInstance inst;
   TavError err =
      DistDb::RouteAnd(_groupUuid, [&](DistDb& db) { return db.GetGroupInstance(_currentInstanceKey, inst); });
   if (err) {
      err.Comment("Reading group instance to get timestamp.")
         .Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
      return false;
   }
   out = inst.startTime;
   return true;
}

TavError ActiveGroup::UpdateDiskGenerations(uint64_t generation)
{
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      std::vector<DbDiskInfo> rows;
      TavError err = db.GetConfiguredDisks(_groupUuid, rows);
      if (err) {
         return err.Comment("Querying database for configured disks.")
            .Comment("On UpdateDiskGenerations (groupID=%1).", Id(_groupUuid));
      }
      // One failing disk does not stop the loop. Errors are collected so that the remaining disks
      // still get the new generation, and the caller receives a summary.
      TavErrorSet errors;
      for (const auto& r : rows) {
         TavError one = db.SetDiskGeneration(r.diskID, static_cast<int64_t>(generation));
         if (one) {
            errors.Append(one.Comment("Update disk generation"));
         }
      }
      err = errors.SummaryError();
      if (err) {
         return err.Comment("On UpdateDiskGenerations (groupID=%1).", Id(_groupUuid));
      }
      return TavError::NONE;
   });
}

TavError ActiveGroup::StoreBiosUuid(const Kernix::Ref<ConfigFile>& qcf)
{
   // Applies to independent groups; for others there is nothing to store and the call succeeds.
   if (!IsIndependent()) {
      return TavError::NONE;
   }
   DistDb db;
   TavError err = DistDb::Route(db, _groupUuid);
   if (err) {
      return err.Comment("On opening database to store bios uuid");
   }
   DbGroupInfo row;
   err = db.GetGroupInfo(_groupUuid, row);
   if (err) {
      return err.Comment("On getting group info on file complete");
   }
   // The value is stored once. A group that already has one keeps it, and the config file is not
   // read again.
   if (row.biosUuid) {
      return TavError::NONE;
   }
   std::map<std::string, std::string> keys;
   err = QcfProcessor::ReadKeys(qcf->GetPath(), {"uuid.bios"}, keys);
   if (err) {
      return err.Comment("On reading bios uuid from config file.");
   }
   auto it = keys.find("uuid.bios");
   if (it == keys.end()) {
      return TavError::New().Comment("Missing bios uuid entry in config file");
   }
   // Accepts 1 to 64 characters: a 36-character value passes, while an empty one or one of 65 is
   // an error. The format of the text is not checked.
   if (it->second.empty() || it->second.size() > 64) {
      return TavError::New().Comment("Unexpected bios uuid in config file, size: %1", it->second.size());
   }
   err = db.SetGroupBiosUuid(_groupUuid, it->second);
   if (err) {
      return err.Comment("On storing bios uuid in database");
   }
   return TavError::NONE;
}

// ---- idle-disk timer -----------------------------------------------------

void ActiveGroup::ScheduleIdleDiskTimerLocked()
{
   // The reference captured by the timer keeps the group alive until the callback has run, so the
   // callback cannot meet a destroyed object. The caller must hold _lock, because the call fills
   // in _activeDiskCb.
   Kernix::Ref<ActiveGroup> self(this);
   // The period is raised to at least one second, so a setting of 0 or below gives 1000000
   // microseconds and not a timer that fires without pause. The cast comes before the
   // multiplication so that the product is computed in 64 bits.
   const uint64_t delayUs = static_cast<uint64_t>(std::max<long>(ActiveGroupOptions::idleDiskPeriodSecs, 1)) * 1000000u;
   Kernix::System::GetThreadPool()->ScheduleTimer(
      delayUs, [self](Kernix::System::ScheduledItem*) { self->IdleDiskCallback(); }, _activeDiskCb);
}

bool ActiveGroup::IdleTimerArmedForTest()
{
   std::lock_guard<std::mutex> g(_lock);
   return _activeDiskCb != nullptr;
}

void ActiveGroup::IdleDiskCallback()
{
   std::lock_guard<std::mutex> g(_lock);
   // A null pointer means that Deactivate took the lock first. Returning here without scheduling
   // ends the chain of timers.
   if (_activeDiskCb == nullptr) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Idle disk callback exiting for %1",
          Id(_groupUuid));
      return;
   }
   // The item that is now running is spent, so its handle is dropped before a new one is stored.
   // The lock is held from here until the timer is armed again, so Deactivate waits for the pass
   // over the disks and then finds a live timer to cancel. The next period starts counting after
   // the pass.
   _activeDiskCb = nullptr;
   for (auto& [id, disk] : _disks) {
      disk->OnIdle();
   }
   ScheduleIdleDiskTimerLocked();
}

// ---- requests ------------------------------------------------------------

TavError ActiveGroup::UpdateDisk(DiskUpdateBuffer* buffer, TargetDisk::Callback cb)
{
   // A buffer that names no disk is looked up under the null id, so the lookup and the log text
   // have a value to work with.
   const Tav_DiskUUID& disk = buffer->Disk() != nullptr ? *buffer->Disk() : kNullDiskID;
   // Tested first because buffer->ToString() and the id strings would otherwise be built for every
   // update, even when the line is not logged.
   if (TavLogger::DeltaLog()->ShouldLog(Kernix::Service::Logger::LEVEL_TRIVIA)) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Update for disk %1 in group %2 %3", Id(disk),
          Id(_groupUuid), buffer->ToString());
   }
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      // The lookup error is given the code DiskSetMismatch, as in the other disk requests below.
      // On this path cb is dropped without being called, so the caller has to act on the returned
      // error.
      return err.SetCode(TavErrorCode::DiskSetMismatch)
         .Comment("Group update failed to find replica (GroupID=%1)", Id(_groupUuid))
         .Comment("On update %1", buffer->ToString());
   }
   return active->UpdateDisk(buffer, std::move(cb));
}

TavError ActiveGroup::UnmapDisk(const Tav_DiskUUID& disk, uint64_t offset, uint32_t length, TargetDisk::Callback cb)
{
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "Unmap disk %1 for group %2 (offset %3, length %4)", Id(disk), Id(_groupUuid), offset, length);
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      return err.SetCode(TavErrorCode::DiskSetMismatch)
         .Comment("Group unmap disk failed to find replica (GroupID=%1)", Id(_groupUuid));
   }
   // From here on the callback belongs to the disk, because it is moved into the call. The same
   // hand-over ends the checksum and allocated-block requests.
   return active->UnmapDiskRegion(offset, length, std::move(cb));
}

TavError ActiveGroup::ChecksumDisk(const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                                   Tav_DigestType digestType, TargetDisk::ChecksumCallback cb)
{
   Log(TavLogger::ChecksumLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "Checksum disk %1 for group %2 (offset %3, chunkSz %4, numChks %5)", Id(disk), Id(_groupUuid), offset, chunkSize,
       numChunks);
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      return err.SetCode(TavErrorCode::DiskSetMismatch)
         .Comment("Group checksum disk failed to find replica (GroupID=%1)", Id(_groupUuid));
   }
   return active->GetChecksums(offset, chunkSize, numChunks, digestType, std::move(cb));
}

// Follows the same pattern as ChecksumDisk, with one more result: the bits are written through the
// pointer passed by the caller, which this method hands on without touching it.
TavError ActiveGroup::GetAllocatedBlocks(const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize,
                                         uint32_t numChunks, TargetDisk::BitVector* bits, TargetDisk::Callback cb)
{
   Log(TavLogger::ChecksumLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "Get allocated blocks for disk %1 for group %2 (offset %3, chunkSz %4, numChks %5)", Id(disk), Id(_groupUuid),
       offset, chunkSize, numChunks);
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      return err.SetCode(TavErrorCode::DiskSetMismatch)
         .Comment("Group get-allocated-blocks failed to find replica (GroupID=%1)", Id(_groupUuid));
   }
   return active->GetAllocatedBlocks(offset, chunkSize, numChunks, bits, std::move(cb));
}

TavError ActiveGroup::StartFullSync(const Tav_DiskUUID& disk)
{
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Start full sync for disk %1", Id(disk));
   TavError err;
   // A full sync rewrites the disk, so the instance being received cannot be kept. The abort comes
   // before the disk lookup; if it fails, the sync does not start.
   if (IsInstanceInProgress()) {
      err = AbortInstance();
      if (err) {
         return err;
      }
   }
   ActiveDisk* active = nullptr;
   err = FindActiveDisk(disk, active);
   if (err) {
      return err.SetCode(TavErrorCode::DiskSetMismatch)
         .Comment("Start full sync: failed to find ActiveDisk for %1", Id(disk));
   }
   // The mismatch mark has to go first, since SnapshotDisk refuses the disk as long as it is set.
   // If clearing fails, no full sync is started.
   err = active->ClearCidMismatch();
   if (err) {
      return err;
   }
   return active->StartFullSync();
}

TavError ActiveGroup::CompleteFullSync(const Tav_DiskUUID& disk, uint64_t bytesChecksummed, uint64_t bytesTransferred)
{
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
       "Full sync complete for disk %1 (%2 bytes transferred, %3 bytes checksummed)", Id(disk), bytesTransferred,
       bytesChecksummed);
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      return err.SetCode(TavErrorCode::DiskSetMismatch).Comment("Complete full sync: failed to find ActiveDisk.");
   }
   // The source must not believe a disk is in sync that still records a
   // full sync: the failure to record its end is the request's result.
   err = active->CompleteFullSync(bytesChecksummed, bytesTransferred);
   if (err) {
      return err.Comment("Complete full sync of disk %1", Id(disk)).SetGroupID(_groupUuid);
   }
   // The event speaks for the whole group. If disks A and B are both syncing, A's completion posts
   // nothing and B's posts the event.
   if (!AnyDiskInFullSync()) {
      StatsEvent ev;
      ev.Add("eventID", std::string("fullSyncComplete"));
      ev.Add("groupID", Id(_groupUuid));
      PostEvent(ev);
   }
   return TavError::NONE;
}

TavError ActiveGroup::SnapshotDisk(const Tav_DiskUUID& disk, uint32_t quiesceType,
                                   std::optional<uint64_t> bytesTransferred, DbKey& completedKey)
{
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      return err.Comment("Disk create instance failed to find replica");
   }
   // Tested ahead of the abort flag so that the source hears that the disk needs a full sync,
   // which a plain InstanceAborted would not tell it. The running instance is aborted because this
   // disk can no longer contribute to it; a failure of that abort is logged, and the answer stays
   // the same.
   if (active->HasCidMismatch()) {
      if (_currentInstanceKey.Valid()) {
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
             "CID mismatch detected during instance. Abort. Group %1", Id(_groupUuid));
         TavError abort = AbortInstance();
         if (abort) {
            abort.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
         }
      }
      return TavError::NewTav(TavErrorCode::DiskNeedsFullSync).Comment("Disk %1 needs full sync", Id(disk));
   }
   // Must come before the test of the key. An abort also clears the key, so in the other order a
   // snapshot request for an aborted instance would look like a repeat for a completed one and be
   // acknowledged.
   if (_instanceAborted) {
      return TavError::NewTav(TavErrorCode::InstanceAborted)
         .Comment("Stale snapshot request (last instance aborted) for group %1, disk %2", Id(_groupUuid), Id(disk));
   }
   // No key and no abort means that the instance is already complete. A repeated request gets
   // success, and completedKey is left alone because nothing was completed by this call.
   if (!_currentInstanceKey.Valid()) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "Allowing redundant snapshot request (instance complete) (disk %1)", Id(disk));
      return TavError::NONE;
   }
   // Files have to arrive before disks. The completion in the last disk's transaction relies on
   // this: it looks at the disk count alone.
   if (_filesRemaining > 0) {
      return TavError::NewTav(TavErrorCode::InstanceAborted)
         .Comment("Files not received before disks (%1 files left).  Confused.", _filesRemaining);
   }
   if (_disksRemaining == 1 && Fires(ActiveGroupOptions::errorsAbortDuringLastDiskSnapshot)) {
      err = AbortInstance();
      if (err) {
         return err;
      }
      return TavError::NewTav(TavErrorCode::InstanceAborted).Comment("STRESS: Abort on last disk snapshot request.");
   }
   bool exists = false;
   err = active->HasDiskInstance(_currentInstanceKey, exists);
   if (err) {
      return err.Comment("Failed to check if disk instance was already created (GroupID=%1) (DiskID=%2)",
                         Id(_groupUuid), Id(disk));
   }
   // This disk was already counted when its instance was made. Returning here keeps a repeated
   // request from lowering _disksRemaining twice and completing the instance with a disk missing.
   if (exists) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "Allowing redundant snapshot request (disk %1)", Id(disk));
      return TavError::NONE;
   }
   CrashIfHit(ActiveGroupOptions::crashDuringDiskSnapshot);
   // The last disk's commit completes the instance in its own transaction
   // (files come before disks, checked above): a crash finds the instance
   // complete or this disk's instance half made, never the state between,
   // which the next activation would complete anyway.
   std::optional<DistDb::InstanceCompletion> completion;
   // With 3 disks left the optional stays empty and CreateInstance gets a null pointer; with 1
   // left it is filled and the commit completes the instance too. The completion data is gathered
   // before the disk is touched, so a clock failure leaves the disk as it was.
   if (_disksRemaining <= 1) {
      KERNIX_ASSERT(_groupStats != nullptr);
      err = CompletionFor(completion.emplace());
      if (err) {
         return err;
      }
   }
   err =
      active->CreateInstance(_currentInstanceKey, quiesceType, bytesTransferred, completion ? &*completion : nullptr);
   if (err) {
      return err.Comment("Failed to create disk instance (GroupID=%1) (DiskID=%2)", Id(_groupUuid), Id(disk));
   }
   CrashIfHit(ActiveGroupOptions::crashAfterDiskComplete);
   // An empty optional means that more disks are expected, so the count is lowered in the usual
   // way.
   if (!completion) {
      return DiskInstanceDone(completedKey);
   }
   // The database already holds the completed instance at this point, so what remains is to bring
   // the members into line. CompleteInstance is not called, as it would record the completion a
   // second time.
   _disksRemaining = 0;
   CrashIfHit(ActiveGroupOptions::crashLastDiskSnapshotGap);
   InstanceCompleted(completedKey);
   return TavError::NONE;
}

// Any lookup error counts as not found. The cost of a failed lookup is that the file is received
// in full; the update itself goes on. The digest type is part of the match, so equal digest texts
// of different types are kept apart.
bool ActiveGroup::FindFileByDigest(DistDb& db, TavShared::Digest* checksum, DbFileInfo& out)
{
   TavError err =
      db.GetGroupFileByDigest(_groupUuid, static_cast<int32_t>(checksum->GetType()), checksum->GetDigest(), out);
   return !err;
}

TavError ActiveGroup::UpdateFile(const FileUpdateBuffer& buffer, TavShared::Digest* checksum, DbKey& completedKey)
{
   // The sequence is checked first, because the abort flag and the counts describe the current
   // instance and say nothing about a piece from another one.
   if (buffer.Sequence() != _instanceSeq) {
      return TavError::NewTav(TavErrorCode::InstanceAborted)
         .Comment("Stale file update (wrong seq) on group %1 (%2 vs %3) (%4)", Id(_groupUuid), buffer.Sequence(),
                  _instanceSeq, buffer.FileId())
         .Comment("On update %1", buffer.ToString());
   }
   if (_instanceAborted) {
      return TavError::NewTav(TavErrorCode::InstanceAborted)
         .Comment("Stale file update (last instance aborted) on group %1 (%2 vs %3) (%4)", Id(_groupUuid),
                  buffer.Sequence(), _instanceSeq, buffer.FileId())
         .Comment("On update %1", buffer.ToString());
   }
   // The piece belongs to the current sequence, yet all files are in, so it is a repeat and is
   // answered with success without being written.
   if (_filesRemaining == 0) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "Allowing redundant file update (no files remaining) (offset %1, len %2, %3)", buffer.GetOffset(),
          buffer.GetLength(), buffer.EndOfFile() ? "eof" : "not-eof");
      return TavError::NONE;
   }
   const uint32_t type = buffer.FileType();
   Kernix::Ref<ConfigFile> file;
   bool tracked = FindTrackedFile(type, buffer.FileId(), file);
   bool complete = false;
   bool deduplicated = false;
   TavError result;
   // The digest lookup is made while the file is not yet tracked, which means on its first piece.
   // Later pieces find the file in the map and go straight to the write. A piece without a
   // checksum skips the lookup as well.
   if (checksum != nullptr && !tracked) {
      TavError lookup = DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
         DbFileInfo found;
         if (!FindFileByDigest(db, checksum, found)) {
            return TavError::NONE;
         }
         TavError err = db.AddFileToInstance(_groupUuid, _currentInstanceKey, found.isComplete, found.fileKey);
         if (err) {
            return err;
         }
         // The group already holds this content in full, so linking the file to the instance is
         // enough and the piece is not written. The file still counts as received, which is why
         // complete is set.
         if (found.isComplete) {
            Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Deduping file %1 on group %2.",
                buffer.FileId(), Id(_groupUuid));
            // This goes back as an error value although the update succeeded. It is kept in result
            // while the method carries on, so the remaining count is still lowered and the
            // instance can still complete.
            result = TavError::NewTav(TavErrorCode::FileExistsIdentical);
            result.Comment("File %1 skipped", buffer.FileId())
               .SetFlag(TavErrorFlag::DoNotReport)
               .SetFlag(TavErrorFlag::NoWireLog);
            complete = true;
            deduplicated = true;
            return TavError::NONE;
         }
         // The matching file exists but is unfinished, so it is opened and tracked under this
         // identifier, and the current piece is written into it below.
         err = GenericConfigFileImpl::Open(found, _configDir, file);
         if (!err) {
            err = AddTrackedFile(type, buffer.FileId(), file);
         }
         if (!err) {
            tracked = true;
         }
         return err;
      });
      if (lookup) {
         return lookup;
      }
   }
   if (!deduplicated) {
      if (!tracked) {
         TavError err = CreateTrackedFile(type, buffer.FileId(), checksum);
         if (err) {
            return err;
         }
         // CreateTrackedFile puts the new file in the map and does not return it, so it is fetched
         // from there.
         FindTrackedFile(type, buffer.FileId(), file);
      }
      FileWrite piece;
      piece.offset = buffer.GetOffset();
      piece.length = buffer.GetLength();
      piece.data = buffer.GetData();
      piece.endOfFile = buffer.EndOfFile();
      piece.fileType = type;
      piece.fileId = buffer.FileId();
      // Write sets complete when this piece finishes the file. Until then the count below stays as
      // it is, however many pieces arrive.
      TavError err = file->Write(_groupUuid, piece, FileClock(), complete);
      if (err) {
         return err;
      }
   }
   CrashIfHit(type == TavWireType::kFileQcf ? ActiveGroupOptions::crashDuringQCFUpdate
                                            : ActiveGroupOptions::crashDuringConfigUpdate);
   if (complete) {
      // For a deduplicated file the reference was not opened and is null, so it must not reach
      // StoreBiosUuid. The call comes before the count is lowered: if it fails, the file remains
      // outstanding.
      if (type == TavWireType::kFileQcf && !deduplicated) {
         TavError err = StoreBiosUuid(file);
         if (err) {
            return err.Comment("On storing bios uuid");
         }
      }
      --_filesRemaining;
      // Covers an instance for which no disks are outstanding, for example one started with 1 file
      // and 0 disks. Otherwise the last disk completes the instance.
      if (_filesRemaining == 0 && _disksRemaining == 0) {
         TavError err = CompleteInstance(completedKey);
         if (err) {
            return err;
         }
      }
   }
   CrashIfHit(ActiveGroupOptions::crashAfterConfigUpdate);
   // Empty after a normal write; after deduplication it carries FileExistsIdentical, which tells
   // the source that it need not send the rest of the file.
   return result;
}

TavError ActiveGroup::CreateTrackedFile(uint32_t type, const std::string& identifier, TavShared::Digest* checksum)
{
   if (checksum != nullptr) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Checksum arrived for file %1: %2", identifier,
          checksum->GetDigest());
   }
   // The file is created under the current instance key and then tracked by type and identifier,
   // which is how UpdateFile finds it for the next piece. The checksum may be null.
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      Kernix::Ref<ConfigFile> file;
      TavError err = ConfigFile::Create(db, _groupUuid, _currentInstanceKey, type, identifier, _configDir, checksum,
                                        FileClock(), file);
      if (err) {
         return err.Comment("Unable to create config file (GroupID=%1) (instanceKey=%2) (type=%3) (identifier=%4)",
                            Id(_groupUuid), _currentInstanceKey.ToSql(), ConfigFileTypeName(type), identifier);
      }
      return AddTrackedFile(type, identifier, file);
   });
}

TavError ActiveGroup::ShouldCollapse(const std::string& dsPath, uint64_t bytesToAdd, bool& collapse)
{
   const std::string& policy = ActiveGroupOptions::extendDiskPITHierarchyPolicy;
   // The policy "collapse" gives true and "auto" goes on to measure the datastore; any other text
   // gives false. The result is overwritten on each call, so a caller that checks several
   // datastores must stop at the first true.
   collapse = policy == "collapse";
   if (policy != "auto") {
      return TavError::NONE;
   }
   uint64_t capacity = 0, freeBytes = 0;
   TavError err = StorageManagerHooks::QueryDatastoreCapacity(dsPath, capacity, freeBytes);
   if (err) {
      return err;
   }
   const double threshold = ActiveGroupOptions::extendDiskPITHierarchyPolicyAutoThreshold;
   // Free space is capped at the capacity so that the unsigned subtraction cannot wrap. With a
   // capacity of 1000, 300 free and 150 to add, used is 850 and the ratio 0.85, which collapses at
   // a threshold of 0.8 but not at 0.9. A capacity of zero is excluded before the division.
   const uint64_t used = capacity - std::min(freeBytes, capacity) + bytesToAdd;
   if (capacity != 0 && static_cast<double>(used) / static_cast<double>(capacity) > threshold) {
      collapse = true;
      Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "Should collapse because of datastore %1 having %2B free with %3B to be added with %4 threshold", dsPath,
          freeBytes, bytesToAdd, threshold);
   }
   return TavError::NONE;
}

TavError ActiveGroup::ExtendDisks(uint32_t count, const TavWireExtendDiskEntry* entries)
{
   Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Initiating disk extending for group %1",
       Id(_groupUuid));
   return DistDb::RouteAnd(_groupUuid, [&](DistDb& db) {
      TavError err;
      // Extending is refused while a move of the group is running, and the error carries that
      // move's task.
      if (Kernix::Ref<GroupLro> move = _state->GetMoveLro()) {
         return TavError::NewTav(TavErrorCode::TaskInProgress).SetTask(move->GetTask());
      }
      Kernix::Ref<GroupInternalInterface> group = _state->GetGroupInterface();
      if (!group) {
         return TavError::NewTav(TavErrorCode::GroupRemoved);
      }
      std::map<std::string, uint64_t> totals;
      for (uint32_t i = 0; i < count; ++i) {
         DbDiskInfo row;
         err = db.GetDiskInfo(DiskOf(entries[i].diskId), row);
         if (err) {
            return err.Comment("Calculating extend size");
         }
         // Disks on the same datastore are judged together. Entries of 100 and 200 bytes on one
         // datastore count as 300, the sum of the new sizes.
         totals[row.dsPath] += entries[i].newSizeBytes;
      }
      bool collapse = false;
      for (const auto& [ds, bytes] : totals) {
         err = ShouldCollapse(ds, bytes, collapse);
         if (err) {
            return err.Comment("Checking for collapse");
         }
         // One datastore above the threshold decides for the whole group. Without the break, the
         // next call would overwrite the result.
         if (collapse) {
            break;
         }
      }
      // From here to the reset at the end errors are kept in err and nothing returns early. This
      // guarantees that the flag is cleared and the second notification sent after a failure too.
      _extendInProgress = true;
      group->NotifySirexState();
      const bool independent = group->IsIndependent();
      if (collapse) {
         if (_state->GetImageKey().Valid()) {
            err = TavError::NewTav(TavErrorCode::GroupHasImage)
                     .Comment("Won't collapse instances for group %1 because it has an image", Id(_groupUuid));
         } else if (independent) {
            err = TavError::NewTav(TavErrorCode::InsufficientSpace)
                     .Comment("Can't extend disk for independent group %1, since there is no space on datastore",
                              Id(_groupUuid));
         } else {
            // The disks are stopped while the hierarchy is flattened and the disks are extended.
            // They are resumed whether or not that worked, so a failure does not leave the group
            // stopped.
            StopAllDisks();
            err = group->FlattenInstanceHierarchy();
            if (!err) {
               CrashIfHit(ActiveGroupOptions::crashDuringExtendDisks);
               err = ExtendDiskSet(count, entries, db, true);
            }
            ResumeAllDisks();
         }
      } else {
         Kernix::Ref<GroupSessionHandler> handler = _state->GetHandler();
         // Without a collapse the instances stay, so an image blocks the extension only if the
         // session handler reports a failover image. The collapse branch above refuses any image.
         if (_state->GetImageKey().Valid() && handler && handler->HasFailoverImage()) {
            err = TavError::NewTav(TavErrorCode::GroupHasImage)
                     .Comment("Can't extend a disk for group %1 because it has a failover image", Id(_groupUuid));
         }
         // For an independent group the nativeParentHint entry is removed from the current
         // instance of each disk before any disk is extended. The err test in the condition skips
         // the loop when the image check has already refused the request.
         for (uint32_t i = 0; !err && independent && i < count; ++i) {
            DbDiskInfo row;
            DbDiskInstance inst;
            Kernix::Ref<FileSystemDisk> fsd;
            err = db.GetDiskInfo(DiskOf(entries[i].diskId), row);
            if (err) {
               err.Comment("On querying disk info");
               break;
            }
            err = db.GetDiskInstance(row.currentInstanceKey, inst);
            if (err) {
               err.Comment("On querying disk instance info");
               break;
            }
            err = FileSystemDisk::Open(Path(row.dsPath, row.relPath).Join(inst.basename), 0x100001, fsd);
            if (err) {
               err.Comment("On opening file system disk");
               break;
            }
            err = fsd->ClearDdbEntry({"nativeParentHint"});
            if (err) {
               err.Comment("On removing parent hint");
            }
         }
         if (!err) {
            CrashIfHit(ActiveGroupOptions::crashDuringExtendDisks);
            err = ExtendDiskSet(count, entries, db, false);
         }
      }
      _extendInProgress = false;
      group->NotifySirexState();
      return err;
   });
}

TavError ActiveGroup::ExtendDiskSet(uint32_t count, const TavWireExtendDiskEntry* entries, DistDb& db, bool collapse)
{
   Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
       "Calling extend on %1 active disks with shouldCollapse=%2", count, collapse ? "true" : "false");
   Kernix::Ref<GroupInternalInterface> group = _state->GetGroupInterface();
   const bool independent = group && group->IsIndependent();
   // Disks are handled in the order of the request and the first error ends the loop, so disks
   // before the failing one have been extended already.
   for (uint32_t i = 0; i < count; ++i) {
      const Tav_DiskUUID disk = DiskOf(entries[i].diskId);
      ActiveDisk* active = nullptr;
      TavError err = FindActiveDisk(disk, active);
      if (err) {
         return err.Comment("Resizing disk %1", Id(disk));
      }
      if (Fires(ActiveGroupOptions::errorsExtendingDisk)) {
         if (i >= 2) {
            return TavError::New().Comment("STRESS: Failed disk extend for a disk");
         }
         continue; // the first two disks are left unextended
      }
      err = active->ExtendDisk(entries[i].newSizeBytes, collapse, independent, false);
      if (err) {
         return err;
      }
      // The rest of the loop is for independent groups. After the extension the disk file is
      // opened again to read its object id, which is then stored as the disk's running point. The
      // row is read after ExtendDisk, so it reflects what the extension left in the database.
      if (!independent) {
         continue;
      }
      DbDiskInfo row;
      DbDiskInstance inst;
      Kernix::Ref<FileSystemDisk> fsd;
      err = db.GetDiskInfo(disk, row);
      if (err) {
         return err.Comment("On querying disk info for backing obj update");
      }
      err = db.GetDiskInstance(row.currentInstanceKey, inst);
      if (err) {
         return err.Comment("On querying base disk instance for backing obj update");
      }
      err = FileSystemDisk::Open(Path(row.dsPath, row.relPath).Join(inst.basename), 0x100000, fsd);
      if (err) {
         return err.Comment("On opening file system disk for backing obj update");
      }
      err = db.SetDiskRunningPointObjectUri(disk, fsd->GetObjectId());
      if (err) {
         return err.Comment("On setting runningPointObjectUri after extend");
      }
   }
   return TavError::NONE;
}

void ActiveGroup::WithActiveDisk(const Tav_DiskUUID& disk, const char* operation,
                                 const std::function<void(ActiveDisk&)>& fn)
{
   // The operations built on this return nothing, so an unknown disk is logged under the
   // operation's name and otherwise ignored. fn runs before this method returns and gets a disk
   // that was found.
   ActiveDisk* active = nullptr;
   TavError err = FindActiveDisk(disk, active);
   if (err) {
      err.Comment("During ActiveGroup::%1", operation)
         .Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
      return;
   }
   fn(*active);
}

void ActiveGroup::StopDisk(const Tav_DiskUUID& disk)
{
   WithActiveDisk(disk, "StopDisk", [](ActiveDisk& d) { d.Stop(); });
}

void ActiveGroup::ResumeDisk(const Tav_DiskUUID& disk)
{
   WithActiveDisk(disk, "ResumeDisk", [](ActiveDisk& d) { d.Resume(); });
}

void ActiveGroup::ChangeDiskPath(const Tav_DiskUUID& disk, const Path& newPath)
{
   // Capturing newPath by reference is enough because WithActiveDisk calls the function before it
   // returns and does not keep it.
   WithActiveDisk(disk, "ChangeDiskPath", [&newPath](ActiveDisk& d) { d.ChangePath(newPath); });
}

// ---- tracked files -------------------------------------------------------

bool ActiveGroup::FindTrackedFile(uint32_t type, const std::string& identifier, Kernix::Ref<ConfigFile>& out) const
{
   // Type and identifier form the key together, so two files of different types may share an
   // identifier. On a miss, out keeps its old value.
   auto it = _trackedFiles.find({type, identifier});
   if (it == _trackedFiles.end()) {
      return false;
   }
   out = it->second;
   return true;
}

TavError ActiveGroup::AddTrackedFile(uint32_t type, const std::string& identifier, const Kernix::Ref<ConfigFile>& file)
{
   // emplace does not replace an entry, so a second file under the same key is reported as an
   // error and the first one stays tracked.
   if (!_trackedFiles.emplace(std::make_pair(type, identifier), file).second) {
      return TavError::New().Comment(
         "Config file already exists!(GroupID=%1) (active instance key=%2) (type=%3) (identifier=%4)", Id(_groupUuid),
         _currentInstanceKey.ToSql(), ConfigFileTypeName(type), identifier);
   }
   return TavError::NONE;
}

// Drops the references held in memory and leaves the database rows alone, which is why
// LoadInProgressFiles can build the map again.
void ActiveGroup::ClearTrackedFiles() { _trackedFiles.clear(); }

} // namespace TavServer
