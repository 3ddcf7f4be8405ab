/*
 * Keeps the process's table of hosts and its use-counted datastores, and publishes both as
 * managed-object lists. CreateStorageManager puts the manager in a process-wide slot, installs
 * hooks through which the host, replica and disk-copy code call back into it, creates the local
 * host and starts a repeating duplicate-folder check. A datastore enters with its first use and
 * leaves with its last, and the storage map changes under the same locks. Code that needs both the
 * manager's own lock and the datastores lock takes its own first. Cleanup empties both tables and
 * sets a flag so that late releases are still accepted.
 */
#include "server/mgmt/StorageManagerImpl.h"

#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/olt/Olt.h"
#include "platform/zulat/Fault.h"
#include "server/core/LocalHostConnection.h"
#include "server/core/OpIdUtil.h"
#include "server/db/DatastoreRootDir.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/host/HostCreds.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "server/image/RecoveryFileWriter.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/PersistentCleanup.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/mgmt/StorageManagerImplOptions.h"
#include "server/replica/ReplicaServices.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"
#include "shared/InstanceSlot.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::StorageManagerLog(), level, fmt, args...);
}

// Reports an error to the managed-object caller as an exception. The second throw keeps the
// noreturn promise: control cannot run off the end even if ThrowZulatExc came back.
[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   throw Kernix::InvalidStateException("unreachable");
}

// Filled by CreateStorageManager and read through GetIfCreated. The periodic check also compares
// itself with this slot to learn whether it is still the current manager.
InstanceSlot<StorageManagerImpl> g_instance;

// Property names under which additions and removals are recorded. In this code each such record is
// made while the manager's own write lock is held.
constexpr const char* kEnabledHosts = "enabledHostsList[]";
constexpr const char* kExpectedDatastores = "expectedDatastoresList[]";

} // namespace

StorageManagerImpl::StorageManagerImpl(Kernix::Ref<StorageMap> storageMap)
   : TavServerManagedObjectImpl(kMoId, LockRank::STORAGEMANAGER),
     _storageMap(std::move(storageMap)),
     _hostsLock(new RankRWLockableObjectImpl()),
     _datastoresLock(new RankRWLockableObjectImpl())
{}

Kernix::Ref<StorageManagerImpl> StorageManagerImpl::Get()
{
   // GetIfCreated returns null before start-up has filled the slot; here that is a broken
   // precondition and ends in an assertion.
   Kernix::Ref<StorageManagerImpl> m = GetIfCreated();
   if (!m)
      Kernix::AssertFailed("_storageManager != nullptr", __FILE__, __LINE__);
   return m;
}

Kernix::Ref<StorageManagerImpl> StorageManagerImpl::GetIfCreated() { return g_instance.Get(); }

Kernix::Ref<Zulat::MoRef> StorageManagerImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

// ---- the managed-object interface ---------------------------------------------

void StorageManagerImpl::GetEnabledHostsList(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   MoCallContext call;
   result = new Zulat::DataArray<Zulat::MoRef>();
   // The read lock keeps the table still while it is walked. The references come out in ascending
   // order of host id, because the table is an ordered map.
   Kernix::System::ScopedReadLock lock(*_hostsLock);
   for (const auto& entry : _hosts)
      result->items.emplace_back(entry.second->_GetRef());
}

void StorageManagerImpl::GetExpectedDatastoresList(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   MoCallContext call;
   result = new Zulat::DataArray<Zulat::MoRef>();
   Kernix::System::ScopedReadLock lock(*_datastoresLock);
   for (const auto& entry : _configuredDatastores)
      result->items.emplace_back(entry.second->_GetRef());
}

void StorageManagerImpl::EnableHost(Tav::Replica::HostSpec*, Kernix::Ref<Zulat::MoRef>&)
{
   MoCallContext call;
   // This interface refuses the call whatever the spec says, so the result is left untouched.
   // Hosts enter the table through CreateHost.
   Throw(TavError::NewTav(TavErrorCode::NotImplemented).Comment("EnableHost not allowed on ZULAT endpoints"));
}

void StorageManagerImpl::EnableHostAsync(Tav::Replica::HostSpec*, Kernix::Ref<Zulat::MoRef>&)
{
   MoCallContext call;
   Throw(TavError::NewTav(TavErrorCode::NotImplemented).Comment("EnableHostAsync not allowed on ZULAT endpoints"));
}

