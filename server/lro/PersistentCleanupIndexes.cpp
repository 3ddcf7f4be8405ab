// The persistent cleanups' bookkeeping across restarts and hosts: the
// per-group and per-datastore counts that keep this host's cleanup indexes
// in step with the stored rows, the rescan that restarts stored cleanups,
// the stamp that renews this host's index leases and the takeover of other
// hosts' lapsed indexes.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "platform/kernix/Logger.h"
#include "server/core/OpIdUtil.h"
#include "server/db/CleanupIndex.h"
#include "server/db/CleanupIndexGate.h"
#include "server/db/DatastoreRootDir.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/PersistentCleanupLog.h"
#include "server/lro/PersistentCleanupOptions.h"
#include "server/lro/PersistentCleanupWork.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

using PersistentCleanupLogging::Log;

// The scheduler is handed its delays in microseconds while the options hold seconds, so delays go
// through SecondsUs: 5 seconds become 5000000.
constexpr uint64_t kUsPerSec = 1000000;

// A negative setting is raised to 0 before the cast. Without that, -1 would turn into a huge
// unsigned number and the work would in effect never run.
uint64_t SecondsUs(long seconds) { return static_cast<uint64_t>(std::max(0L, seconds)) * kUsPerSec; }

std::string HostId() { return DbServices::DurableHostId(); }

// Longer than any one stretch of index work takes with its database
// retries; a stop is not held up for ever by a stretch that never ends.
constexpr std::chrono::seconds kStopWaitBound{15};

// A datastore where this host never stored a cleanup for the service has no
// index of it, which is no error: it holds none of its cleanups.
bool HasOwnIndex(const std::string& datastore, const std::string& serviceId, const std::string& host)
{
   // The error code overload keeps exists() from throwing. A path that cannot be examined
   // therefore counts as no index, just like one that is absent.
   std::error_code ec;
   return std::filesystem::exists(DatastoreRootDir::Create(datastore, serviceId, "")->GetCleanupIndexPath(host), ec);
}

// Runs f on the database of every group listed in this host's index of the
// service on datastore ds, collecting each failure in errors (with its group)
// and going on with the next group.
void ForEachOwnIndexGroup(const std::string& ds, const std::string& serviceId, const std::string& host,
                          TavErrorSet& errors, const std::function<TavError(DistDb&)>& f)
{
   // Checked before opening, so that a datastore without an index is skipped silently and adds
   // nothing to errors.
   if (!HasOwnIndex(ds, serviceId, host))
      return;
   std::vector<Tav_UUID> groups;
   TavError err;
   {
      // The block limits the life of the index to reading the group list. It is closed before f
      // runs on any group, so slow database calls do not keep it open.
      CleanupIndex index(ds, serviceId, "", host, false);
      err = index.Open();
      if (err) {
         errors.Append(err.Comment("Failed to open CleanupIndex for datastore '%1', serviceId '%2' and host '%3'", ds,
                                   serviceId, host));
         return;
      }
      // The read error is kept in err and judged only after the block, so the index is closed
      // whether or not the read worked.
      err = index.ReadAllGroups(groups);
      (void)index.Close();
   }
   if (err) {
      errors.Append(err.Comment("Reading cleanupIndex groups"));
      return;
   }
   for (const Tav_UUID& group : groups) {
      err = DistDb::RouteAnd(group, f);
      if (err)
         errors.Append(err.SetGroupID(group));
   }
}

// The datastores of this host that a periodic pass over the cleanup indexes
// visits; none while the host is in maintenance (the error says idle) or when
// the host's list cannot be had (its error, with listing's comment).
TavError PassDatastores(const std::string& host, const char* idle, const char* listing, std::set<std::string>& out)
{
   const PersistentCleanupServices& services = PersistentCleanupServices::Get();
   // Maintenance is reported as an error, not as an empty list. The periodic passes thereby see a
   // failed round and come back after the short error retry instead of their full interval.
   if (!services.localHostUsable())
      return TavError::New().Comment(idle);
   TavError err = services.localDatastores(out);
   if (err)
      err.Comment(listing, host);
   return err;
}

using ServiceFolders = std::vector<std::pair<std::string, std::string>>;

// The services with a folder on datastore ds (id and folder); a failure to
// list them joins errors.
bool ListServices(const std::string& ds, TavErrorSet& errors, ServiceFolders& out)
{
   TavError err = DatastoreRootDir::EnumerateServiceIds(ds, out);
   if (err)
      errors.Append(err.Comment("Failed to enum serviceIds for datastore '%1'", ds));
   return !err;
}

