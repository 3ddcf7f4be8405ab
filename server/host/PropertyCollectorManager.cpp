/*
 * Turns one property collector's stream of changes into callbacks for the filters created here.
 * One thread waits for changes and, through ProcessUpdates, puts closures on a queue; a second
 * thread runs them in order, so a slow callback does not hold up the wait. The object lock guards
 * the filter map and the stopping flag, _deliveryMutex the queue and the wake flag; where both are
 * held, the object lock is taken first. Stop, called from outside or by the waiting thread when
 * the connection is lost, queues a final fault for each remaining filter and lets both threads
 * end.
 */
#include "server/host/PropertyCollectorManager.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/orv/Fault.h"
#include "platform/zulat/Fault.h"
#include "server/host/PropertyCollectorManagerOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;
using Zulat::Core::FilterUpdateArray;
using Zulat::Core::ObjectUpdateArray;

namespace {

constexpr const char* kStoppedMessage = "PropertyCollectorManager shutting down";
constexpr auto kRetryPause = std::chrono::seconds(3);

Logger* Log() { return TavLogger::PropertyCollectorLog(); }

PropertyCollectorManager::ObjectUpdates EmptyUpdates() { return std::make_shared<const ObjectUpdateArray>(); }

} // namespace

PropertyCollectorManagerStopped::PropertyCollectorManagerStopped()
   : Zulat::RuntimeFault(kStoppedMessage)
{}

// Each thread's closure holds a reference, so the object outlives both loops. Dropping the last
// outside reference therefore does not end them; that takes Stop or an error the wait loop treats
// as final. The arguments are checked first, so a throw leaves no thread behind.
PropertyCollectorManager::PropertyCollectorManager(Zulat::StubAdapter* stubAdapter,
                                                   Zulat::Core::PropertyCollector* propertyCollector)
   : _stubAdapter(stubAdapter),
     _propertyCollector(propertyCollector)
{
   if (!stubAdapter)
      throw Kernix::InvalidArgumentException("stubAdapter");
   if (!propertyCollector)
      throw Kernix::InvalidArgumentException("propertyCollector");
   Kernix::Ref<PropertyCollectorManager> self(this);
   Kernix::System::GetThreadPool()->CreateThread("PropertyCollectorManager::WaitForChangesLoop",
                                                 [self] { self->WaitForChangesLoop(); });
   Kernix::System::GetThreadPool()->CreateThread("PropertyCollectorManager::ProcessUpdatesLoop",
                                                 [self] { self->ProcessUpdatesLoop(); });
}

PropertyCollectorManager::~PropertyCollectorManager() = default;

bool PropertyCollectorManager::IsStopping()
{
   Kernix::System::ScopedLock g(*this);
   return _stopping;
}

void PropertyCollectorManager::Queue(Closure closure)
{
   std::lock_guard<std::mutex> g(_deliveryMutex);
   _deliveryQueue.push_back(std::move(closure));
   _deliveryCondition.notify_all();
}

// Returns the filter's id, or "" on a fault, which the callback then receives later from a queue
// and not from inside this call. The object lock is held from the collector's call to the insert:
// ProcessUpdates drops updates for ids it does not know, so without the lock a new filter's first
// updates could arrive before its entry exists and be lost.
std::string PropertyCollectorManager::CreateFilter(const Zulat::Core::FilterSpec& filterSpec, bool partialUpdates,
                                                   FilterCallback callback)
{
   Kernix::System::ScopedLock g(*this);
   Kernix::Ref<Zulat::MethodFault> fault;
   Kernix::Ref<Zulat::MoRef> filter;
   if (_stopping) {
      fault = new PropertyCollectorManagerStopped();
   } else {
      try {
         filter = _propertyCollector->CreateFilter(filterSpec, partialUpdates);
      } catch (const Zulat::MethodFault::Exception& e) {
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "MethodFault while creating filter: %1", e.GetMessage());
         // Cloned because the closure runs after the exception is gone.
         fault = static_cast<Zulat::MethodFault*>(e.GetFault()->_Clone());
      }
   }
   if (fault) {
      Closure closure = [callback, fault] { callback("", EmptyUpdates(), fault.get()); };
      // After a stop the delivery thread may have drained its queue for the last time, so the
      // fault goes through the thread pool instead.
      if (_stopping)
         Kernix::System::GetThreadPool()->Queue(std::move(closure));
      else
         Queue(std::move(closure));
      return "";
   }
   const std::string id = filter ? filter->GetId() : std::string();
   auto [it, inserted] = _filters.emplace(id, FilterEntry{filter, std::move(callback)});
   if (!inserted) {
      // The collector broke its promise of unique ids. Keep the filter
      // already known: its owner still expects its updates.
      Kernix::Service::Log(Log(), Logger::LEVEL_ERROR,
                           "Property collector returned the id of an existing filter (MoId=%1); the new filter gets "
                           "no updates",
                           id);
      return id;
   }
   if (Log()->ShouldLog(Logger::LEVEL_TRIVIA)) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Created filter (MoId=%1) with partialUpdates = %2\n%3", id,
                           partialUpdates ? "true" : "false", Zulat::Core::ToString(filterSpec));
   }
   return id;
}

