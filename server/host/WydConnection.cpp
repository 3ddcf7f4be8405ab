#include "server/host/WydConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/orv/Fault.h"
#include "platform/zulat/Fault.h"
#include "server/core/OpIdUtil.h"
#include "server/host/WydConnectionOptions.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"
#include "types/TavReplica.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

constexpr const char* kWydSocket = "/var/run/korvan/proxy-wyd";

Logger* Log() { return TavLogger::WydConnectionLog(); }

// The daemon's socket, moved with the host layout.
std::string SocketPath() { return TavShared::HostLayout::Resolve(kWydSocket); }

Kernix::Ref<Zulat::MoRef> TaskRef(const std::string& id)
{
   return Kernix::Ref<Zulat::MoRef>(new Zulat::MoRef("Task", id));
}

// The callbacks run with the operation and group ids of the registration.
template <class... Args>
std::function<void(Args...)> KeepIds(std::function<void(Args...)> f)
{
   std::string opId = GetLogContextOpId();
   std::string groupId = GetLogContextGroupId();
   return [f = std::move(f), opId, groupId](Args... args) {
      PreserveOpId ids("", opId, groupId);
      f(args...);
   };
}

} // namespace

WydConnection::WydConnection(RankRWLockableObjectImpl* wydLock, HostConnectionOwner* host)
   : AgentConnection(wydLock, nullptr, nullptr, "wyd-over-uds"),
     _host(host),
     _pollerToken(new Semaphore(1))
{
   _heartbeatFailureLogEvery = WydConnectionOptions::wydCheckConnectionFailurePrintRate;
   _connectFailureLogEvery = WydConnectionOptions::wydCheckConnectionFailurePrintRate;
}

WydConnection::~WydConnection()
{
   std::lock_guard<std::mutex> g(_taskLock);
   _tasks.clear();
}

std::string WydConnection::GetConnectedAddress() const
{
   CheckConnected();
   return kWydSocket;
}

std::string WydConnection::GetAddress() const { return kWydSocket; }

bool WydConnection::IsHostBeingCleanedUp() { return _host->IsRemoved(); }

int32_t WydConnection::GetHeartbeatIntervalSec()
{
   return IsConnected() ? WydConnectionOptions::wydCheckConnectionIntervalSec
                        : WydConnectionOptions::wydReconnectIntervalSec;
}

TavError WydConnection::CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Creating WYD user agent over UDS");
   retryImmediately = false;
   const std::string path = SocketPath();
   sockaddr_un addr;
   std::string problem;
   if (int rc = Plat::MakeUnixSocketAddress(path, addr, &problem))
      return TavError::NewErrno(rc).Comment(problem).Comment("Cannot connect to WYD domain socket.");
   int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
   if (fd < 0)
      return TavError::NewErrno(errno).Comment("Unable to create domain socket.");
   int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
   int err = errno;
   ::close(fd);
   if (rc < 0)
      return TavError::NewErrno(err).Comment("Cannot connect to WYD domain socket.");
   Kernix::Ref<Kernix::Http::ConnectionSpec> spec = Kernix::Http::CreateNamedPipeConnectionSpec(path, true);
   if (WydConnectionOptions::wydUseHttp2) {
      Kernix::Http::Http2SvcCfg cfg = Kernix::Http::GetDefaultHttp2SvcCfg();
      Kernix::Ref<Kernix::Http::ConnectionPool> pool = Kernix::Http::CreateHttp2ConnectionPool(spec.get(), cfg);
      Kernix::Ref<Kernix::Http::CookieStore> cookies = Kernix::Http::CreateCookieStore("");
      userAgent = Kernix::Http::CreateHttpUserAgent(spec.get(), cookies.get(), pool.get());
   } else {
      userAgent = Kernix::Http::CreateHttpUserAgent(spec.get());
   }
   return TavError::NONE;
}

void WydConnection::CreateStubAdapter(Kernix::Http::UserAgent* userAgent)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Initializing WYD service user agent");
   Kernix::Ref<Zulat::ServiceUserAgent> service(new Zulat::ServiceUserAgent(userAgent, "/wyd"));
   const Zulat::Version* version = nullptr;
   try {
      version = Zulat::DiscoverVersion(service.get(), Uq::sirexNamespaceId);
   } catch (const Kernix::Exception&) {
      // A daemon that names no version speaks the second internal one.
      if (Uq::internalVersions.all.size() > 1)
         version = Uq::internalVersions.all[1];
   }
   _stubAdapter = new Zulat::Soap::RemoteStubAdapter(service.get(), version);
}

