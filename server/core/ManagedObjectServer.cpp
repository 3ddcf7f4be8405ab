#include "server/core/ManagedObjectServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernix/App.h"
#include "platform/kernix/Config.h"
#include "platform/kernix/Logger.h"
#include "platform/zulat/ServedPropertyCollector.h"
#include "platform/zulat/Soap.h"
#include "server/core/ManagedObjectRequest.h"
#include "server/core/FreedMemory.h"
#include "server/core/ManagedObjectServerOptions.h"
#include "server/core/OpIdUtil.h"
#include "server/core/UnixSocketFile.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

namespace TavServer::ManagedObjectServer {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;

namespace {
// The stream's time-outs bound each read and write, so a connection that
// stays idle between requests, or sends a request too slowly, is closed.
using Stream = boost::beast::basic_stream<local>;

std::mutex g_objectsLock;
std::map<std::string, Kernix::Ref<Zulat::ManagedObject>> g_objects;

// A stop lets the answers being written go out for this long at most (a
// peer that reads none cannot hold a restart).
constexpr std::chrono::seconds kStopDrain{5};

struct Server {
   // Answers given later (the property collector's waits) reach the server
   // only while it lives.
   std::weak_ptr<Server> self;
   asio::io_context io;
   local::acceptor acceptor{io};
   std::thread thread;
   std::string path;
   std::chrono::seconds idleTimeout{kIdleTimeout};
   // The socket file this server made; only that file is removed at the stop.
   dev_t device = 0;
   ino_t inode = 0;
   // The connections whose request is read and whose answer is not written
   // yet, by their collector connection. The server owns their streams: an
   // answer given later (a wait) holds only the connection's id, so no
   // stream outlives io, and a stop can end each connection's wait. Declared
   // after io, so its streams go first.
   std::mutex lock;
   std::condition_variable drained;
   std::map<uint64_t, std::shared_ptr<Stream>> answering;
   bool stopping = false;
};
std::mutex g_serverLock;
std::shared_ptr<Server> g_server;

void Serve(std::shared_ptr<Stream> socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout,
           uint64_t connection);

// What the calls being served asked to run once their answers are written.
using AfterAnswer = std::vector<std::function<void()>>;
thread_local AfterAnswer* tAfterAnswer = nullptr;

void RunAll(AfterAnswer& actions)
{
   for (auto& action : actions)
      action();
   actions.clear();
}

// One request whose answer is not written yet.
struct PendingAnswer {
   std::atomic<bool> answered{false};
   bool watching = false; // on the server's thread only
};

// Sends the answer and, on a kept-alive connection, reads the next request.
void Respond(const std::shared_ptr<Stream>& socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout,
             uint64_t connection, const std::shared_ptr<ManagedObjectRequest::Response>& response, bool keepAlive,
             const std::shared_ptr<AfterAnswer>& after)
{
   socket->expires_after(idleTimeout);
   http::async_write(
      *socket, *response,
      [socket, server, connection, response, keepAlive, idleTimeout, after](boost::beast::error_code wec, size_t) {
         if (std::shared_ptr<Server> alive = server.lock()) {
            std::lock_guard<std::mutex> g(alive->lock);
            alive->answering.erase(connection);
            alive->drained.notify_all();
         }
         if (!wec && keepAlive) {
            Serve(socket, server, idleTimeout, connection);
         } else {
            boost::system::error_code ignored;
            socket->socket().shutdown(local::socket::shutdown_send, ignored);
            socket->close();
         }
         RunAll(*after);
      });
}

// While a wait answers later, a peer that closes its connection frees the
// wait's slot at once, not at the wait's end.
void WatchForClose(const std::shared_ptr<Stream>& socket, uint64_t connection,
                   const std::shared_ptr<PendingAnswer>& pending)
{
   pending->watching = true;
   socket->socket().async_wait(
      local::socket::wait_read, [socket, connection, pending](const boost::system::error_code& ec) {
         pending->watching = false;
         if (ec == asio::error::operation_aborted || pending->answered)
            return;
         char byte = 0;
         const ssize_t n = ::recv(socket->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
         // The peer sent its next request: read once this answer is out.
         if (!ec && n > 0)
            return;
         if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            WatchForClose(socket, connection, pending);
            return;
         }
         Zulat::Core::EndCollectorConnection(connection, "its connection closed");
      });
}

void Serve(std::shared_ptr<Stream> socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout,
           uint64_t connection)
{
   auto buffer = std::make_shared<boost::beast::flat_buffer>();
   auto parser = std::make_shared<ManagedObjectRequest::Parser>();
   ManagedObjectRequest::ApplyLimits(*parser);
   socket->expires_after(idleTimeout);
   http::async_read(
      *socket, *buffer, *parser,
      [socket, server, buffer, parser, idleTimeout, connection](boost::beast::error_code ec, size_t) {
         // The peer closed, the stream went idle for too long, or the server
         // stops: nothing to answer.
         if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
             ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset)
            return;
         {
            std::shared_ptr<Server> alive = server.lock();
            if (!alive)
               return;
            std::lock_guard<std::mutex> g(alive->lock);
            // A request read while the server stops is not served: its
            // wait could outlive the server.
            if (alive->stopping) {
               socket->close();
               return;
            }
            alive->answering[connection] = socket;
         }
         // The answer may come later, from another thread (the property
         // collector's waits): it is sent from the server's own thread,
         // unless the server is gone by then.
         auto after = std::make_shared<AfterAnswer>();
         struct Serving {
            AfterAnswer* outer;
            ~Serving() { tAfterAnswer = outer; }
         } serving{tAfterAnswer};
         tAfterAnswer = after.get();
         auto pending = std::make_shared<PendingAnswer>();
         // The answer holds no stream: the server owns it until the answer
         // is written.
         ManagedObjectRequest::AnswerAsync(
            ec, parser->get(), [](const Zulat::MoRef& ref) { return LookupObject(ref.GetId()); },
            [server, idleTimeout, after, connection, pending](ManagedObjectRequest::Response answer, bool keepAlive) {
               pending->answered = true;
               std::shared_ptr<Server> alive = server.lock();
               if (!alive)
                  return;
               auto response = std::make_shared<ManagedObjectRequest::Response>(std::move(answer));
               asio::post(alive->io, [server, response, keepAlive, idleTimeout, after, connection, pending] {
                  std::shared_ptr<Stream> socket;
                  if (std::shared_ptr<Server> owner = server.lock()) {
                     std::lock_guard<std::mutex> g(owner->lock);
                     auto it = owner->answering.find(connection);
                     if (it != owner->answering.end())
                        socket = it->second;
                  }
                  if (!socket)
                     return;
                  if (pending->watching) {
                     boost::system::error_code ignored;
                     socket->socket().cancel(ignored);
                  }
                  Respond(socket, server, idleTimeout, connection, response, keepAlive, after);
               });
            },
            connection);
         if (!pending->answered)
            WatchForClose(socket, connection, pending);
      });
}

void AcceptNext(Server* server)
{
   auto socket = std::make_shared<Stream>(server->io);
   server->acceptor.async_accept(socket->socket(), [server, socket](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted)
         return;
      if (!ec)
         Serve(socket, server->self, server->idleTimeout, Zulat::Core::NewCollectorConnection());
      AcceptNext(server);
   });
}
TavError Bind(Server& server)
{
   // The endpoint below throws for a path that does not fit an address.
   sockaddr_un addr;
   std::string problem;
   if (int rc = Plat::MakeUnixSocketAddress(server.path, addr, &problem)) {
      return TavError::NewErrno(rc).Comment(problem);
   }
   boost::system::error_code ec;
   server.acceptor.open(local(), ec);
   if (!ec) {
      server.acceptor.bind(local::endpoint(server.path), ec);
   }
   if (ec == asio::error::address_in_use) {
      TavError err = CheckReplaceableUnixSocket(server.path);
      if (err) {
         return err;
      }
      ::unlink(server.path.c_str());
      ec.clear();
      server.acceptor.bind(local::endpoint(server.path), ec);
   }
   if (!ec) {
      server.acceptor.listen(128, ec);
   }
   struct stat st;
   if (!ec && ::stat(server.path.c_str(), &st) == 0) {
      server.device = st.st_dev;
      server.inode = st.st_ino;
   }
   return ec ? TavError::New(ec, "listen") : TavError::NONE;
}
// What a session held (the property collector's filters and versions) is
// freed when its login ends: a burst of such frees is given back.
void TrimAfterSessionEnd(const std::string&) { FreedMemory::TrimSoon(); }

