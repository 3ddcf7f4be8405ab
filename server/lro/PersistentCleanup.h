// PersistentCleanup: deletion of the files, disks and directories that
// operations leave behind, carried out so that it survives failures and
// restarts.
//
// A cleanup is first recorded as a row of the owning group's database
// (PersistentCleanups) and only then carried out; it is retried with a
// doubling delay (cleanupInitialDelaySec up to cleanupMaxDelaySec) until it
// succeeds or cleanupMaxRetries attempts are used, and its row goes only once
// the target is gone (a missing target counts as gone). A row left by a
// crash or by a cleanup that gave up is found again by the rescan at the
// next start, or by the server that takes over the datastore.
//
// Each host lists, per datastore and service id, the groups that have stored
// cleanups in its cleanup index (CleanupIndex), under a lease it renews
// (stamp); a host that stops renewing has its groups adopted by the others
// (takeover), so no stored cleanup is forgotten.
//
// At most one cleanup per path is pending at a time: adding one for a path
// already pending only logs. A caller about to create a file or disk at a
// path calls CheckPending first, so that a deferred cleanup cannot delete the
// new file later.
//
// The adding entries return nothing: a deletion that fails is retried, and a
// failure to record a batched cleanup is not the caller's concern.
//
// Threads: every entry point may be called from any thread. The first
// attempt of an immediate cleanup, CheckPending and RunCleanups run on the
// caller's thread and block on storage calls; retries, restarted cleanups,
// rescans and the periodic stamp and takeover run on the platform thread
// pool. The caller must not hold a lock that a deletion through the storage
// manager takes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"
#include "shared/Path.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

// Stored as the cleanupType column; its name is CleanupTypeName's
// (server/storage/ObjectStoreNamespace.h).
enum class CleanupType : uint32_t {
   File = 0,            // through the host management agent
   Disk = 1,            // the virtual disk and all its files
   Directory = 2,       // through the host management agent, after the cleanups inside it
   FileFs = 3,          // through the local file system
   DirectoryFs = 4,     // through the local file system
   DiskKeepBacking = 5, // the virtual disk, its backing object preserved
};

// What the cleanups need of the storage manager, the storage map and the
// platform thread pool, which sit above or beside this layer. The storage
// manager installs the storage members at start-up; an empty member falls
// back to the default noted beside it. Install before the first cleanup, or
// in tests; reading is then safe from any thread.
struct PersistentCleanupServices {
   // Deletions. A missing target gives 48 (file, directory) or 47 (disk).
   // Default: the local file system (a disk through the disk layer).
   std::function<TavError(const Path& path, bool fileSystemOnly)> deleteFile;
   std::function<TavError(const Path& path, bool fileSystemOnly)> deleteDirectory;
   std::function<TavError(const Path& path, uint32_t hostRequirement, bool keepBackingObject,
                          const std::optional<std::string>& snapshotCookie)>
      deleteDisk;
   // Default: 0 (no requirement known).
   std::function<TavError(const Path& disk, bool useNativeSnapshots, uint32_t& requirement)> getDiskHostRequirement;
   // The datastores the local host reaches; default: the folders under the
   // volumes root.
   std::function<TavError(std::set<std::string>& out)> localDatastores;
   // False while the local host is unknown or in maintenance mode; default: true.
   std::function<bool()> localHostUsable;
   // A reference on a datastore held while a deletion runs on it; default: none.
   std::function<void(const std::string& datastore)> holdDatastore;
   std::function<void(const std::string& datastore)> releaseDatastore;
   // Runs f once after delayUs; the item cancels it. Default: the platform
   // thread pool's timer. Tests install a clock of their own here.
   std::function<Kernix::Ref<Kernix::System::ScheduledItem>(uint64_t delayUs, std::function<void()> f)> schedule;
   // Runs f once soon on another thread; default: the platform thread pool.
   std::function<void(std::function<void()> f)> queue;

   static void Install(const PersistentCleanupServices& services);
   static const PersistentCleanupServices& Get();
};

class PersistentCleanupWork;

// The process-wide set of pending cleanups and the per-group and
// per-datastore counts of stored cleanup rows. One lock guards all of it; it
// is never held during a deletion, only during the index changes that the
// counts cause.
class PersistentCleanupsPending : public RankLockableObjectImpl {
public:
   PersistentCleanupsPending();
   PersistentCleanupsPending(const PersistentCleanupsPending&) = delete;
   PersistentCleanupsPending& operator=(const PersistentCleanupsPending&) = delete;

   // The installed set, made on first use.
   static Kernix::Ref<PersistentCleanupsPending> Get();
   // The installed set or null.
   static Kernix::Ref<PersistentCleanupsPending> GetIfCreated();

   // Runs the work's first attempt on this thread when runNow, else keeps it
   // for StartDeferred. A path already pending only logs.
   void Add(const Kernix::Ref<PersistentCleanupWork>& work, bool runNow);
   void Remove(PersistentCleanupWork& work);
   Kernix::Ref<PersistentCleanupWork> Find(const std::string& fullPath);
   // True when another pending path lies under the directory's full path.
   bool HasPendingUnder(const std::string& dirFullPath);
   // Runs every deferred work item, in order.
   void StartDeferred();

   // A group's first stored cleanup lists it in this host's index of the
   // datastore; its last one's removal takes it out cleanupPendingDecRefDelaySec
   // later, unless a new one came meanwhile. The group leaves the index it
   // was listed in (the service id is kept: the group's mapping may be gone
   // by then); serviceId: the index's, when the caller found the group in it.
   void AddGroupRef(const std::string& datastore, const Tav_UUID& group, int32_t n,
                    const std::string& serviceId = std::string());
   void DecGroupRef(const std::string& datastore, const Tav_UUID& group, int32_t n);
   // The group left the server with its database (and so its stored
   // cleanups): it leaves this host's index now, its counts are dropped and
   // a last-reference drop still to come does nothing.
   void ForgetGroup(const Tav_UUID& group);
   // The stop: every last-reference drop still waiting for its delay is done
   // now, so the indexes list no group without stored cleanups.
   void SettleDelayedDrops();

