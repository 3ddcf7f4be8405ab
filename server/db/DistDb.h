// DistDb: a handle bound ("routed") to one group's database, "groupdb.db"
// in the group's directory.
//
// A plain value owned by whoever uses the group's database; used by one
// thread at a time and without a lock of its own. All handles of a group
// share one open engine through the process-wide DbEngineCache; a bound
// handle counts as one holder of the group's cache entry and keeps its own
// engine reference, so the file stays open while any bound handle exists.
// Destroying a handle releases it.
//
// Every row operation expects a bound handle. Writes are one sequence run as
// one transaction: backed-up sequences run the owner barrier inside that
// transaction and name the group for the recovery-file mirror; plain
// sequences (cleanup rows, global values, the owner header) run neither.
// REQUIRES: every Path handed to a row operation is valid (a datastore path).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/db/DbEngine.h"
#include "server/db/DbRecords.h"
#include "server/db/HelperContainer.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class GroupBackupState;
class GroupMapCache;

// Completed / pruned / prepared: -1 any, 0 false, 1 true.
struct DbInstanceFilter {
   int8_t completed = -1;
   int8_t pruned = -1;
   int8_t prepared = -1;
};

enum class DbCompletionFilter { Any, CompletedOnly, InProgressOnly };

struct DistDbState {
   bool open = false;
   bool fileExists = false;
   bool inMapping = false;
   bool inMappingCache = false;
   std::string mappingOwner;
   std::string dbOwner;
   std::string cacheOwner;
   std::string unused;
};

class DistDb {
public:
   DistDb();
   ~DistDb();
   DistDb(const DistDb&) = delete;
   DistDb& operator=(const DistDb&) = delete;

   // ---- names ---------------------------------------------------------------
   static const char* const GroupDbFileName; // "groupdb.db"
   // Pages an open group database keeps cached.
   static constexpr int kGroupDbCachePages = 8;
   static const char* const UpgradeTempName; // "__groupDbUpgrade.temp"
   // NONE when the database engine can open each file a group database
   // keeps in the folder dir: the database and its upgrade copy, each with
   // its rollback journal (DbEngineSQLite::CheckPathFits); else that error.
   static TavError CheckFolderHoldsDb(const Path& dir);
   static const char* ReplicationGroupTable() { return "ReplicationGroup"; }
   static const char* ReplicatedDiskTable() { return "ReplicatedDisk"; }
   static const char* ReplicatedFileTable() { return "ReplicatedFile"; }
   static const char* DiskInstanceTable() { return "DiskInstance"; }
   static const char* GroupInstanceTable() { return "GroupInstance"; }
   static const char* GroupInstanceFileTable() { return "GroupInstanceFile"; }
   static const char* GroupImageTable() { return "GroupImage"; }
   static const char* HostInfoTable() { return "HostInfo"; }
   static const char* PersistentCleanupsTable() { return "PersistentCleanups"; }
   static const char* OpInProgressTable() { return "OpInProgress"; }
   static const char* GlobalIntTable() { return "GlobalInt"; }
   static const char* DistDbHeaderTable() { return "DistDbHeader"; }

   // Operation names stored in OpInProgress.
   static const char* const OpNone;
   static const char* const OpAdd;
   static const char* const OpCommitToImage;
   static const char* const OpPreparingCTI;
   static const char* const OpPreparedCTI;
   static const char* const OpFinalizingCTI;
   static const char* const OpUnconfigure;
   static const char* const OpRemove;
   static const char* const OpWipeInstances;
   static const char* const OpRelease;
   // The group's last move task status while a group move runs.
   static const char* const MoveTaskOngoing;

   // The twelve tables of a group database and version 30009.
   static DbSchema GetSchema();
   static uint32_t NewestVersion();