// Opens the index; a failure joins errors with opening's comment (which
// names the datastore, the service and the host).
bool OpenIndex(CleanupIndex& index, const char* opening, const std::string& ds, const std::string& serviceId,
               const std::string& host, TavErrorSet& errors)
{
   TavError err = index.Open();
   if (err)
      errors.Append(err.Comment(opening, ds, serviceId, host));
   return !err;
}

// Opens this host's cleanup index of each service on datastore ds in turn
// (destination as CleanupIndex takes it), runs use on it and closes it. A
// failure to list the services or to open an index joins errors, and the
// pass goes on.
void ForEachServiceIndex(const std::string& ds, const std::string& host, bool destination, const char* opening,
                         TavErrorSet& errors, const std::function<void(const std::string&, CleanupIndex&)>& use)
{
   ServiceFolders services;
   if (!ListServices(ds, errors, services))
      return;
   for (const auto& [serviceId, folder] : services) {
      // A fresh index object is made for each service and destroyed at the end of the round, so
      // use must not keep the reference it is given.
      CleanupIndex index(ds, serviceId, folder, host, destination);
      if (!OpenIndex(index, opening, ds, serviceId, host, errors))
         continue;
      // The index is open on entry and is closed here afterwards, so use should leave it open.
      // Failures inside use must be recorded by use itself, as it returns nothing.
      use(serviceId, index);
      index.Close().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
   }
}

// Runs f after `seconds` on the thread pool, logging its error as ignored.
void After(long seconds, std::function<TavError()> f)
{
   // There is no caller left to take the error when f runs, so it ends in the log. The timer fires
   // once: a periodic pass has to call After again at its end.
   PersistentCleanupServices::Get().schedule(SecondsUs(seconds), PreserveOpId::Wrap(std::function<void()>([f] {
                                                f().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
                                             })));
}

} // namespace

// ---- counts and index membership ----------------------------------------------------

void PersistentCleanupsPending::AddGroupRef(const std::string& datastore, const Tav_UUID& group, int32_t n,
                                            const std::string& serviceId)
{
   // The lock is held across the index write below, so a group's count and its listing change as
   // one step. Other threads that count wait for that file work meanwhile.
   Kernix::System::ScopedLock lock(*this);
   GroupCount& refs = _groupRefs[::ToString(group)];
   int32_t& datastoreCount = _datastoreRefs[datastore];
   // The first datastore counted for a group stays with it. ForgetGroup later relies on it to find
   // the index and the datastore total.
   if (refs.datastore.empty())
      refs.datastore = datastore;
   if (!serviceId.empty())
      refs.serviceId = serviceId;
   // Only the step from zero to a positive count writes the index. With a count of 0, adding 3
   // lists the group; adding 2 more just makes the count 5. A rescan that finds no rows passes n =
   // 0 and writes nothing.
   if (refs.count == 0 && n > 0) {
      std::string listedIn;
      TavError err = PersistentCleanup::AddGroupToIndex(datastore, group, &listedIn);
      // The service whose index was addressed replaces the one passed in, since the later removal
      // must go to that same index.
      if (!listedIn.empty())
         refs.serviceId = listedIn;
      if (err) {
         err.Comment("While performing AddRef for group '%1'", ::ToString(group))
            .Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
      }
   }
   // The counts grow even when the listing failed, because the cleanups are there either way and
   // their later decrements must find them counted.
   refs.count += n;
   datastoreCount += n;
}