void StorageManagerImpl::GetOrphanedDsPathsFromPersistanceCleanups(Kernix::Ref<Zulat::Array<std::string>>& result)
{
   MoCallContext call;
   std::set<std::string> datastores;
   // The cleanup records are read before the datastores lock is taken, so the lock covers just the
   // comparison below.
   TavError err = PersistentCleanup::GetCleanupDatastores(GetSessionUser(), datastores);
   if (err)
      Throw(err.Comment("Unable to retrieve dsPaths from PersistentCleanups."));
   result = new Zulat::Array<std::string>();
   Kernix::System::ScopedReadLock lock(*_datastoresLock);
   // Orphaned means named by a cleanup record but not configured now. With records for ds1 and ds2
   // and only ds1 configured, the result is ds2.
   for (const std::string& ds : datastores) {
      if (_configuredDatastores.count(ds) == 0)
         result->values.push_back(ds);
   }
}

void StorageManagerImpl::DeleteDsFromPersistanceCleanups(Zulat::Array<std::string>* dsPaths)
{
   MoCallContext call;
   // A null list is treated as an empty one: both checks below pass and the removal runs with an
   // empty set.
   const std::vector<std::string> names = dsPaths != nullptr ? dsPaths->values : std::vector<std::string>();
   // A name from the caller becomes a path below the volumes root: only plain
   // datastore names go on.
   for (const std::string& ds : names) {
      if (TavError err = Path::ValidateDatastoreName(ds))
         Throw(err.SetPrimitiveArgument("invalidProperty", "dsPaths").Comment("Datastore name '%1' is not valid", ds));
   }
   {
      // This check covers the whole list before anything is removed. If ds1 is free and ds2 is
      // configured, the call throws for ds2 and the records of ds1 stay too.
      Kernix::System::ScopedReadLock lock(*_datastoresLock);
      for (const std::string& ds : names) {
         if (_configuredDatastores.count(ds) != 0) {
            TavError err = TavError::NewTav(TavErrorCode::DatastoreInUse);
            err.SetDatastore(ds);
            Throw(err.Comment("Datastore file %1 cannot be removed from PersistentCleanups", ds));
         }
      }
   }
   // The set folds repeated names into one.
   TavError err =
      PersistentCleanup::RemoveDsPathCleanups(GetSessionUser(), std::set<std::string>(names.begin(), names.end()));
   if (err)
      Throw(err);
}

// ---- hosts ----------------------------------------------------------------------

Kernix::Ref<HostImpl> StorageManagerImpl::GetHost(const std::string& hostId)
{
   // An unknown id gives null. The returned reference is copied under the lock, so the host object
   // stays alive for the caller even if it is removed from the table right after.
   Kernix::System::ScopedReadLock lock(*_hostsLock);
   auto it = _hosts.find(hostId);
   return it == _hosts.end() ? Kernix::Ref<HostImpl>() : it->second;
}

Kernix::Ref<HostImpl> StorageManagerImpl::CreateHost(const Tav_UUID& groupId, const HostCredsSpec& spec)
{
   Kernix::Ref<HostImpl> host(new HostImpl(spec));
   {
      // The lookup and the insertion share one write lock, so of two concurrent calls with the
      // same id one inserts and the other gets null.
      Kernix::System::ScopedWriteLock lock(*_hostsLock);
      if (_hosts.count(host->GetId()) != 0)
         return nullptr;
      _hosts[host->GetId()] = host;
      _hostGroups[host->GetId()].insert(::ToString(groupId));
      RegisterServerObject(host.get());
   }
   // Runs after the hosts lock is released, so other threads can use the table meanwhile. GetHost
   // can already return this host before Init has finished.
   host->Init();
   // The local host gets its own pointer and no enabled-hosts record. For other hosts the record
   // needs the manager's own lock, which ranks before the hosts lock, so it is taken only once the
   // hosts lock has been let go.
   if (host->GetId() == StorageMap::kLocalHostId) {
      Kernix::System::ScopedWriteLock lock(*_hostsLock);
      _localHost = host;
   } else {
      Kernix::System::ScopedWriteLock lock(*this);
      RecordAdd(kEnabledHosts, host->_GetRef()->GetId());
   }
   return host;
}