// Throws for an id that is not in the map. Deliveries already queued hold their own copy of the
// callback and can still run after this returns. If the collector fails to destroy its filter,
// that is only logged, and the entry here is gone all the same.
void PropertyCollectorManager::DestroyFilter(const std::string& filterMoId)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Destroying filter with MoId %1", filterMoId);
   Kernix::System::ScopedLock g(*this);
   auto it = _filters.find(filterMoId);
   if (it == _filters.end())
      throw Kernix::InvalidArgumentException("filterMoId");
   // Holds the reference past the erase, which destroys the entry; the stub below still needs it.
   Kernix::Ref<Zulat::MoRef> ref = it->second.filter;
   _filters.erase(it);
   if (_stopping)
      return;
   Kernix::Ref<Zulat::Core::PropertyCollector::Filter> stub =
      Zulat::Core::CreateFilterStub(ref.get(), _stubAdapter.get());
   try {
      stub->Destroy();
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Received exception when destroying filter: %1",
                           e.GetMessage());
   }
}

// Does not wait for the two threads to end. Later calls return at once, so a filter gets the stop
// fault only once.
void PropertyCollectorManager::Stop()
{
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "PropertyCollectorManager stopping...");
   Kernix::System::ScopedLock g(*this);
   if (_stopping)
      return;
   // The object lock stays held from here until the faults are queued, so whoever then reads the
   // flag as true through IsStopping can rely on them being in the queue.
   _stopping = true;
   std::lock_guard<std::mutex> d(_deliveryMutex);
   ObjectUpdates empty = EmptyUpdates();
   Kernix::Ref<Zulat::MethodFault> fault(new PropertyCollectorManagerStopped());
   for (const auto& [id, entry] : _filters) {
      FilterCallback cb = entry.callback;
      std::string filterId = id;
      _deliveryQueue.push_back([cb, filterId, empty, fault] { cb(filterId, empty, fault.get()); });
   }
   // With no filters nothing is queued, and without this flag the delivery thread would go on
   // sleeping.
   _wake = true;
   _deliveryCondition.notify_all();
   _filters.clear();
}

void PropertyCollectorManager::ProcessUpdates(const FilterUpdateArray& filterUpdates)
{
   Kernix::System::ScopedLock g(*this);
   if (_stopping)
      return;
   if (Log()->ShouldLog(Logger::LEVEL_TRIVIA)) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "WaitForChangesEx succeeded with filterUpdates:\n%1",
                           Zulat::Core::ToString(filterUpdates));
   }
   std::lock_guard<std::mutex> d(_deliveryMutex);
   for (const Zulat::Core::FilterUpdate& update : filterUpdates) {
      if (!update.filter)
         continue;
      auto it = _filters.find(update.filter->GetId());
      // The filter may have been destroyed after the collector gathered this update.
      if (it == _filters.end())
         continue;
      FilterCallback cb = it->second.callback;
      std::string filterId = it->first;
      if (!update.missingSet.empty()) {
         ObjectUpdates empty = EmptyUpdates();
         // Each missing object gets its own callback, queued ahead of the filter's object updates:
         // two missing objects give two fault calls and then one call with objectSet.
         for (const Zulat::Core::MissingObject& missing : update.missingSet) {
            Kernix::Ref<Zulat::MethodFault> fault(new Zulat::Fault::ManagedObjectNotFound(missing.obj.get()));
            _deliveryQueue.push_back([cb, filterId, empty, fault] { cb(filterId, empty, fault.get()); });
         }
      }
      ObjectUpdates objects = update.objectSet;
      _deliveryQueue.push_back([cb, filterId, objects] { cb(filterId, objects, nullptr); });
   }
   _deliveryCondition.notify_all();
}