// Takes n cleanups off the group's count. When that would empty it, the whole drop is put off for
// cleanupPendingDecRefDelaySec and the count stays as it is until then; any other drop is applied
// at once.
void PersistentCleanupsPending::DecGroupRef(const std::string& datastore, const Tav_UUID& group, int32_t n)
{
   Kernix::System::ScopedLock lock(*this);
   auto it = _groupRefs.find(::ToString(group));
   if (it != _groupRefs.end() && it->second.count == n) {
      // A cleanup added for the group meanwhile keeps it listed without a
      // remove and a re-add.
      Kernix::Ref<PersistentCleanupsPending> self(this);
      // The number ties the timer to its entry in _delayedDrops. Whoever erases the entry first,
      // under the lock, owns the drop, so it is applied at most once.
      const uint64_t number = ++_lastDrop;
      Kernix::Ref<Kernix::System::ScheduledItem> item =
         PersistentCleanupServices::Get().schedule(SecondsUs(PersistentCleanupOptions::cleanupPendingDecRefDelaySec),
                                                   PreserveOpId::Wrap(std::function<void()>([self, number] {
                                                      // The timer compares the counts afresh. With a count
                                                      // of 1, a drop of 1 is delayed; if one cleanup is
                                                      // added meanwhile the count is 2, so the drop leaves
                                                      // 1 and the group stays listed.
                                                      Kernix::System::ScopedLock later(*self);
                                                      auto drop = self->_delayedDrops.find(number);
                                                      if (drop == self->_delayedDrops.end())
                                                         return; // done by the stop or the group's removal
                                                      // Copied, since the erase on the next line destroys
                                                      // the entry and the values are still needed after
                                                      // it.
                                                      const DelayedDrop d = drop->second;
                                                      self->_delayedDrops.erase(drop);
                                                      self->DecGroupRefLocked(d.datastore, d.group, d.n);
                                                   })));
      // Stored after scheduling because it holds the scheduled item, which is needed to cancel it.
      // The lock is still held, so a timer firing on another thread with no delay waits and then
      // finds the entry.
      _delayedDrops[number] = DelayedDrop{datastore, group, n, item};
      return;
   }
   DecGroupRefLocked(datastore, group, n);
}

// Does the actual drop; the caller must hold the lock. It serves the immediate path, the timer and
// SettleDelayedDrops.
void PersistentCleanupsPending::DecGroupRefLocked(const std::string& datastore, const Tav_UUID& group, int32_t n)
{
   const std::string gid = ::ToString(group);
   auto it = _groupRefs.find(gid);
   // A forgotten group's rows went with its database, and its counts with it.
   if (it == _groupRefs.end())
      return;
   // This drop takes the last cleanups, so the group leaves the index first, while its entry still
   // holds the service id it was listed under. A failure is only logged and the counts go down all
   // the same.
   if (it->second.count == n) {
      TavError err = PersistentCleanup::RemoveGroupFromIndex(datastore, group, it->second.serviceId);
      if (err) {
         err.Comment("While performing DecRef for group '%1'", gid)
            .Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
      }
   }
   // Taken before the subtraction and limited to what the group had, so that the datastore total
   // never loses more than this group gave it. With a count of 2 and n = 3, the datastore loses 2.
   const int32_t dropped = std::min(n, it->second.count);
   it->second.count -= n;
   if (it->second.count <= 0)
      _groupRefs.erase(it);
   auto ds = _datastoreRefs.find(datastore);
   if (ds != _datastoreRefs.end()) {
      ds->second -= dropped;
      // An exhausted datastore loses its entry; the stamp pass skips datastores whose count is 0.
      if (ds->second <= 0)
         _datastoreRefs.erase(ds);
   }
}

// Drops all state of a removed group at once: its delayed drops, its counts and its place in the
// index. No delay applies here, as with the group gone no new cleanup is expected to keep it
// listed.
void PersistentCleanupsPending::ForgetGroup(const Tav_UUID& group)
{
   const std::string gid = ::ToString(group);
   Kernix::System::ScopedLock lock(*this);
   for (auto drop = _delayedDrops.begin(); drop != _delayedDrops.end();) {
      if (drop->second.group == group) {
         // Cancelling may come too late for a timer already waiting for the lock. Erasing the
         // entry covers that case, for the timer then finds no such number and returns.
         drop->second.item->Cancel();
         drop = _delayedDrops.erase(drop);
      } else {
         ++drop;
      }
   }
   auto it = _groupRefs.find(gid);
   if (it == _groupRefs.end())
      return;
   // A copy, because the entry is erased before its datastore, count and service id are used.
   const GroupCount refs = it->second;
   _groupRefs.erase(it);
   auto ds = _datastoreRefs.find(refs.datastore);
   if (ds != _datastoreRefs.end()) {
      ds->second -= std::max(refs.count, 0);
      if (ds->second <= 0)
         _datastoreRefs.erase(ds);
   }
   if (refs.serviceId.empty())
      return; // never listed by this server
   // The remembered service id is passed on so that RemoveGroupFromIndex does not have to look up
   // the group's mapping, which may be gone along with the group.
   TavError err = PersistentCleanup::RemoveGroupFromIndex(refs.datastore, group, refs.serviceId);
   if (err) {
      err.Comment("While taking removed group '%1' out of the cleanup index", gid)
         .Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
   }
}