// Before the server's context goes: no request is served any more, every
// wait on its connections is answered with a fault, and the answers being
// written are let out.
void EndAnswers(Server& server)
{
   std::vector<uint64_t> connections;
   {
      std::lock_guard<std::mutex> g(server.lock);
      server.stopping = true;
      for (const auto& [connection, socket] : server.answering)
         connections.push_back(connection);
   }
   for (uint64_t connection : connections)
      Zulat::Core::EndCollectorConnection(connection, "the management endpoint restarts");
   std::unique_lock<std::mutex> g(server.lock);
   server.drained.wait_for(g, kStopDrain, [&server] { return server.answering.empty(); });
}
} // namespace

void AfterThisAnswer(std::function<void()> action)
{
   if (tAfterAnswer == nullptr) {
      action();
      return;
   }
   tAfterAnswer->push_back(std::move(action));
}

std::string DefaultPath() { return TavShared::HostLayout::RunDir() + "/proxy-tav"; }

TavError Start(const std::string& givenPath, std::chrono::seconds idleTimeout)
{
   int soapLevel = 0;
   if (Kernix::Service::LogManager::ParseLevel(ManagedObjectServerOptions::soapLogLevel, soapLevel)) {
      TavLogger::SoapLog()->SetLevel(soapLevel);
   }
   std::lock_guard<std::mutex> g(g_serverLock);
   if (g_server)
      return TavError::NONE;
   Kernix::Ref<Kernix::Service::Config> soap;
   if (Kernix::Service::IsAppInitialized() && Kernix::Service::GetApp()->GetConfig()) {
      soap = Kernix::Service::GetApp()->GetConfig()->GetChild("kernix/soap");
   }
   ManagedObjectRequest::ApplySessionLimits(soap.get());
   Zulat::GetAdapterServer()->AddSessionEndListener(&TrimAfterSessionEnd);
   Zulat::Core::SetCollectorReleaseListener(&FreedMemory::TrimSoon);
   auto server = std::make_shared<Server>();
   server->self = server;
   server->path = givenPath.empty() ? DefaultPath() : givenPath;
   server->idleTimeout = idleTimeout;
   TavError err = Bind(*server);
   if (err) {
      err.Comment("Cannot create named pipe for %1", server->path);
      return err;
   }
   AcceptNext(server.get());
   Server* raw = server.get();
   server->thread = std::thread([raw] { raw->io.run(); });
   g_server = std::move(server);
   return TavError::NONE;
}

