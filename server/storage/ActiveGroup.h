// ActiveGroup: the replica-side state of one replication group while a
// source replicates to it: its active disks (one ActiveDisk per configured
// disk), the bookkeeping of the group instance being received (its key,
// sequence, start time, how many disks and configuration files are still to
// arrive, whether the last instance was aborted), the configuration files of
// that instance being received, and an idle-disk timer.
//
// The group's session handler activates it when a session needs it, holds
// the only long-lived reference, passes every replication request through it
// and deactivates it before letting it go (the armed timer holds a
// reference, so an active group dropped without Deactivate stays alive).
//
// The group database changes only when an instance starts, when a disk of
// the instance or a configuration file completes, when the instance
// completes or is aborted, when generations change, when the BIOS id is
// first stored and, for independent groups, when disks are extended; never
// per replicated write.
//
// Instance bookkeeping: idle (no current key, both counters 0; "aborted"
// tells how the last instance ended) or receiving (key set, a counter above
// 0). Leaving receiving is completion (the last disk or file, or activation
// finding both counters 0) or abort. A REPLICA_START repeating the sequence
// of the instance being received is answered without restarting it.
//
// Threads: requests arrive under the group's RequestLock: per-disk requests
// (UpdateDisk, UnmapDisk, ChecksumDisk, GetAllocatedBlocks, SnapshotDisk)
// shared, everything that changes the bookkeeping, the tracked files, the
// attachment count or the configuration directory exclusive; SnapshotDisk is
// serialised by the caller with the disk's mutex and the group state's
// instance lock. The disk map changes only in activation and deactivation.
// The object's own lock guards only the idle timer and its walk. The write
// path takes no lock and touches no database.
//
// Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/kernix/Deduplicated.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"
#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "server/storage/ActiveDisk.h"
#include "server/storage/ConfigFile.h"
#include "server/storage/GroupState.h"
#include "server/storage/RequestLock.h"
#include "server/storage/TargetDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/Digest.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "shared/TavWireFormat.h"


namespace TavServer {

class ActiveGroup : public Kernix::ObjectImpl {
public:
   using DiskDatastoreMap = std::unordered_map<Tav_DiskUUID, Kernix::Deduplicated, TavUUIDHash>;

   // ---- life ----------------------------------------------------------------
   // Creates the active group from the group database: opens every
   // configured disk (rolling back a disk instance a crash left half made)
   // and reloads the instance in progress (completing it when both counters
   // are 0). On success `out` holds it; on failure `out` is empty and every
   // disk opened is stopped and closed again.
   static TavError Activate(const Kernix::Ref<GroupState>& state, const Kernix::Ref<RequestLock>& lock,
                            Kernix::Ref<ActiveGroup>& out);
   // Cancels the idle timer, stops and closes every disk and forgets the
   // disks and the tracked files.
   void Deactivate();
   // Taken and released by the instance-file move of a group move, under
   // the exclusive hold. The first attach forgets the tracked files; the
   // last detach reloads the configuration directory from the group row and
   // the in-progress files from there.
   void AttachClient();
   TavError DetachClient();
   // Runs what the idle-disk timer runs when it comes due, on the caller's
   // thread: for a firing that was already due when the group was
   // deactivated, which a real timer gives only by luck.
   void FireIdleTimerForTest() { IdleDiskCallback(); }
   bool IdleTimerArmedForTest();

   // ---- disk set ------------------------------------------------------------
   // Plain pointer valid while the active group lives.
   TavError FindActiveDisk(const Tav_DiskUUID& disk, ActiveDisk*& out) const;
   // REPLICA_START: the entries must name exactly the configured disks
   // (error 55 otherwise).
   TavError CheckDiskSet(uint32_t count, const TavWireReplicaStartDisk* entries);
   // GET_SERVER_STATE: the same check over disk ids; needsFullSync lists the
   // disks whose content id does not match.
   TavError GetDiskStates(uint32_t count, const Tav_DiskUUID* disks, std::vector<Tav_DiskUUID>& needsFullSync);
   // INIT_SESSION: one record per configured disk, in row order.
   TavError GetDisksCapacity(std::vector<TavWireInitSessionDisk>& out);
   DiskDatastoreMap GetDiskDatastoreMap() const;
   void StopAllDisks();
   void ResumeAllDisks();
   bool IsInstanceInProgress() const { return _filesRemaining != 0 || _disksRemaining != 0; }
   bool AnyDiskInFullSync() const;
   bool IsExtendInProgress() const { return _extendInProgress; }

   // ---- instances -----------------------------------------------------------
   TavError StartInstance(const std::string& label, uint64_t sequence, uint32_t numFiles, uint32_t numDisks,
                          const TavWireReplicaStartDisk* entries);
   // One disk's instance is complete; the last disk with no file left
   // completes the group instance and sets completedKey.
   TavError DiskInstanceDone(DbKey& completedKey);
   TavError CompleteInstance(DbKey& completedKey);
   TavError AbortInstance();
   // False when no instance is in progress or its row cannot be read.
   bool GetInstanceTimestamp(Timestamp& out);
   TavError UpdateDiskGenerations(uint64_t generation);
   // From the completed "qcf" file, for independent groups without one.
   TavError StoreBiosUuid(const Kernix::Ref<ConfigFile>& qcf);

