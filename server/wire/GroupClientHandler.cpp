/*
 * Runs the client session of one group and carries out what that client asks for. Connect
 * activates the group and issues a token; the request operations check that token under the
 * request lock, call the ActiveGroup and pass the outcome to the error reporter. Deactivation
 * raises the token, so requests of an earlier session are refused. Where several locks are needed,
 * the state lock comes before the request lock. _activeGroup changes only under the exclusive
 * request lock plus _activeGroupLock, so holders of the request lock read it directly and others
 * go through GetActiveGroup.
 */
#include "server/wire/GroupClientHandler.h"


#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "server/wire/GroupErrorReporter.h"
#include "server/wire/GroupObjectServices.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// Holds a lock for the scope: Acquire on entry, Unlock at the end. The calls
// are virtual, so a GroupState held through its base gets its own bookkeeping.
template <class L, void (L::*Acquire)()>
class ScopedHold {
public:
   explicit ScopedHold(L& l)
      : _l(l)
   {
      (_l.*Acquire)();
   }
   ~ScopedHold() { _l.Unlock(); }
   ScopedHold(const ScopedHold&) = delete;
   ScopedHold& operator=(const ScopedHold&) = delete;

private:
   L& _l;
};

// The GroupState's own reader-writer lock, and the group's instance lock.
using StateWrite = ScopedHold<RankRWLockableObjectImpl, &RankRWLockableObjectImpl::WriteLock>;
using StateRead = ScopedHold<SharedReadLock, &SharedReadLock::ReadLock>;
using InstanceHold = ScopedHold<RankLockableObjectImpl, &RankLockableObjectImpl::Lock>;

// The code is GroupRevoked, which the datastore checks below return without reporting.
TavError NoSession() { return TavError::NewTav(TavErrorCode::GroupRevoked).Comment("The group has no active session"); }

bool LocalHostReaches(const std::string& datastore) { return StorageManagerHooks::LocalHostReaches(datastore); }

int32_t StalenessSeconds(const Timestamp& now, const Timestamp& then)
{
   return static_cast<int32_t>(now.Internal() - then.Internal());
}

// A point that is not registered is null and counts as not firing.
bool Fires(const Kernix::Ref<Kernix::StressOption>& point) { return point && Kernix::GetRandomStressOptionHit(point); }

// The staleness the fault points report: unset, or a day more than the true
// one (a known value, beyond any recovery point objective).
int32_t StressedStaleness(int32_t staleness, const Kernix::Ref<Kernix::StressOption>& unset,
                          const Kernix::Ref<Kernix::StressOption>& higher)
{
   // A negative staleness counts as 0, so -1 becomes 86400 and 300 becomes 86700. The sum is made
   // in 64 bits and capped, so it cannot overflow the 32-bit result. When both points fire, unset
   // wins.
   constexpr int64_t kExtraSecs = 24 * 3600;
   if (Fires(unset)) {
      return -1;
   }
   if (Fires(higher)) {
      return static_cast<int32_t>(std::min<int64_t>(std::max(staleness, 0) + kExtraSecs, INT32_MAX));
   }
   return staleness;
}

} // namespace

Kernix::Ref<GroupClientHandler> GroupClientHandler::Find(const Tav_UUID& groupId)
{
   Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(groupId, true);
   if (!state) {
      return nullptr;
   }
   Kernix::Ref<GroupSessionHandler> handler = state->GetHandler();
   // The cast gives null both for a group without a handler and for one whose handler is of
   // another kind, so callers have a single null to test.
   return Kernix::Ref<GroupClientHandler>(dynamic_cast<GroupClientHandler*>(handler.get()));
}

GroupClientHandler::GroupClientHandler(const Tav_UUID& groupId, uint64_t storedSessionId)
   : _state(ObjectRegistry<GroupState>::Get(groupId, false)),
     _lock(new RequestLock()),
     _ioStats(IoStatsCollector::Create("groupID", ::ToString(groupId))),
     _sessionId(storedSessionId)
{}

GroupClientHandler::~GroupClientHandler() = default;

// ---- session --------------------------------------------------------------------

TavError GroupClientHandler::ValidateSessionId(uint64_t clientSessionId) const
{
   // Tested first, so a removed group refuses even a client that asks for a new session with id 0.
   if (_token.load() == kTokenRemoved) {
      return TavError::NewTav(TavErrorCode::GroupRemoved).Comment("Group no longer registered here.");
   }
   const auto& stress = GroupClientHandlerOptions::errorsSessionID;
   // Id 0 is exempt, so a client that asks for a new session still gets through while the point is
   // active.
   if (clientSessionId != 0 && stress && Kernix::GetRandomStressOptionHit(stress)) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Stress-induced invalid session reply.");
      return TavError::NewTav(TavErrorCode::GroupRevoked).Comment("Stress induced by session.id.invalid");
   }
   const uint64_t mine = _sessionId.load();
   // A 0 on either side matches: the server has no id yet, or the client wants a new session. With
   // 7 stored here, 0 and 7 pass, 5 is stale and 9 is ahead; the last two differ only in their
   // text.
   if (mine == 0 || clientSessionId == 0 || clientSessionId == mine) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(TavErrorCode::GroupRevoked);
   if (mine > clientSessionId) {
      err.Comment("Got stale sessionID %1.  Server has moved on to %2.", clientSessionId, mine);
   } else {
      err.Comment("Client sessionID (%1) ahead of servers (%2). Unacceptable.", clientSessionId, mine);
   }
   return err;
}

TavError GroupClientHandler::ValidateSessionToken(uint64_t token) const
{
   const uint64_t mine = _token.load();
   // The second test matters because a caller could present the very value of kTokenRemoved;
   // without it that value would match on a removed group.
   if (token == mine && mine != kTokenRemoved) {
      return TavError::NONE;
   }
   TavError err;
   if (mine == kTokenRemoved) {
      err = TavError::NewTav(TavErrorCode::GroupRemoved).Comment("Group no longer registered here.");
   } else {
      err = TavError::NewTav(TavErrorCode::GroupRevoked)
               .Comment("Got stale sessionToken %1.  Server has moved on to %2.  (SessionID %3)", token, mine,
                        _sessionId.load());
   }
   return err.SetGroupID(GetGroupId());
}

// Call with the request lock held, shared or exclusive. Callers use _activeGroup without a test of
// their own after success, which holds only because the same lock keeps the group from being
// deactivated in between.
TavError GroupClientHandler::CheckSessionLocked(uint64_t token) const
{
   TavError err = ValidateSessionToken(token);
   if (!err && !_activeGroup) {
      err = NoSession();
   }
   return err;
}