void StorageManagerImpl::RemoveHost(HostImpl* host)
{
   const std::string id = host->GetId();
   TavErrorSet dbErrors;
   {
      Kernix::System::ScopedWriteLock lock(*_hostsLock);
      auto it = _hosts.find(id);
      // A host already removed, by an earlier or a concurrent call, ends here without an error.
      if (it == _hosts.end())
         return;
      Kernix::Ref<HostImpl> keep = it->second;
      _hosts.erase(it);
      // The local host belongs to the placeholder group made at start-up, so no database is asked
      // to drop rows for it.
      if (id != StorageMap::kLocalHostId) {
         for (const std::string& group : _hostGroups[id]) {
            Tav_UUID gid;
            // The group ids are kept as text and turned back here. A failed conversion skips the
            // database call for that group; either kind of failure is collected, and the loop goes
            // on with the next group.
            TavError err = StringToGroupID(group, gid);
            if (!err)
               err = DistDb::RouteAnd(gid, [&id](DistDb& db) { return db.RemoveHost(id); });
            dbErrors.Append(err.Comment("Removing host %1 from the database of group %2", id, group));
         }
      }
      _hostGroups.erase(id);
      host->OnHostRemoved();
   }
   {
      // Taken after the hosts lock has been released, since the manager's own lock comes first in
      // the lock order.
      Kernix::System::ScopedWriteLock lock(*this);
      RecordRemove(kEnabledHosts, host->_GetRef()->GetId());
   }
   UnregisterServerObject(host);
   // The host is gone from every table before the database rows are
   // reported: a failure there must not leave a host that lookups still find.
   TavError err = dbErrors.SummaryError();
   if (err)
      Throw(err);
}

// ---- datastores -----------------------------------------------------------------

bool StorageManagerImpl::AddConfiguredDatastore(const std::string& datastore)
{
   {
      // Fast path: another use of a known datastore changes just its count, so the manager's own
      // lock is not needed.
      Kernix::System::ScopedWriteLock lock(*_datastoresLock);
      auto it = _configuredDatastores.find(datastore);
      if (it != _configuredDatastores.end()) {
         // The storage map must hold every datastore that is configured here; both are changed
         // under the datastores lock when one is added or removed.
         if (!_storageMap->ContainsDatastore(datastore))
            Kernix::AssertFailed("_storageMap->ContainsDatastore(uuid)", __FILE__, __LINE__);
         it->second->AddUse();
         return false;
      }
   }
   {
      // Creating the object also records a property change, which needs the manager's own lock,
      // taken first. Both locks were free for a moment, so another thread may have added the
      // datastore: the second lookup then counts a use instead of replacing that thread's object.
      Kernix::System::ScopedWriteLock own(*this);
      Kernix::System::ScopedWriteLock lock(*_datastoresLock);
      auto it = _configuredDatastores.find(datastore);
      if (it != _configuredDatastores.end()) {
         it->second->AddUse();
         return false;
      }
      Kernix::Ref<DatastoreImpl> object(new DatastoreImpl(datastore));
      // The creating call holds the first use. Two adds give a count of 2; the first removal
      // lowers it to 1 and the second takes the datastore away.
      object->AddUse();
      _configuredDatastores[datastore] = object;
      uint32_t caps = 0;
      TavError err = QueryDatastoreCapabilities(datastore, caps);
      // An unanswered query does not stop the datastore from being configured. Its capabilities
      // stay unknown, and KnownOrQueriedCapabilities asks again when they are wanted.
      if (err)
         err.Ignored(TavLogger::StorageManagerLog());
      else
         object->SetCapabilities(caps);
      _storageMap->AddDatastore(datastore);
      RegisterServerObject(object.get());
      RecordAdd(kExpectedDatastores, object->_GetRef()->GetId());
   }
   // Reached only by the call that made the object. The hosts are copied so that UpdateStorageMap
   // runs without the hosts lock, and the copied references keep them alive if they are removed
   // meanwhile.
   std::vector<Kernix::Ref<HostImpl>> hosts;
   {
      Kernix::System::ScopedReadLock lock(*_hostsLock);
      for (const auto& entry : _hosts)
         hosts.push_back(entry.second);
   }
   for (const auto& host : hosts)
      host->UpdateStorageMap();
   return true;
}