void WydConnection::Login(Kernix::Http::UserAgent*)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Logging into WYD over UDS");
   Kernix::Ref<Uq::Wyd::SessionManager> sessionManager = Orv::CreateStub<Uq::Wyd::SessionManager>(
      Kernix::Ref<Zulat::MoRef>(new Zulat::MoRef(Uq::Wyd::SessionManager::kTypeName, "uq-session-manager")).get(),
      _stubAdapter.get());
   std::string text = _host->QueryQarnSystemText();
   sessionManager->Login(text, "");
   _needsLogin.store(false);
}

void WydConnection::CreateStubs()
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Creating WYD sirex stubs");
   auto ref = [](const char* type, const char* id) { return Kernix::Ref<Zulat::MoRef>(new Zulat::MoRef(type, id)); };
   _serviceRoot = Orv::CreateStub<Uq::Wyd::ServiceRoot>(
      ref(Uq::Wyd::ServiceRoot::kTypeName, "uq-service-instance").get(), _stubAdapter.get());
   _wydPropertyCollector = Zulat::Core::CreatePropertyCollectorStub(
      ref("PropertyCollector", "uq-property-collector").get(), _stubAdapter.get());
   _protectionService = Orv::CreateStub<Uq::ProtectionService>(
      ref(Uq::ProtectionService::kTypeName, "uq-protection-service").get(), _stubAdapter.get());
   _propertyCollectorManager = new PropertyCollectorManager(_stubAdapter.get(), _wydPropertyCollector.get());
   std::lock_guard<std::mutex> g(_taskLock);
   _stopPoller = false;
   for (auto& [id, entry] : _tasks)
      entry.stub = Orv::CreateStub<Orv::Task>(TaskRef(id).get(), _stubAdapter.get());
}

void WydConnection::RegisterFilters()
{
   _pollerToken->Acquire();
   Kernix::Ref<WydConnection> self(this);
   try {
      Kernix::System::GetThreadPool()->CreateThread("wyd-task-poller", [self] { self->WydTaskPollerThread(); });
   } catch (...) {
      _pollerToken->Post();
      throw;
   }
}

void WydConnection::CleanupConnection()
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Disconnecting WYD connection");
   _protectionService.Reset();
   _serviceRoot.Reset();
   if (_propertyCollectorManager) {
      _propertyCollectorManager->Stop();
      _propertyCollectorManager.Reset();
   }
   {
      std::lock_guard<std::mutex> g(_taskLock);
      _stopPoller = true;
      _taskCondition.notify_all();
   }
   _pollerToken->Acquire();
   _pollerToken->Post();
   _wydPropertyCollector.Reset();
   if (_stubAdapter) {
      if (auto* remote = dynamic_cast<Zulat::Soap::RemoteStubAdapter*>(_stubAdapter.get()))
         remote->Close();
      _stubAdapter.Reset();
   }
   std::lock_guard<std::mutex> g(_taskLock);
   for (auto& [id, entry] : _tasks)
      entry.stub.Reset();
}

void WydConnection::Heartbeat()
{
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "WYD heartbeat handler running");
   CheckConnected();
   if (_needsLogin.load())
      throw Kernix::InvalidStateException("WYD session is not logged in!");
   _serviceRoot->QueryVersion();
}

void WydConnection::MonitorTask(const Zulat::MoRef& task, ProgressCallback progress, CompletionCallback completion)
{
   Kernix::Ref<Orv::Task> stub;
   {
      Kernix::System::ScopedReadLock g(*_connectionLock);
      if (_stubAdapter)
         stub = Orv::CreateStub<Orv::Task>(TaskRef(task.GetId()).get(), _stubAdapter.get());
   }
   std::lock_guard<std::mutex> g(_taskLock);
   _tasks.emplace(task.GetId(), TaskEntry{stub, KeepIds<int32_t>(std::move(progress)),
                                          KeepIds<Orv::TaskInfo*, Zulat::MethodFault*>(std::move(completion))});
   _taskCondition.notify_all();
}