   size_t PendingCount();
   int32_t GroupRefs(const Tav_UUID& group);
   int32_t DatastoreRefs(const std::string& datastore);

protected:
   ~PersistentCleanupsPending() override;

private:
   void DecGroupRefLocked(const std::string& datastore, const Tav_UUID& group, int32_t n);

   std::map<std::string, Kernix::Ref<PersistentCleanupWork>> _pending;
   std::vector<Kernix::Ref<PersistentCleanupWork>> _deferredStart;
   struct GroupCount {
      int32_t count = 0;
      // Where the group is listed; serviceId empty while unknown.
      std::string datastore;
      std::string serviceId;
   };
   struct DelayedDrop {
      std::string datastore;
      Tav_UUID group;
      int32_t n;
      Kernix::Ref<Kernix::System::ScheduledItem> item;
   };
   std::unordered_map<std::string, GroupCount> _groupRefs; // by group id text
   std::unordered_map<std::string, int32_t> _datastoreRefs;
   std::map<uint64_t, DelayedDrop> _delayedDrops; // by number, in the order scheduled
   uint64_t _lastDrop = 0;
};

class PersistentCleanup {
public:
   // Schedules a cleanup. Without a batch id it is attempted now on this
   // thread (recorded first, retried later on failure). With one it is only
   // recorded, waiting for RunCleanups of the batch; waitForCommit is kept
   // as the row's cleanupOnInit. A failure to reach the group's database
   // with a batch id ends the process.
   static void AddCleanup(const Tav_UUID& group, CleanupType type, const Path& path, const Path& childPath,
                          uint32_t diskHostReq, bool useNativeSnapshots, const std::string& batchId, bool waitForCommit,
                          const std::optional<std::string>& snapshotCookie);
   static void AddFileCleanup(const Tav_UUID& group, const Path& path, const std::string& batchId, bool waitForCommit,
                              bool fileSystemOnly);
   static void AddDiskCleanup(const Tav_UUID& group, const Path& path, uint32_t diskHostReq, bool useNativeSnapshots,
                              const std::optional<std::string>& snapshotCookie);
   // The disk goes only after the pending cleanup of childPath (if any) finished.
   static void AddChildDiskCleanup(const Tav_UUID& group, const Path& path, const Path& childPath, uint32_t diskHostReq,
                                   bool useNativeSnapshots, const std::optional<std::string>& snapshotCookie);
   static void AddDiskKeepBackingCleanup(const Tav_UUID& group, const Path& path, uint32_t diskHostReq,
                                         bool useNativeSnapshots, const std::optional<std::string>& snapshotCookie);
   // A directory of type "directory" waits for the pending cleanups inside it.
   static void AddDirectoryCleanup(const Tav_UUID& group, const Path& path, bool fileSystemOnly);

   // Commits the batch's rows and attempts each now, in row order.
   static void RunCleanups(const Tav_UUID& group, const std::string& batchId);
   // Finishes the path's pending cleanup now (cancelling its retry timer);
   // NONE when none is pending or it completed, else the attempt's error.
   static TavError CheckPending(const Path& path);
   // CheckPending of each path of the batch; the first error.
   static TavError CheckPendingBatch(const Tav_UUID& group, const std::string& batchId);

   // Start-up: installs the pending set, rescans the local host's
   // datastores and starts the periodic stamp and takeover.
   static TavError Init();
   // Restarts the stored cleanups listed in this host's indexes of the
   // datastores; drops groups whose databases cannot be opened from them.
   // Per-datastore errors are logged; always NONE.
   static TavError RescanDatastores(const std::set<std::string>& datastores);
   // RescanDatastores on the thread pool, once the pending set exists.
   static void ScheduleDatastoreRescan(const std::set<std::string>& datastores);
   // Renews this host's index leases on datastores with stored cleanups.
   static TavError OnCleanupIndexStamp();
   // Adopts the groups of other hosts' lapsed indexes and rescans.
   static TavError OnCleanupIndexTakeover();
   // The clean stop, just before the process ends: does the delayed
   // last-reference drops now, closes the cleanup index gate
   // (CleanupIndexGate) and waits a bounded time for the index work under
   // way to close its indexes; index work asked for from then on fails with
   // the gate's error and touches no index file.
   static void StopIndexWork();

   // For the storage manager: the dsPath values of every stored cleanup of
   // the service's groups listed in this host's indexes, and their removal.
   static TavError GetCleanupDatastores(const std::string& serviceId, std::set<std::string>& out);
   static TavError RemoveDsPathCleanups(const std::string& serviceId, const std::set<std::string>& dsPaths);

   // The group was removed from the server: see PersistentCleanupsPending::ForgetGroup.
   static void ForgetGroup(const Tav_UUID& group);
   // Index changes of this host for one group (the counts of
   // PersistentCleanupsPending call these). The service id of the index is
   // the group's owner in the mapping cache, given back in serviceId; a
   // removal given one uses it without a look-up.
   static TavError AddGroupToIndex(const std::string& datastore, const Tav_UUID& group,
                                   std::string* serviceId = nullptr);
   static TavError RemoveGroupFromIndex(const std::string& datastore, const Tav_UUID& group,
                                        const std::string& serviceId = std::string());
};

} // namespace TavServer