void Stop()
{
   std::shared_ptr<Server> server;
   {
      std::lock_guard<std::mutex> g(g_serverLock);
      server = std::move(g_server);
   }
   if (!server)
      return;
   EndAnswers(*server);
   server->io.stop();
   if (server->thread.joinable())
      server->thread.join();
   boost::system::error_code ignored;
   server->acceptor.close(ignored);
   struct stat st;
   if (::stat(server->path.c_str(), &st) == 0 && st.st_dev == server->device && st.st_ino == server->inode) {
      ::unlink(server->path.c_str());
   }
}

void RegisterObject(Zulat::ManagedObject* object)
{
   std::string id = object->_GetRef()->GetId();
   std::lock_guard<std::mutex> g(g_objectsLock);
   auto it = g_objects.find(id);
   if (it != g_objects.end()) {
      Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING,
                           "Error registering object %1: %2; unregistering old object and retrying", id,
                           "an object with this id already exists");
   }
   g_objects[id] = Kernix::Ref<Zulat::ManagedObject>(object);
}

void UnregisterObject(Zulat::ManagedObject* object)
{
   std::string id = object->_GetRef()->GetId();
   std::lock_guard<std::mutex> g(g_objectsLock);
   auto it = g_objects.find(id);
   if (it != g_objects.end() && it->second.get() == object)
      g_objects.erase(it);
}

Kernix::Ref<Zulat::ManagedObject> LookupObject(const std::string& id)
{
   std::lock_guard<std::mutex> g(g_objectsLock);
   auto it = g_objects.find(id);
   return it == g_objects.end() ? nullptr : it->second;
}

void InstallInvocationContextAccess()
{
   InvocationContextAccess access;
   access.getOperationId = []() -> std::optional<std::string> {
      const Zulat::Activation* call = Zulat::GetCurrentActivation();
      if (call == nullptr || call->context == nullptr) {
         return std::nullopt;
      }
      std::string id = call->context->Get("operationID");
      return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
   };
   // What the thread's outgoing managed-object calls carry.
   access.setOperationId = [](const std::optional<std::string>& id) {
      Zulat::RequestContext* context = Zulat::GetThreadInvokeContext();
      if (id)
         context->Set("operationID", *id);
      else
         context->Remove("operationID");
   };
   SetInvocationContextAccess(std::move(access));
}

namespace {
const bool sInvocationAccess = (InstallInvocationContextAccess(), true);
} // namespace

} // namespace TavServer::ManagedObjectServer
