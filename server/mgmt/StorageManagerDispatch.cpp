// The storage manager's work on a capable host: the host look-up through the
// storage map, the dispatch with per-directory host affinity and retries on
// other hosts, the datastore capacity, and a disk's host requirement.
#include "server/mgmt/StorageManagerImpl.h"

#include "platform/kernix/Logger.h"
#include "platform/olt/Olt.h"
#include "server/core/RetryHelper.h"
#include "server/host/HostImpl.h"
#include "server/mgmt/StorageManagerImplOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::StorageManagerLog(), level, fmt, args...);
}

// The process's affinity picker: work on files of one directory lands on one
// host where it can.
Kernix::Ref<HostPicker> AffinityPicker()
{
   // One picker for the whole process, so a host chosen for a directory by one operation can be
   // found again by the next. It is never deleted.
   static Kernix::Ref<HostPicker>* picker = new Kernix::Ref<HostPicker>(new AffinityHostPicker());
   return *picker;
}

// Sets the thread's affinity context for the scope, and restores it.
class AffinityScope {
public:
   // The context is the parent directory of the path, so two files in the same directory give the
   // same context. The context that was set before goes into _previous, which lets scopes nest.
   explicit AffinityScope(const Path& path) { SetHostAffinityContext(path.Dirname().BracketPath(), &_previous); }
   ~AffinityScope() { SetHostAffinityContext(_previous); }
   AffinityScope(const AffinityScope&) = delete;
   AffinityScope& operator=(const AffinityScope&) = delete;

private:
   std::string _previous;
};

} // namespace

// Refuses work while the local host is in maintenance mode. An unknown local host is no reason to
// refuse: the result is then NONE. The error is flagged Retriable because the mode can end.
TavError StorageManagerImpl::MaintenanceGuard()
{
   Kernix::Ref<HostImpl> local;
   {
      Kernix::System::ScopedReadLock lock(*_hostsLock);
      // The reference is copied under the read lock and used after it is released; it keeps the
      // host alive even if _localHost is replaced meanwhile.
      local = _localHost;
   }
   if (local && local->IsInMaintenanceMode()) {
      TavError err = TavError::NewTav(TavErrorCode::NoCapableHost);
      err.SetFlag(TavErrorFlag::Retriable);
      return err.Comment("Local host is in maintenance mode");
   }
   return TavError::NONE;
}

// Finds a host that reaches the path's datastore with the required capabilities. The storage map
// gives only an id, and the host may be removed before GetHost looks it up, so the pick is
// repeated up to hostOpTries times. An error from PickHost ends the search at once, and out is set
// only on success.
TavError StorageManagerImpl::FindHostForDatastores(const Path& path, HostCapabilities required, HostPicker* picker,
                                                   Kernix::Ref<HostImpl>& out)
{
   const int tries = StorageManagerImplOptions::hostOpTries;
   for (int i = 0; i < tries; ++i) {
      std::string hostId;
      TavError err = _storageMap->PickHost({path.Datastore()}, required, picker, hostId);
      if (err) {
         err.SetPath(path);
         return err;
      }
      Kernix::Ref<HostImpl> host = GetHost(hostId);
      if (host) {
         // A host in maintenance mode ends the search; no further pick is made here.
         if (host->IsInMaintenanceMode()) {
            return TavError::NewTav(TavErrorCode::StorageNotAccessible).Comment("Host %1 in maintenance mode", hostId);
         }
         out = host;
         return TavError::NONE;
      }
      Log(Logger::LEVEL_WARNING, "Can't access datastore %1 through host %2. Host %2 has been deleted.",
          path.Datastore(), hostId);
   }
   return TavError::NewTav(TavErrorCode::StorageNotAccessible)
      .Comment("Too many host config operations. Retried host lookup %1 times", tries)
      .Comment("Couldn't find host for datastore %1", path.Datastore());
}

// Like FindHostForDatastores, but one host must reach both datastores. An error from PickHost
// carries the source path only. OltManagerCopyMulti takes any failure here as a sign that two
// hosts are needed.
TavError StorageManagerImpl::FindHostForTwoDatastores(const Path& source, const Path& destination,
                                                      HostCapabilities required, HostPicker* picker,
                                                      Kernix::Ref<HostImpl>& out)
{
   const int tries = StorageManagerImplOptions::hostOpTries;
   for (int i = 0; i < tries; ++i) {
      std::string hostId;
      TavError err = _storageMap->PickHost({source.Datastore(), destination.Datastore()}, required, picker, hostId);
      if (err) {
         err.SetPath(source);
         return err;
      }
      Kernix::Ref<HostImpl> host = GetHost(hostId);
      if (host) {
         out = host;
         return TavError::NONE;
      }
      Log(Logger::LEVEL_WARNING, "Can't access datastores (%1, %2) through host %3. Host %3 has been deleted.",
          source.Datastore(), destination.Datastore(), hostId);
   }
   return TavError::New()
      .Comment("Too many host config operations. Retried host lookup %1 times", tries)
      .Comment("Couldn't find host for datastore %1 and %2", source.Datastore(), destination.Datastore());
}