// Connects in at most two attempts. The first may stop with finishPrune set instead of a session;
// the prune is then completed here, where no lock is held, and the second attempt decides. The
// output arguments are meaningful only when no error is returned.
TavError GroupClientHandler::Connect(uint64_t clientSessionId, uint64_t& sessionId, uint64_t& token,
                                     std::vector<TavWireInitSessionDisk>& disks)
{
   // A group whose record could not be written takes no session until it
   // can write it again; then it goes on from its records.
   if (TavError fault = _state->CheckFence()) {
      fault.Comment("Connecting to group %1", GroupIdText());
      if (auto reporter = ErrorReporter()) {
         reporter->SetError(fault);
      }
      return fault;
   }
   bool finishPrune = false;
   TavError err = ConnectLocked(clientSessionId, sessionId, token, disks, &finishPrune);
   if (!finishPrune) {
      return err;
   }
   // The prune is finished without the request lock: the prune under way
   // (or the one this starts) holds the disk's requests at its re-parent,
   // which waits for every holder of the request lock to let go.
   err = ForcePrune();
   if (err) {
      err.Comment("Connecting to group %1", GroupIdText());
      if (auto reporter = ErrorReporter()) {
         reporter->SetError(err);
      }
      return err;
   }
   // Null on the retry: if the group still does not open, the error is final and no further prune
   // is tried.
   return ConnectLocked(clientSessionId, sessionId, token, disks, nullptr);
}

// Does the connect under one exclusive hold: check the id, displace the current client if a new
// session is asked for, activate, read the disk capacities, record a new session id, and issue the
// token last. A failure after activation deactivates the group again, so no disks stay open for a
// client that was refused.
TavError GroupClientHandler::ConnectLocked(uint64_t clientSessionId, uint64_t& sessionId, uint64_t& token,
                                           std::vector<TavWireInitSessionDisk>& disks, bool* finishPrune)
{
   RequestLockExclusive hold(*_lock);
   TavError err = ValidateSessionId(clientSessionId);
   if (err) {
      return err;
   }
   // A server without an id adopts the client's: 12 against 0 makes 12, and it is not raised below
   // because that step is for clients that sent 0.
   if (_sessionId.load() == 0) {
      _sessionId = clientSessionId;
   }
   // Only a client asking for a new session displaces the current one. A client that returns with
   // the matching id keeps the open group, since ActivateLocked then has nothing to do.
   if (clientSessionId == 0 && _activeGroup) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "Contention for group %1.  Disconnecting existing client.", GroupIdText());
      DeactivateLocked();
   }
   err = ActivateLocked(finishPrune);
   // Leaves without reporting: Connect finishes the prune and then reports the outcome that
   // counts.
   if (finishPrune && *finishPrune) {
      return err;
   }
   if (!err) {
      disks.clear();
      err = _activeGroup->GetDisksCapacity(disks);
      if (!err && clientSessionId == 0) {
         DistDb db;
         err = DistDb::Route(db, GetGroupId());
         // The next id, say 8 after 7, goes to the database first and into _sessionId only once
         // written, so a failed write does not leave memory ahead of the record.
         const uint64_t next = _sessionId.load() + 1;
         if (!err) {
            err = db.UpdateGroupSessionId(GetGroupId(), static_cast<int64_t>(next));
         }
         if (!err) {
            _sessionId = next;
         }
      }
      if (!err) {
         // Raised on every successful connect, also when the session id stays the same, so
         // requests carrying the token of the earlier connection fail ValidateSessionToken.
         token = ++_token;
         sessionId = _sessionId.load();
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Client session %1 connected to group %2.", sessionId, GroupIdText());
      } else {
         DeactivateLocked();
      }
   }
   if (err) {
      err.Comment("Connecting to group %1", GroupIdText());
   }
   // Reported on success as well, so the reporter learns that the group connects again.
   if (auto reporter = ErrorReporter()) {
      reporter->SetError(err);
   }
   return err;
}

void GroupClientHandler::Disconnect(uint64_t token)
{
   RequestLockExclusive hold(*_lock);
   // A late disconnect from a displaced connection must not close its successor's session: token 4
   // does nothing once a newer connect has issued 5.
   if (token != _token.load()) {
      return;
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Client session %1 disconnected from group %2.", _sessionId.load(), GroupIdText());
   DeactivateLocked();
}

// Opens the group if it is not open yet; the caller holds the request lock exclusively. With a
// non-null finishPrune, an unrecoverable open error on a group with an interrupted prune is turned
// into a demand for that prune, and it is then not counted towards the wipe below.
TavError GroupClientHandler::ActivateLocked(bool* finishPrune)
{
   if (_activeGroup) {
      return TavError::NONE;
   }
   // The check that keeps a group with a failover image closed: SetFailoverImage raises the flag
   // before it deactivates, so later connects stop here.
   if (_failoverImage.load()) {
      return TavError::NewTav(TavErrorCode::GroupHasFailoverImage)
         .SetFlag(TavErrorFlag::DoNotReport)
         .Comment("Can't activate a group with failover image.");
   }
   Kernix::Ref<ActiveGroup> group;
   TavError err = Fires(GroupClientHandlerOptions::errorsFailActivateGroup)
                     ? TavError::New().Comment("STRESS: Failed to activate group %1", GroupIdText())
                     : ActiveGroup::Activate(_state, _lock, group);
   if (finishPrune && err.HasFlag(TavErrorFlag::UnrecoverableParvLibError) && HasInterruptedPrune()) {
      // A prune between merging a child instance into its parent and
      // re-pointing the grandchild (under way, or ended there by a crash)
      // leaves a chain that opens only once that prune is finished; the next
      // instance start would finish it, but the session never gets that far.
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
                           "Group %1 did not activate with an interrupted prune; finishing the prune first",
                           GroupIdText());
      err.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
      *finishPrune = true;
      return err;
   }
   if (!err) {
      {
         // Held just for the assignment. It serves GetActiveGroup, whose callers may not hold the
         // request lock.
         std::lock_guard<std::mutex> g(_activeGroupLock);
         _activeGroup = group;
      }
      // Only unrecoverable failures with no successful activation between them add up.
      _unrecoverableErrors = 0;
      NotifyState();
      RefreshDatastoreInfo();
      // The queued work captures the state and not this handler, so it keeps alive just what it
      // uses. It is queued because this thread still holds the request lock exclusively.
      Kernix::Ref<GroupState> state = _state;
      TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [state] {
         if (auto services = GetGroupObjectServices(state)) {
            services->RefreshInstances(false).Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
         }
      });
      return TavError::NONE;
   }
   if (err.HasFlag(TavErrorFlag::UnrecoverableParvLibError)) {
      ++_unrecoverableErrors;
      // Strictly greater, and a negative option counts as 0: with a limit of 3 the fourth failure
      // asks for the wipe, with 0 the first does. The counter is not reset here, so each further
      // failure asks again.
      if (_unrecoverableErrors >
          static_cast<uint32_t>(std::max(0, GroupClientHandlerOptions::maxUnrecoverableErrors))) {
         Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Saw %1 unrecoverable errors on group activation for %2. Wiping instances, falling "
                              "back on full sync!",
                              _unrecoverableErrors, GroupIdText());
         if (auto services = GetGroupObjectServices(_state)) {
            services->NotifyWipeAllInstances();
         }
      }
   }
   return err;
}

