#include "server/host/RemoteTask.h"

#include <algorithm>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "platform/zulat/Fault.h"
#include "server/core/HostStateChange.h"
#include "server/host/AgentConnection.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "server/host/RemoteTaskOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

Logger* Log() { return TavLogger::RemoteTaskLog(); }

uint64_t Now() { return Kernix::System::GetMonotonicTime(); }


// "info.state": a number, or the state's name.
int StateOf(const Zulat::SoapNode& value)
{
   static const char* const kNames[] = {"queued", "running", "success", "error"};
   for (int i = 0; i < 4; ++i) {
      if (value.text == kNames[i])
         return i;
   }
   return static_cast<int>(value.AsInt(-1));
}

// A fault carried as a value ("info.error"): built by its registered type.
Kernix::Ref<Zulat::MethodFault> FaultOf(const Zulat::SoapNode& value)
{
   return Zulat::MakeRemoteFault(value.type.empty() ? value.name : value.type, value, value.Get("msg"));
}

void ThrowNotFound(Zulat::MoRef* task)
{
   Kernix::Ref<Zulat::Fault::ManagedObjectNotFound> fault(new Zulat::Fault::ManagedObjectNotFound(task));
   fault->ThrowInternal();
}

} // namespace

RemoteTask::FilterHolder::~FilterHolder()
{
   if (id.empty() || !manager)
      return;
   try {
      manager->DestroyFilter(id);
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Ignoring DestroyFilter (id=%1) exception: %2", id, e.what());
   }
}

RemoteTask::RemoteTask(Kernix::Ref<Zulat::MoRef> task, Kernix::Ref<Orv::TaskInfo> info,
                       std::vector<DatastoreDependency> dependencies, Kernix::Ref<AgentConnection> connection,
                       bool followHost, ProgressCallback progress)
   : RankWaitableObjectImpl(LockRank::REMOTETASK),
     _connection(std::move(connection)),
     _followHost(followHost),
     _task(std::move(task)),
     _initialInfo(std::move(info)),
     _taskKey(_initialInfo->key),
     _dependencies(std::move(dependencies)),
     _host(_dependencies.front().host),
     _generation(_connection->GetGeneration()),
     _progress(std::move(progress))
{
   ResetProgressDeadline();
}

RemoteTask::~RemoteTask() { CloseReaderLocked(); }

void RemoteTask::StartMonitoring()
{
   Kernix::System::ScopedLock<RemoteTask> lock(*this);
   CreateChannelReaderLocked();
   CreateFilterLocked();
   ResetProgressDeadline();
}

void RemoteTask::CreateChannelReaderLocked()
{
   if (!_followHost || _reader)
      return;
   Kernix::Ref<RemoteTask> self(this);
   _reader = Kernix::Ref<Kernix::Service::ChannelReader>(new Kernix::Service::ChannelReader(
      kHostManagerChannel, [self](Kernix::Object* message) { self->OnHostManagerMessage(message); },
      Kernix::Service::ChannelReader::kAsynchronous));
}

void RemoteTask::CloseReaderLocked()
{
   if (_reader) {
      _reader->Close();
      _reader.Reset();
   }
}

void RemoteTask::OnHostManagerMessage(Kernix::Object* message)
{
   auto* change = dynamic_cast<HostConnectionStateChange*>(message);
   if (!change)
      return;
   Kernix::System::ScopedLock<RemoteTask> lock(*this);
   if (change->hostId == _connection->GetHostId()) {
      if (change->flag) {
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Host %1 connected for task %2", change->hostId, _taskKey);
      } else {
         if (_filter) {
            _filter->id.clear();
            _filter.reset();
         }
         Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Host %1 disconnected for task %2", change->hostId,
                              _taskKey);
      }
   }
   Broadcast();
}

void RemoteTask::CreateFilterLocked()
{
   if (_filter)
      return;
   Zulat::Core::FilterSpec spec;
   Zulat::Core::PropertySpec props;
   props.type = Orv::Task::kTypeName;
   props.pathSet = {"info.state", "info.result", "info.error"};
   if (_progress)
      props.pathSet.push_back("info.progress");
   spec.propSet.push_back(props);
   Zulat::Core::ObjectSpec object;
   object.obj = _task;
   spec.objectSet.push_back(object);
   Kernix::Ref<PropertyCollectorManager> manager = _connection->GetPropertyCollectorManager();
   Kernix::Ref<RemoteTask> self(this);
   auto holder = std::make_unique<FilterHolder>();
   holder->manager = manager;
   holder->id =
      manager->CreateFilter(spec, true,
                            [self](const std::string& id, const PropertyCollectorManager::ObjectUpdates& updates,
                                   Zulat::MethodFault* fault) { self->OnFilterCallback(id, updates, fault); });
   _filter = std::move(holder);
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "PropertyCollector filter created for task %1", _taskKey);
}

