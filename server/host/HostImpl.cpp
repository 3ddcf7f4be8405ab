/*
 * Keeps the state a host publishes and takes the host out of service. Connection passes report
 * through UpdateConnectivity, which updates accessibility and hands any error to
 * SetLastErrorLocked for recording and counting. Failed agent calls go through ErrorFromHostFault,
 * which can trigger a new connection check. OnHostRemoved marks the host removed, drops the
 * connection and withdraws the datastores; later errors and statistics are then ignored. Remote
 * tasks register themselves in a set with its own mutex so that they can be signalled together.
 */
#include "server/host/HostImpl.h"

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/host/HostAgentConnection.h"
#include "server/host/TavZwConnection.h"
#include "server/host/TransportServiceClient.h"
#include "server/host/WydConnection.h"
#include "server/host/HostFaults.h"
#include "server/host/HostServices.h"
#include "server/host/RemoteTask.h"
#include "server/storage/DatastoreMoIdMap.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {
constexpr const char* kHostMoIdPrefix = "Tav.Replica.Host.";
}

HostImpl::HostImpl(const HostCredsSpec& spec)
   : TavServerManagedObjectImpl(kHostMoIdPrefix + spec.hostId, LockRank::HOSTIMPL),
     _hostId(spec.hostId),
     _creds(new HostCredsContainer(spec)),
     _stats(StatsEvents::MakeHostStats(spec.hostId)),
     _statsStart(Kernix::System::GetUtcDateTime()),
     _hostLock(new RankRWLockableObjectImpl(LockRank::KELPDCONNECTIONLOCK)),
     _sourceSide(FeatureSwitch_IsOn(FEATURE_SWITCH_SOURCE_SIDE) != 0)
{
   // These two locks exist only with the source side on, so code must test _sourceSide before it
   // uses them. The switch is read once, at construction, and later changes to it do not affect
   // this host.
   if (_sourceSide) {
      _wydLock = Kernix::Ref<RankRWLockableObjectImpl>(new RankRWLockableObjectImpl(LockRank::WYDCONNECTIONLOCK));
      _zwLock = Kernix::Ref<RankRWLockableObjectImpl>(new RankRWLockableObjectImpl(LockRank::TAVZWCONNECTIONLOCK));
   }
}

Kernix::Ref<Zulat::MoRef> HostImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void HostImpl::GetAddresses(Kernix::Ref<Zulat::Array<std::string>>& result)
{
   MoCallContext call;
   result = Kernix::Ref<Zulat::Array<std::string>>(new Zulat::Array<std::string>());
   HostCredsContainer::AddressSet addresses;
   _creds->GetAddresses(addresses);
   for (const auto& address : addresses)
      result->push_back(address);
}

bool HostImpl::IsAccessible()
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   return _accessible;
}

void HostImpl::GetLastError(Kernix::Ref<Zulat::MethodFault>& result)
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   // Clearing result first makes a host without an error return null, whatever the caller passed
   // in. The clone keeps the caller's object separate from the stored fault.
   result = Kernix::Ref<Zulat::MethodFault>();
   if (_lastError)
      result = Kernix::Ref<Zulat::MethodFault>(dynamic_cast<Zulat::MethodFault*>(_lastError->_Clone()));
}

void HostImpl::GetHostStatsSet(Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>>& result)
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   // An array passed in by the caller is kept and this host's entry appended, so one array can
   // collect several hosts.
   if (!result)
      result = Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>>(new Zulat::DataArray<Tav::Replica::HostStats>());
   if (_stats) {
      result->push_back(_stats->GetStatsCopy());
      return;
   }
   Kernix::Ref<Tav::Replica::HostStats> stats(new Tav::Replica::HostStats());
   stats->hostErrorCount = static_cast<long>(_hostErrorCount);
   stats->startCounterCollect = _statsStart;
   result->push_back(stats);
}

void HostImpl::Remove()
{
   MoCallContext call;
   if (IsLocalHost()) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO, "Refusing to remove local host");
      return;
   }
   HostServices::RemoveHostFn remove = HostServices::Get().removeHost;
   if (remove) {
      remove(this);
   } else {
      OnHostRemoved();
   }
}

bool HostImpl::IsInMaintenanceMode()
{
   Kernix::System::ScopedReadLock lock(*_hostLock);
   return _inMaintenanceMode;
}