// Closes the group and makes its token worthless; the caller holds the request lock exclusively.
// The token is raised even if no group was open, so tokens handed out before stay refused.
void GroupClientHandler::DeactivateLocked()
{
   // kTokenRemoved is final: raising it would turn the marker into an ordinary token and the group
   // would look registered again.
   if (_token.load() == kTokenRemoved) {
      return;
   }
   if (_activeGroup) {
      _activeGroup->Deactivate();
      {
         std::lock_guard<std::mutex> g(_activeGroupLock);
         _activeGroup = nullptr;
      }
      ClearDatastoreInfo();
      NotifyState();
      if (auto reporter = ErrorReporter()) {
         reporter->ClearAll();
      }
      // A new session may number its instances from a lower value; kept, the old maximum would
      // make StartInstance reject them as stale.
      _latestSequence = 0;
   }
   ++_token;
}

void GroupClientHandler::ClearSession()
{
   RequestLockExclusive hold(*_lock);
   // A group that is gone keeps no disk open.
   DeactivateLocked();
   // Set after the deactivation, because DeactivateLocked returns at once when it finds this
   // marker and would leave the disks open.
   _token = kTokenRemoved;
}

// ---- datastore info ----------------------------------------------------------------

void GroupClientHandler::RefreshDatastoreInfo()
{
   // Needs an active group. The values are collected before the write lock is taken, so readers of
   // the cache wait only for the copy. The cache lets the datastore checks answer without the
   // request lock.
   ActiveGroup::DiskDatastoreMap disks = _activeGroup->GetDiskDatastoreMap();
   const std::string config = _activeGroup->ConfigDirectory().Datastore();
   std::unique_lock<std::shared_mutex> w(_datastores.lock);
   _datastores.configDatastore = Kernix::Deduplicated(config);
   _datastores.disks.clear();
   for (const auto& [disk, ds] : disks) {
      _datastores.disks.emplace(disk, ds);
   }
   _datastores.inactive = false;
}

void GroupClientHandler::ClearDatastoreInfo()
{
   std::unique_lock<std::shared_mutex> w(_datastores.lock);
   _datastores.configDatastore = Kernix::Deduplicated();
   _datastores.disks.clear();
   // Lets the checks tell a group without a session from a session that does not know the disk.
   _datastores.inactive = true;
}

TavError GroupClientHandler::CheckDatastore(const std::string& datastore) const
{
   if (!LocalHostReaches(datastore)) {
      return TavError::NewTav(TavErrorCode::StorageNotAccessible)
         .SetDatastore(datastore)
         .Comment("Datastore '%1' is not accessible by local host", datastore);
   }
   return TavError::NONE;
}

TavError GroupClientHandler::CheckGroupDatastoreAccessible()
{
   std::string datastore;
   bool inactive;
   {
      // The values are copied out under the shared lock, so the reachability test below runs
      // without holding up a refresh of the cache.
      std::shared_lock<std::shared_mutex> r(_datastores.lock);
      inactive = _datastores.inactive;
      datastore = _datastores.configDatastore.Get();
   }
   TavError err;
   if (inactive) {
      err = NoSession();
   } else if (datastore.empty()) {
      err = TavError::New().Comment("Group datastore id is empty");
   }
   if (err) {
      err.Comment("Could not determine datastore id for group '%1'", GroupIdText());
   } else {
      err = CheckDatastore(datastore);
   }
   if (err) {
      err.SetGroupID(GetGroupId());
      err.Comment("While trying to determine target datastore availability for group's ('%1') config files directory",
                  GroupIdText());
      // A missing session says nothing about the datastore, so it goes back to the caller without
      // touching the reported errors.
      if (err.IsTavCode(TavErrorCode::GroupRevoked)) {
         return err;
      }
   }
   // A success is reported too, so the reporter sees the datastore become reachable again.
   if (auto reporter = ReadyErrorReporter()) {
      reporter->SetError(err);
   }
   return err;
}

TavError GroupClientHandler::CheckDiskDatastoreAccessible(const Tav_DiskUUID& disk)
{
   std::string datastore;
   bool inactive;
   // Kept apart from the empty string, so an unlisted disk gets NoSuchReplicatedDisk and not a
   // reachability error for a nameless datastore.
   bool known = false;
   {
      std::shared_lock<std::shared_mutex> r(_datastores.lock);
      inactive = _datastores.inactive;
      auto it = _datastores.disks.find(disk);
      if (it != _datastores.disks.end()) {
         known = true;
         datastore = it->second.Get();
      }
   }
   TavError err;
   if (inactive) {
      err = NoSession();
   } else if (!known) {
      err = TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
               .SetDiskID(disk)
               .Comment("Could not find datastore id for disk '%1'", ::ToString(disk));
   }
   if (err) {
      err.Comment("Could not determine datastore id for disk");
   } else {
      err = CheckDatastore(datastore);
   }
   if (err) {
      err.SetDiskID(disk).SetGroupID(GetGroupId());
      err.Comment("While trying to determine datastore availability for disk '%1'", ::ToString(disk));
      if (err.IsTavCode(TavErrorCode::GroupRevoked)) {
         return err;
      }
   }
   // Sent on success as well, as for the group's own datastore, but under the disk's id, so each
   // disk has its own result.
   if (auto reporter = ReadyErrorReporter()) {
      reporter->ReportDiskError(err, ::ToString(disk), false);
   }
   return err;
}

// ---- group object and operations ------------------------------------------------------

void GroupClientHandler::Quiesce(bool deactivate)
{
   // Returns with this lock still held, whether or not a group is active. Requests wait until
   // Unquiesce releases it, so the two calls must be paired.
   _lock->LockExclusive();
   if (_activeGroup) {
      if (deactivate) {
         DeactivateLocked();
      } else {
         _activeGroup->StopAllDisks();
      }
   }
}

void GroupClientHandler::Unquiesce()
{
   // Read directly because the lock from Quiesce is still held. After Quiesce(true) there is no
   // active group, and only the lock is left to release.
   if (_activeGroup) {
      _activeGroup->ResumeAllDisks();
   }
   _lock->Unlock();
}

