/*
 * Watches the local host's virtual machines through a property-collector filter and hands each
 * update batch or fault to the callback given at construction. StartFilter fetches the root
 * folder, turns it into a filter spec and registers that with the host; Stop destroys the filter
 * by the id the registration filled in. Both decide by _state under _lock, so the filter id and
 * the state change together.
 */
#include "server/policyEngine/PolicyConfigMonitor.h"

#include "platform/kernix/Exception.h"
#include "server/core/HostStateChange.h"
#include "server/host/HostImpl.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/policyEngine/PolicyConfigChangeTracker.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;

// The level test spares the formatting, not the arguments: the caller has evaluated them by then,
// so the spec's text in StartFilter is built even when trivia lines are off.
template <class... Args>
void LogAt(int level, const char* format, const Args&... args)
{
   Logger* log = TavLogger::PolicyEngineLog();
   if (log->ShouldLog(level))
      Kernix::Service::Log(log, level, format, args...);
}

} // namespace

// Does not bring the storage manager into being: with none created yet the result is null, and a
// monitor built at that moment keeps the null host for its whole life.
Kernix::Ref<TavServer::HostImpl> LookupLocalHost()
{
   Kernix::Ref<TavServer::StorageManagerImpl> manager = TavServer::StorageManagerImpl::GetIfCreated();
   return manager ? manager->GetHost(TavServer::kLocalHostId) : Kernix::Ref<TavServer::HostImpl>();
}

PolicyConfigMonitor::PolicyConfigMonitor(Callback callback)
   : _localHost(LookupLocalHost()),
     _callback(std::move(callback))
{}

Zulat::Core::FilterSpec PolicyConfigMonitor::MakeFilterSpec(Zulat::MoRef* rootFolder)
{
   Zulat::Core::TraversalSpec traversal;
   traversal.name = "Folder.childEntity";
   traversal.type = "Folder";
   traversal.path = "childEntity";
   traversal.skip = false;
   Zulat::Core::ObjectSpec object;
   object.obj = rootFolder;
   // The folder is just the starting point: skip leaves it out of the results while its selectSet
   // is still followed to the children.
   object.skip = true;
   object.selectSet = {traversal};
   Zulat::Core::PropertySpec property;
   property.type = "VirtualMachine";
   property.all = false;
   property.pathSet = {PolicyConfigChangeTracker::kExtraConfigPath, PolicyConfigChangeTracker::kInstanceUuidPath,
                       PolicyConfigChangeTracker::kDevicePath};
   Zulat::Core::FilterSpec spec;
   spec.propSet = {property};
   spec.objectSet = {object};
   spec.reportMissingObjectsInResults = false;
   return spec;
}

TavError PolicyConfigMonitor::StartFilter()
{
   if (!_localHost)
      return TavError::New().Comment("No local host");
   Kernix::Ref<Zulat::MoRef> root;
   // Fetched before _lock is taken, so a slow or failing lookup neither blocks Stop nor touches
   // the state.
   if (TavError err = _localHost->GetRootFolder(root))
      return err;
   std::lock_guard<std::mutex> g(_lock);
   if (_state == Started) {
      LogAt(Logger::LEVEL_VERBOSE, "Ignoring monitor start as it is already started");
      return TavError::NONE;
   }
   if (_state == Stopped) {
      LogAt(Logger::LEVEL_ERROR, "Cannot start monitor as it is already stopped");
      return TavError::New().Comment("Cannot start monitor as it is already stopped");
   }
   const Zulat::Core::FilterSpec spec = MakeFilterSpec(root.get());
   LogAt(Logger::LEVEL_TRIVIA, "Creating policy config filter with filter spec:\n%1.", Zulat::Core::ToString(spec));
   // The filter's lambda holds a copy of the callback, not the monitor, so a delivery does not
   // depend on the monitor still being alive.
   Callback callback = _callback;
   try {
      TavError err = _localHost->CreatePropertyCollectorFilter(
         spec, true,
         [callback](const std::string&, const TavServer::PropertyCollectorManager::ObjectUpdates& updates,
                    Zulat::MethodFault* fault) { callback(updates, fault); },
         _filterId);
      // Either failure path leaves _state at NotStarted, so a later StartFilter may try again.
      if (err) {
         LogAt(Logger::LEVEL_VERBOSE, "Failed to create filter to monitor local policy configurations.");
         return err.Comment("Failed to create filter to monitor local policy configurations.");
      }
   } catch (const Kernix::Exception& e) {
      LogAt(Logger::LEVEL_ERROR, "Failed to create filter to monitor local policy configurations.\n%1", e.GetMessage());
      return TavError::New().Comment("Failed to create filter to monitor local policy configurations: n%1",
                                     e.GetMessage());
   }
   LogAt(Logger::LEVEL_VERBOSE,
         "Successfully created a filter with MoId : '%1' to monitor local policy configurations.", _filterId);
   _state = Started;
   return TavError::NONE;
}

void PolicyConfigMonitor::Stop()
{
   std::lock_guard<std::mutex> g(_lock);
   // A Stop before any successful start changes nothing: the state stays NotStarted and the
   // monitor can still be started.
   if (_state != Started) {
      LogAt(Logger::LEVEL_VERBOSE, "Ignoring stop, monitor is already stopped or hasn't been started");
      return;
   }
   if (!_filterId.empty() && _localHost) {
      try {
         _localHost->DestroyPropertyCollectorFilter(_filterId);
         LogAt(Logger::LEVEL_VERBOSE, "Successfully destroyed filter with MoId: '%1;", _filterId);
      } catch (const Kernix::Exception& e) {
         // A failed destroy is logged and goes no further; the id is dropped and the monitor
         // becomes Stopped all the same.
         LogAt(Logger::LEVEL_ERROR, "Failed to destroy filter (%1)", e.GetMessage());
      }
   }
   _filterId.clear();
   _state = Stopped;
}

} // namespace Tav::PolicyEngine