   // ---- upgrades of older files -----------------------------------------------
   // The oldest upgradable version is the first step's target minus one.
   static bool CanUpgradeFrom(uint32_t version);
   // Runs the step whose target is given; 43 when there is none.
   static TavError ApplyUpgradeStep(DistDb& handle, uint32_t target);
   static TavError SetDbVersion(DistDb& handle, uint32_t version);
   // Copies the live file aside, runs every step from `from` up to the
   // newest on the copy and swaps it in; then records the new version in the
   // mapping row and the mapping cache. A failed step or commit leaves the
   // live file, the row and the cache as they were. On success the handle's
   // engine is dropped: the next route opens the upgraded file.
   // REQUIRES: the handle is bound directly (not through the engine cache).
   static TavError DbUpgradeWork(DistDb& handle, uint32_t from, const Tav_UUID& group, const std::string& serviceId,
                                 const std::string& datastore);
   // Upgrades the group's file found through the mapping cache, binding the
   // scratch handle for the time of the upgrade; unbound again on return.
   static TavError UpgradeGroupDb(DistDb& scratch, const Tav_UUID& group, const std::string& serviceId,
                                  const std::string& datastore);
   // The owner stored in a file of the given version (the header exists
   // from 30001 on); other versions fail.
   TavError ReadOwnerIdForUpgrade(uint32_t version, std::string& owner);

   // ---- binding (engine cache) ----------------------------------------------
   // Binds an unbound handle to the group's open database, opening it once
   // for all concurrent routers. The directory comes from the group-mapping
   // cache.
   static TavError Route(DistDb& handle, const Tav_UUID& group);
   TavError Route(const Tav_UUID& group) { return Route(*this, group); }
   // For a caller whose work on the group's database follows the routing
   // and that treats a routing failure like a failure of that work: routes a
   // handle, held while use(handle) runs, and returns what use returns, or
   // the routing error.
   template <class F>
   static TavError RouteAnd(const Tav_UUID& group, F&& use)
   {
      DistDb handle;
      TavError err = Route(handle, group);
      return err ? err : use(handle);
   }
   // Opens an existing group database file into the handle's engine.
   static TavError OpenAtPath(const std::string& filePath, DistDb& handle);
   // Creates the database of a new group in its directory (any old file
   // there is purged first), stamps the owner and binds the handle. Refused
   // with 57 when the group already has an open database in this process.
   // The folders made for it are listed in madeDirs (when given), the
   // deepest first; a failed creation removes them again.
   static TavError NewAtPath(const Tav_UUID& group, const std::string& dirPath, const std::string& ownerId,
                             DistDb& handle, std::vector<std::string>* madeDirs = nullptr);
   static TavError InitSingleDb(const std::string& filePath, bool purge, const std::string& ownerId,
                                Kernix::Ref<DbEngine>& out, std::vector<std::string>* madeDirs = nullptr);
   // Removes the folders of made, the deepest first, while they are empty;
   // what cannot be removed is logged and left.
   static void RemoveMadeDirs(const std::vector<std::string>& made);
   // Stores the process group-mapping cache and starts the purge thread.
   static TavError Start(const Kernix::Ref<GroupMapCache>& cache);

   bool IsBound() const { return static_cast<bool>(_engine); }
   void Release();
   TavError ReleaseAndUnlink();
   TavError ForgetAndUnlink();
   static TavError UnlinkDbFiles(const Path& dbPath);
   // Removes the journal a database file left behind once the file itself
   // is gone (it restores nothing, and SQLite would roll it into the next
   // database that takes the name whole); a journal beside its database
   // stays.
   static TavError UnlinkOrphanJournal(const Path& dbPath);

   uint32_t GetVersion() const;
   std::string GetDatastore() const;
   std::string GetDbFilePath() const;
   const Path& GetPath() const { return _path; }
   const Tav_UUID& GetGroupId() const { return _groupId; }
   DbEngine* Engine() const { return _engine.get(); }

   TavError MovePrepare(const std::string& targetPath);
   TavError MoveCancel();
   // The target in bracketed datastore form ("[ds] rel/path").
   TavError MoveCommit();
   const std::string& MoveTarget() const { return _moveTarget; }