// Runs op on a picked host and, as long as RetryHelper allows, again on another one. op may
// therefore run several times on different hosts, and should set its caller's results only when it
// succeeds. second is null for work on one datastore; otherwise the host must reach both. The
// operations can capture locals by reference, since op is not used after the return.
TavError StorageManagerImpl::DispatchToHost(const std::string& name, const HostOperation& op, const Path& first,
                                            const Path* second, HostCapabilities required)
{
   TavError err = MaintenanceGuard();
   if (err)
      return err;
   // A path a caller built from outside input may be ill-formed.
   for (const Path* p : {&first, second}) {
      // Checked before the affinity scope below, which takes the directory of the first path.
      if (p != nullptr && !p->IsValid())
         return p->GetError().SetCode(TavErrorCode::InvalidArgument).Comment("Failed to %1", name);
   }
   // Set before the first pick and kept for all retries, so each pick is made in the context of
   // the first path's directory.
   AffinityScope affinity(first);
   Kernix::Ref<HostPickerFilter> filter = CreateHostPickerFilter(AffinityPicker(), false);
   RetryHelper retry;
   RetryHelper::Init(retry);
   // The hosts tried before the last one: the error given back names them all.
   std::vector<std::string> earlier;
   for (;;) {
      Kernix::Ref<HostImpl> host;
      err = second == nullptr ? FindHostForDatastores(first, required, filter.get(), host)
                              : FindHostForTwoDatastores(first, *second, required, filter.get(), host);
      // A failed look-up is final: only errors of op itself go to RetryHelper.
      if (err)
         return err.Comment("Failed to find host to %1", name);
      const std::string hostId = host->GetId();
      Log(Logger::LEVEL_TRIVIA, "Dispatching operation (%1) to host %2 with caps %3", name, hostId,
          HostCapabilitiesToString(required));
      err = op(*host);
      if (!err)
         return TavError::NONE;
      // Each attempt replaces err, so the earlier hosts are added anew. After failures on h1 and
      // h2, an error on h3 gets comments for h1, h2 and h3, in that order.
      for (const std::string& h : earlier)
         err.Comment("%1 on %2", name, h);
      err.Comment("%1 on %2", name, hostId);
      if (!RetryHelper::Retry(retry, err))
         return err;
      earlier.push_back(hostId);
      // Must come before the next look-up, which would otherwise be free to pick the host that has
      // just failed.
      filter->Avoid(hostId);
      Log(Logger::LEVEL_INFO, "Operation (%1) failed to host %2 with connection error, retrying", name, hostId);
   }
}

TavError StorageManagerImpl::QueryDatastoreCapacity(const std::string& datastore, uint64_t& capacity,
                                                    uint64_t& freeBytes)
{
   // A path with an empty file part stands for the datastore itself. It checks the name and gives
   // DispatchToHost a path to pick a host by.
   const Path root(datastore, std::string());
   TavError err = root.GetError();
   if (err)
      return err;
   return DispatchToHost(
      "query datastore capacity",
      [&](HostImpl& host) {
         // Filled through locals, so a failed attempt leaves the caller's values as they were.
         int64_t cap = 0, free = 0;
         TavError e = host.GetDatastoreCapacity(datastore, cap, free);
         if (!e) {
            capacity = static_cast<uint64_t>(cap);
            freeBytes = static_cast<uint64_t>(free);
         }
         return e;
      },
      root, nullptr, 0);
}

// Passing the destination as the second path makes the dispatch look for a host that reaches both
// datastores. The affinity follows the source's directory.
TavError StorageManagerImpl::MoveFile(const Path& source, const Path& destination)
{
   return DispatchToHost(
      "move file", [&](HostImpl& host) { return host.MoveFile(source, destination); }, source, &destination, 0);
}

TavError StorageManagerImpl::MakeNewDirectory(const Path& path, bool createParents)
{
   return DispatchToHost(
      "make directory", [&](HostImpl& host) { return host.MakeDirectory(path, createParents); }, path, nullptr, 0);
}

