#include "server/core/TavSrv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "server/core/BoostTCPServerSocket.h"
#include "server/core/FreedMemory.h"
#include "shared/HostLayout.h"
#include "server/core/TavSrvOptions.h"
#include "server/core/TavTunneledServerSocket.h"
#include "shared/TavLogger.h"
#include "shared/InstanceSlot.h"

namespace TavServer {

namespace {
constexpr uint64_t kRelistenDelayUs = 5000000;
constexpr int kRelistenAttempts = 60;

InstanceSlot<TavSrv> g_instance;
std::atomic<ClientConnectionFactory*> g_factory{nullptr};

// Set while no server object exists; Shutdown waits for it.
std::mutex g_destroyedLock;
std::condition_variable g_destroyedCond;
bool g_destroyed = true;

ClientConnectionFactory& Factory()
{
   ClientConnectionFactory* f = g_factory.load();
   return f ? *f : DefaultClientConnectionFactory();
}

bool SameGroup(const std::string& a, const std::string& b) { return a.compare(0, 64, b, 0, 64) == 0; }
} // namespace

using ServerLock = Kernix::System::ScopedLock<TavSrv>;
using ClientsLock = Kernix::System::ScopedLock<RankLockableObjectImpl>;

TavSrv::TavSrv(std::vector<std::string> addresses, std::vector<ListenPort> ports)
   : RankWaitableObjectImpl(LockRank::NETWORK_LISTENER),
     _addresses(std::move(addresses)),
     _ports(std::move(ports)),
     _clientsLock(new RankLockableObjectImpl(LockRank::NETWORK_LISTENER)),
     _clientsChanged(new Kernix::System::Condition)
{
   std::lock_guard<std::mutex> g(g_destroyedLock);
   g_destroyed = false;
}

TavSrv::~TavSrv()
{
   Kernix::Service::Log(TavLogger::SetupLog(), Kernix::Service::Logger::LEVEL_INFO, "Destroying TavSrv");
   if (_relistenItem)
      _relistenItem->Cancel();
   std::lock_guard<std::mutex> g(g_destroyedLock);
   g_destroyed = true;
   g_destroyedCond.notify_all();
}

void TavSrv::SetConnectionFactory(ClientConnectionFactory* factory) { g_factory.store(factory); }

Kernix::Ref<TavSrv> TavSrv::GetInstance() { return g_instance.Get(); }

TavError TavSrv::Create(const std::vector<std::string>& addresses, const std::vector<int>& plainPorts,
                        const std::vector<int>& tlsPorts)
{
   std::vector<ListenPort> ports;
   for (int p : plainPorts)
      ports.push_back({p, false});
   for (int p : tlsPorts)
      ports.push_back({p, true});
   Kernix::Ref<TavSrv> server(new TavSrv(addresses, ports));
   TavError err;
   {
      ServerLock g(*server);
      err = server->StartLocked();
   }
   if (err)
      return err;
   g_instance.Exchange(server);
   return TavError::NONE;
}

void TavSrv::Shutdown()
{
   Kernix::Ref<TavSrv> server = g_instance.Take();
   if (!server)
      return;
   server->Stop();
   server = nullptr;
   std::unique_lock<std::mutex> g(g_destroyedLock);
   g_destroyedCond.wait(g, [] { return g_destroyed; });
}

TavError TavSrv::StartLocked()
{
   if (!_serverSockets.empty()) {
      TavError err = TavError::New();
      err.Comment("TavSrv is already connected");
      return err;
   }
   _serverSockets.reserve(_addresses.size() * _ports.size());
   _stopping = false;
   std::vector<std::string> published;
   TavError result;
   if (TavSrvOptions::datapathTunnelEnabled) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "Starting tunneled datapath socket.");
      const std::string path = TavShared::HostLayout::Resolve(TavSrvOptions::datapathTunnelUnixSocketPath);
      try {
         Kernix::Ref<TavTunneledServerSocket> socket;
         TavTunneledServerSocket::Create(socket);
         socket->Listen(path);
         _serverSockets.emplace_back(socket.get());
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                              "Created a tunnel socket on '%1'", path);
         published = _addresses;
      } catch (const Kernix::Exception& e) {
         result = TavError::New(e);
         result.Comment("TavSrv failed to bind (path='%1')", path);
      }
   } else {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "Starting direct datapath sockets.");
      for (const auto& address : _addresses) {
         TavError addressErr;
         for (const ListenPort& entry : _ports) {
            int port = entry.port;
            try {
               Kernix::Ref<Kernix::System::TCPServerSocket> socket =
                  entry.tls ? CreateSecureTCPServerSocket() : CreatePlainTCPServerSocket();
               socket->Listen(address, port);
               _serverSockets.emplace_back(socket.get());
               Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                                    "Created a %1 socket on %2:%3", entry.tls ? "secure" : "non-secure", address, port);
            } catch (const Kernix::Exception& e) {
               addressErr = TavError::New(e);
               addressErr.Comment("TavSrv failed to bind %1:%2", address, port);
               break;
            }
         }
         if (!addressErr) {
            published.push_back(address);
         } else if (TavSrvOptions::failOnSocketBind) {
            result = addressErr;
            break;
         } else {
            addressErr.Comment("Ignored");
            addressErr.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
            if (!result)
               result = addressErr;
         }
      }
      // Skipping a bad address is fine; a server that listens nowhere is not.
      if (!published.empty() && !TavSrvOptions::failOnSocketBind)
         result = TavError::NONE;
      if (published.empty() && !result) {
         result = TavError::NewErrno(EINVAL);
         result.Comment("TavSrv has no address and port to listen on");
      } else if (published.empty()) {
         result.Comment("TavSrv could not listen on any address");
      }
   }
   if (result) {
      published.clear();
      CloseSocketsLocked();
   } else {
      for (auto& s : _serverSockets)
         StartAsyncAcceptLocked(s.get());
   }
   Kernix::Ref<ListenInterfaceChange> change(new ListenInterfaceChange(published));
   Kernix::Service::GetChannel(kReplicationManagerChannel)->Post(change.get());
   return result;
}