   static DistDbState GetDbState(const Tav_UUID& group, const std::string& serviceId, const Path& groupDir);
   static TavError AddColumns(DbEngine* engine, const std::string& table, const std::vector<std::string>& defs);

   // ---- owner header ----------------------------------------------------------
   // First stamp of a new database: the header row naming ownerId. It is
   // written in the commit that makes the tables (FirstRows): a database
   // without its owner row would fail every backed-up write with 148 and make
   // the group release itself.
   static DbSqlStmt DistDbFirstTimeInit(const std::string& ownerId);
   // The rows a new database starts with: the header and the counters
   // (InitGlobalInts).
   static std::vector<DbSqlStmt> FirstRows(const std::string& ownerId);
   std::string ReadOwnerId();
   // Compare-and-set: takes effect only on a header naming expectedOwner.
   TavError StampOwnerId(const std::string& expectedOwner, const std::string& newOwner);
   // On an unbound handle; unbound again on return.
   TavError CheckOwnerForUpgrade(const Tav_UUID& group, const std::string& expectedOwner);
   static TavError UpdateMappingOwner(const Tav_UUID& group, const std::string& newOwner);

   // ---- ownership, loading and removal ----------------------------------------
   // Makes this server the owner of a group found in the datastore's mapping
   // database and leaves its database open (in the engine cache) and
   // verified. Refused with 148 when another server owns it, unless forced.
   // The mapping is taken by compare-and-set; a load failing after that hands
   // it back to the owner it had and forgets the cached mapping.
   static TavError LoadGroupDb(const Tav_UUID& group, const std::string& datastore, const std::string& serviceId,
                               bool force, bool upgrade);
   // The database holds exactly this one group; otherwise 46.
   TavError VerifySingleGroup(const Tav_UUID& group);
   TavError GetAllGroups(std::vector<Tav_UUID>& out);
   static TavError UpdateDbOwner(const Tav_UUID& group, const std::string& newOwner);
   // With clearOwner, stamps the database and the mapping unowned; always
   // lets the database close with its last handle and forgets the mapping.
   static TavError ReleaseOwner(const Tav_UUID& group, bool clearOwner);
   // Erases the group's mapping row, cached mapping and database files. All
   // steps run; the first failure is returned. Refused, changing nothing,
   // while a handle has the database bound.
   static TavError ZapDb(const Tav_UUID& group, const std::string& serviceId, const Path& groupDir);
   static TavError ZapGroup(const Tav_UUID& group);
   static TavError ZapGroupOnDatastore(const Tav_UUID& group, const std::string& serviceId,
                                       const std::string& datastore);
   // A group's removal marks its mapping before its rows and files go and
   // drops the mapping last, so that a removal cut short anywhere in between
   // leaves the marked mapping for the next load to finish it from (a
   // mapping dropped first would leave a database that nothing finds). A
   // marked mapping routes no new handle (42).
   static constexpr uint32_t kRemovingMappingVersion = 0x7fffffff;
   static TavError MarkRemoving(const Tav_UUID& group);
   // Whether the group's cached mapping is marked so.
   static bool IsMarkedRemoving(const Tav_UUID& group);
   // NONE while the group's row is in its datastore's mapping database; an
   // error naming the mapping otherwise (the row or the whole service
   // folder removed under the loaded group, or unreadable), as a group
   // without it is found by no later load.
   static TavError CheckMapped(const Tav_UUID& group);
   // Whether the file at dbPath is a database of group that opens, passes
   // its integrity check and holds the group's row; version is its schema
   // version. A missing file is not intact; an error only when the check
   // itself cannot run.
   static TavError IsIntactGroupDb(const Tav_UUID& group, const Path& dbPath, bool& intact, uint32_t& version);
   // When the group's cached mapping is marked: deletes the database files
   // left in its directory and drops the mapping (row and cache); finished
   // tells whether it was marked. A failure leaves the mapping marked.
   static TavError FinishMarkedRemoval(const Tav_UUID& group, bool& finished);
   // Deletes the group's rows (not the header, counters, hosts or cleanups)
   // without mirroring, for a rebuild from the recovery file.
   TavError ScrubGroup(const Tav_UUID& group);
   // Detaches a configuration file from an instance and forgets it when no
   // instance lists it any more.
   TavError RemoveFile(const DbKey& fileKey, const DbKey& groupInstanceKey);