// The list names the source first and the destination second; a single entry means a copy within
// one datastore. It must not be empty, and entries after the second are not used.
TavError StorageManagerImpl::OltManagerCopy(const std::vector<Path>& datastores,
                                            const std::vector<Olt::CopySpec>& specs, const CopyProgress& progress,
                                            bool allowMultipleHosts)
{
   // Checked here because OltManagerCopyMulti picks its hosts itself and does not pass through
   // DispatchToHost, which has this guard.
   TavError err = MaintenanceGuard();
   if (err)
      return err;
   if (datastores.empty())
      Kernix::AssertFailed("datastores.size() > 0", __FILE__, __LINE__);
   if (datastores.size() == 1)
      return OltManagerCopySingle(datastores.front(), specs, progress, 0);
   return OltManagerCopyMulti(datastores, specs, progress, 0, allowMultipleHosts);
}

TavError StorageManagerImpl::OltManagerCopySingle(const Path& datastore, const std::vector<Olt::CopySpec>& specs,
                                                  const CopyProgress& progress, HostCapabilities required)
{
   return DispatchToHost(
      "olt-manager copy single datastore",
      [&](HostImpl& host) {
         // Source and destination are the same datastore, and the host is passed as its own
         // destination.
         HostImpl::Datastores involved{datastore.Datastore(), datastore.Datastore()};
         return host.OltManagerCopy(involved, specs, progress, &host);
      },
      datastore, nullptr, required);
}

// Each round first looks for one host that reaches both datastores. Failing that, and if allowed,
// it takes a source host and a destination host, and the source host connects to the other with a
// ticket. A failed copy or ticket request starts a new round with the hosts involved avoided, for
// as long as RetryHelper agrees.
TavError StorageManagerImpl::OltManagerCopyMulti(const std::vector<Path>& datastores,
                                                 const std::vector<Olt::CopySpec>& specs, const CopyProgress& progress,
                                                 HostCapabilities required, bool allowMultipleHosts)
{
   const Path& source = datastores.at(0);
   const Path& destination = datastores.at(1);
   AffinityScope affinity(source);
   Kernix::Ref<HostPickerFilter> sourceFilter = CreateHostPickerFilter(AffinityPicker(), false);
   // The affinity context belongs to the source directory, so the destination host is picked at
   // random instead.
   Kernix::Ref<HostPickerFilter> destinationFilter = CreateHostPickerFilter(CreateRandomPicker(), false);
   RetryHelper retry;
   RetryHelper::Init(retry);
   for (;;) {
      Kernix::Ref<HostImpl> sourceHost;
      Kernix::Ref<HostImpl> destinationHost;
      TavError err = FindHostForTwoDatastores(source, destination, required, sourceFilter.get(), sourceHost);
      if (!err) {
         Log(Logger::LEVEL_VERBOSE, "Move can be done using single host.");
         destinationHost = sourceHost;
      } else {
         Log(Logger::LEVEL_VERBOSE, "Move must be done using multiple hosts.");
         if (!allowMultipleHosts) {
            // The look-up's own error is replaced by this code, which lets the caller tell that
            // the copy would need two hosts.
            return TavError::NewTav(TavErrorCode::NoSingleHostForOlt)
               .Comment("Failed to find a single host for olt copy. source: %1, destination %2", source.BracketPath(),
                        destination.BracketPath());
         }
         // Only the source host needs the multi-host capability, as it is the one that runs the
         // copy.
         err = FindHostForDatastores(source, required | kHostCapOltMultiHost, sourceFilter.get(), sourceHost);
         if (err)
            return err.Comment("Failed to find source host to olt-manager copy multiple datastores.");
         err = FindHostForDatastores(destination, required, destinationFilter.get(), destinationHost);
         if (err)
            return err.Comment("Failed to find destination host to olt-manager copy multiple datastores.");
      }
      const std::string route = sourceHost->GetId() + " -> " + destinationHost->GetId();
      // A fresh copy for each round: the ticket and a cleared deferredZero apply to one
      // destination host and must not carry over to the next.
      std::vector<Olt::CopySpec> toSend = specs;
      if (sourceHost != destinationHost) {
         HostImpl::OltTicket ticket;
         err = destinationHost->GetOltSystemTicket(destination, ticket);
         if (err) {
            err.Comment("olt-manager copy multi datastore on %1", route);
            if (!RetryHelper::Retry(retry, err))
               return err;
            // Only the destination failed to give a ticket, so the source host stays available for
            // the next round.
            destinationFilter->Avoid(destinationHost->GetId());
            Log(Logger::LEVEL_INFO,
                "Operation (olt-manager copy multi datastore) failed to get OLT ticket for host %1, retrying",
                destinationHost->GetId());
            continue;
         }
         // Decided by the destination host's capabilities; without this one the option is removed
         // from each spec rather than sent.
         const bool deferredZero =
            (_storageMap->GetHostCapabilities(destinationHost->GetId()) & kHostCapOltDeferredZero) != 0;
         for (Olt::CopySpec& spec : toSend) {
            Olt::CnxSpec cnx;
            cnx.host = ticket.host;
            cnx.port = ticket.port;
            cnx.auth.ticket = ticket.sessionId;
            cnx.auth.sslThumbprint = ticket.sslThumbprint;
            spec.destination.cnx = cnx;
            if (!deferredZero)
               spec.options.deferredZero.reset();
         }
      }
      HostImpl::Datastores involved{source.Datastore(), destination.Datastore()};
      err = sourceHost->OltManagerCopy(involved, toSend, progress, destinationHost.get());
      if (!err)
         return TavError::NONE;
      err.Comment("olt-manager copy multi datastore on %1", route);
      if (!RetryHelper::Retry(retry, err))
         return err;
      // The error does not tell which side failed, so both are avoided. If one host h1 did the
      // whole copy, h1 goes into both filters.
      sourceFilter->Avoid(sourceHost->GetId());
      destinationFilter->Avoid(destinationHost->GetId());
      Log(Logger::LEVEL_INFO, "Operation (olt-manager copy multi datastore) failed to copy from host %1, retrying",
          sourceHost->GetId());
   }
}