void RemoteTask::ResetProgressDeadline()
{
   _noProgressDeadline =
      Now() + static_cast<uint64_t>(std::max(0L, RemoteTaskOptions::taskNoProgressTimeoutSec)) * 1000000ULL;
}

void RemoteTask::Signal()
{
   Kernix::System::ScopedLock<RemoteTask> lock(*this);
   Broadcast();
}

void RemoteTask::OnFilterCallback(const std::string&, const PropertyCollectorManager::ObjectUpdates& updates,
                                  Zulat::MethodFault* fault)
{
   if (!updates || updates->empty()) {
      HandleFilterUpdate(nullptr, fault);
      return;
   }
   for (const auto& update : *updates)
      HandleFilterUpdate(&update, fault);
}

void RemoteTask::HandleFilterUpdate(const Zulat::Core::ObjectUpdate* update, Zulat::MethodFault* fault)
{
   Kernix::System::ScopedLock<RemoteTask> lock(*this);
   if (_completed) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Ignoring filter update for completed task (filterMoId=%1)",
                           _filter ? _filter->id : std::string());
      return;
   }
   if (fault) {
      if (dynamic_cast<Zulat::Fault::ManagedObjectNotFound*>(fault)) {
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 disappeared", _taskKey);
         _disappeared = Kernix::Ref<Zulat::MethodFault>(fault);
      } else if (dynamic_cast<PropertyCollectorManagerStopped*>(fault) ||
                 (fault->GetMessage() == "PropertyCollectorManager shutting down")) {
         if (_followHost) {
            Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Monitoring stopped for task %1", _taskKey);
            return;
         }
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 got error", _taskKey);
         _error = Kernix::Ref<Zulat::MethodFault>(fault);
      } else {
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 got error", _taskKey);
         _error = Kernix::Ref<Zulat::MethodFault>(fault);
      }
   } else if (!update) {
      return;
   } else if (update->kind != Zulat::Core::ObjectUpdate::Kind::leave) {
      if (!ApplyChangesLocked(update->changeSet))
         return;
   } else {
      Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 is leaving", _taskKey);
      _leaving = true;
   }
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Signalling task to resume %1", _taskKey);
   CompleteLocked();
}

void RemoteTask::CompleteLocked()
{
   _completed = true;
   _filter.reset();
   CloseReaderLocked();
   Broadcast();
}

bool RemoteTask::ApplyChangesLocked(const std::vector<Zulat::Core::PropertyChange>& changes)
{
   bool final = false;
   for (const auto& change : changes) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Property update for task %1 name: %2 value: %3", _taskKey,
                           change.name, change.val ? Zulat::SoapNodeToXml(*change.val) : std::string());
      if (!change.val) {
         Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Ignoring property update %1 with no value for task %2",
                              change.name, _taskKey);
         continue;
      }
      const Zulat::SoapNode& value = *change.val;
      if (change.name == "info.result") {
         _result = value;
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 got result", _taskKey);
      } else if (change.name == "info.error") {
         _error = FaultOf(value);
         Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 got error", _taskKey);
      } else if (change.name == "info.state") {
         const int state = StateOf(value);
         Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "New state for task %1 is %2", _taskKey, state);
         if (state == Orv::TaskInfo::success || state == Orv::TaskInfo::error)
            final = true;
      } else if (change.name == "info.progress") {
         const auto progress = static_cast<int32_t>(value.AsInt(0));
         if (progress != _lastProgress) {
            _lastProgress = progress;
            ResetProgressDeadline();
         }
         Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Task %1 progress: %2", _taskKey, progress);
         if (!_progress || _progress(progress))
            continue;
         if (!_initialInfo->cancelable)
            continue;
         try {
            Kernix::Ref<Orv::Task> stub = Orv::CreateStub<Orv::Task>(_task.get(), _connection->GetStubAdapter().get());
            Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Canceling task %1", _task->GetId());
            stub->Cancel();
         } catch (const Kernix::Exception& e) {
            Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Failed to cancel task %1, exception: %2",
                                 _task->GetId(), e.what());
         }
      } else {
         Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "Unexpected property update for task %1: %2", _taskKey,
                              change.name);
      }
   }
   return final;
}