   // ---- bulk queries (each appends after what out holds) ------------------------
   // Files of the type (0 qcf, 1 qcfx, 2 nvram, 3 opaque) listed by any
   // instance of the group.
   TavError GetConfiguredFiles(const Tav_UUID& g, int32_t fileType, std::vector<DbFileInfo>& out);
   TavError GetInstancesOfFile(const DbKey& fileKey, std::vector<DbGroupInstance>& out);
   TavError GetConfiguredDisks(const Tav_UUID& g, std::vector<DbDiskInfo>& out);
   TavError GetAllDisksForDsPath(const std::string& dsPath, std::vector<DbDiskInfo>& out);
   TavError GetAllVmsForDsPath(const std::string& dsPath, std::vector<DbGroupInfo>& out);

   // ---- group, disk and operation rows --------------------------------------
   TavError GetGroupInfo(const Tav_UUID& g, DbGroupInfo& out);
   TavError HasSourceGroup(const Tav_UUID& g, bool& out);
   TavError GetDiskInfo(const Tav_DiskUUID& d, DbDiskInfo& out);
   TavError GetFileInfo(const DbKey& fileKey, DbFileInfo& out);
   TavError GetFileByBasename(const std::string& basename, DbFileInfo& out);
   TavError GetDiskInstance(const DbKey& key, DbDiskInstance& out);
   TavError GetDiskInstanceForGroupInstance(const Tav_DiskUUID& d, const DbKey& gik, DbDiskInstance& out);
   TavError GetBaseInstanceInfo(const Tav_DiskUUID& d, DbDiskInfo& disk, DbDiskInstance& base);
   TavError GetOpInProgress(const Tav_UUID& g, std::string& op);
   TavError GetPreparingCtiOp(const Tav_UUID& g, DbKey& gik);
   TavError GetGroupImage(const DbKey& gik, DbGroupImage& out);
   TavError GetAllDisksForGroup(const Tav_UUID& g, std::vector<DbDiskInfo>& out);
   TavError GetInstanceFiles(const DbKey& gik, std::vector<DbFileInfo>& out);
   TavError GetDiskInstancesForGroupInstance(const DbKey& gik, std::vector<DbDiskInstance>& out);
   TavError GetDiskInstancesForDisk(const DbDiskInfo& disk, std::vector<DbDiskInstance>& out);
   // The disk instances of the database that name a promoted disk.
   TavError GetPromotedDiskInstances(std::vector<DbDiskInstance>& out);
   TavError GetGroupInstances(const Tav_UUID& g, const DbInstanceFilter& f, std::vector<DbGroupInstance>& out);
   TavError SelectGroupState(const Tav_UUID& g, Kernix::Ref<GroupBackupState>& out);