TavError StorageManagerImpl::QueryDatastoreCapabilities(const std::string& datastore, uint32_t& capabilities)
{
   const Path root(datastore, std::string());
   TavError err = root.GetError();
   if (err)
      return err;
   return DispatchToHost(
      "get datastore capabilities",
      [&](HostImpl& host) {
         DatastoreCapabilities caps = 0;
         TavError e = host.GetDatastoreCapabilities(root.Datastore(), caps);
         if (!e)
            capabilities = caps;
         return e;
      },
      root, nullptr, 0);
}

// Asks the local host directly, without a dispatch or retries, and fails if there is none. The
// flag is handed on as it is; GetDiskHostRequirement tries true first and then false.
TavError StorageManagerImpl::GetDiskType(const Path& disk, bool flag, FileSystemDisk::HierarchySummary& out)
{
   TavError err = MaintenanceGuard();
   if (err)
      return err;
   Kernix::Ref<HostImpl> local;
   {
      Kernix::System::ScopedReadLock lock(*_hostsLock);
      local = _localHost;
   }
   if (!local)
      return TavError::NewTav(TavErrorCode::NoCapableHost).Comment("No local host");
   err = local->GetDiskType(disk, flag, out);
   // An unknown kind is turned into an error, so a caller that gets NONE can rely on diskKind
   // being known.
   if (!err && out.diskKind == FileSystemDisk::kDiskKindUnknown) {
      err = TavError::New();
      err.SetPath(disk);
      err.Comment("Unknown disk type.").Comment("On getting disk type.");
   }
   return err;
}

// Opens the disk from this process rather than through a host. The capacity is left untouched if
// the open fails.
TavError StorageManagerImpl::ProbeDiskCapacity(const Path& disk, uint64_t& capacity)
{
   Kernix::Ref<FileSystemDisk> fsDisk;
   TavError err = FileSystemDisk::Open(disk, 32775, fsDisk);
   if (err)
      return err.Comment("Probing disk capacity.");
   capacity = fsDisk->GetDiskLength();
   // The length has already been read, so a failed close is only logged.
   fsDisk->Close().Ignored(TavLogger::StorageManagerLog());
   return TavError::NONE;
}