// Applies the waiting drops now instead of at their timers. A group that gained cleanups since its
// drop was put off still stays listed, as the counts are compared again.
void PersistentCleanupsPending::SettleDelayedDrops()
{
   Kernix::System::ScopedLock lock(*this);
   std::map<uint64_t, DelayedDrop> drops;
   // Emptying the member first means that a timer which could not be cancelled in time finds
   // nothing to do. The local map is then walked in ascending number, the order in which the drops
   // were made.
   drops.swap(_delayedDrops);
   for (const auto& [number, d] : drops) {
      d.item->Cancel();
      DecGroupRefLocked(d.datastore, d.group, d.n);
   }
}

void PersistentCleanup::ForgetGroup(const Tav_UUID& group)
{
   // Uses the existing bookkeeping only; where none was ever created there are no counts to
   // forget, and none is created for it.
   if (Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::GetIfCreated())
      pending->ForgetGroup(group);
}

TavError PersistentCleanup::AddGroupToIndex(const std::string& datastore, const Tav_UUID& group, std::string* serviceId)
{
   const std::string gid = ::ToString(group);
   const std::string host = HostId();
   GroupMapCache::Mapping mapping;
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   TavError err = maps ? maps->Lookup(group, mapping) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
   // Handed out before the index is touched, so the caller learns the service id even when
   // opening, leasing or adding fails afterwards.
   if (!err && serviceId)
      *serviceId = mapping.serviceId;
   CleanupIndex index(datastore, mapping.serviceId, "", host, true);
   // Skipped when the lookup failed, as the index object then carries an empty service id.
   if (!err)
      err = index.Open();
   if (err) {
      return err.Comment("While adding group to index, datastore '%1', serviceId '%2', group '%3', hostId '%4'",
                         datastore, mapping.serviceId, gid, host);
   }
   int64_t token = 0;
   // The lease comes before the change because AddGroup needs the token it yields. Without a lease
   // the group is not added.
   err = index.AcquireLease(DbSettings::CleanupDefaultOwnerLeaseTermSec(), true, token);
   if (!err)
      err = index.AddGroup(group, token);
   // The result of closing is logged apart, so it cannot replace the error of the lease or the add
   // that the caller has to see.
   index.Close().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
   if (err) {
      err.Comment("While adding group to index, datastore '%1', serviceId '%2', group '%3' , hostid '%4'", datastore,
                  mapping.serviceId, gid, host);
   }
   return err;
}

TavError PersistentCleanup::RemoveGroupFromIndex(const std::string& datastore, const Tav_UUID& group,
                                                 const std::string& serviceId)
{
   const std::string gid = ::ToString(group);
   const std::string host = HostId();
   GroupMapCache::Mapping mapping;
   mapping.serviceId = serviceId;
   // Only without a known service id is the mapping cache asked. A group that is missing there, or
   // a missing cache, ends the call before any index is opened.
   if (serviceId.empty()) {
      Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
      TavError err = maps ? maps->Lookup(group, mapping) : TavError::NewTav(TavErrorCode::DbObjectNotFound);
      if (err) {
         return err.Comment("While removing group from index, datastore '%1', group '%2', hostId '%3'", datastore, gid,
                            host);
      }
   }
   CleanupIndex index(datastore, mapping.serviceId, "", host, false);
   TavError err = index.Open();
   if (!err) {
      int64_t token = 0;
      err = index.AcquireLease(DbSettings::CleanupDefaultOwnerLeaseTermSec(), false, token);
      if (!err)
         err = index.RemoveGroup(group, token);
      index.Close().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
   }
   if (err) {
      err.Comment("While removing group from index, datastore '%1', serviceId '%2', group '%3', hostId '%4'", datastore,
                  mapping.serviceId, gid, host);
   }
   return err;
}

// ---- start-up and rescans ---------------------------------------------------------