void GroupClientHandler::SetFailoverImage()
{
   // Set before the group is closed, so a client that reconnects right after the deactivation is
   // refused by ActivateLocked.
   _failoverImage = true;
   if (GetActiveGroup()) {
      RequestLockExclusive hold(*_lock);
      DeactivateLocked();
   }
}

void GroupClientHandler::ClearFailoverImage()
{
   _failoverImage = false;
   if (auto reporter = ErrorReporter()) {
      // Names the error ActivateLocked gives while the flag is set, so that other errors of the
      // group are not the target.
      reporter->ClearErrorIfSame(TavError::NewTav(TavErrorCode::GroupHasFailoverImage), TavError::NONE);
   }
}

// For callers without the request lock. The returned reference keeps the object alive, but the
// group may be deactivated at any moment after the return.
Kernix::Ref<ActiveGroup> GroupClientHandler::GetActiveGroup() const
{
   std::lock_guard<std::mutex> g(_activeGroupLock);
   return _activeGroup;
}

void GroupClientHandler::PauseActiveGroup()
{
   if (auto group = GetActiveGroup()) {
      group->StopAllDisks();
   }
}

void GroupClientHandler::ResumeActiveGroup()
{
   if (auto group = GetActiveGroup()) {
      group->ResumeAllDisks();
   }
}

void GroupClientHandler::BlockDisk(const Tav_DiskUUID& disk)
{
   // Requests for the disk are blocked before the disk is stopped, so new ones do not reach a
   // stopped disk. UnblockDisk undoes it in reverse: the disk runs again before requests are let
   // in.
   _lock->BlockDisk(disk);
   if (auto group = GetActiveGroup()) {
      group->StopDisk(disk);
   }
}

void GroupClientHandler::UnblockDisk(const Tav_DiskUUID& disk)
{
   if (auto group = GetActiveGroup()) {
      group->ResumeDisk(disk);
   }
   _lock->UnblockDisk(disk);
}

bool GroupClientHandler::IsDiskBlocked(const Tav_DiskUUID& disk)
{
   return _lock->IsMutexOwned() || _lock->IsDiskBlocked(disk);
}

void GroupClientHandler::ConnectExclusive()
{
   // Stays held on return; the Disconnect without arguments releases it, so the two must be
   // paired.
   _lock->LockExclusive();
   if (_activeGroup) {
      _activeGroup->AttachClient();
   }
}

// The counterpart of ConnectExclusive, not of a client's Connect: it takes no token and expects
// the exclusive lock to be held already. If the client cannot be detached, the whole group is
// deactivated, which also voids the session's token.
void GroupClientHandler::Disconnect()
{
   if (_activeGroup) {
      TavError result = _activeGroup->DetachClient();
      if (!result) {
         // Read again after the detach, so that the cached configuration datastore follows a
         // directory that moved in the meantime.
         const std::string config = _activeGroup->ConfigDirectory().Datastore();
         std::unique_lock<std::shared_mutex> w(_datastores.lock);
         _datastores.configDatastore = Kernix::Deduplicated(config);
      } else {
         result.Comment("Disconnecting group");
         result.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR);
         DeactivateLocked();
      }
   }
   // Reached on all paths, also without an active group; otherwise the lock from ConnectExclusive
   // would stay held and requests would hang.
   _lock->Unlock();
}

void GroupClientHandler::ChangeDiskDatastore(const Tav_DiskUUID& disk, const Path& newPath)
{
   if (auto group = GetActiveGroup()) {
      group->ChangeDiskPath(disk, newPath);
   }
   // The cache entry is written even when no group is active, and is created if the disk had none.
   std::unique_lock<std::shared_mutex> w(_datastores.lock);
   _datastores.disks[disk] = Kernix::Deduplicated(newPath.Datastore());
}

void GroupClientHandler::BeginPrune()
{
   // Prunes may overlap: only the change from 0 to 1 here, and from 1 to 0 in EndPrune, alters the
   // visible state and is announced. A second prune inside the first just counts.
   if (_pruneCount++ == 0) {
      if (auto services = GetGroupObjectServices(_state)) {
         services->UpdateSirexState();
      }
   }
}

void GroupClientHandler::EndPrune()
{
   if (--_pruneCount == 0) {
      if (auto services = GetGroupObjectServices(_state)) {
         services->UpdateSirexState();
      }
   }
}

// The order is the precedence, and the first match wins. A prune hides everything, even a missing
// session, and a group in full sync reports kFullSync although an instance is in progress too.
uint32_t GroupClientHandler::ComputeState() const
{
   if (_pruneCount.load() != 0) {
      return kPrune;
   }
   Kernix::Ref<ActiveGroup> group = GetActiveGroup();
   if (!group) {
      return kNoSession;
   }
   if (group->AnyDiskInFullSync()) {
      return kFullSync;
   }
   if (group->IsInstanceInProgress()) {
      return kDelta;
   }
   if (group->IsExtendInProgress()) {
      return kDiskResize;
   }
   return kOpened;
}

uint32_t GroupClientHandler::GetState()
{
   if (_lock->NeedsLock()) {
      RequestLockShared hold(*_lock, kNullDiskID);
      return ComputeState();
   }
   return ComputeState();
}

// ---- helpers ----------------------------------------------------------------------

Kernix::Ref<GroupErrorReporter> GroupClientHandler::ErrorReporter() const
{
   // The state keeps the reporter as a plain object, so the cast gives null when there is none or
   // it is of another type. Callers must test the result.
   Kernix::Ref<Kernix::Object> reporter = _state->GetErrorReporter();
   return Kernix::Ref<GroupErrorReporter>(dynamic_cast<GroupErrorReporter*>(reporter.get()));
}

Kernix::Ref<GroupErrorReporter> GroupClientHandler::ReadyErrorReporter() const
{
   // Takes the state lock, which the operations below take before the request lock, so do not call
   // this with the request lock held. It gives no reporter while the group is being destroyed or
   // has no handler yet.
   StateRead r(*_state);
   if (!_state->GetHandler() || _state->IsDestroying()) {
      return nullptr;
   }
   return ErrorReporter();
}

void GroupClientHandler::ReportResult(Report how, const TavError& err, const Tav_DiskUUID* disk, bool fromIo) const
{
   // The OnFailure kinds drop successes, which keeps the frequent disk writes away from the
   // reporter. The Always kinds pass a success on, so an earlier error can be replaced.
   if (how == Report::None || (!err && (how == Report::GroupOnFailure || how == Report::DiskOnFailure))) {
      return;
   }
   Kernix::Ref<GroupErrorReporter> reporter = ErrorReporter();
   if (!reporter) {
      return;
   }
   if (how == Report::GroupOnFailure || how == Report::GroupAlways) {
      reporter->SetError(err);
   } else if (disk != nullptr) {
      reporter->ReportDiskError(err, ::ToString(*disk), fromIo);
   }
}