// The version in committed is the last one whose updates were handed to ProcessUpdates, and each
// round works on a copy. When a round fails, its sets and version are dropped and the next round
// asks from committed again, so a partly fetched batch is not passed on.
void PropertyCollectorManager::WaitForChangesLoop()
{
   std::string committed;
   bool cancelBeforeWait = false;
   for (;;) {
      if (IsStopping()) {
         Stop();
         return;
      }
      std::string working = committed;
      std::vector<Zulat::Core::UpdateSet> sets;
      std::optional<Zulat::Core::WaitOptions> options;
      // A negative setting sends no wait options at all.
      if (PropertyCollectorManagerOptions::pcMaxWaitSeconds >= 0) {
         options.emplace();
         options->maxWaitSeconds = static_cast<int32_t>(PropertyCollectorManagerOptions::pcMaxWaitSeconds);
      }
      try {
         bool first = true;
         bool lastTruncated = false;
         for (;;) {
            Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Calling WaitForChangesEx with version '%1'", working);
            // The flag is cleared only after the cancel returns, so a cancel that throws is tried
            // again in the next round.
            if (cancelBeforeWait && first) {
               _propertyCollector->CancelWaitForChanges();
               cancelBeforeWait = false;
            }
            first = false;
            std::optional<Zulat::Core::UpdateSet> result = _propertyCollector->WaitForChangesEx(working, options);
            if (!result) {
               // The rest of a truncated result did not come. If committed is "5" and a truncated
               // set brought "6", that set is dropped and the next round asks from "5" again.
               if (lastTruncated) {
                  sets.clear();
                  working = committed;
               }
               break;
            }
            working = result->version;
            lastTruncated = result->truncated.value_or(false);
            sets.push_back(std::move(*result));
            if (!lastTruncated)
               break;
         }
      } catch (const Kernix::Exception& e) {
         if (IsStopping()) {
            Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Got WaitForChangesEx exception while stopping: %1",
                                 e.GetMessage());
            Stop();
            return;
         }
         // Retried without a pause, but the wait that timed out may still be pending at the
         // collector, so the next round cancels it first.
         if (dynamic_cast<const Kernix::TimeoutException*>(&e)) {
            cancelBeforeWait = true;
            continue;
         }
         Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Got WaitForChangesEx exception: %1", e.GetMessage());
         auto* fault = dynamic_cast<const Zulat::MethodFault::Exception*>(&e);
         if (fault && dynamic_cast<Orv::Fault::NotAuthenticated*>(fault->GetFault())) {
            Kernix::Service::Log(Log(), Logger::LEVEL_WARNING,
                                 "Property collector connection terminated due to NotAuthenticated fault.");
            Stop();
            return;
         }
         auto* sys = dynamic_cast<const Kernix::SystemException*>(&e);
         if (sys && sys->GetErrno() == ECONNREFUSED) {
            Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Property collector connection terminated");
            Stop();
            return;
         }
         // Keeps a lasting error from turning the loop into a busy retry.
         std::this_thread::sleep_for(kRetryPause);
         continue;
      }
      for (const Zulat::Core::UpdateSet& set : sets) {
         const auto& filterSet = set.GetFilterSet();
         if (filterSet && !filterSet->empty())
            ProcessUpdates(*filterSet);
      }
      committed = working;
   }
}

// Called with the lock held and returns with it held, but releases it around each closure, so that
// a callback may create or destroy filters and other threads can queue. Closures added meanwhile
// run in the same call.
void PropertyCollectorManager::RunQueuedLocked(std::unique_lock<std::mutex>& lock)
{
   while (!_deliveryQueue.empty()) {
      Closure closure = std::move(_deliveryQueue.front());
      _deliveryQueue.pop_front();
      lock.unlock();
      // One callback's failure (a property of an unexpected type, say)
      // must not cost the other filters their updates.
      try {
         closure();
      } catch (const std::exception& e) {
         Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "Property filter callback failed: %1", e.what());
      } catch (...) {
         Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "Property filter callback failed with an unknown exception");
      }
      // Destroys the captured callback and references while unlocked. Left to the end of the loop
      // body, their destructors would run under _deliveryMutex and deadlock if they queued
      // anything.
      closure = nullptr;
      lock.lock();
   }
}

void PropertyCollectorManager::ProcessUpdatesLoop()
{
   std::unique_lock<std::mutex> lock(_deliveryMutex);
   for (;;) {
      _deliveryCondition.wait(lock, [this] { return !_deliveryQueue.empty() || _wake; });
      // Cleared before stopping is read: a stop after the read wakes the
      // next wait.
      _wake = false;
      RunQueuedLocked(lock);
      // IsStopping takes the object lock, and Stop takes _deliveryMutex while holding that lock,
      // so keeping this one here could deadlock the two threads.
      lock.unlock();
      bool stopping = IsStopping();
      lock.lock();
      if (stopping) {
         // Stop may have queued its faults after the drain above. Nothing more is queued once
         // stopping is set, so this second drain delivers the last of them.
         RunQueuedLocked(lock);
         return;
      }
   }
}

} // namespace TavServer
