// GroupClientHandler: the target-side session handler of one replication
// group, and the group's request operations.
//
// It decides which client session owns the group: it checks the session id
// a client presents at INIT_SESSION, activates the group's ActiveGroup for
// the session, hands out a fresh session token, and revokes the token when
// the session ends, when a newer client takes over, when the group gets a
// failover image or when the group object quiesces it. Every group request
// checks its token here first, under the group's RequestLock, so a request
// of an old session never touches the group once a newer one took over: it
// fails with 54 ("revoked"), or 53 once the group is no longer registered
// here (token all ones, final). A token mismatch changes nothing and is not
// reported.
//
// The token never leaves the process and is never logged; log lines name
// the session id.
//
// Besides the session it keeps the group's datastore record (the datastore
// of the configuration directory and of each disk, for the accessibility
// checks of the connection), counts running prunes, answers the group's
// replication state, and offers disk blocking, quiescing and the hold of a
// group move.
//
// Locks: group-level work (connect, deactivation, quiesce, REPLICA_START,
// full-sync marks, generations, extension, file transfer) runs under the
// request lock held exclusively; disk requests under it held shared for
// their disk. Where an operation also takes the group-operation guard, the
// disk mutex, the instance lock or the GroupState's lock, it takes them in
// that order before the request lock. The request lock covers the
// submission of a write or unmap, not its completion: the completion runs
// later on the IO thread outside every lock here.
//
// Threads: every method may be called from any thread. Completions passed
// to the disk operations are called exactly once when the call returns
// success, never when it returns an error.
//
// Not copyable; counted (Kernix::ObjectImpl).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Deduplicated.h"
#include "platform/kernix/Object.h"
#include "server/core/IoStatsCollector.h"
#include "server/storage/ActiveGroup.h"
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

class GroupErrorReporter;

class GroupClientHandler : public Kernix::ObjectImpl, public GroupSessionHandler {
public:
   static constexpr uint64_t kTokenRemoved = ~uint64_t{0};

   // Replication state (GetState).
   enum State : uint32_t { kNoSession = 0, kOpened = 1, kDelta = 2, kFullSync = 3, kPrune = 4, kDiskResize = 5 };

   // Finds or makes the group's state; storedSessionId is the sessionID of
   // the group's row.
   GroupClientHandler(const Tav_UUID& groupId, uint64_t storedSessionId);
   // The session handler of a group this server serves: the one the
   // group's object stored in the group's state. Null when none.
   static Kernix::Ref<GroupClientHandler> Find(const Tav_UUID& groupId);

   GroupClientHandler(const GroupClientHandler&) = delete;
   GroupClientHandler& operator=(const GroupClientHandler&) = delete;

   // ---- session ---------------------------------------------------------------
   // INIT_SESSION with the id the client presents (0: a new session). On
   // success yields the session id, the new token and one record per disk.
   // A new session's id is stored in the group database first; when that
   // fails the session is not opened. Failures after the session-id check
   // are reported as the group error; a success clears it.
   TavError Connect(uint64_t clientSessionId, uint64_t& sessionId, uint64_t& token,
                    std::vector<TavWireInitSessionDisk>& disks);
   // The connection of token closes: ends the session when it is still the
   // current one.
   void Disconnect(uint64_t token);
   TavError ValidateSessionId(uint64_t clientSessionId) const;
   TavError ValidateSessionToken(uint64_t token) const;
   // Whether the local host reaches the datastore of the configuration
   // directory, or of the disk; the result is reported to the error reporter
   // (not when it is 54: no session).
   TavError CheckGroupDatastoreAccessible();
   TavError CheckDiskDatastoreAccessible(const Tav_DiskUUID& disk);