void GroupClientHandler::NotifyState() const
{
   if (auto group = _state->GetGroupInterface()) {
      group->NotifySirexState();
   }
}

void GroupClientHandler::ResetSyncTraffic() const
{
   if (auto stats = _state->GetStats()) {
      stats->ResetSyncTraffic();
   }
}

void GroupClientHandler::PublishIoStats() const
{
   // Posted and then reset, so each publication covers just the time since the one before.
   _ioStats->PostStats();
   _ioStats->Reset();
}

void GroupClientHandler::NotifyInstanceComplete(const DbKey& instance) const
{
   if (auto services = GetGroupObjectServices(_state)) {
      services->NotifyInstanceComplete(instance);
   }
}

// The common path of requests that may run side by side. Token check and fn share one hold of the
// request lock, so a connect or deactivation cannot slip between them, and fn gets a group that is
// open. The hold names the disk, which lets BlockDisk stop requests for that disk alone. A stale
// token is returned without a report, since it is no fault of the group.
template <class Fn>
TavError GroupClientHandler::RunShared(uint64_t token, const Tav_DiskUUID& disk, const char* shortComment, Report how,
                                       bool fromIo, Fn&& fn)
{
   RequestLockShared hold(*_lock, disk);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment(shortComment);
   }
   err = fn(*_activeGroup);
   ReportResult(how, err, &disk, fromIo);
   return err;
}

// ---- request operations ---------------------------------------------------------------

TavError GroupClientHandler::UpdateDisk(uint64_t token, DiskUpdateBuffer* buffer, TargetDisk::Callback cb)
{
   // The id belongs to the request, which the last completion may free before this call returns.
   // Report::DiskOnFailure fits that: ReportResult reads the id only after a refusal, and a
   // refused write runs no callback.
   const Tav_DiskUUID& disk = *buffer->Disk();
   return RunShared(token, disk, "Update disk", Report::DiskOnFailure, true, [&](ActiveGroup& g) {
      TavError err = g.UpdateDisk(buffer, std::move(cb));
      return err ? err.Comment("Updating disk %1 at %2", ::ToString(disk), buffer->GetOffset()) : err;
   });
}

TavError GroupClientHandler::UnmapDisk(uint64_t token, uint64_t offset, uint32_t length, const Tav_DiskUUID& disk,
                                       TargetDisk::Callback cb)
{
   return RunShared(token, disk, "Unmap disk", Report::DiskOnFailure, true, [&](ActiveGroup& g) {
      TavError err = g.UnmapDisk(disk, offset, length, std::move(cb));
      return err ? err.Comment("Unmapping disk %1 at %2 for length %3", ::ToString(disk), offset, length) : err;
   });
}

TavError GroupClientHandler::ChecksumDisk(uint64_t token, const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize,
                                          uint32_t numChunks, Tav_DigestType digestType,
                                          TargetDisk::ChecksumCallback cb)
{
   // Taken before the state lock, and that before the request lock inside RunShared.
   // GetAllocatedBlocks, ExtendDisks and ForcePrune also begin with their operation guard; keep
   // that order, or two operations can wait for each other.
   GroupOperationReadGuard guard(_state);
   StateRead r(*_state);
   return RunShared(token, disk, "Checksum disk", Report::DiskOnFailure, false, [&](ActiveGroup& g) {
      TavError err = g.ChecksumDisk(disk, offset, chunkSize, numChunks, digestType, std::move(cb));
      return err ? err.Comment("Checksumming disk %1 at %2", ::ToString(disk), offset) : err;
   });
}

TavError GroupClientHandler::GetAllocatedBlocks(uint64_t token, const Tav_DiskUUID& disk, uint64_t offset,
                                                uint32_t chunkSize, uint32_t numChunks, TargetDisk::BitVector* bits,
                                                TargetDisk::Callback cb)
{
   GroupOperationReadGuard guard(_state);
   StateRead r(*_state);
   return RunShared(token, disk, "Get allocated blocks", Report::DiskOnFailure, false, [&](ActiveGroup& g) {
      // bits is handed on together with cb, so the caller must keep it alive until cb has run.
      TavError err = g.GetAllocatedBlocks(disk, offset, chunkSize, numChunks, bits, std::move(cb));
      return err ? err.Comment("Getting allocated blocks for disk %1 at %2", ::ToString(disk), offset) : err;
   });
}

TavError GroupClientHandler::CompleteInstanceDisk(uint64_t token, const Tav_DiskUUID& disk, uint32_t quiescedType,
                                                  std::optional<uint64_t> bytesTransferred)
{
   // The locks are taken from the narrowest purpose inwards: disk, instance, disk chain, state,
   // and last the request lock in RunShared. The wait for the chain lock therefore happens before
   // the state lock is held and does not block the group's other users of it.
   std::lock_guard<std::mutex> diskHold(_state->GetDiskMutex(disk));
   InstanceHold instanceHold(_state->InstanceLock());
   // A prune between its combine and its re-parent leaves the top of the
   // chain naming a parent that is gone: the new child waits for the chain
   // to lead to its data again rather than fail and be sent once more.
   std::unique_lock<DiskChainLock> chainHold(_state->GetDiskChainLock(disk));
   StateWrite w(*_state);
   DbKey completed;
   TavError err = RunShared(token, disk, "Instance disk", Report::DiskAlways, true, [&](ActiveGroup& g) {
      if (bytesTransferred) {
         Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Instance complete for disk %1 (%2 bytes transferred).", ::ToString(disk),
                              *bytesTransferred);
      } else {
         Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Instance complete for disk %1.", ::ToString(disk));
      }
      TavError e = g.SnapshotDisk(disk, quiescedType, bytesTransferred, completed);
      return e ? e.Comment("Completing disk %1 of group %2 instance.", ::ToString(disk), GroupIdText()) : e;
   });
   // The chain is needed only while the disk is switched to its new child. The disk, instance and
   // state locks stay held through the notification below.
   chainHold.unlock();
   if (!err) {
      // completed stays invalid while the instance is still waiting for other parts, so
      // notification and statistics come once per instance and not once per disk.
      if (completed.Valid()) {
         NotifyInstanceComplete(completed);
         PublishIoStats();
      }
   } else if (!err.IsTavCode(TavErrorCode::GroupRevoked) && !err.IsTavCode(TavErrorCode::GroupRemoved)) {
      // The disks are reopened by a new session.
      if (auto reporter = ErrorReporter()) {
         reporter->PostSessionResetNotification();
      }
   }
   return err;
}

