// ActiveDisk: one replicated disk of an active group while traffic arrives.
// It owns the replica disk (TargetDisk) and adds what needs the group
// database and the group's clock: argument checks before IO reaches the
// replica, the full-sync state, the disk's part of a group instance (a new
// redo log and its rows), the rollback of an instance a crash left half
// made, and the extension of the disk.
//
// Threads: per-disk requests come from the wire threads under the group's
// request lock; the argument checks and forwards take no lock. The object's
// own mutex guards the full-sync flag, the start time and the carried
// totals; it is never held across IO or a callback. Instance creation
// relies on the replica disk's stop to exclude IO of the same disk.
//
// Not copyable: it owns its replica disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/core/StatsEvents.h"
#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "server/storage/TargetDisk.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class GroupState;

class ActiveDisk : public Kernix::ObjectImpl {
public:
   // What the active disk needs from the group around it. Every member is
   // required unless noted.
   struct Services {
      // Builds the replica disk for a disk row (the group's storage handler).
      std::function<TavError(const DbDiskInfo&, Kernix::Ref<TargetDisk>&)> createReplica;
      // The group's corrected current time.
      std::function<TavError(Timestamp&)> now;
      // Removes the files of a disk instance (a redo log) at path. Optional:
      // the default removes the descriptor and then the disk's data and map
      // files; a missing file is no error.
      std::function<TavError(const Path&)> removeInstanceDisks;
      // Copies a chained disk into one file at the destination. Optional:
      // without it the installed disk copy (DiskCopyInterface) runs.
      std::function<TavError(const Path& source, const Path& destination)> deepCopy;
      // Posts a statistics event. Optional.
      std::function<void(const StatsEvent&)> logEvent;
      // The group's retention policy keeps immutable independent instances.
      // Optional: none keeps no immutable instances.
      std::function<bool()> keepsImmutableInstances;
      // The immutable snapshot cookie that new disk instances of such a
      // group take; empty when none is set. Optional: none is empty.
      std::function<std::string()> immutableCookie;
      // The group keeps independent instances, so what an extension removes
      // keeps its backing object. Optional: none is not independent.
      std::function<bool()> independent;
   };

   // The members the group's state answers: its clock and whether new
   // instances are immutable, with their cookie. The others stay unset.
   static Services GroupServices(const Kernix::Ref<GroupState>& state);

   ActiveDisk(const ActiveDisk&) = delete;
   ActiveDisk& operator=(const ActiveDisk&) = delete;

   // Reads the disk's row; an instance in progress when the server stopped
   // (tempInstanceKey set) is rolled back first: its redo log removed and
   // its rows undone. An extension the server did not live through is
   // finished: a copy no row names yet is removed, and the link a stored
   // copy replaced is removed (failures there are only logged). On failure `out` is empty.
   static TavError Create(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Services& services,
                          Kernix::Ref<ActiveDisk>& out);
   static TavError CreateFromDb(const DbDiskInfo& row, const Services& services, Kernix::Ref<ActiveDisk>& out);
   // REQUIRES: row.tempInstanceKey is set; db is bound to the disk's group.
   static TavError RecoverState(DistDb& db, const DbDiskInfo& row, const Services& services);
   // "tavdisk.<disk id>.<instance key or NULL>.<random>.zimg"
   static std::string MakeRedoLogName(const Tav_DiskUUID& diskId, const DbKey& instanceKey);
   // The longest name of the files an instance of the disk keeps in the
   // disk's folder: a redo log with the widest key and random part, named
   // as the disk library names a link's longest companion file.
   static size_t LongestInstanceFileName(const Tav_DiskUUID& diskId);

   TavError UpdateDisk(UpdateBuffer* buffer, TargetDisk::Callback cb);
   TavError GetChecksums(uint64_t offset, uint32_t extentSize, uint32_t extentCount, Tav_DigestType type,
                         TargetDisk::ChecksumCallback cb);
   TavError GetAllocatedBlocks(uint64_t offset, uint32_t extentSize, uint32_t extentCount, TargetDisk::BitVector* bits,
                               TargetDisk::Callback cb);
   TavError UnmapDiskRegion(uint64_t offset, uint32_t length, TargetDisk::Callback cb);
   TavError QueryDiskCapacity(uint64_t& capacity);
   bool HasCidMismatch();
   void OnIdle();
   bool IsFullSync() const;
   // The disk's running point is now the file at newPath (a move or a prune
   // gave it another file), with the content id the disk row names: the
   // disk is stopped, drained and closed around the change, so callable
   // whether or not the caller holds its requests.
   void ChangePath(const Path& newPath);
   void Stop();
   void Resume();
   void Close();
   void StopAndClose();
   TavError OpenDisk();