void HostImpl::CheckNotRemoved()
{
   // The test is the connection pointer, not _removed, since that pointer is what the caller is
   // about to use. OnHostRemoved drops it under hostLock, so the answer holds for as long as the
   // caller keeps that lock.
   if (!_kelpdConnection)
      throw Kernix::InvalidStateException("Host " + _hostId + " has been removed");
}

void HostImpl::UpdateConnectivity(bool connected, TavError error)
{
   bool previous;
   {
      Kernix::System::ScopedReadLock lock(*this);
      previous = _accessible;
   }
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_TRIVIA,
                        "Heartbeat handler updating kelpd connectivity for host: %1: (previous=%2) (current=%3)",
                        _hostId, previous, connected);
   // Fetched before the object lock is taken, so that nothing the connection needs is acquired
   // under it.
   const uint32_t capabilities = connected ? ConnectionCapabilities() : 0;
   Kernix::System::ScopedWriteLock lock(*this);
   // A lost connection leaves the last known capabilities in place.
   if (connected)
      _capabilities = capabilities;
   // Only a change is recorded, so repeated heartbeats with the same result do not publish the
   // property again. Three passes of true, true, false on a new host record it twice.
   if (_accessible != connected) {
      _accessible = connected;
      RecordAssign("accessible");
   }
   SetLastErrorLocked(error);
}

void HostImpl::SetLastError(const TavError& error)
{
   if (IsWriteLocked()) {
      SetLastErrorLocked(error);
      return;
   }
   Kernix::System::ScopedWriteLock lock(*this);
   SetLastErrorLocked(error);
}

void HostImpl::SetLastErrorLocked(const TavError& error)
{
   // REQUIRES: object lock held exclusively. Passing a success is allowed and changes neither the
   // stored fault nor the counters, which is why UpdateConnectivity can call this without a test.
   if (_removed || error.IsSuccess())
      return;
   _lastError = error.GetZulatFault();
   RecordAssign("lastError");
   ++_hostErrorCount;
   if (_stats)
      _stats->UpdateCounter(kStatsErrors, 1);
}

void HostImpl::PublishStats()
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (!_removed)
      RecordAssign("hostStatsSet");
}

TavError HostImpl::ErrorFromHostFault(const Kernix::Exception& e, uint64_t generation)
{
   // The lambda holds a plain this, which is enough because it is called, if at all, before this
   // call returns.
   return TavServer::ErrorFromHostFault(e, [this, generation] { CheckConnectionNow(generation); });
}

void HostImpl::OnHostRemoved()
{
   Kernix::System::ScopedWriteLock hostLock(*_hostLock);
   {
      // The object lock is taken inside hostLock, in the required order, and released before the
      // connection is stopped. PublishStats and SetLastErrorLocked test _removed under the same
      // lock, so neither records anything once this block is done.
      Kernix::System::ScopedWriteLock lock(*this);
      _removed = true;
      _accessible = false;
   }
   StopConnectionLocked();
   // Must be read before the clear, after which it would always be false.
   const bool hadDatastores = !_datastores.empty();
   _datastores.clear();
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                        "Host (%1) clearing datastores from storage map upon host remove", _hostId);
   HostServices::UpdateHost(_hostId, {}, 0, hadDatastores);
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO, "Host (%1) removed", _hostId);
}

void HostImpl::AddActiveTask(RemoteTask* task)
{
   // The set holds plain pointers, so a task must be taken out before it is destroyed.
   std::lock_guard<std::mutex> g(_activeTasksLock);
   _activeTasks.insert(task);
}

void HostImpl::RemoveActiveTask(RemoteTask* task)
{
   std::lock_guard<std::mutex> g(_activeTasksLock);
   _activeTasks.erase(task);
}

void HostImpl::SignalActiveTasks()
{
   // The mutex stays held while signalling, so RemoveActiveTask waits and no task in the set can
   // be withdrawn halfway. Signal must not call back into RemoveActiveTask on this thread, as the
   // mutex is not recursive.
   std::lock_guard<std::mutex> g(_activeTasksLock);
   for (RemoteTask* task : _activeTasks)
      task->Signal();
}

size_t HostImpl::ActiveTaskCountForTest()
{
   std::lock_guard<std::mutex> g(_activeTasksLock);
   return _activeTasks.size();
}

} // namespace TavServer