TavError GroupClientHandler::StartFullSync(uint64_t token, const Tav_DiskUUID& disk)
{
   StateWrite w(*_state);
   RequestLockExclusive hold(*_lock);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment("Start full sync");
   }
   err = _activeGroup->StartFullSync(disk);
   if (err) {
      err.Comment("Start full sync on disk %1", ::ToString(disk));
   }
   ReportResult(Report::DiskAlways, err, &disk, false);
   if (!err) {
      // The group now counts as in full sync, so its state is announced and the traffic counters
      // start again from zero for this sync.
      NotifyState();
      ResetSyncTraffic();
   }
   return err;
}

TavError GroupClientHandler::CompleteFullSync(uint64_t token, const Tav_DiskUUID& disk, uint64_t bytesChecksummed,
                                              uint64_t bytesTransferred)
{
   StateRead r(*_state);
   RequestLockExclusive hold(*_lock);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment("Complete full sync");
   }
   err = _activeGroup->CompleteFullSync(disk, bytesChecksummed, bytesTransferred);
   if (err) {
      return err.Comment("On complete-full-sync");
   }
   // With two disks in full sync, the first completion leaves the group's state as it was; only
   // the last one ends the sync, so state, counters and statistics are handled then.
   if (!_activeGroup->AnyDiskInFullSync()) {
      NotifyState();
      ResetSyncTraffic();
      PublishIoStats();
   }
   return err;
}

TavError GroupClientHandler::UpdateDiskGenerations(uint64_t token, uint64_t generation)
{
   RequestLockExclusive hold(*_lock);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment("Update disk generations");
   }
   err = _activeGroup->UpdateDiskGenerations(generation);
   if (err) {
      err.Comment("Updating disk generations (%1)", generation);
   }
   // The result concerns the whole group, so no disk is named; ReportResult ignores the disk for
   // the group kinds.
   ReportResult(Report::GroupAlways, err, nullptr, false);
   return err;
}

TavError GroupClientHandler::ExtendDisks(uint64_t token, uint32_t count, const TavWireExtendDiskEntry* entries)
{
   // Comes before the state and request locks, in the order the other operations use. The request
   // lock is exclusive, so no write is being issued while the disks change size.
   GroupOperationGuard guard(_state, false);
   StateWrite w(*_state);
   RequestLockExclusive hold(*_lock);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment("Extending disks");
   }
   err = _activeGroup->ExtendDisks(count, entries);
   if (err) {
      err.Comment("Extending disks");
   }
   ReportResult(Report::GroupAlways, err, nullptr, false);
   return err;
}

TavError GroupClientHandler::TransferFile(uint64_t token, TavShared::Digest* checksum, const FileUpdateBuffer& buffer)
{
   StateWrite w(*_state);
   RequestLockExclusive hold(*_lock);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment("Transfer file");
   }
   DbKey completed;
   err = _activeGroup->UpdateFile(buffer, checksum, completed);
   if (err) {
      err.Comment("Writing file %1 (offset %2) for group %3", buffer.FileId(), buffer.GetOffset(), GroupIdText());
   }
   ReportResult(Report::GroupAlways, err, nullptr, false);
   // A file that is sent again and found identical still counts: if it was the last part, the
   // instance is complete and must be announced. The error goes back to the caller all the same.
   if (completed.Valid() && (!err || err.IsTavCode(TavErrorCode::FileExistsIdentical))) {
      NotifyInstanceComplete(completed);
   }
   return err;
}

TavError GroupClientHandler::GetServerState(uint64_t token, uint32_t count, const Tav_DiskUUID* disks,
                                            std::vector<Tav_DiskUUID>& needsFullSync, int32_t& lastCompletedStaleness,
                                            int32_t& currentStaleness)
{
   StateRead r(*_state);
   // The query concerns the group as a whole, so the shared hold names the null disk id.
   RequestLockShared hold(*_lock, kNullDiskID);
   TavError err = CheckSessionLocked(token);
   if (err) {
      return err.Comment("Get server state");
   }
   needsFullSync.clear();
   err = _activeGroup->GetDiskStates(count, disks, needsFullSync);
   Kernix::Ref<GroupErrorReporter> reporter = ErrorReporter();
   if (err) {
      err.Comment("Querying server state for group %1", GroupIdText());
      if (reporter) {
         reporter->SetError(err);
      }
      return err;
   }
   if (reporter) {
      // The disk states could be read for the client's list, so an earlier report of mismatching
      // disk sets no longer applies.
      reporter->ClearErrorIfSame(TavError::NewTav(TavErrorCode::DiskSetMismatch), TavError::NONE);
   }
   Timestamp now;
   err = _state->GetCurrentTime(now);
   if (err) {
      return err.Comment("Getting current time for group '%1'", GroupIdText());
   }
   // -1 stands for unknown: it remains when the group has no finished instance, and likewise below
   // when no instance is in progress.
   lastCompletedStaleness = -1;
   if (Kernix::Ref<GroupInternalInterface> group = _state->GetGroupInterface()) {
      if (std::optional<Timestamp> latest = group->GetLatestInstanceTime()) {
         lastCompletedStaleness = StalenessSeconds(now, *latest);
      }
   }
   currentStaleness = -1;
   Timestamp started;
   if (_activeGroup->GetInstanceTimestamp(started)) {
      currentStaleness = StalenessSeconds(now, started);
   }
   // Applied after the true values are known, so the fault points change only what the client is
   // told.
   lastCompletedStaleness =
      StressedStaleness(lastCompletedStaleness, GroupClientHandlerOptions::otherLastCompletedStalenessUnset,
                        GroupClientHandlerOptions::otherLastCompletedStalenessHigher);
   currentStaleness = StressedStaleness(currentStaleness, GroupClientHandlerOptions::otherCurrentStalenessUnset,
                                        GroupClientHandlerOptions::otherCurrentStalenessHigher);
   return TavError::NONE;
}

// Issues count asynchronous requests and waits for those accepted. With count 3 and the second
// refused, pending goes 1, 2, back to 1 when the first completes, 2, then 1 for the refusal; the
// third is not issued, and the loop's own finish brings 0. With count 0 that last call alone runs
// done.
TavError GroupClientHandler::IssueAndWait(uint32_t count,
                                          const std::function<TavError(uint32_t, TargetDisk::Callback)>& issue,
                                          const std::function<void(const TavError&)>& done)
{
   struct Waiter {
      std::mutex m;
      std::condition_variable cv;
      uint32_t pending = 1; // the issuing loop's own hold
      bool finished = false;
      TavError first;
   } w;
   // Called once per accepted request and once by the loop: the last call
   // runs done and wakes the caller.
   auto finish = [&w, &done](const TavError& err) {
      TavError result;
      {
         std::lock_guard<std::mutex> g(w.m);
         if (err && !w.first) {
            w.first = err;
         }
         if (--w.pending != 0) {
            return;
         }
         result = w.first;
      }
      // Runs outside the mutex, on the thread of the last call and before the caller is woken, so
      // whatever done refers to on the caller's stack still exists.
      if (done) {
         done(result);
      }
      // Flag and wake-up happen under the mutex because the Waiter lives on the caller's stack.
      // Notifying after the unlock would let the caller see finished, return and destroy the
      // condition variable first.
      std::lock_guard<std::mutex> g(w.m);
      w.finished = true;
      w.cv.notify_all();
   };
   for (uint32_t i = 0; i < count; ++i) {
      {
         std::lock_guard<std::mutex> g(w.m);
         // Raised before issue, since the completion may run before issue returns.
         ++w.pending;
      }
      TavError refused = issue(i, [&finish](TavError err) { finish(err); });
      if (refused) {
         // Not accepted: its completion never runs.
         finish(refused);
         break;
      }
   }
   finish(TavError::NONE);
   std::unique_lock<std::mutex> g(w.m);
   // The wait is what makes the captures by reference valid: no callback of an accepted request
   // can still be running towards w or done when this function returns.
   w.cv.wait(g, [&w] { return w.finished; });
   return w.first;
}