   // At every group instance start: no full sync, no bytes counted yet.
   void ResetForInstance();
   TavError StartFullSync();
   // Fails, leaving the disk in full sync, when the end of the full sync
   // cannot be recorded or the data written cannot be flushed first: the
   // source must not believe the disk is in sync.
   TavError CompleteFullSync(uint64_t bytesChecksummed, uint64_t bytesTransferred);
   TavError HasDiskInstance(const DbKey& groupInstanceKey, bool& exists);
   // The disk's part of a group instance: seals the current top redo log
   // (its data flushed; a flush that fails commits nothing), starts a new
   // one and commits the rows; with a completion (the instance's last
   // disk), the commit completes the group instance too, or neither is
   // written. The disk is reopened on the new top and resumed whatever the
   // outcome.
   TavError CreateInstance(const DbKey& groupInstanceKey, uint32_t quiesceType,
                           std::optional<uint64_t> bytesTransferred,
                           const DistDb::InstanceCompletion* completion = nullptr);
   // Same size: success; smaller: error 120; larger: grown, with a chain of
   // redo logs first copied into one "-extend.zimg" disk unless collapsed.
   // The base disk an earlier extension left before its "-extend" disk is
   // removed first (its backing object kept for independent instances).
   TavError ExtendDisk(uint64_t newSizeBytes, bool shouldCollapse, bool independentInstances, bool flag);
   TavError ClearCidMismatch();
   // The helper instance of a disk move: a new top redo log committed at
   // once as a move helper. The disk is reopened on it when it was made.
   TavError CreateMoveHelperInstance();
   // The same for a disk that is not active, from its row alone.
   // REQUIRES: services.now is set.
   static TavError CreateMoveHelperInstanceInDb(const Tav_UUID& groupId, const Tav_DiskUUID& diskId,
                                                const Path& directory, TargetDisk* replica, const Services& services);

   // While set, a seal finds no thread to run on, as on a host out of
   // threads, and runs on its caller's.
   static void RefuseSealThreadsForTest(bool refuse);

   const Tav_DiskUUID& DiskId() const { return _diskId; }
   const Path& Directory() const { return _directory; }
   // Null after StopAndClose.
   TargetDisk* Replica() const { return _replica.get(); }

protected:
   ~ActiveDisk() override;

private:
   ActiveDisk(const DbDiskInfo& row, const Services& services, Kernix::Ref<TargetDisk> replica, Timestamp start);

   // replica null: the child is made from the path of the row's current
   // instance. beforeFiles, when set, is called before any file of the
   // disk is touched (a half-made instance's removed, the new redo log
   // made), maybe more than once, and must give the same result each time;
   // its failure is the result, and takes back the new instance's row if
   // one was added.
   static TavError CreateDiskInstance(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, bool moveHelper,
                                      const Path& directory, TargetDisk* replica, const Services& services,
                                      std::optional<std::string>& parentBackingObjectUri,
                                      const std::function<TavError()>& beforeFiles = nullptr);
   // The row's new instance already bears `name`.
   static TavError CreateNewRedoLog(DistDb& db, const DbDiskInfo& row, const std::string& name, const Path& directory,
                                    TargetDisk* replica, const ChildDiskParams& params,
                                    std::optional<std::string>& parentBackingObjectUri);
   // MakeRedoLogName's text around the instance key, its random part drawn.
   static DistDb::KeyedBasename RedoLogNameAround(const Tav_DiskUUID& diskId);
   // The event with the group's and the disk's ids, then the counts given.
   void PostEvent(const char* id, const std::vector<std::pair<std::string, int64_t>>& counts);
   // Close with its result: the close flushes what was written, so a row
   // that names the written data may be committed only after it succeeded.
   // A failed flush may have lost written data for good (the file system
   // need not report it twice), so from then on every seal fails and the
   // disk is marked for a full sync; only the start of a new full sync,
   // which checks and resends the whole disk, clears the mark. The mark
   // outlives the process twice over: the row's full-sync flag (written
   // again at each seal until it could be) and the disk library's own
   // record of the failure, which gives the disk a new content id at its
   // next open, so that the open finds it does not match its row.
   TavError Seal();
   void MarkUnflushed();
   // cb, noting a failure of a write made during a full sync.
   TargetDisk::Callback NoteFullSyncFailure(TargetDisk::Callback cb);

   const Tav_UUID _groupId;
   const Tav_DiskUUID _diskId;
   const Services _services;
   Path _directory;
   Kernix::Ref<TargetDisk> _replica;

   mutable std::mutex _lock;
   Timestamp _startTime;
   std::atomic<bool> _fullSync;
   std::atomic<bool> _sealFailed{false};
   std::atomic<bool> _sealFailureStored{false}; // the row names the full sync it needs
   std::atomic<bool> _initialSyncNoticeLogged{false};
   // A write (or zeroing) of the running full sync failed: that full sync
   // cannot complete, the disk needs another. Shared with the completions
   // of writes still under way.
   std::shared_ptr<std::atomic<bool>> _fullSyncWriteFailed = std::make_shared<std::atomic<bool>>(false);
   uint64_t _carriedBytes = 0;
   uint64_t _carriedSeconds = 0;
};

} // namespace TavServer
