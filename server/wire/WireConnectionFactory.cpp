#include "server/wire/WireConnectionFactory.h"

#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "server/core/BrokerTokenManager.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSrv.h"
#include "server/core/TimedAsioStream.h"
#include "server/wire/ClientConnection.h"
#include "server/storage/GroupState.h"
#include "server/wire/KernixWireServerStream.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/ClientFailureLog.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

constexpr unsigned kIoThreads = 4;
// Connections of one client whose start and end are written per period.
constexpr size_t kConnectionsLoggedInFull = 16;

// The front end's view of a wire connection.
class WireDataPathConnection : public DataPathConnection, public Kernix::ObjectImpl {
public:
   WireDataPathConnection(TavSrv& server, Kernix::System::Stream* stream)
      : _server(&server)
   {
      Kernix::Ref<Kernix::System::Stream> ref(stream);
      auto wireStream = std::make_unique<KernixWireServerStream>(ref);
      _name = wireStream->PeerName();
      // A client that opens connection after connection (a fuzzer, a
      // source retrying in a loop) has the first few of a period written,
      // then counted.
      std::string client = _name;
      if (!client.empty() && client.front() == '[') {
         client = client.substr(0, client.find(']') + 1);
      }
      _logged = ClientFailureLog::Admit(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO, client,
                                        "'connection accepted, closed and cleaned out'", kConnectionsLoggedInFull);
      if (auto* timed = dynamic_cast<TimedAsioStream*>(stream); timed != nullptr && !_logged) {
         timed->SetCloseLogged(false);
      }
      _conn = std::make_shared<ClientConnection>(WireConnectionFactory::Io(), std::move(wireStream));
   }

   void Start() override
   {
      Kernix::Ref<WireDataPathConnection> self(this);
      // Stop may come from the listener server under its own locks: the
      // removal is posted so that it never re-enters them.
      _conn->SetStopped([self](ClientConnection*) {
         boost::asio::post(WireConnectionFactory::Io(), [self] {
            Kernix::Ref<TavSrv> server;
            {
               std::lock_guard<std::mutex> g(self->_lock);
               server.swap(self->_server);
            }
            if (server) {
               server->RemoveClient(self.get());
            }
         });
      });
      if (_logged) {
         Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Accepted data-path connection %1", _name);
      }
      _conn->Start();
   }
   void Stop() override { _conn->Stop(); }
   void RequestPauseNetwork() override { _conn->RequestPauseNetwork(); }
   void ResumeNetwork() override { _conn->ResumeNetwork(); }
   std::string GetName() const override { return _conn->ToString(); }
   std::string GetGroupId() const override { return _conn->GroupId(); }
   bool EndLogged() const override { return _logged; }

private:
   std::mutex _lock;
   Kernix::Ref<TavSrv> _server;
   std::shared_ptr<ClientConnection> _conn;
   std::string _name;
   bool _logged = true;
};

} // namespace

namespace {

// The connections' IO threads, made as connections come: a host that
// refuses a thread gets fewer, and a later connection tries again.
struct IoThreads {
   boost::asio::io_context ctx;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ctx.get_executor()};
   std::mutex lock;
   unsigned running = 0;
   bool refused = false;
};

IoThreads& Threads()
{
   // Lives to the end of the process: connections may outlive every caller.
   static IoThreads* threads = new IoThreads;
   return *threads;
}

// False while no IO thread runs: a connection then cannot be served.
bool EnsureIoThreads()
{
   IoThreads& t = Threads();
   std::lock_guard<std::mutex> g(t.lock);
   while (t.running < kIoThreads) {
      try {
         std::thread([&t] { t.ctx.run(); }).detach();
      } catch (const std::system_error& e) {
         if (!t.refused) {
            Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
                                 "Cannot add an IO thread for data-path connections (%1 running): %2", t.running,
                                 e.what());
         }
         t.refused = true;
         break;
      }
      ++t.running;
      t.refused = false;
   }
   return t.running > 0;
}

} // namespace

boost::asio::io_context& WireConnectionFactory::Io() { return Threads().ctx; }

WireConnectionFactory& WireConnectionFactory::Get()
{
   static WireConnectionFactory factory;
   return factory;
}

Kernix::Ref<DataPathConnection> WireConnectionFactory::NewConnection(TavSrv& server, Kernix::System::Stream* stream)
{
   if (!EnsureIoThreads()) {
      // Refused as one connection: the source connects again.
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING,
                           "Closing a data-path connection: no IO thread runs to serve it");
      return DefaultClientConnectionFactory().NewConnection(server, stream);
   }
   return Kernix::Ref<DataPathConnection>(new WireDataPathConnection(server, stream));
}

namespace {

// Before the listeners open.
const StartupStepRegistration sWireFactory(
   StartupStep::NetworkListeners,
   [](StartupContext&) {
      // A broker token admits only a group this server serves.
      BrokerTokenManager::SetGroupLookup([](const std::string& groupId) {
         Tav_UUID gid{};
         return !StringToGroupID(groupId, gid) && static_cast<bool>(GroupClientHandler::Find(gid));
      });
      TavSrv::SetConnectionFactory(&WireConnectionFactory::Get());
      return StepOutcome::Continue();
   },
   -10);

} // namespace

} // namespace TavServer