void TavSrv::CloseSocketsLocked()
{
   for (auto& s : TakeSocketsLocked())
      s->Close();
}

std::vector<Kernix::Ref<Kernix::System::ServerSocket>> TavSrv::TakeSocketsLocked()
{
   std::vector<Kernix::Ref<Kernix::System::ServerSocket>> sockets = std::move(_serverSockets);
   _serverSockets.clear();
   return sockets;
}

void TavSrv::StartAsyncAcceptLocked(Kernix::System::ServerSocket* socket)
{
   Kernix::Ref<TavSrv> self(this);
   try {
      socket->AsyncAccept([self](Kernix::System::ServerSocket* s, Kernix::Exception* e, Kernix::System::Stream* st) {
         self->AcceptCallback(s, e, st);
      });
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "TavSrv start accept (%1) failed: %2", socket->ToString(), e.what());
   }
}

void TavSrv::AcceptCallback(Kernix::System::ServerSocket* socket, Kernix::Exception* error,
                            Kernix::System::Stream* stream)
{
   Kernix::Ref<Kernix::System::Stream> held(stream);
   ServerLock g(*this);
   bool active =
      std::any_of(_serverSockets.begin(), _serverSockets.end(), [socket](const auto& s) { return s.get() == socket; });
   if (_stopping || !active) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                           "TavSrv (%1) ignoring callback on inactive listener socket.", socket->ToString());
      if (held)
         held->Close();
      return;
   }
   TavError err;
   if (error) {
      if (auto* sys = dynamic_cast<Kernix::SystemException*>(error)) {
         err = TavError::NewErrno(sys->GetErrno());
      } else if (dynamic_cast<Kernix::CanceledException*>(error)) {
         err = TavError::NewErrno(ECANCELED);
      } else {
         err = TavError::New(*error);
      }
   } else if (Kernix::GetRandomStressOptionHit(TavSrvOptions::errorsFailTavSrvAcceptHard)) {
      err = TavError::NewErrno(EPERM);
      err.Comment("STRESS: Tripped stress option to fail acceptcallback with a hard failure.");
   } else if (Kernix::GetRandomStressOptionHit(TavSrvOptions::errorsFailTavSrvAcceptSoft)) {
      err = TavError::NewErrno(ECONNABORTED);
      err.Comment("STRESS: Tripped stress option to fail acceptcallback with a soft failure.");
   }
   if (err) {
      err.Comment("Failed TavSrv accept on socket (%1)", socket->ToString());
      err.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR);
      if (err.Is(TavErrorClass::Errno, ECANCELED) || err.Is(TavErrorClass::Errno, EPERM)) {
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO, "Closing listener sockets.");
         // Closing may wait for handshakes that complete on this thread: do it
         // from the pool.
         Kernix::System::GetThreadPool()->Queue([sockets = TakeSocketsLocked()] {
            for (auto& s : sockets)
               s->Close();
         });
         Kernix::Ref<TavSrv> self(this);
         _relistenItem = Kernix::System::GetThreadPool()->ScheduleTimer(
            kRelistenDelayUs, [self](Kernix::System::ScheduledItem*) { self->Relisten(); });
      } else {
         err.Comment("Ignored");
         err.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
         StartAsyncAcceptLocked(socket);
      }
      if (held)
         held->Close();
      return;
   }
   if (!held) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_FATAL,
                           "Assertion failed: stream != nullptr");
      std::abort();
   }
   StartAsyncAcceptLocked(socket);
   g.Release();

   Kernix::Ref<DataPathConnection> connection;
   {
      ClientsLock cg(*_clientsLock);
      ServerLock sg(*this);
      if (_stopping) {
         held->Close();
         return;
      }
      connection = Factory().NewConnection(*this, held.get());
      _clients.push_back(connection);
   }
   connection->Start();
}