void StorageManagerImpl::AddConfiguredDatastores(const Datastores& datastores, std::set<std::string>& out)
{
   out.clear();
   // Tells a name repeated in the input from one configured earlier. For a, a, b with b already
   // configured, the second a returns false but is in created, so out holds just b. Each
   // occurrence still counts a use, so a ends with two.
   std::set<std::string> created;
   for (const std::string& ds : datastores) {
      if (AddConfiguredDatastore(ds))
         created.insert(ds);
      else if (created.count(ds) == 0)
         out.insert(ds);
   }
}

TavError StorageManagerImpl::EnsureDatastoreConfigured(const Path& path, uint32_t& capabilities)
{
   const std::string ds = path.Datastore();
   // Counts a use on every call, and the use remains even if the capability query below fails.
   // RemoveConfiguredDatastore gives it back.
   AddConfiguredDatastore(ds);
   return KnownOrQueriedCapabilities(ds, capabilities);
}

TavError StorageManagerImpl::KnownOrQueriedCapabilities(const std::string& datastore, uint32_t& out)
{
   Kernix::Ref<DatastoreImpl> object;
   {
      Kernix::System::ScopedReadLock lock(*_datastoresLock);
      auto it = _configuredDatastores.find(datastore);
      if (it == _configuredDatastores.end()) {
         TavError err = TavError::NewTav(TavErrorCode::StorageNotAccessible);
         err.SetDatastore(datastore);
         return err.Comment("Datastore %1 is not configured", datastore);
      }
      if (it->second->HasCapabilities()) {
         out = it->second->GetCapabilities();
         return TavError::NONE;
      }
      // The copied reference keeps the object alive once the lock is released for the query.
      object = it->second;
   }
   // The host may be remote and slow to answer: every other datastore user
   // would wait for it behind the lock.
   uint32_t caps = 0;
   TavError err = QueryDatastoreCapabilities(datastore, caps);
   // A failure leaves the object's capabilities unknown, so the next caller asks again.
   if (err)
      return err;
   // The datastore may have been removed during the query; the value then lands on an object the
   // table no longer holds, and the caller still gets its answer. Two threads may also query at
   // once, and the later one overwrites the stored mask.
   Kernix::System::ScopedWriteLock lock(*_datastoresLock);
   object->SetCapabilities(caps);
   out = caps;
   return TavError::NONE;
}

void StorageManagerImpl::RemoveConfiguredDatastores(const Datastores& datastores)
{
   // Gives back one use per entry, so a name listed twice loses two uses, matching what
   // AddConfiguredDatastores counted.
   for (const std::string& ds : datastores)
      RemoveConfiguredDatastore(ds);
}

void StorageManagerImpl::RemoveConfiguredDatastore(const std::string& datastore)
{
   {
      Kernix::System::ScopedWriteLock lock(*_datastoresLock);
      auto it = _configuredDatastores.find(datastore);
      if (it == _configuredDatastores.end() && _datastoresDropped) {
         // A holder that outlived the stop's wait: the datastore is gone
         // with every other.
         Log(Logger::LEVEL_INFO, "Datastore %1 released after the stop dropped the datastores", datastore);
         return;
      }
      // Before Cleanup has run, releasing a datastore that is not configured means the uses are
      // out of balance, and it ends in an assertion.
      if (it == _configuredDatastores.end())
         Kernix::AssertFailed("dsMapIter != _configuredDatastores.end()", __FILE__, __LINE__);
      // Any use but the last is given back under this lock alone. The last one is left untouched
      // here, because dropping the object needs the manager's own lock as well, and that must be
      // taken first.
      if (it->second->GetUseCount() != 1) {
         it->second->RemoveUse();
         return;
      }
   }
   Kernix::Ref<DatastoreImpl> removed;
   {
      Kernix::System::ScopedWriteLock own(*this);
      Kernix::System::ScopedWriteLock lock(*_datastoresLock);
      // Looked up afresh, since the table may have changed while no lock was held, even through
      // Cleanup.
      auto it = _configuredDatastores.find(datastore);
      if (it == _configuredDatastores.end() && _datastoresDropped)
         return;
      if (it == _configuredDatastores.end())
         Kernix::AssertFailed("dsMapIter != _configuredDatastores.end()", __FILE__, __LINE__);
      it->second->RemoveUse();
      // Another thread may have added a use between the two blocks. The count then went from 1 to
      // 2, RemoveUse brings it back to 1, and the datastore stays configured.
      if (!it->second->IsUnused())
         return;
      // Holds the object past the erase, so that it can be unregistered after both locks are
      // released.
      removed = it->second;
      _configuredDatastores.erase(it);
      _storageMap->RemoveDatastore(datastore);
      RecordRemove(kExpectedDatastores, removed->_GetRef()->GetId());
   }
   UnregisterServerObject(removed.get());
   Log(Logger::LEVEL_INFO, "Datastore %1 removed from the storage manager.", datastore);
}