void WydConnection::WydTaskPollerThread()
{
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Starting WYD task poller thread.");
   std::unique_lock<std::mutex> lock(_taskLock);
   for (;;) {
      if (_tasks.empty()) {
         if (_stopPoller)
            break;
         _taskCondition.wait(lock);
         continue;
      }
      if (_stopPoller)
         break;
      std::map<std::string, TaskEntry> tasks = _tasks;
      lock.unlock();
      std::vector<std::string> finished;
      for (auto& [id, entry] : tasks) {
         if (!entry.stub)
            continue;
         try {
            Kernix::Ref<Orv::TaskInfo> info = entry.stub->GetInfo();
            if (info->state < Orv::TaskInfo::success) {
               entry.progress(info->progress.value_or(0));
            } else {
               CompletionCallback done = entry.completion;
               Kernix::System::GetThreadPool()->Queue([done, info] { done(info.get(), nullptr); });
               finished.push_back(id);
            }
         } catch (const Zulat::Fault::ManagedObjectNotFound::Exception& e) {
            Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "WYD task is gone, task id '%1', error: %2", id,
                                 e.GetMessage());
            Kernix::Ref<Zulat::MethodFault> fault(static_cast<Zulat::MethodFault*>(e.GetFault()->_Clone()));
            CompletionCallback done = entry.completion;
            Kernix::System::GetThreadPool()->Queue([done, fault] { done(nullptr, fault.get()); });
            finished.push_back(id);
         } catch (const Orv::Fault::NotAuthenticated::Exception&) {
            Kernix::Service::Log(Log(), Logger::LEVEL_WARNING,
                                 "Error polling WYD task, task id '%1', authentication to WYD required", id);
            _needsLogin.store(true);
         } catch (const Kernix::Exception& e) {
            Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "Error polling WYD task, task id '%1', error: %2", id,
                                 e.GetMessage());
         }
      }
      lock.lock();
      for (const std::string& id : finished)
         _tasks.erase(id);
      _taskCondition.wait_for(
         lock, std::chrono::microseconds(int64_t{WydConnectionOptions::wydTaskPollIntervalSec} * 1000000));
   }
   lock.unlock();
   Kernix::Service::Log(Log(), Logger::LEVEL_INFO, "Exiting WYD task poller thread.");
   _pollerToken->Post();
}

TavError WydConnection::CancelTask(const Zulat::MoRef& task)
{
   const std::string& id = task.GetId();
   Kernix::Ref<Orv::Task> stub;
   {
      Kernix::System::ScopedReadLock g(*_connectionLock);
      if (_stubAdapter)
         stub = Orv::CreateStub<Orv::Task>(TaskRef(id).get(), _stubAdapter.get());
   }
   if (!stub) {
      TavError err = TavError::NewTav(TavErrorCode::HostConnectError);
      err.SetFlag(TavErrorFlag::Retriable);
      return err.Comment("Cannot create task stub for ref %1", id);
   }
   try {
      stub->Cancel();
      return TavError::NONE;
   } catch (const Zulat::Fault::ManagedObjectNotFound::Exception&) {
      return TavError::NewTav(TavErrorCode::ManagedObjectNotFound)
         .Comment("Cannot cancel task '%1': task not found", id);
   } catch (const Zulat::Fault::NotSupported::Exception& e) {
      return TavError::New(e).Comment("WYD task is not cancelable, task id '%1'", id);
   } catch (const Orv::Fault::InvalidState::Exception&) {
      return TavError::NewTav(TavErrorCode::InvalidState).Comment("WYD task cannot be canceled, task id '%1'", id);
   } catch (const Kernix::Exception& e) {
      TavError err = TavError::New(e);
      err.SetFlag(TavErrorFlag::Retriable);
      return err.Comment("Error cancelling WYD task, task id '%1'", id);
   }
}

namespace {

std::string FaultText(const Zulat::MethodFault* fault)
{
   return Kernix::Demangle(typeid(*fault).name()) + " (" + fault->GetMessage() + ")";
}

template <class F>
const F* As(const Zulat::MethodFault* f)
{
   return dynamic_cast<const F*>(f);
}

} // namespace