   // ---- group object and operations --------------------------------------------
   // The group is no longer registered here: every later connect and request
   // fails with 53.
   void ClearSession();
   // Takes the request lock exclusively and keeps it until Unquiesce; stops
   // every disk, or with deactivate ends the session.
   void Quiesce(bool deactivate);
   void Unquiesce();
   void SetFailoverImage();
   void ClearFailoverImage();
   bool HasFailoverImage() const override { return _failoverImage.load(); }
   void PauseActiveGroup();
   void ResumeActiveGroup();
   void BlockDisk(const Tav_DiskUUID& disk);
   void UnblockDisk(const Tav_DiskUUID& disk);
   bool IsDiskBlocked(const Tav_DiskUUID& disk);
   bool IsRequestMutexOwned() const { return _lock->IsMutexOwned(); }
   // The hold of a group move's instance-file step: takes the request lock
   // exclusively (waiting for the wire requests under way) and counts one
   // client on the active group. Disconnect, on the same thread, counts it
   // off (the active group then takes its configuration directory from the
   // group row again; a failure there is logged and deactivates the group)
   // and releases the lock.
   void ConnectExclusive();
   void Disconnect();
   void ChangeDiskDatastore(const Tav_DiskUUID& disk, const Path& newPath);
   void BeginPrune() override;
   void EndPrune() override;
   uint32_t GetState();
   Kernix::Ref<ActiveGroup> GetActiveGroup() const override;

   // ---- request operations (the token first) --------------------------------------
   // REPLICA_START. hasSequence: the client sent one (minor version above
   // 23); otherwise the handler numbers the starts itself. A start that a
   // newer one overtook fails with 52. A start that cannot start an instance
   // (the prunes it asks for did not make room) fails rather than succeed
   // without one.
   TavError StartInstance(uint64_t token, const std::string& label, bool hasSequence, uint64_t sequence,
                          uint32_t numFiles, uint32_t numDisks, const TavWireReplicaStartDisk* entries);
   TavError UpdateDisk(uint64_t token, DiskUpdateBuffer* buffer, TargetDisk::Callback cb);
   TavError UnmapDisk(uint64_t token, uint64_t offset, uint32_t length, const Tav_DiskUUID& disk,
                      TargetDisk::Callback cb);
   TavError ChecksumDisk(uint64_t token, const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize,
                         uint32_t numChunks, Tav_DigestType digestType, TargetDisk::ChecksumCallback cb);
   TavError GetAllocatedBlocks(uint64_t token, const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize,
                               uint32_t numChunks, TargetDisk::BitVector* bits, TargetDisk::Callback cb);
   // REPLICA_SNAPSHOT.
   TavError CompleteInstanceDisk(uint64_t token, const Tav_DiskUUID& disk, uint32_t quiescedType,
                                 std::optional<uint64_t> bytesTransferred);
   TavError StartFullSync(uint64_t token, const Tav_DiskUUID& disk);
   TavError CompleteFullSync(uint64_t token, const Tav_DiskUUID& disk, uint64_t bytesChecksummed,
                             uint64_t bytesTransferred);
   TavError UpdateDiskGenerations(uint64_t token, uint64_t generation);
   TavError ExtendDisks(uint64_t token, uint32_t count, const TavWireExtendDiskEntry* entries);
   // checksum may be null (TRANSFER_FILE without checksum).
   TavError TransferFile(uint64_t token, TavShared::Digest* checksum, const FileUpdateBuffer& buffer);
   // GET_SERVER_STATE: the disks needing a full sync and the two staleness
   // values in seconds (-1: none).
   TavError GetServerState(uint64_t token, uint32_t count, const Tav_DiskUUID* disks,
                           std::vector<Tav_DiskUUID>& needsFullSync, int32_t& lastCompletedStaleness,
                           int32_t& currentStaleness);

   // For callers that answer a request only once its IO is done: issues
   // count requests in order (issue gets the index and the completion to
   // pass on), stops at the first one refused, waits for the completions of
   // those accepted and returns the first error. done, when given, gets
   // that error first: on the thread of the last completion, before that
   // completion returns (so a response queued there comes before anything
   // that waits for the disk's IO to drain), or on the caller's thread when
   // nothing was accepted.
   static TavError IssueAndWait(uint32_t count, const std::function<TavError(uint32_t, TargetDisk::Callback)>& issue,
                                const std::function<void(const TavError&)>& done = nullptr);

