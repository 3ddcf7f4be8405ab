#include "server/wire/WireConnectionFactory.h"

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "server/core/BrokerTokenManager.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSrv.h"
#include "server/wire/ClientConnection.h"
#include "server/storage/GroupState.h"
#include "server/wire/KernixWireServerStream.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

constexpr unsigned kIoThreads = 4;

// The front end's view of a wire connection.
class WireDataPathConnection : public DataPathConnection, public Kernix::ObjectImpl {
public:
   WireDataPathConnection(TavSrv& server, Kernix::System::Stream* stream)
      : _server(&server)
   {
      Kernix::Ref<Kernix::System::Stream> ref(stream);
      auto wireStream = std::make_unique<KernixWireServerStream>(ref);
      _name = wireStream->PeerName();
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
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "Accepted data-path connection %1", _name);
      _conn->Start();
   }
   void Stop() override { _conn->Stop(); }
   void RequestPauseNetwork() override { _conn->RequestPauseNetwork(); }
   void ResumeNetwork() override { _conn->ResumeNetwork(); }
   std::string GetName() const override { return _conn->ToString(); }
   std::string GetGroupId() const override { return _conn->GroupId(); }

private:
   std::mutex _lock;
   Kernix::Ref<TavSrv> _server;
   std::shared_ptr<ClientConnection> _conn;
   std::string _name;
};

} // namespace

boost::asio::io_context& WireConnectionFactory::Io()
{
   // Lives to the end of the process: connections may outlive every caller.
   static boost::asio::io_context* io = [] {
      auto* ctx = new boost::asio::io_context;
      auto* work = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(ctx->get_executor());
      (void)work;
      for (unsigned i = 0; i < kIoThreads; ++i) {
         std::thread([ctx] { ctx->run(); }).detach();
      }
      return ctx;
   }();
   return *io;
}

WireConnectionFactory& WireConnectionFactory::Get()
{
   static WireConnectionFactory factory;
   return factory;
}

Kernix::Ref<DataPathConnection> WireConnectionFactory::NewConnection(TavSrv& server, Kernix::System::Stream* stream)
{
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