TavError WydErrorFromFault(const Zulat::MethodFault* fault)
{
   TavError err = TavError::New();
   if (!fault)
      return err.Comment("Unknown WYD error");
   if (auto* f = As<Uq::Fault::SnapshotInProgress>(fault)) {
      err.SetCode(TavErrorCode::SnapshotExists);
      err.SetID(f->activeId);
      err.Comment("Snapshot is already in progress");
      return err.Comment("Active snapshot: %1", f->activeId);
   }
   if (As<Uq::Fault::SnapshotNotFound>(fault)) {
      err.Comment("Snapshot not found");
      return err.SetCode(TavErrorCode::DbObjectNotFound);
   }
   if (As<Uq::Fault::DiskClosing>(fault)) {
      err.Comment("Disk closing");
      return err.SetFlag(TavErrorFlag::Retriable);
   }
   if (auto* f = As<Uq::Fault::FullSyncRequired>(fault)) {
      err.Comment("Full sync is required");
      err.SetCode(TavErrorCode::FullSyncRequired);
      if (f->entities.size() != 1) {
         if (Log()->ShouldLog(Logger::LEVEL_ERROR)) {
            std::string list;
            for (const auto& e : f->entities)
               list += (list.empty() ? "" : ", ") + (e ? e->id : std::string("(none)"));
            Kernix::Service::Log(Log(), Logger::LEVEL_ERROR,
                                 "Unexpected protected entities count from WYD: %1 Entities: %2", f->entities.size(),
                                 list);
         }
         return err.SetCode(TavErrorCode::NotImplemented);
      }
      auto* vm = dynamic_cast<const Uq::VirtualMachineProtectedEntity*>(f->entities[0].get());
      if (!vm) {
         Kernix::Service::Log(Log(), Logger::LEVEL_ERROR, "Unsuppoted protected entity from WYD: %1",
                              f->entities[0] ? f->entities[0]->id : std::string("(none)"));
         return err.SetCode(TavErrorCode::NotImplemented);
      }
      Kernix::Ref<Zulat::Array<int>> keys(new Zulat::Array<int>());
      for (int32_t k : vm->includedDiskKeys)
         keys->push_back(k);
      return err.SetWydDiskKeys(keys.get());
   }
   if (As<Uq::Fault::CancelSnapshotRequired>(fault)) {
      err.Comment("Snapshot has to be cancelled");
      return err.SetCode(TavErrorCode::CancelRequired);
   }
   if (As<Uq::Fault::InvalidProtectionState>(fault)) {
      err.Comment("Invalid protection state");
      err.SetCode(TavErrorCode::InvalidState);
      return err.SetFlag(TavErrorFlag::Retriable);
   }
   const std::pair<bool, const char*> retriable[] = {
      {As<Uq::Fault::PePartiallyProtected>(fault) != nullptr, "Partially protected entity"},
      {As<Uq::Fault::WydBusy>(fault) != nullptr, "WYD is busy"},
      {As<Uq::Fault::PeBusy>(fault) != nullptr, "Protected entity is busy"},
   };
   for (const auto& [match, text] : retriable) {
      if (match) {
         err.Comment(text);
         return err.SetFlag(TavErrorFlag::Retriable);
      }
   }
   if (auto* f = As<Uq::Fault::SnapshotTransportFault>(fault)) {
      if (f->results.IsSet()) {
         for (const auto& [key, value] : f->results.GetValue()) {
            if (key == "tav.error.detailed")
               err = TavError::Deserialize(value);
         }
      }
      return err.Comment("Fault: %1", FaultText(fault));
   }
   if (As<Orv::Fault::NotFound>(fault) || As<Uq::Fault::PeNotFound>(fault))
      return err.SetCode(TavErrorCode::ManagedObjectNotFound);
   if (As<Tav::Replica::Fault::WydConnectionFault>(fault)) {
      err.SetCode(TavErrorCode::HostConnectError);
      err.SetFlag(TavErrorFlag::Retriable);
      return err.Comment("No connection to WYD");
   }
   if (As<Uq::Fault::OperationInterrupted>(fault)) {
      err.SetCode(TavErrorCode::TaskCanceled);
      return err.Comment("Operation cancelled");
   }
   return err.Comment("Fault: %1", FaultText(fault));
}

} // namespace TavServer