   TavError AddGroup(const Tav_UUID& g, const Path& groupDir, int64_t rpo, const RetentionPolicyRef& policy,
                     bool clientEncryptionReq, const std::string& trustedSite, bool autoPin,
                     uint32_t maxIncrementalSnapshots);
   TavError RemoveGroup(const Tav_UUID& g);
   TavError SetGroupRpo(const Tav_UUID& g, int64_t rpoMinutes);
   // The sequence number of the group's last instance start.
   TavError SetGroupInstanceSeq(const Tav_UUID& g, int64_t seq);
   TavError SetGroupSerializedStats(const Tav_UUID& g, const std::string& text);
   TavError SetGroupBiosUuid(const Tav_UUID& g, const std::string& text);
   TavError SetGroupRetentionPolicy(const Tav_UUID& g, const RetentionPolicyRef& policy);
   TavError SetGroupTrustedSite(const Tav_UUID& g, const std::string& text);
   TavError SetGroupClientEncryptionReq(const Tav_UUID& g, bool v);
   TavError SetGroupMaxIncrementalSnapshots(const Tav_UUID& g, int32_t count);
   TavError SetGroupAutoPin(const Tav_UUID& g, bool v);
   TavError SetGroupMovePath(const Tav_UUID& g, const Path& target);
   TavError ClearGroupMovePath(const Tav_UUID& g);
   // With cleanupBatch, the batch's recorded cleanups are committed in the
   // same write: the old place's files go exactly when the move is done.
   TavError CommitGroupMove(const Tav_UUID& g, const Path& newDir, const std::string& cleanupBatch = "");
   TavError SetGroupLastMoveTask(const Tav_UUID& g, const std::string& taskId, const std::string& status,
                                 bool crossHost);
   // One disk's destination of a group move.
   struct DiskMoveTarget {
      Tav_DiskUUID disk{};
      Path target;
      bool useNativeSnapshots = false;
      std::optional<std::string> storagePolicy;
   };
   // Records a group move's task and status together with every piece's
   // destination, in one write: a move resumed after a crash then moves
   // all that was asked or nothing, never a part.
   TavError StartGroupMove(const Tav_UUID& g, const std::string& taskId, const std::string& status, bool crossHost,
                           const std::optional<Path>& dir, const std::vector<DiskMoveTarget>& disks);
   TavError SetGroupLastMoveTaskStatus(const Tav_UUID& g, const std::string& status);
   TavError ClearGroupCurrentInstanceKey(const Tav_UUID& g);
   TavError UpdateGroupSessionId(const Tav_UUID& g, int64_t sessionId);
   TavError SetGroupPauseRpoViolationReporting(const Tav_UUID& g, bool v);
   TavError SetGroupArchivalIds(const Tav_UUID& g, const Tav_UUID& archival);
   TavError ClearGroupArchivalIds(const Tav_UUID& g);

   TavError AddDisk(const Tav_UUID& g, const Tav_DiskUUID& d, const Path& diskFile, const std::string& longContentId,
                    bool useNativeSnapshots, int64_t generation, bool fullSync,
                    const std::optional<std::string>& runningPointObjectUri);
   TavError RemoveDisk(const Tav_DiskUUID& d);
   TavError SetDiskLongContentId(const Tav_DiskUUID& d, const std::string& text);
   TavError SetDiskGeneration(const Tav_DiskUUID& d, int64_t generation);
   TavError SetDiskType(const Tav_DiskUUID& d, uint32_t type);
   TavError SetDiskUnconfigured(const Tav_DiskUUID& d, bool v);
   TavError SetDiskMovePath(const Tav_DiskUUID& d, const Path& target, bool useNativeSnapshots,
                            const std::optional<std::string>& storagePolicy);
   TavError ClearDiskMovePath(const Tav_DiskUUID& d);
   TavError CommitDiskMove(const Tav_DiskUUID& d, const Path& newDiskFile, uint32_t newDiskType,
                           const std::string& cleanupBatch = "");
   TavError FixDiskPath(const Tav_DiskUUID& d, const Path& diskDir);
   // Writes only when the stored value differs.
   TavError SetDiskSpaceUsed(const Tav_DiskUUID& d, int64_t bytes);
   TavError SetDiskRunningPointObjectUri(const Tav_DiskUUID& d, const std::string& uri);
   TavError SetDiskNewBorn(const Tav_DiskUUID& d, bool v);
   TavError SetDiskFullSync(const Tav_DiskUUID& d, bool v);
   TavError SetDiskArchivalIds(const Tav_DiskUUID& d, const Tav_DiskUUID& archival);
   TavError ClearDiskArchivalIds(const Tav_DiskUUID& d);