void TavSrv::Relisten()
{
   ServerLock g(*this);
   for (int attempt = 0; attempt < kRelistenAttempts; ++attempt) {
      if (_stopping)
         return;
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO, "Reopening listening sockets.");
      TavError err = StartLocked();
      if (!err) {
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Listener sockets successfully reopened.");
         return;
      }
      err.Comment("Couldn't restart listener sockets. Trying again in %1 seconds.", 5);
      err.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR);
      const uint64_t until = Kernix::System::GetMonotonicTime() + kRelistenDelayUs;
      for (uint64_t now = Kernix::System::GetMonotonicTime(); !_stopping && now < until;
           now = Kernix::System::GetMonotonicTime()) {
         TimedWait(until - now);
      }
   }
   if (_stopping)
      return;
   Kernix::Panic("Tried %u times to open listening sockets. Giving up.", static_cast<unsigned>(kRelistenAttempts));
}

void TavSrv::Stop()
{
   Kernix::Service::Log(TavLogger::SetupLog(), Kernix::Service::Logger::LEVEL_INFO, "Stopping tavd...");
   std::vector<Kernix::Ref<Kernix::System::ServerSocket>> sockets;
   {
      ServerLock g(*this);
      _stopping = true;
      sockets = TakeSocketsLocked();
      if (_relistenItem)
         _relistenItem->Cancel();
      _relistenItem = nullptr;
      Broadcast();
   }
   for (auto& s : sockets)
      s->Close();
   sockets.clear();
   std::vector<Kernix::Ref<DataPathConnection>> copy;
   {
      ClientsLock g(*_clientsLock);
      copy = _clients;
   }
   for (auto& c : copy) {
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "TavSrv terminating session (client=%1)", c->GetName());
      c->Stop();
   }
   copy.clear();
   ClientsLock g(*_clientsLock);
   Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "TavSrv waiting for %1 clients to finish closing ...", _clients.size());
   while (!_clients.empty()) {
      _clientsChanged->Wait(_clientsLock->GetMutex());
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                           "TavSrv waiting for %1 clients ...", _clients.size());
   }
}

void TavSrv::RemoveClient(DataPathConnection* connection)
{
   ClientsLock g(*_clientsLock);
   if (connection->EndLogged())
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "TavSrv cleaning out ClientConnection (%1)", connection->GetName());
   auto it =
      std::find_if(_clients.begin(), _clients.end(), [connection](const auto& c) { return c.get() == connection; });
   if (it == _clients.end())
      Kernix::Panic("Failed to find client (%s)", connection->GetName().c_str());
   _clients.erase(it);
   _clientsChanged->Broadcast();
   // What the connection held goes back to the allocator as it ends; the
   // resident memory shrinks only once the allocator is told to let it go.
   FreedMemory::TrimSoon();
}

std::vector<int> TavSrv::BoundPorts()
{
   ServerLock g(*this);
   std::vector<int> ports;
   for (auto& s : _serverSockets) {
      if (auto* tcp = dynamic_cast<Kernix::System::TCPServerSocket*>(s.get())) {
         ports.push_back(tcp->GetTCPBindingInfo()->GetPort());
      }
   }
   return ports;
}

size_t TavSrv::ClientCount()
{
   ClientsLock g(*_clientsLock);
   return _clients.size();
}

void TavSrv::StopClientForGroup(const std::string& groupId)
{
   Kernix::Ref<TavSrv> server = GetInstance();
   if (!server)
      return;
   ClientsLock g(*server->_clientsLock);
   for (auto& c : server->_clients) {
      if (!SameGroup(c->GetGroupId(), groupId))
         continue;
      Kernix::Ref<DataPathConnection> held = c;
      Kernix::System::GetThreadPool()->Queue([held] { held->Stop(); });
   }
}

Kernix::Ref<DataPathConnection> TavSrv::FindClientForGroup(const std::string& groupId)
{
   Kernix::Ref<TavSrv> server = GetInstance();
   if (!server)
      return nullptr;
   ClientsLock g(*server->_clientsLock);
   for (auto& c : server->_clients) {
      if (SameGroup(c->GetGroupId(), groupId))
         return c;
   }
   return nullptr;
}

void TavSrv::PauseClientNetwork(const std::string& groupId)
{
   if (Kernix::Ref<DataPathConnection> found = FindClientForGroup(groupId))
      found->RequestPauseNetwork();
}

void TavSrv::ResumeClientNetwork(const std::string& groupId)
{
   if (Kernix::Ref<DataPathConnection> found = FindClientForGroup(groupId))
      found->ResumeNetwork();
}

} // namespace TavServer