TavError PersistentCleanup::Init()
{
   std::set<std::string> datastores;
   // Without the datastore list nothing is started, neither the rescan nor the two periodic
   // passes, and the caller gets the error.
   TavError err = PersistentCleanupServices::Get().localDatastores(datastores);
   if (err)
      return err.Comment("While initting PersistentCleanups");
   (void)PersistentCleanupsPending::Get();
   // The stored rows are counted before the timers are set, so the first stamp finds the datastore
   // counts in place. Its result needs no check: failures inside are logged and it returns NONE.
   RescanDatastores(datastores);
   After(PersistentCleanupOptions::cleanupIndexTakeoverIntervalSec, [] { return OnCleanupIndexTakeover(); });
   // Half the lease term leaves room for a late or repeated stamp before the lease runs out. A
   // term of 60 seconds gives a stamp every 30.
   After(DbSettings::CleanupDefaultOwnerLeaseTermSec() / 2, [] { return OnCleanupIndexStamp(); });
   return TavError::NONE;
}

// Works in two phases: first it reads the indexes, counts the stored rows per group and collects
// them, then it turns the collected rows into work. A failing service or group is noted and passed
// over, so one bad database does not hold back the others.
TavError PersistentCleanup::RescanDatastores(const std::set<std::string>& datastores)
{
   Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::Get();
   const std::string host = HostId();
   TavErrorSet errors;
   std::vector<std::pair<Tav_UUID, DbPersistentCleanup>> collected;
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   for (const std::string& ds : datastores) {
      Log(Logger::LEVEL_INFO, "Re-scanning datastore %1", ds);
      // The groups are found through the mapping cache, which may not have
      // loaded a datastore the local host has not reported yet (at start-up):
      // a group whose mapping is unknown would count as gone.
      if (maps && !maps->HasDatastore(ds))
         maps->PartialRescan({ds}).Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
      ServiceFolders services;
      if (!ListServices(ds, errors, services))
         continue;
      for (const auto& [serviceId, folder] : services) {
         std::vector<Tav_UUID> groups;
         TavError err;
         {
            // Closed again before the groups are counted: the stop waits for
            // an open index, and counting may wait for the pending lock.
            CleanupIndex index(ds, serviceId, folder, host, false);
            if (!OpenIndex(index, "Failed to open CleanupIndex for datastore '%1', serviceId '%2', host '%3'", ds,
                           serviceId, host, errors))
               continue;
            err = index.ReadAllGroups(groups);
            index.Close().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
         }
         if (err) {
            errors.Append(err.Comment("Reading cleanupIndex groups"));
            continue;
         }
         std::set<std::string> seen;
         std::vector<Tav_UUID> inaccessible;
         for (const Tav_UUID& group : groups) {
            // A group listed twice in an index is handled once; otherwise its rows would be
            // counted and restarted twice.
            if (!seen.insert(::ToString(group)).second)
               continue;
            DistDb db;
            err = DistDb::Route(db, group);
            if (err) {
               err.SetGroupID(group);
               errors.Append(err);
               // Only a group whose database cannot be reached by Route is marked for removal from
               // the index. One whose rows merely fail to load below stays listed, so a later
               // rescan can try it again.
               inaccessible.push_back(group);
               continue;
            }
            std::vector<DbPersistentCleanup> rows;
            err = db.GetCleanups("", rows);
            if (err) {
               err.SetGroupID(group);
               errors.Append(err.Comment("Failed to retrieve persistent cleanups from database"));
               continue;
            }
            // Counts go to the datastore of the group's database, which may differ from the one
            // whose index listed it. The index's datastore serves when the database has no valid
            // path.
            const std::string dbDatastore = db.GetPath().IsValid() ? db.GetPath().Datastore() : ds;
            pending->AddGroupRef(dbDatastore, group, static_cast<int32_t>(rows.size()), serviceId);
            for (auto& row : rows)
               collected.emplace_back(group, std::move(row));
         }
         // The index was closed after reading, so it is opened again here and leased, since
         // RemoveGroup needs a token. If either step fails the groups just stay listed.
         if (!inaccessible.empty()) {
            CleanupIndex index(ds, serviceId, folder, host, false);
            int64_t token = 0;
            err = index.Open();
            if (!err)
               err = index.AcquireLease(DbSettings::CleanupDefaultOwnerLeaseTermSec(), true, token);
            if (err) {
               err.Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
            } else {
               for (const Tav_UUID& group : inaccessible) {
                  Log(Logger::LEVEL_VERBOSE, "Rescan: Removing inaccessible group '%1' from index", ::ToString(group));
                  index.RemoveGroup(group, token).Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
               }
            }
            index.Close().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
         }
      }
   }
   if (!errors.Empty())
      errors.SummaryError().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
   if (collected.empty())
      Log(Logger::LEVEL_INFO, "No old cleanups found in database.");
   else
      Log(Logger::LEVEL_INFO, "Restarting %1 old cleanups found in database.", collected.size());
   for (const auto& [group, row] : collected) {
      const Path path(row.dsPath, row.relPath);
      // A row still waiting for its commit is restarted only if it is marked cleanupOnInit. With
      // waitCommit set and cleanupOnInit clear it is skipped here, though it was already included
      // in the group's count.
      if (!row.waitCommit || row.cleanupOnInit) {
         const Path childPath = row.childPath.empty() ? Path() : Path(row.childPath);
         pending->Add(Kernix::Ref<PersistentCleanupWork>(new PersistentCleanupWork(
                         group, path, static_cast<CleanupType>(row.cleanupType), childPath,
                         static_cast<uint32_t>(row.diskHostReq), row.useNativeSnapshots, row.snapshotCookie, row.key)),
                      false);
      } else {
         Log(Logger::LEVEL_TRIVIA, "Detected wait for commit on %1 (childPath: %2). Skip cleanup for it.",
             path.IsValid() ? path.FullPath() : row.relPath, row.childPath);
      }
   }
   // Queued only after all rows have been added, so the deferred work starts from the complete set
   // and off this thread.
   PersistentCleanupServices::Get().queue(
      PreserveOpId::Wrap(std::function<void()>([pending] { pending->StartDeferred(); })));
   return TavError::NONE;
}