   TavError AddOpInProgress(const Tav_UUID& g, const std::string& op);
   TavError ClearOpInProgress(const Tav_UUID& g, const std::string& op);
   // The commit-to-image steps move only from the step before; a call from
   // any other state fails with 42 and changes nothing.
   TavError SetPreparingCommitToImage(const Tav_UUID& g, const DbKey& gik);
   TavError SetPreparedCommitToImage(const Tav_UUID& g);
   TavError SetFinalizingCommitToImage(const Tav_UUID& g);
   TavError RemoveHost(const std::string& hostId);

   // ---- persistent cleanups and global values -------------------------------
   TavError AddPersistentCleanup(int32_t type, const Path& path, const Path& childPath, int32_t diskHostReq,
                                 bool useNativeSnapshots, const std::string& batchId, bool cleanupOnInit,
                                 const std::optional<std::string>& snapshotCookie, DbKey& newKey);
   TavError RemovePersistentCleanup(const DbKey& key);
   TavError RemovePersistentCleanupsForDsPaths(const std::vector<std::string>& datastores);
   TavError CommitPersistentCleanupBatch(const std::string& batchId);
   // Drops the batch's cleanups still waiting for their commit (what a step
   // cut short before its commit recorded), so that the step can record
   // them again.
   TavError RemoveUncommittedCleanups(const std::string& batchId);
   TavError GetDsPathList(std::set<std::string>& out);
   TavError GetCleanups(const std::string& batchId, std::vector<DbPersistentCleanup>& out);
   static const char* ToCleanupTypeName(int32_t type);
   TavError GetTimeAdjustment(int64_t& out);
   TavError SetTimeAdjustment(int64_t value);
   TavError GetInstanceSequence(int64_t& out);

   // ---- group instances -------------------------------------------------------
   TavError StartNewInstance(const Tav_UUID& g, const std::string& label, int64_t seq, int32_t filesRemaining,
                             int32_t disksRemaining, const Timestamp& start, const std::string& snapshotTime,
                             DbKey& newKey);
   TavError CompleteInstance(const Tav_UUID& g, const DbKey& gik, int64_t bytes, const Timestamp& start,
                             const Timestamp& completion, int64_t seconds, int32_t rpoMinutes, bool pinned,
                             bool archived);
   // CompleteInstance's arguments, for a completion written in the
   // transaction of the instance's last disk commit (CommitDiskInstance).
   // The transfer figures are then added up from the instance's disk
   // instances, that disk's included, as CompleteInstance's callers do.
   // Never archived.
   struct InstanceCompletion {
      Tav_UUID group{};
      Timestamp start, completion;
      int32_t rpoMinutes = 0;
      bool pinned = false;
   };
   TavError AbortCurrentInstance(const Tav_UUID& g);
   TavError RemoveGroupInstance(const DbKey& gik);
   TavError SetInstanceSnapshotTime(const DbGroupInstance& inst);
   TavError MarkInstancePruned(const DbKey& gik);
   TavError MarkInstancePromoted(const DbKey& gik, bool v);
   TavError PinInstance(const DbKey& gik);
   TavError UnpinInstance(const DbKey& gik);
   TavError MarkInstancePrepared(const Tav_UUID& g, const DbKey& gik);
   TavError MarkInstanceReleased(const Tav_UUID& g, const DbKey& gik);
   TavError GetGroupInstance(const DbKey& gik, DbGroupInstance& out);
   TavError GetGroupInstanceByLabel(const std::string& label, DbCompletionFilter f, DbGroupInstance& out);
   TavError GetPromotedInstance(const Tav_UUID& g, DbGroupInstance& out);