   // ---- requests ------------------------------------------------------------
   TavError UpdateDisk(DiskUpdateBuffer* buffer, TargetDisk::Callback cb);
   TavError UnmapDisk(const Tav_DiskUUID& disk, uint64_t offset, uint32_t length, TargetDisk::Callback cb);
   TavError ChecksumDisk(const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                         Tav_DigestType digestType, TargetDisk::ChecksumCallback cb);
   TavError GetAllocatedBlocks(const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                               TargetDisk::BitVector* bits, TargetDisk::Callback cb);
   TavError StartFullSync(const Tav_DiskUUID& disk);
   // Fails when the disk could not record the end of its full sync (the
   // disk then stays in full sync).
   TavError CompleteFullSync(const Tav_DiskUUID& disk, uint64_t bytesChecksummed, uint64_t bytesTransferred);
   TavError SnapshotDisk(const Tav_DiskUUID& disk, uint32_t quiesceType, std::optional<uint64_t> bytesTransferred,
                         DbKey& completedKey);
   // checksum may be null (TRANSFER_FILE). A deduplicated file gives code
   // 111 (do-not-report, no wire log).
   TavError UpdateFile(const FileUpdateBuffer& buffer, TavShared::Digest* checksum, DbKey& completedKey);
   TavError ExtendDisks(uint32_t count, const TavWireExtendDiskEntry* entries);
   // Never fail; a missing disk is logged.
   void StopDisk(const Tav_DiskUUID& disk);
   void ResumeDisk(const Tav_DiskUUID& disk);
   void ChangeDiskPath(const Tav_DiskUUID& disk, const Path& newPath);

   // ---- tracked files -------------------------------------------------------
   bool FindTrackedFile(uint32_t type, const std::string& identifier, Kernix::Ref<ConfigFile>& out) const;
   TavError AddTrackedFile(uint32_t type, const std::string& identifier, const Kernix::Ref<ConfigFile>& file);
   void ClearTrackedFiles();

   // ---- read-only views -----------------------------------------------------
   const Kernix::Ref<GroupState>& GetGroupState() const { return _state; }
   const Tav_UUID& GetGroupId() const { return _groupUuid; }
   const DbKey& CurrentInstanceKey() const { return _currentInstanceKey; }
   uint64_t InstanceSequence() const { return _instanceSeq; }
   uint32_t FilesRemaining() const { return _filesRemaining; }
   uint32_t DisksRemaining() const { return _disksRemaining; }
   bool IsInstanceAborted() const { return _instanceAborted; }
   const Path& ConfigDirectory() const { return _configDir; }
   size_t DiskCount() const { return _disks.size(); }

   ActiveGroup(const ActiveGroup&) = delete;
   ActiveGroup& operator=(const ActiveGroup&) = delete;

protected:
   ~ActiveGroup() override;

private:
   ActiveGroup(const Kernix::Ref<GroupState>& state, const Kernix::Ref<RequestLock>& lock, const DbGroupInfo& row);

   // What completes the current instance now, for DistDb.
   TavError CompletionFor(DistDb::InstanceCompletion& out);
   // The current instance's completion was written: idle again, and
   // completedKey holds it.
   void InstanceCompleted(DbKey& completedKey);
   TavError LoadActiveState(const DbGroupInfo& row);
   TavError CreateActiveDisks();
   TavError AddActiveDisk(const DbDiskInfo& row);
   TavError LoadInProgressInstance(const DbGroupInfo& row);
   TavError LoadInProgressFiles();
   // Error 51 when a disk's row records a full sync that did not complete.
   TavError CheckNoFullSyncOpen(DistDb& db);
   TavError CheckDiskSetImpl(uint32_t count, const Tav_DiskUUID* ids, const TavWireReplicaStartDisk* entries,
                             std::vector<Tav_DiskUUID>* needsFullSync);
   TavError CreateTrackedFile(uint32_t type, const std::string& identifier, TavShared::Digest* checksum);
   bool FindFileByDigest(DistDb& db, TavShared::Digest* checksum, DbFileInfo& out);
   TavError ShouldCollapse(const std::string& dsPath, uint64_t bytesToAdd, bool& collapse);
   TavError ExtendDiskSet(uint32_t count, const TavWireExtendDiskEntry* entries, DistDb& db, bool collapse);
   // A missing disk is logged as ignored, commented with the operation.
   void WithActiveDisk(const Tav_DiskUUID& disk, const char* operation, const std::function<void(ActiveDisk&)>& fn);
   void ScheduleIdleDiskTimerLocked();
   void IdleDiskCallback();
   ActiveDisk::Services DiskServices() const;
   ConfigFile::Clock FileClock() const;
   void PostEvent(const StatsEvent& event) const;
   bool IsIndependent() const;

   Kernix::Ref<GroupState> _state;
   Tav_UUID _groupUuid{};
   Kernix::Ref<GroupStatsInt> _groupStats;
   Kernix::Ref<RequestLock> _requestLock;
   Path _configDir;
   uint32_t _filesRemaining = 0;
   uint32_t _disksRemaining = 0;
   bool _instanceAborted = false;
   bool _extendInProgress = false;
   DbKey _currentInstanceKey;
   std::unordered_map<Tav_DiskUUID, Kernix::Ref<ActiveDisk>, TavUUIDHash> _disks;
   Kernix::Ref<Kernix::System::ScheduledItem> _activeDiskCb;
   mutable std::mutex _lock;
   std::map<std::pair<uint32_t, std::string>, Kernix::Ref<ConfigFile>> _trackedFiles;
   uint32_t _attachCount = 0;
   Timestamp _instanceStartTime;
   uint64_t _instanceSeq = 0;
};

} // namespace TavServer