// Copy-on-write takes the place of basic, while large is added to either. A disk with a native
// base and a capacity above kLargeDiskBytes gives kDiskReqCopyOnWrite | kDiskReqLarge; a capacity
// of exactly kLargeDiskBytes is not large.
DiskHostRequirement StorageManagerImpl::RequirementOf(const FileSystemDisk::HierarchySummary& kinds, const Path& disk,
                                                      uint64_t capacity)
{
   DiskHostRequirement req = kDiskReqBasic;
   // rfind with position 0 tests only the start of the string, so this is a prefix check.
   if (kinds.baseKind == FileSystemDisk::kDiskKindNative || kinds.deltaKind == FileSystemDisk::kDiskKindNative ||
       disk.FullPath().rfind(Path::VolumesRoot() + "nbox:", 0) == 0) {
      req = kDiskReqCopyOnWrite;
      Log(Logger::LEVEL_VERBOSE, "Setting disk host req to copyonwrite-snapshots. diskPath: %1", disk.FullPath());
   } else {
      Log(Logger::LEVEL_VERBOSE, "Setting disk host req to basic. diskPath: %1", disk.FullPath());
   }
   if (capacity > kLargeDiskBytes)
      req |= kDiskReqLarge;
   return req;
}

TavError StorageManagerImpl::GetDiskHostRequirement(const Path& disk, DiskHostRequirement& out)
{
   TavError err = MaintenanceGuard();
   if (err)
      return err;
   FileSystemDisk::HierarchySummary kinds;
   err = GetDiskType(disk, true, kinds);
   // Only a missing file or disk leads to the second query without the flag; other errors are
   // returned as they are.
   if (err && (err.Is(TavErrorClass::Tav, TavErrorCode::FileNotFound) ||
               err.Is(TavErrorClass::Tav, TavErrorCode::DiskNotFound))) {
      // Clears what the failed query may have left in the summary.
      kinds = FileSystemDisk::HierarchySummary();
      err = GetDiskType(disk, false, kinds);
   }
   if (err)
      return err;
   uint64_t capacity = 0;
   err = ProbeDiskCapacity(disk, capacity);
   if (err)
      return err;
   out = RequirementOf(kinds, disk, capacity);
   return TavError::NONE;
}

// Translates a requirement into host capabilities. Copy-on-write asks for a capability only when
// the path starts with the "qarn:" prefix: a large disk under "nbox:" gives kHostCapDisksOver64TB
// alone, and a basic one gives 0.
HostCapabilities StorageManagerImpl::CapabilitiesForRequirement(DiskHostRequirement requirement, const Path& disk)
{
   HostCapabilities caps = 0;
   if ((requirement & kDiskReqLarge) != 0)
      caps |= kHostCapDisksOver64TB;
   if ((requirement & kDiskReqCopyOnWrite) != 0 && disk.FullPath().rfind(Path::VolumesRoot() + "qarn:", 0) == 0)
      caps |= kHostCapQarnNativeSnapshot;
   return caps;
}

// A requirement of 0 means unknown: it is worked out from the disk and handed back, so the caller
// can pass it in next time and spare the disk queries. The capabilities are added to those already
// in the argument, which the caller must have initialised.
TavError StorageManagerImpl::GetHostCapabilitiesForDisk(const Path& disk, DiskHostRequirement& requirement,
                                                        const std::optional<bool>& nativeSnapshotHint,
                                                        HostCapabilities& capabilities)
{
   TavError err = MaintenanceGuard();
   if (err)
      return err;
   if (requirement == 0) {
      DiskHostRequirement computed = 0;
      if (nativeSnapshotHint) {
         err = GetDiskHostRequirement(disk, computed);
         if (err)
            return err.Comment("While getting host capabilities for disk.");
      } else {
         Log(Logger::LEVEL_WARNING,
             "Disk host requirements are unknown and hint was native snapshots hint was not provided for disk %1.",
             disk.FullPath());
         err = GetDiskHostRequirement(disk, computed);
         if (err) {
            err.Comment("While getting host capabilities for disk. (native snapshot hint = true)")
               .Ignored(TavLogger::StorageManagerLog());
            err = GetDiskHostRequirement(disk, computed);
            if (err)
               return err.Comment("While getting host capabilities for disk. (native snapshot hint =  false)");
         }
      }
      // Set only after success, so a failed call leaves the requirement at 0.
      requirement = computed;
   }
   capabilities |= CapabilitiesForRequirement(requirement, disk);
   return TavError::NONE;
}

// Drops the remembered host for the path's directory, but only for errors flagged PickNewHost;
// others leave the affinity alone.
void StorageManagerImpl::ForgetHostAffinityOnError(const TavError& error, const Path& path)
{
   if (!error.HasFlag(TavErrorFlag::PickNewHost))
      return;
   // Forget takes no argument and works on the current context, so the scope has to be set first.
   AffinityScope affinity(path);
   if (auto* picker = dynamic_cast<AffinityHostPicker*>(AffinityPicker().get()))
      picker->Forget();
}

} // namespace TavServer