void RemoteTask::VerifyTaskLocked()
{
   Kernix::Ref<Orv::Task> stub = Orv::CreateStub<Orv::Task>(_task.get(), _connection->GetStubAdapter().get());
   Kernix::Ref<Orv::TaskInfo> now = stub->GetInfo();
   if (!now || now->descriptionId != _initialInfo->descriptionId || now->queueTime != _initialInfo->queueTime)
      ThrowNotFound(_task.get());
}

void RemoteTask::CheckHostLocked(uint64_t now, uint64_t& deadline)
{
   if (_connection->IsConnected()) {
      if (_filter) {
         _disconnected = false;
         return;
      }
      try {
         VerifyTaskLocked();
         CreateFilterLocked();
         Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Monitoring started for task %1", _taskKey);
         _disconnected = false;
         return;
      } catch (const Kernix::Exception&) {
         Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Can't start monitoring for task %1", _taskKey);
      }
   }
   if (!_disconnected) {
      _disconnected = true;
      _disconnectedSince = now;
   }
   deadline = std::min<uint64_t>(
      deadline, _disconnectedSince + static_cast<uint64_t>(RemoteTaskOptions::taskNoHostTimeoutSec) * 1000000ULL);
}

void RemoteTask::Fail(const std::string& why)
{
   TavError err = TavError::New().Comment(why);
   err.PrintMessages(Log(), Logger::LEVEL_ERROR);
   _error = err.GetZulatFault();
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Task %1 got error", _taskKey);
   CompleteLocked();
}

void RemoteTask::WaitForResult(Result& out)
{
   const uint64_t start = Now();
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Waiting for result for task %1", _taskKey);
   Kernix::System::ScopedLock<RemoteTask> lock(*this);
   if (!_completed) {
      for (const auto& [key, value] :
           {std::pair<const char*, long>{"taskNoProgressTimeoutSec", RemoteTaskOptions::taskNoProgressTimeoutSec},
            {"taskNoHostTimeoutSec", RemoteTaskOptions::taskNoHostTimeoutSec},
            {"taskNoDsTimeoutSec", RemoteTaskOptions::taskNoDsTimeoutSec}}) {
         if (value <= 0) {
            Fail(std::string("Cannot wait for task ") + _taskKey + ": " + key + " must be positive");
            break;
         }
      }
   }
   bool dsAccessible = true;
   uint64_t inaccessibleSince = 0;
   bool connectivity = true;
   while (!_completed) {
      const uint64_t now = Now();
      uint64_t deadline = _noProgressDeadline;
      if (_followHost)
         CheckHostLocked(now, deadline);
      bool all = true;
      for (const auto& dep : _dependencies) {
         if (!HostServices::HostReachesDatastores(dep.host->GetId(), dep.datastores)) {
            all = false;
            break;
         }
      }
      if (all) {
         if (!dsAccessible)
            Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Datastore accessible for task %1", _taskKey);
         dsAccessible = true;
         connectivity = true;
      } else {
         if (dsAccessible) {
            Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Datastore inaccessible for task %1", _taskKey);
            dsAccessible = false;
            inaccessibleSince = now;
         }
         deadline = std::min<uint64_t>(
            deadline, inaccessibleSince + static_cast<uint64_t>(RemoteTaskOptions::taskNoDsTimeoutSec) * 1000000ULL);
         connectivity = false;
      }
      if (deadline > now) {
         TimedWait(deadline - now);
         continue;
      }
      Fail("Task " + _taskKey + " timed out after " + std::to_string((now - start) / 1000000) +
           " sec (connectivity=" + (connectivity ? "true" : "false") + ")");
   }
   const bool failed = _disappeared || _leaving || _error;
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Completing task %1 after %2 sec (%3)", _taskKey,
                        (Now() - start) / 1000000, failed ? "failed" : "success");
   if (_disappeared)
      _disappeared->ThrowInternal();
   if (_leaving)
      ThrowNotFound(_task.get());
   if (_error)
      _error->ThrowInternal();
   out = _result;
}

TavError RemoteTask::WaitForCompletion()
{
   Result ignored;
   return _host->WaitRemoteTaskChecked(this, ignored);
}

} // namespace TavServer