   // ---- views -----------------------------------------------------------------
   const Tav_UUID& GetGroupId() const { return _state->GetGroupId(); }
   std::string GroupIdText() const { return ::ToString(GetGroupId()); }
   const Kernix::Ref<GroupState>& GetGroupState() const { return _state; }
   const Kernix::Ref<RequestLock>& GetRequestLock() const { return _lock; }
   uint64_t SessionId() const { return _sessionId.load(); }
   uint64_t LatestSequence() const { return _latestSequence.load(); }

protected:
   ~GroupClientHandler() override;

private:
   enum class Report { None, GroupOnFailure, GroupAlways, DiskOnFailure, DiskAlways };
   enum PruneRequest { kNoPrune, kPartialPrune, kInstanceRefresh };

   // The check every request of the session begins with: its token, then
   // an active group. REQUIRES: the request lock held, shared or exclusive.
   TavError CheckSessionLocked(uint64_t token) const;
   // Connect under the request lock. With finishPrune, a group whose disks
   // do not open because of an unfinished prune is left alone and
   // *finishPrune set: the caller finishes the prune without the lock and
   // connects again (finishPrune null: fails as any activation).
   TavError ConnectLocked(uint64_t clientSessionId, uint64_t& sessionId, uint64_t& token,
                          std::vector<TavWireInitSessionDisk>& disks, bool* finishPrune);
   // REQUIRES (the other Locked ones): the request lock held exclusively.
   TavError ActivateLocked(bool* finishPrune);
   void DeactivateLocked();
   TavError StartInstanceLocked(uint64_t token, const std::string& label, uint64_t sequence, uint32_t numFiles,
                                uint32_t numDisks, const TavWireReplicaStartDisk* entries, PruneRequest& prune);
   TavError CheckPartialInstances(PruneRequest& prune);
   TavError CheckInstanceLimits(PruneRequest& prune);
   // The synchronous prune pass of the group. REQUIRES: the request lock not
   // held by this thread: the pass takes the locks ranked before it, and
   // its disk prunes wait for the holders of the request lock to drain.
   TavError ForcePrune();
   // An instance of the group is marked pruned: a prune that did not finish.
   bool HasInterruptedPrune() const;
   uint32_t ComputeState() const;
   TavError CheckDatastore(const std::string& datastore) const;

   Kernix::Ref<GroupErrorReporter> ErrorReporter() const;
   // The reporter when the group has a handler and is not being destroyed.
   Kernix::Ref<GroupErrorReporter> ReadyErrorReporter() const;
   void ReportResult(Report how, const TavError& err, const Tav_DiskUUID* disk, bool fromIo) const;
   void NotifyState() const;
   void ResetSyncTraffic() const;
   void PublishIoStats() const;
   void NotifyInstanceComplete(const DbKey& instance) const;
   void RefreshDatastoreInfo();
   void ClearDatastoreInfo();

   // Runs fn on the active group after the token check, under a shared hold
   // of the request lock for disk; the failure gets shortComment (token) or
   // longComment (operation) and is reported as `how` says.
   template <class Fn>
   TavError RunShared(uint64_t token, const Tav_DiskUUID& disk, const char* shortComment, Report how, bool fromIo,
                      Fn&& fn);

   const Kernix::Ref<GroupState> _state;
   const Kernix::Ref<RequestLock> _lock;
   const Kernix::Ref<IoStatsCollector> _ioStats;

   // Changed under the exclusive request lock; atomic so that readers
   // outside it (state queries, token checks under a shared hold) see
   // whole values.
   std::atomic<uint64_t> _sessionId;
   std::atomic<uint64_t> _token{0};
   Kernix::Ref<ActiveGroup> _activeGroup;
   mutable std::mutex _activeGroupLock; // guards the reference for readers outside the request lock
   uint32_t _unrecoverableErrors = 0;
   std::atomic<uint32_t> _pruneCount{0};
   std::atomic<bool> _failoverImage{false};
   // Raised under the GroupState's write lock; deactivation (under the
   // request lock, which comes after that lock) only resets it.
   std::atomic<uint64_t> _latestSequence{0};
   uint64_t _generatedSequence = 0; // guarded by the GroupState's write lock

   struct DatastoreInfo {
      mutable std::shared_mutex lock;
      Kernix::Deduplicated configDatastore;
      std::unordered_map<Tav_DiskUUID, Kernix::Deduplicated, TavUUIDHash> disks;
      bool inactive = true;
   };
   DatastoreInfo _datastores;
};

} // namespace TavServer