   // ---- images and files -------------------------------------------------------
   TavError AddGroupImage(const Tav_UUID& g, const DbKey& gik, const Path& imagePath, bool snapshotPITImages,
                          bool disableNICs, bool keepOnlyReplicatedDisks, bool optimizeReprotect);
   TavError MarkImageTestBubble(const DbKey& gik);
   TavError SetImageReapable(const DbKey& gik, bool v);
   TavError SetImageNotReapable(const DbKey& gik) { return SetImageReapable(gik, false); }
   TavError SetImageReapable(const DbKey& gik) { return SetImageReapable(gik, true); }
   TavError RemoveGroupImage(const DbKey& gik);
   TavError RemoveGroupImages(const Tav_UUID& g);
   TavError GetGroupInstanceWithImage(const Tav_UUID& g, DbGroupInstance& out);
   TavError AddFile(const Tav_UUID& g, const DbKey& gik, int32_t type, const std::string& identifier,
                    int32_t digestType, const std::string& digest, const Timestamp& start);
   TavError AddFileToInstance(const Tav_UUID& g, const DbKey& gik, bool countStep, const DbKey& fileKey);
   TavError AddFileWithInstance(const Tav_UUID& g, const DbKey& gik, int32_t type, const std::string& identifier,
                                const std::string& basename, const Timestamp& start, int32_t digestType,
                                const std::string& digest, bool complete, const Timestamp& completion,
                                int64_t sizeBytes);
   TavError MarkFileComplete(const Tav_UUID& g, const DbKey& fileKey, int64_t sizeBytes, const Timestamp& completion);
   TavError GetInstanceFileByIdentifier(const DbKey& gik, int32_t type, const std::string& identifier, DbFileInfo& out);
   TavError GetGroupFileByDigest(const Tav_UUID& g, int32_t digestType, const std::string& digest, DbFileInfo& out);
   static const char* FileTypeName(int32_t type);