// ---- REPLICA_START --------------------------------------------------------------------

TavError GroupClientHandler::StartInstance(uint64_t token, const std::string& label, bool hasSequence,
                                           uint64_t sequence, uint32_t numFiles, uint32_t numDisks,
                                           const TavWireReplicaStartDisk* entries)
{
   TavError err;
   uint64_t seq = 0;
   bool independent = false;
   bool immutable = false;
   Kernix::Ref<GroupErrorReporter> reporter;
   Kernix::Ref<GroupObjectServices> services;
   Kernix::Ref<GroupInternalInterface> group;
   // A fenced group could not write its record, so no instance is begun on it; Connect makes the
   // same test.
   if (TavError fault = _state->CheckFence()) {
      return fault.Comment("No instance '%1' started", label);
   }
   {
      StateWrite w(*_state);
      const bool ready = static_cast<bool>(_state->GetHandler());
      if (!ready || _state->IsDestroying()) {
         err = TavError::NewTav(TavErrorCode::InstanceAborted)
                  .Comment("Group not ready for new instance '%1'. Init: %2, destruct: %3", label, ready,
                           _state->IsDestroying());
      } else {
         // A client that sends no sequence gets one counted here, so the ordering checks work the
         // same way for both kinds of client.
         seq = hasSequence ? sequence : ++_generatedSequence;
         // Raised first and compared after: with 9 as latest, 7 is refused, 9 passes as a repeat
         // and 10 becomes the latest. An older start that is still pruning sees the higher value
         // at its later checks and gives up.
         _latestSequence = std::max(_latestSequence.load(), seq);
         if (seq < _latestSequence.load()) {
            err = TavError::NewTav(TavErrorCode::InstanceAborted)
                     .Comment("Rejecting a stale REPLICA_START, instance sequence: '%1', latest instance sequence: "
                              "'%2'",
                              seq, _latestSequence.load());
         } else {
            group = _state->GetGroupInterface();
            services = GetGroupObjectServices(_state);
            independent = group && group->IsIndependent();
            immutable = group && group->HasImmutableInstances();
            reporter = ErrorReporter();
         }
      }
   }
   // Both properties are needed for this refusal; it comes before a prune or a start is tried. The
   // references fetched above keep their objects alive now that the state lock is released.
   if (!err && independent && immutable && group->GetImmutableCookie().empty()) {
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Missing snapshot cookie for new independent instance %1 on group '%2'. Aborting instance.",
                           label, GroupIdText());
      err = TavError::NewTav(TavErrorCode::MissingSnapshotCookie);
      if (reporter) {
         reporter->SetError(err);
      }
   }
   // The second result of StartInstanceLocked. No error together with a value other than kNoPrune
   // means that nothing was started and that this prune must run before another try.
   PruneRequest prune = kNoPrune;
   if (!err) {
      err = StartInstanceLocked(token, label, seq, numFiles, numDisks, entries, prune);
   }
   if (err.IsTavCode(TavErrorCode::TooManyIndependentInstances)) {
      if (services) {
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                              "Triggering rpo violation recompute for group %1", GroupIdText());
         services->RefreshRpoViolation(false);
      } else {
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING, "Failed to lookup group %1",
                              GroupIdText());
      }
   } else if (!err) {
      // The prune runs here because StartInstanceLocked has let go of its locks by now, and
      // ForcePrune takes the operation guard, instance lock and state lock itself.
      if (prune == kPartialPrune) {
         err = ForcePrune();
         if (err) {
            if (reporter) {
               reporter->SetError(err);
            }
         } else {
            // Cleared so that the retry states its own demand. That may be kInstanceRefresh, which
            // the next step serves; a second demand for a partial prune ends in the abort below.
            prune = kNoPrune;
            err = StartInstanceLocked(token, label, seq, numFiles, numDisks, entries, prune);
         }
      }
      if (!err && prune == kInstanceRefresh) {
         err = services ? services->RefreshInstances(true) : TavError::NONE;
         if (!err) {
            prune = kNoPrune;
            err = StartInstanceLocked(token, label, seq, numFiles, numDisks, entries, prune);
         }
      }
      // The source must not believe an instance is open when none is: its
      // snapshots would all be answered as redundant.
      if (!err && prune != kNoPrune) {
         err = TavError::NewTav(TavErrorCode::InstanceAborted)
                  .Comment("No instance started: the group still has too many instances after pruning");
         if (reporter) {
            reporter->SetError(err);
         }
      }
      if (!err) {
         // Checked once more because a newer REPLICA_START may have raised the latest sequence
         // while this one pruned or started. The older client is then told that its instance was
         // aborted.
         StateRead r(*_state);
         if (seq < _latestSequence.load()) {
            err = TavError::NewTav(TavErrorCode::InstanceAborted)
                     .Comment("Rejecting an already initiated REPLICA_START due to a more recent arrival, instance "
                              "sequence: '%1', latest instance sequence: '%2'",
                              seq, _latestSequence.load());
         }
      }
   }
   if (err) {
      err.SetGroupID(GetGroupId());
      err.Comment("On starting new instance (%1, %2)", sequence, label);
   }
   return err;
}