TavError StorageManagerImpl::GetDatastoreCapabilities(const std::string& datastore, uint32_t& out)
{
   return KnownOrQueriedCapabilities(datastore, out);
}

void StorageManagerImpl::RefreshDatastoreConnectivity()
{
   Log(Logger::LEVEL_VERBOSE, "Refreshing datastore connectivity");
   // The storage map is asked while the datastores lock is held, which follows the lock order: the
   // storage map's lock comes last.
   Kernix::System::ScopedReadLock lock(*_datastoresLock);
   for (const auto& entry : _configuredDatastores)
      entry.second->SetAccessible(_storageMap->DatastoreHasHost(entry.first));
}

void StorageManagerImpl::PeriodicDuplicateCheck(bool scheduled)
{
   Log(Logger::LEVEL_VERBOSE, "Performing periodic duplicate folder check");
   StorageMap::DatastoreSet datastores;
   TavError err = _storageMap->GetHostDatastores(StorageMap::kLocalHostId, datastores);
   // A failed lookup is logged and skips this round's check, but the timer below is still set, so
   // the next round tries again.
   if (err) {
      err.Comment("While loading hosts from database").Ignored(TavLogger::StorageManagerLog());
   } else {
      if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get()) {
         for (const std::string& ds : datastores) {
            // A datastore the cache already knows is left alone. One it lacks is rescanned on its
            // own, and a failure there does not hold up the others.
            if (maps->HasDatastore(ds))
               continue;
            Log(Logger::LEVEL_INFO, "Found datastore %1 with zero groups, rescanning for possible mappings.", ds);
            maps->PartialRescan({ds}).Ignored(TavLogger::StorageManagerLog());
         }
      }
      // The scheduled argument matters only to this call; the first run and the timed ones alike
      // go on to set the next timer.
      DatastoreRootDir::CheckDuplicateServiceDirs(datastores, scheduled).Ignored(TavLogger::StorageManagerLog());
   }
   // Seconds to microseconds, with at least one second so that a zero or negative option cannot
   // make the check spin. The 64-bit multiplication matters: 3600 seconds is 3,600,000,000, more
   // than a signed 32-bit number holds.
   const uint64_t delayUs =
      static_cast<uint64_t>(std::max(StorageManagerImplOptions::hostDupFolderCheckFrequency, 1)) * 1000000ull;
   // The timer's own reference keeps the manager alive until it fires.
   Kernix::Ref<StorageManagerImpl> self(this);
   Kernix::Ref<Kernix::System::ScheduledItem> item;
   ScheduleTimerPreservingOpId(
      [self] {
         // Once the slot holds another manager or none, the timer does nothing and sets no
         // successor, which ends the chain.
         if (GetIfCreated().get() == self.get())
            self->PeriodicDuplicateCheck(true);
      },
      delayUs, item);
}

void StorageManagerImpl::Cleanup()
{
   Log(Logger::LEVEL_INFO, "Cleaning up all hosts and datastores");
   // A recovery file being written holds its datastore until the file is in
   // place: its release must find the datastore still configured.
   if (!CloseStorageDatastoreReferences(std::chrono::seconds(10)))
      Log(Logger::LEVEL_WARNING, "Recovery file writes still hold their datastores; dropping the datastores anyway");
   std::map<std::string, Kernix::Ref<HostImpl>> hosts;
   {
      // The swap empties the table in one step, so lookups find no host from here on. The local
      // map keeps the hosts alive until they are unregistered, outside the lock.
      Kernix::System::ScopedWriteLock lock(*_hostsLock);
      hosts.swap(_hosts);
      _localHost = nullptr;
      for (auto& entry : hosts)
         entry.second->OnHostRemoved();
   }
   for (auto& entry : hosts)
      UnregisterServerObject(entry.second.get());
   // Held to the end of the function, so the emptied table and the flag appear together. A late
   // RemoveConfiguredDatastore sees either its entry or the flag, and does not run into the
   // assertion.
   Kernix::System::ScopedWriteLock lock(*_datastoresLock);
   for (auto& entry : _configuredDatastores)
      UnregisterServerObject(entry.second.get());
   _configuredDatastores.clear();
   _datastoresDropped = true;
}