   // ---- disk instance chain ---------------------------------------------------
   // The basename AddDiskInstance can give the new row in the transaction
   // that adds it, as the row's key is known only there: prefix, the key in
   // decimal, suffix.
   struct KeyedBasename {
      std::string prefix, suffix;
   };
   TavError AddDiskInstance(const Tav_DiskUUID& d, bool diskMoveHelper, const DbKey& parent, int32_t depth,
                            const std::optional<std::string>& snapshotCookie, DbDiskInfo& out,
                            const std::optional<KeyedBasename>& basename = std::nullopt);
   // With a completion (only for a disk that is not a move helper), the
   // group instance gik is completed in the same transaction: both or
   // neither.
   TavError CommitDiskInstance(const Tav_DiskUUID& d, bool diskMoveHelper, int64_t seconds, int64_t bytes,
                               const DbKey& gik, int32_t quiescedType, std::optional<int32_t> depth,
                               const std::optional<std::string>& backingObjectUri,
                               const InstanceCompletion* completion = nullptr);
   TavError AbortDiskInstance(const Tav_DiskUUID& d);
   struct Geometry {
      int32_t cylinders = 0, heads = 0, sectors = 0, biosCylinders = 0, biosHeads = 0, biosSectors = 0;
   };
   TavError AddNonHierarchyDiskInstance(const std::string& basename, const Tav_DiskUUID& d, const DbKey& gik,
                                        bool complete, bool diskMoveHelper, int64_t bytes, int64_t seconds,
                                        int32_t quiescedType, int32_t toolsVersion, const Geometry& geometry,
                                        int32_t prunePhase, int32_t movePhase, int32_t revertPhase,
                                        const std::string& deviceNode, int32_t depth);
   TavError ZombifyCollapsedInstance(DbDiskInfo& disk, DbDiskInstance& target, DbDiskInstance& child);
   TavError SwapInstanceBasenames(const Tav_DiskUUID& d, DbDiskInstance& a, DbDiskInstance& b);
   TavError RemoveZombieInstance(const DbKey& key);
   TavError RemoveDiskInstance(const DbKey& key);
   TavError RemoveDiskInstancesForDisk(const Tav_DiskUUID& d);
   TavError ResetDiskToBaseInstance(const Tav_DiskUUID& d);
   TavError SetDiskInstanceGeometry(const Tav_DiskUUID& d, int32_t toolsVersion, const Geometry& geometry);
   TavError CheckDiskPathUnused(const Path& diskFile);
   TavError SetDiskInstanceBasename(const DbKey& key, const std::string& basename);
   TavError SetDiskInstanceBasenameResetDepth(const DbKey& key, const std::string& basename);
   TavError SetDiskInstanceDeviceNode(const DbKey& key, const std::string& node);
   TavError SetDiskInstancePrunePhase(const DbKey& key, int32_t phase);
   TavError SetDiskInstanceMovePhase(const DbKey& key, int32_t phase);
   TavError SetDiskInstanceRevertPhase(const DbKey& key, int32_t phase);
   TavError SetDiskInstancePromotedName(const DbKey& key, const std::string& name);
   TavError ResetDiskInstancePromoteState(const DbKey& key);

private:
   friend class DbEngineCache;
   // Runs a select and reads its first row; no row gives 42.
   template <class R>
   TavError SingleRow(const DbSqlSequence& seq, R& out, void (*reader)(const DbRow&, R&));
   TavError RunBackedUp(DbBackupSqlSequence& seq);
   TavError RunBackedUp(DbBackupSqlSequence& seq, DbRowSet& rows);
   TavError RunPlain(const DbSqlSequence& seq);
   TavError RunPlain(const DbSqlSequence& seq, DbRowSet& rows);
   TavError UpdateDiskInstance(const DbKey& key, const std::string& column, const std::string& value,
                               const char* comment);
   // The statements that complete group instance gik, with its transfer
   // figures given as value texts.
   static void AppendInstanceCompletion(DbBackupSqlSequence& s, const Tav_UUID& g, const DbKey& gik,
                                        const std::string& bytes, const std::string& seconds, const Timestamp& start,
                                        const Timestamp& completion, int32_t rpoMinutes, bool pinned, bool archived);
   // The statement that lets a batch of recorded cleanups run.
   static DbSqlStmt CleanupBatchCommit(const std::string& batchId);
   // One backed-up update of the group's (the disk's) row.
   TavError UpdateGroupRow(const Tav_UUID& g, const DbSqlStmt& update);
   TavError UpdateDiskRow(const Tav_DiskUUID& d, const DbSqlStmt& update);
   void CorrectTimes(DbGroupInstance& inst);
   void CorrectTimes(DbFileInfo& file);

   Kernix::Ref<DbEngine> _engine;
   Tav_UUID _groupId = {};
   Path _path;
   std::string _moveTarget;
};

// The handle's access interface for the group-state readers.
class DistDbHelperContainer : public virtual HelperContainer {
public:
   explicit DistDbHelperContainer(DistDb* db)
      : _db(db)
   {}
   DbEngine* Engine() const override { return _db->Engine(); }
   DistDb* Handle() const override { return _db; }

private:
   DistDb* _db;
};

// The per-group upgrade table: version → step, keys 30001 to 30009. Its
// highest key is the version of new group databases.
using GroupDbUpgradeStep = std::function<TavError(DistDb&, uint32_t)>;
const std::map<uint32_t, GroupDbUpgradeStep>& GroupDbUpgradeTable();

// The inserts ("instanceCounter", 0) and ("timeAdjustment", 0), ignoring rows
// that exist.
std::vector<DbSqlStmt> InitGlobalInts();

template <class R>
TavError DistDb::SingleRow(const DbSqlSequence& seq, R& out, void (*reader)(const DbRow&, R&))
{
   DbRowSet rows;
   TavError err = _engine->Execute(seq, rows, true);
   if (err)
      return err;
   if (rows.rows.empty())
      return TavError::NewTav(TavErrorCode::DbObjectNotFound);
   reader(rows.rows.front(), out);
   return TavError::NONE;
}