// One attempt at starting the instance, with the state lock and then the exclusive request lock
// held throughout, so the limits cannot change between check and start. It may return no error and
// still have started nothing; prune tells.
TavError GroupClientHandler::StartInstanceLocked(uint64_t token, const std::string& label, uint64_t sequence,
                                                 uint32_t numFiles, uint32_t numDisks,
                                                 const TavWireReplicaStartDisk* entries, PruneRequest& prune)
{
   TavError err;
   {
      StateWrite w(*_state);
      // Repeated here because time passes, and possibly a whole prune, between the first check in
      // StartInstance and this one.
      if (sequence < _latestSequence.load()) {
         err = TavError::NewTav(TavErrorCode::InstanceAborted)
                  .Comment("Rejecting REPLICA_START due to a more recent arrival, instance sequence: '%1', latest "
                           "instance sequence: '%2'",
                           sequence, _latestSequence.load());
      } else {
         RequestLockExclusive hold(*_lock);
         err = CheckSessionLocked(token);
         if (!err) {
            // While the state has such an object, both limit checks are skipped, so no prune is
            // demanded and the instance starts directly.
            if (!_state->GetMoveLro()) {
               err = CheckPartialInstances(prune);
               if (!err) {
                  // Runs second and writes the same variable, so when both limits are exceeded the
                  // demand for an instance refresh replaces that for a partial prune.
                  err = CheckInstanceLimits(prune);
               }
            }
            if (!err && prune == kNoPrune) {
               err = _activeGroup->StartInstance(label, sequence, numFiles, numDisks, entries);
               if (!err) {
                  NotifyState();
                  ResetSyncTraffic();
               }
            }
            ReportResult(Report::GroupAlways, err, nullptr, false);
         }
      }
   }
   if (err) {
      err.SetGroupID(GetGroupId());
      err.Comment("Starting a new instance (%1, %2).", sequence, label);
   }
   return err;
}

TavError GroupClientHandler::CheckPartialInstances(PruneRequest& prune)
{
   std::vector<DbGroupInstance> partial;
   DbInstanceFilter filter;
   // Selects the instances that were begun but not completed.
   filter.completed = 0;
   TavError err =
      DistDb::RouteAnd(GetGroupId(), [&](DistDb& db) { return db.GetGroupInstances(GetGroupId(), filter, partial); });
   if (err) {
      return err;
   }
   const int max = TavConfigOpts::maxPartialInstancesOnStart();
   // Exceeding the limit is a demand and not an error. The comparison is strict and a negative
   // option counts as 0: with a limit of 2, two partial instances pass and a third asks for the
   // prune.
   if (partial.size() > static_cast<size_t>(std::max(0, max))) {
      prune = kPartialPrune;
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "Exceeded maximum number of partial instances at start of an instance. (Current: %1 Max: "
                           "%2) Forcing prune.",
                           partial.size(), max);
   }
   return TavError::NONE;
}

TavError GroupClientHandler::CheckInstanceLimits(PruneRequest& prune)
{
   DbGroupInfo row;
   // The lookup only proves that the group has a record; the row's content is not used.
   TavError err = DistDb::RouteAnd(GetGroupId(), [&](DistDb& db) { return db.GetGroupInfo(GetGroupId(), row); });
   if (err) {
      return err.Comment("Cannot find in database (GroupID=%1) ", GroupIdText());
   }
   uint32_t completed = 0;
   uint32_t stale = 0;
   Kernix::Ref<GroupObjectServices> services = GetGroupObjectServices(_state);
   // Without the services both counts stay 0, so no refresh is demanded.
   if (services) {
      std::vector<DbGroupInstance> instances;
      err = services->LookupInstances(instances);
      if (err) {
         err.Comment("Failed to fetch the completed instances from the DB");
      } else {
         err = services->PruneCheck(instances, completed, stale);
      }
      if (err) {
         return err.Comment("Unable to fetch the completed instance count.");
      }
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                        "Number of instances: completed = %1, stale = %2", completed, stale);
   Kernix::Ref<GroupInternalInterface> group = _state->GetGroupInterface();
   const bool independent = group && group->IsIndependent();
   uint32_t unclaimed = group ? group->GetUnclaimedInstanceCount() : 0;
   // One unclaimed instance is not counted, and the test keeps the unsigned value from wrapping at
   // 0. With a limit of 3, three unclaimed count as 2 and pass, while four count as 3 and are
   // refused.
   unclaimed = unclaimed > 0 ? unclaimed - 1 : 0;
   const int maxIndependent = GroupClientHandlerOptions::maxIndependentInstances;
   // Groups that are not independent take this branch whatever their unclaimed count. The casts
   // make the comparisons signed, so a negative option is not read as a huge number.
   if (!independent || static_cast<int64_t>(unclaimed) < maxIndependent) {
      const int max = TavConfigOpts::maxInstancesOnStart();
      // The stale count decides, not the completed one, because stale instances are what
      // PruneCheck finds ready to go.
      if (static_cast<int64_t>(stale) > max) {
         prune = kInstanceRefresh;
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Exceeded maximum number of complete instances at start of an instance. (Current: %1 "
                              "Max: %2) Forcing sync prune.",
                              completed, max);
      }
      return TavError::NONE;
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING,
                        "Group %1 reached instances limit: %2 done, %3 to claim", GroupIdText(), completed, unclaimed);
   err = TavError::NewTav(TavErrorCode::TooManyIndependentInstances);
   err.SetPrimitiveArgument("maxIndependentInstances", maxIndependent);
   return err.Comment("Exceeded limit for completed independent instances");
}

// Looks for instances still marked as pruned in the database, the trace a prune leaves until it is
// finished. ActivateLocked asks this before it blames the chain itself.
bool GroupClientHandler::HasInterruptedPrune() const
{
   DbInstanceFilter marked;
   marked.pruned = 1;
   std::vector<DbGroupInstance> instances;
   TavError err =
      DistDb::RouteAnd(GetGroupId(), [&](DistDb& db) { return db.GetGroupInstances(GetGroupId(), marked, instances); });
   if (err) {
      err.Comment("Looking for an interrupted prune of group %1", GroupIdText())
         .Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
      // A failed lookup counts as no interrupted prune, so the activation error stands and is
      // counted as an unrecoverable one.
      return false;
   }
   return !instances.empty();
}

// Prunes the group's instances on the calling thread. It takes the operation guard, the instance
// lock and the state lock in that order, so callers must hold none of them, nor the request lock,
// which the prune waits for others to release.
TavError GroupClientHandler::ForcePrune()
{
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Starting sync partial prune for group %1", GroupIdText());
   GroupOperationGuard guard(_state, true);
   InstanceHold instanceHold(_state->InstanceLock());
   StateWrite w(*_state);
   WorkflowClassObj workflow(3, GroupIdText());
   Kernix::Ref<GroupObjectServices> services = GetGroupObjectServices(_state);
   TavError err = services ? services->PruneInstances() : TavError::NONE;
   if (err) {
      return err.Comment("Too many instances. Could not complete prune.");
   }
   if (auto reporter = ErrorReporter()) {
      // Reset only after a successful prune; a failure returns earlier and leaves the secondary
      // error in place.
      reporter->SetSecondaryError(TavError::NONE);
   }
   return TavError::NONE;
}

} // namespace TavServer