// ---- start ----------------------------------------------------------------------

TavError CreateStorageManager()
{
   Kernix::Ref<StorageManagerImpl> manager(new StorageManagerImpl(StorageMap::Get()));
   // Must come before the hooks can be called and before the local host is made: the hooks go
   // through Get, which asserts while the slot is empty.
   g_instance.Exchange(manager);
   RegisterServerObject(manager.get());
   // The network file copies of every host run through this library.
   const int32_t oltTunables[7] = {-1, -1, -1, -1, -1, -1, -1};
   // A failure is logged and start-up continues, so the server still runs without network file
   // copies.
   if (Olt_Init(2, 0, 1, 0, oltTunables) != 0) {
      Log(Logger::LEVEL_ERROR, "The network file copy library could not be set up; copies will be refused");
   }

   // What the host objects and the data path ask of the storage manager and
   // the storage map.
   HostServices::Hooks hostHooks;
   hostHooks.updateHost = [](const std::string& host, const std::set<std::string>& datastores, uint32_t caps,
                             bool force) { StorageMap::Get()->UpdateHost(host, datastores, caps, force); };
   hostHooks.hostReaches = [](const std::string& host, const std::vector<std::string>& datastores) {
      return StorageMap::Get()->HostCanAccessDatastores(host, datastores);
   };
   // Like most hooks below, it looks the manager up at the time of the call instead of holding a
   // reference, so the hooks do not keep it alive.
   hostHooks.removeHost = [](HostImpl* host) { StorageManagerImpl::Get()->RemoveHost(host); };
   // Installed before CreateHost below, so the hooks are in place when the local host's Init runs.
   HostServices::Install(hostHooks);
   StorageManagerHooks storageHooks;
   storageHooks.localHostReaches = [](const std::string& ds) { return StorageMap::Get()->LocalHostReaches(ds); };
   storageHooks.queryDatastoreCapacity = [](const std::string& ds, uint64_t& capacity, uint64_t& freeBytes) {
      return StorageManagerImpl::Get()->QueryDatastoreCapacity(ds, capacity, freeBytes);
   };
   storageHooks.getDiskHostRequirement = [](const Path& disk, bool, uint32_t& requirement) {
      return StorageManagerImpl::Get()->GetDiskHostRequirement(disk, requirement);
   };
   storageHooks.forgetHostAffinityOnError = &StorageManagerImpl::ForgetHostAffinityOnError;
   StorageManagerHooks::Install(storageHooks);
   ReplicaServices::Hooks groupHooks;
   // Drops the returned flag: the replica code counts a use but does not learn whether this call
   // made the datastore.
   groupHooks.addConfiguredDatastore = [](const std::string& ds) {
      StorageManagerImpl::Get()->AddConfiguredDatastore(ds);
   };
   groupHooks.removeConfiguredDatastore = [](const std::string& ds) {
      StorageManagerImpl::Get()->RemoveConfiguredDatastore(ds);
   };
   groupHooks.datastoreCapabilities = [](const std::string& ds, uint32_t& caps) {
      return StorageManagerImpl::Get()->GetDatastoreCapabilities(ds, caps);
   };
   groupHooks.localHostReaches = [](const std::string& ds) { return StorageMap::Get()->LocalHostReaches(ds); };
   ReplicaServices::Install(groupHooks);
   // What the disk copy, move and archive operations ask of the storage
   // manager.
   LroStorageServices::Hooks lroHooks;
   lroHooks.diskType = [](const Path& disk, bool wholeChain, FileSystemDisk::HierarchySummary& out) {
      return StorageManagerImpl::Get()->GetDiskType(disk, wholeChain, out);
   };
   // Turns each name into the root path of its datastore, keeping the order, since the first two
   // entries are the source and the destination. The first invalid name ends the call before any
   // copy is started.
   lroHooks.copy = [](const std::vector<std::string>& datastores, const std::vector<Olt::CopySpec>& specs,
                      const LroStorageServices::CopyProgressFn& progress, bool allowCrossHost) {
      std::vector<Path> roots;
      for (const std::string& ds : datastores) {
         roots.emplace_back(ds, std::string());
         if (TavError err = roots.back().GetError())
            return err.Comment("Datastore name '%1' is not valid", ds);
      }
      return StorageManagerImpl::Get()->OltManagerCopy(roots, specs, progress, allowCrossHost);
   };
   lroHooks.hostRequirement = [](const Path& disk, uint32_t& capabilities, bool useNativeSnapshots) {
      // Zero means not known yet, so the requirement is worked out for every call and then
      // dropped; the caller gets just the capability bits.
      DiskHostRequirement requirement = 0;
      return StorageManagerImpl::Get()->GetHostCapabilitiesForDisk(disk, requirement, useNativeSnapshots, capabilities);
   };
   lroHooks.addConfiguredDatastore = [](const std::string& ds) {
      StorageManagerImpl::Get()->AddConfiguredDatastore(ds);
   };
   lroHooks.removeConfiguredDatastore = [](const std::string& ds) {
      StorageManagerImpl::Get()->RemoveConfiguredDatastore(ds);
   };
   // The prunes' disk operations: the local host's, refused while it is in
   // maintenance mode.
   lroHooks.combine = [](const Path& child, const Path& parent, std::function<void(TavError)> completion,
                         FileSystemDisk::ProgressFn progress) {
      StorageManagerImpl::Get()->CombineDisks(child, parent, std::move(completion), std::move(progress));
   };
   lroHooks.reparent = [](const Path& child, const Path& newParent, const FileSystemDisk::ProgressFn& progress) {
      return StorageManagerImpl::Get()->ReparentDisk(child, newParent, progress);
   };
   lroHooks.revertChild = [](const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress) {
      return StorageManagerImpl::Get()->RevertChildDisk(child, parent, progress);
   };
   lroHooks.deleteDisk = [](const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                            const FileSystemDisk::ProgressFn& progress) {
      return StorageManagerImpl::Get()->DeleteDisk(disk, 0, params, progress);
   };
   // Passing true deletes through this server's own file system and not the agent.
   lroHooks.deleteFile = [](const Path& file) { return StorageManagerImpl::Get()->DeleteFile(file, true); };
   lroHooks.replaceFile = [](const Path& source, const Path& destination) {
      return StorageManagerImpl::Get()->ReplaceFile(source, destination);
   };
   LroStorageServices::Install(lroHooks);
   // The listener ignores the list it is given and refreshes the flag of every configured
   // datastore.
   StorageMap::Get()->SetConnectivityListener(
      [](const std::vector<std::string>&) { StorageManagerImpl::Get()->RefreshDatastoreConnectivity(); });

   HostCredsSpec local;
   local.hostId = StorageMap::kLocalHostId;
   local.addresses = "localhost";
   local.isLocalHost = true;
   Tav_UUID fakeGroup;
   // CreateHost needs a group id, and the local host belongs to no real group. If this conversion
   // fails, start-up returns with the manager in its slot but without a local host or a periodic
   // check.
   TavError err = StringToGroupID("fake-group", fakeGroup);
   if (err)
      return err;
   manager->CreateHost(fakeGroup, local);
   // True while the table holds the local host; it turns false after Cleanup has emptied the
   // table.
   LocalHostConnection::SetProbe(
      [] { return static_cast<bool>(StorageManagerImpl::Get()->GetHost(StorageMap::kLocalHostId)); });
   StorageMap::DatastoreSet datastores;
   err = StorageMap::Get()->GetHostDatastores(StorageMap::kLocalHostId, datastores);
   if (!err) {
      // The full rescan comes before the first check, so datastores whose groups it finds are not
      // rescanned one by one there. Its own failure is logged and does not fail start-up.
      if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get())
         maps->Rescan(datastores).Ignored(TavLogger::StorageManagerLog());
   }
   // Runs even when the datastores could not be loaded, so the timer is set and later rounds can
   // recover; the load error is still returned below.
   manager->PeriodicDuplicateCheck(false);
   return err ? err.Comment("While loading hosts from database") : TavError::NONE;
}

} // namespace TavServer
