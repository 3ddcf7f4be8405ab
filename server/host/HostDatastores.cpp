// The host's usable datastores and their push to the storage map.

#include "platform/kernix/Channel.h"
#include "platform/kernix/Logger.h"
#include "server/core/HostStateChange.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/GroupMapCache.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/DatastoreIoControl.h"
#include "server/storage/DatastoreMoIdMap.h"
#include "server/wire/PausedConnections.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

constexpr const char* kMaintenanceNormal = "normal";

DatastoreMoIdMap* MoIdMap()
{
   DatastoreMoIdMap::Create();
   return DatastoreMoIdMap::GetInstance();
}

bool Usable(const DatastoreSummaryView& s, const std::string& name)
{
   return !name.empty() && s.accessible && (!s.maintenanceMode || *s.maintenanceMode == kMaintenanceNormal);
}

} // namespace

std::string DatastoreOfUrl(const std::string& url)
{
   // The agent names a datastore by the host's own path, "ds://" optional:
   // "/kvol/volumes/<name>/", whatever folder this server sees it under.
   std::string text = url;
   const std::string scheme = "ds://";
   if (text.compare(0, scheme.size(), scheme) == 0)
      text = text.substr(scheme.size());
   for (const std::string& root : {std::string("/kvol/volumes/"), Path::VolumesRoot()}) {
      if (text.compare(0, root.size(), root) != 0)
         continue;
      const std::string rest = text.substr(root.size());
      const std::string name = rest.substr(0, rest.find('/'));
      return Path(name, "").IsValid() ? name : std::string();
   }
   return std::string();
}

DatastoreCapabilities MakeDatastoreCapabilities(const DatastoreCapabilityRecord& r)
{
   DatastoreCapabilities caps = 0;
   if (r.flags[0])
      caps |= 1;
   if (r.flags[3])
      caps |= 2;
   if (r.fifthFlagSet ? r.flags[4] : (r.fileSystemType != 4 && r.fileSystemType != 6))
      caps |= 4;
   if (r.flags[5] || r.fileSystemType == 4)
      caps |= 8;
   if (r.flags[6])
      caps |= 16;
   return caps;
}

std::set<std::string> HostImpl::GetDatastores()
{
   Kernix::System::ScopedReadLock lock(*_hostLock);
   return _datastores;
}

uint64_t HostImpl::RefreshGenerationForTest()
{
   Kernix::System::ScopedReadLock lock(*_hostLock);
   return _refreshGeneration;
}

void HostImpl::PushDatastores(const std::set<std::string>& datastores, uint32_t capabilities, bool force)
{
   HostServices::UpdateHost(_hostId, datastores, capabilities, force);
   SignalActiveTasks();
}

void HostImpl::UpdateStorageMap()
{
   Kernix::System::ScopedReadLock hostLock(*_hostLock);
   bool accessible;
   {
      Kernix::System::ScopedReadLock lock(*this);
      accessible = _accessible;
   }
   if (!_kelpdConnection || !accessible)
      return;
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                        "Updating storage map with host '%1' datastores after configuring a datastore", _hostId);
   PushDatastores(_datastores, _capabilities, false);
}

void HostImpl::ClearDatastoresOnReconnect()
{
   ++_refreshGeneration;
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                        "Host '%1' clearing datastores from storage map upon reconnect", _hostId);
   PushDatastores({}, _capabilities, !_datastores.empty());
   MoIdMap()->ReleaseAll(_datastores);
   _datastores.clear();
}

bool HostImpl::RemoveDatastoreLocked(const std::string& name)
{
   if (_datastores.erase(name) == 0)
      return false;
   MoIdMap()->Release(name);
   return true;
}

bool HostImpl::ApplyDatastoreSummary(const std::string& moid, const DatastoreSummaryView& summary)
{
   const std::string urlName = DatastoreOfUrl(summary.url);
   if (Usable(summary, urlName)) {
      const std::string& name = urlName;
      if (_datastores.count(name) != 0)
         return false;
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                           "Host '%1', adding datastore (uuid: '%2', moid: '%3')", _hostId, name, moid);
      _datastores.insert(name);
      MoIdMap()->AddRef(name, moid);
      return true;
   }
   std::string name;
   if (MoIdMap()->GetUuid(moid, name).IsError())
      name = urlName;
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                        "Host '%1', datastore (uuid: '%2', moid: %3') is inaccessible: \n\t url valid: %4\n\t "
                        "datastore accessible: %5\n\t datastore maintenance mode: %6",
                        _hostId, name, moid, !urlName.empty(), summary.accessible,
                        summary.maintenanceMode.value_or(std::string()));
   if (name.empty() || _datastores.count(name) == 0)
      return false;
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                        "Host '%1', removing datastore (uuid: '%2', moid: %3'", _hostId, name, moid);
   return RemoveDatastoreLocked(name);
}

bool HostImpl::ApplyDatastoreLeave(const std::string& moid)
{
   std::string name;
   TavError err = MoIdMap()->GetUuid(moid, name);
   if (err) {
      err.Comment("Host '%1', received a leave update for a datastore (moid: '%2') we have not seen before", _hostId,
                  moid)
         .Ignored(TavLogger::HostLog(), Logger::LEVEL_INFO);
      return false;
   }
   if (_datastores.count(name) == 0) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                           "Host '%1', received a leave update for a datastore (uuid: %2, moid: '%3') we have not "
                           "seen before",
                           _hostId, name, moid);
      return false;
   }
   Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO, "Host '%1', removing datastore '%2'", _hostId, name);
   return RemoveDatastoreLocked(name);
}

void HostImpl::FinishPropertyUpdateLocked(bool changed)
{
   if (!changed) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO, "No datastore set change detected for host '%1'",
                           _hostId);
      return;
   }
   PushDatastores(_inMaintenanceMode ? std::set<std::string>() : _datastores, _capabilities, true);
   if (!IsLocalHost() || _inMaintenanceMode)
      return;
   PersistentCleanup::ScheduleDatastoreRescan(_datastores);
   DatastoreIoControl::ScheduleInaccessibleIoCancellation(_datastores);
   if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get())
      (void)maps->Rescan(_datastores);
   // The resumed connections replay their reads, which take the data path's
   // locks, ranked before this host's: they run on a work queue, not under
   // the host lock.
   TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, false,
                       [datastores = std::vector<std::string>(_datastores.begin(), _datastores.end())] {
                          PausedConnections::Get().ResumeConnections(datastores);
                       });
}

bool HostImpl::ApplyMaintenanceMode(bool inMaintenance)
{
   bool changed = false;
   if (inMaintenance != _inMaintenanceMode) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                           "Host '%1' maintenance mode changed to '%2', will update storage map", _hostId,
                           inMaintenance);
      _inMaintenanceMode = inMaintenance;
      changed = true;
   }
   Kernix::Ref<MaintenanceModeStateChange> message(new MaintenanceModeStateChange(_hostId, inMaintenance));
   Kernix::Service::GetChannel(kHostManagerChannel)->Post(message.get());
   return changed;
}

} // namespace TavServer