void PersistentCleanup::StopIndexWork()
{
   // Left for their timers, the drops would find the gate closed and leave
   // their groups listed with nothing stored.
   if (Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::GetIfCreated())
      pending->SettleDelayedDrops();
   // The drops must be settled before this point, as they need the gate open for their index
   // writes. If the bound runs out, the stop goes on with a warning.
   if (!CleanupIndexGate::Get().Close(kStopWaitBound)) {
      Log(Logger::LEVEL_WARNING, "Stopping with cleanup index work still under way after %1 seconds",
          kStopWaitBound.count());
   }
}

void PersistentCleanup::ScheduleDatastoreRescan(const std::set<std::string>& datastores)
{
   // Before Init has created the bookkeeping there is nothing to bring up to date, and Init
   // rescans the host's datastores itself. The set is captured by copy, as the work outlives this
   // call.
   if (!PersistentCleanupsPending::GetIfCreated())
      return;
   PersistentCleanupServices::Get().queue(PreserveOpId::Wrap(std::function<void()>(
      [datastores] { RescanDatastores(datastores).Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO); })));
}

// ---- the periodic stamp and takeover -------------------------------------------------

TavError PersistentCleanup::OnCleanupIndexStamp()
{
   const std::string host = HostId();
   std::set<std::string> datastores;
   TavError result = PassDatastores(
      host, "Host is in maintenance mode, skipping stamp",
      "Failed to get datastore list for host '%1' while trying to perform cleanup index stamp update", datastores);
   if (!result) {
      Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::Get();
      TavErrorSet errors;
      for (const std::string& ds : datastores) {
         // No counted cleanups means no lease worth renewing, which spares opening the indexes of
         // idle datastores.
         if (pending->DatastoreRefs(ds) == 0) {
            Log(Logger::LEVEL_VERBOSE, "Stamp: No active cleanups for datastore '%1'", ds);
            continue;
         }
         ForEachServiceIndex(
            ds, host, false, "Failed to open cleanup index, datastore '%1', serviceId '%2', host '%3'", errors,
            [&](const std::string& serviceId, CleanupIndex& index) {
               Log(Logger::LEVEL_VERBOSE, "Starting cleanup index stamp on datastore '%1', serviceId '%2', host '%3'",
                   ds, serviceId, host);
               int64_t token = 0;
               // Acquiring the lease again is the stamp itself; the token goes unused because
               // nothing is written to the index's groups.
               TavError err = index.AcquireLease(DbSettings::CleanupDefaultOwnerLeaseTermSec(), true, token);
               if (err) {
                  errors.Append(
                     err.Comment("Could not acquire cleanup index lease datastore '%1', serviceId '%2' host '%3'", ds,
                                 serviceId, host));
               }
            });
      }
      result = errors.SummaryError();
   }
   // The pass arranges its own successor on success and failure alike; leaving without this call
   // would end the stamping for good. An error, maintenance included, shortens or changes the wait
   // to the retry interval.
   After(result ? PersistentCleanupOptions::cfgCleanupPeriodicErrorRetry
                : DbSettings::CleanupDefaultOwnerLeaseTermSec() / 2,
         [] { return OnCleanupIndexStamp(); });
   return result;
}

