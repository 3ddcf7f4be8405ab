/*
 * Accepts replication connections on TCP ports and runs them on a small pool of threads that serve
 * one io_context. Listen opens an acceptor and starts a chain in which AcceptNext hands each new
 * socket to Accept, which registers a connection under _m and starts it. A connection leaves the
 * set through the callback given to it, and Stop ends both the chain and the connections. That
 * callback takes _m, so a connection's Start and Stop are called with _m released. The start-up
 * steps load the groups first, then open the configured ports and publish the listener.
 */
#include "server/wire/WireListener.h"

#include "server/core/HostLayout.h"
#include "server/core/StartupSequence.h"
#include "server/wire/AsioWireServerStream.h"
#include "server/wire/GroupState.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
std::atomic<WireListener*> gListener{nullptr};
}

WireListener::WireListener(unsigned threads) : _work(boost::asio::make_work_guard(_io))
{
   // The threads start before any acceptor exists; the work guard keeps run() from returning while
   // nothing is pending. A count of 0 still gives one thread.
   for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      _threads.emplace_back([this] { _io.run(); });
   }
}

// Acceptors and connections are stopped first; then the guard is released and the context stopped,
// so that run() returns in each thread. The join comes before the members go, since handlers use
// them.
WireListener::~WireListener()
{
   Stop();
   _work.reset();
   _io.stop();
   for (auto& t : _threads) {
      t.join();
   }
}

WireListener* WireListener::Get()
{
   return gListener.load();
}

void WireListener::SetProcessListener(WireListener* l)
{
   gListener.store(l);
}

void WireListener::Accept(std::unique_ptr<WireServerStream> stream)
{
   std::shared_ptr<ClientConnection> conn;
   {
      std::lock_guard<std::mutex> g(_m);
      if (_stopped) {
         stream->Close();
         return;
      }
      conn = std::make_shared<ClientConnection>(_io, std::move(stream), [this](ClientConnection* c) {
         std::lock_guard<std::mutex> g2(_m);
         for (auto it = _connections.begin(); it != _connections.end(); ++it) {
            if (it->get() == c) {
               // Dropped on the IO pool: the connection may be the caller.
               auto keep = *it;
               _connections.erase(it);
               boost::asio::post(_io, [keep] {});
               break;
            }
         }
      });
      _connections.insert(conn);
   }
   // Started outside _m: a connection that was already stopped reports this from within Start, and
   // the callback would lock _m again on the same thread.
   conn->Start();
}

TavError WireListener::Listen(const std::string& address, uint16_t port, uint16_t* boundPort)
{
   namespace ip = boost::asio::ip;
   boost::system::error_code ec;
   auto addr = ip::make_address(address, ec);
   if (ec) {
      return TavError::New(ec, "parsing listen address").Comment("Invalid listen address '%1'", address);
   }
   auto acceptor = std::make_shared<ip::tcp::acceptor>(_io);
   ip::tcp::endpoint ep(addr, port);
   acceptor->open(ep.protocol(), ec);
   if (!ec) {
      acceptor->set_option(ip::tcp::acceptor::reuse_address(true), ec);
      acceptor->bind(ep, ec);
   }
   if (!ec) {
      acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
   }
   if (ec) {
      return TavError::New(ec, "listening").Comment("While listening on %1 port %2", address, port);
   }
   if (boundPort != nullptr) {
      *boundPort = acceptor->local_endpoint().port();
   }
   {
      std::lock_guard<std::mutex> g(_m);
      _acceptors.push_back(acceptor);
   }
   AcceptNext(acceptor);
   return TavError::NONE;
}

void WireListener::AcceptNext(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor)
{
   acceptor->async_accept([this, acceptor](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) {
      if (ec == boost::asio::error::operation_aborted) {
         return;
      }
      if (!ec) {
         boost::system::error_code ignored;
         s.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
         Accept(std::make_unique<AsioWireServerStream<boost::asio::ip::tcp::socket>>(std::move(s)));
      }
      {
         std::lock_guard<std::mutex> g(_m);
         if (_stopped) {
            return;
         }
      }
      // A failed accept other than an abort reaches this line too, so one bad connection does not
      // end the chain.
      AcceptNext(acceptor);
   });
}

void WireListener::Stop()
{
   std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
   std::set<std::shared_ptr<ClientConnection>> connections;
   {
      std::lock_guard<std::mutex> g(_m);
      _stopped = true;
      acceptors.swap(_acceptors);
      // Copied, not swapped: each connection's callback looks itself up in _connections to remove
      // itself.
      connections = _connections;
   }
   for (auto& a : acceptors) {
      boost::system::error_code ec;
      a->close(ec);
   }
   for (auto& c : connections) {
      c->Stop();
   }
}

namespace {

// The groups this server serves are registered before the listeners open.
const StartupStepRegistration sWireGroups(StartupStep::NetworkListeners, [](StartupContext&) {
   size_t n = GroupState::LoadFromVolumes(HostLayout::VolumesDir());
   Kernix::Service::Log(TavLogger::MiscLog(), 5, "Registered %1 replication groups for the wire server", n);
   return StepOutcome::Continue();
}, 10);

const StartupStepRegistration sWireListener(StartupStep::NetworkListeners, [](StartupContext& ctx) {
   if (ctx.settings.plainPorts.empty()) {
      return StepOutcome::Continue();
   }
   // Lives to the end of the process: connections run on its threads.
   auto* listener = new WireListener(4);
   for (int port : ctx.settings.plainPorts) {
      TavError err = listener->Listen("0.0.0.0", static_cast<uint16_t>(port));
      if (err) {
         err.Comment("While opening the wire port %1", port);
         err.PrintMessages(TavLogger::MiscLog(), 3);
         return StepOutcome::Fail();
      }
      Kernix::Service::Log(TavLogger::MiscLog(), 5, "Wire server listening on port %1", port);
   }
   // Published once every port listens. With no plain ports Get() stays null, which the stop step
   // allows for.
   WireListener::SetProcessListener(listener);
   return StepOutcome::Continue();
}, 11);

const StopStepRegistration sWireStop(StopStep::UnregisterTransport, [] {
   if (auto* l = WireListener::Get()) {
      l->Stop();
   }
}, 10);

} // namespace

} // namespace TavServer