TavError PersistentCleanup::OnCleanupIndexTakeover()
{
   const std::string host = HostId();
   std::set<std::string> datastores;
   TavError result = PassDatastores(
      host, "Host is in maintenance mode, skipping CleanupIndex takeover check",
      "Failed to get datastore list for host '%1' while trying to perform cleanup index takeover", datastores);
   if (!result) {
      TavErrorSet errors;
      std::set<std::string> adopted;
      for (const std::string& ds : datastores) {
         ForEachServiceIndex(
            ds, host, true, "Failed to open destination cleanup index, datastore '%1', serviceId '%2', host '%3'",
            errors, [&](const std::string& serviceId, CleanupIndex& index) {
               Log(Logger::LEVEL_VERBOSE,
                   "Starting cleanup index takeover scan on datastore '%1', serviceId '%2', destination host '%3'", ds,
                   serviceId, host);
               uint32_t moved = 0;
               // moved is looked at even when err is set, since a takeover may fail partway after
               // some groups have already come over.
               TavError err = CleanupIndex::TakeOverForeignIndices(ds, serviceId, index, moved);
               Log(Logger::LEVEL_VERBOSE,
                   "Cleanup index takeover on datastore finished%1, datastore '%2', serviceId '%3', destination host "
                   "'%4', groups stolen (%5)",
                   err ? " with some errors" : " successfully", ds, serviceId, host, moved);
               errors.Append(err);
               if (moved > 0)
                  adopted.insert(ds);
            });
      }
      // The groups taken over are listed now, but their rows are neither counted nor running,
      // which the rescan makes good. The set holds each datastore once, even if several of its
      // services gained groups.
      if (!adopted.empty())
         errors.Append(RescanDatastores(adopted));
      result = errors.SummaryError();
   }
   // By default the next pass comes after 43200 seconds, or after 60 if this one met an error or
   // the host was in maintenance.
   After(result ? PersistentCleanupOptions::cfgCleanupPeriodicErrorRetry
                : PersistentCleanupOptions::cleanupIndexTakeoverIntervalSec,
         [] { return OnCleanupIndexTakeover(); });
   return result;
}

// ---- the storage manager's queries ---------------------------------------------------

TavError PersistentCleanup::GetCleanupDatastores(const std::string& serviceId, std::set<std::string>& out)
{
   const std::string host = HostId();
   std::set<std::string> datastores;
   TavError err = PersistentCleanupServices::Get().localDatastores(datastores);
   if (err)
      return err.Comment("While getting persistent cleanup datastores");
   TavErrorSet errors;
   // All groups add to the same set, and a failure does not stop the rest. When an error is
   // returned, out may therefore still hold the names found elsewhere.
   for (const std::string& ds : datastores)
      ForEachOwnIndexGroup(ds, serviceId, host, errors, [&out](DistDb& db) { return db.GetDsPathList(out); });
   return errors.SummaryError();
}

TavError PersistentCleanup::RemoveDsPathCleanups(const std::string& serviceId, const std::set<std::string>& dsPaths)
{
   const std::string host = HostId();
   std::map<std::string, std::vector<std::string>> byDatastore;
   TavErrorSet errors;
   for (const std::string& text : dsPaths) {
      // "[ds] rel/path" or a datastore name alone.
      std::string ds = text;
      if (!text.empty() && text[0] == '[') {
         const size_t close = text.find(']');
         if (close == std::string::npos) {
            // An unclosed bracket spoils only its own entry; the remaining paths are still
            // processed and the error is returned at the end.
            errors.Append(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("Cannot parse path %1", text));
            continue;
         }
         // For "[ds1] vm/a" the bracket closes at position 4, so three characters from position 1
         // give "ds1".
         ds = text.substr(1, close - 1);
      }
      byDatastore[ds].push_back(ds);
   }
   for (const auto& entry : byDatastore) {
      const std::vector<std::string>& names = entry.second;
      ForEachOwnIndexGroup(entry.first, serviceId, host, errors,
                           [&names](DistDb& db) { return db.RemovePersistentCleanupsForDsPaths(names); });
   }
   return errors.SummaryError();
}

} // namespace TavServer
