#include "server/core/ManagedObjectServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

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
};
std::mutex g_serverLock;
std::shared_ptr<Server> g_server;

void Serve(std::shared_ptr<Stream> socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout);

// What the calls being served asked to run once their answers are written.
using AfterAnswer = std::vector<std::function<void()>>;
thread_local AfterAnswer* tAfterAnswer = nullptr;

void RunAll(AfterAnswer& actions)
{
   for (auto& action : actions)
      action();
   actions.clear();
}

// Sends the answer and, on a kept-alive connection, reads the next request.
void Respond(const std::shared_ptr<Stream>& socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout,
             const std::shared_ptr<ManagedObjectRequest::Response>& response, bool keepAlive,
             const std::shared_ptr<AfterAnswer>& after)
{
   socket->expires_after(idleTimeout);
   http::async_write(*socket, *response,
                     [socket, server, response, keepAlive, idleTimeout, after](boost::beast::error_code wec, size_t) {
                        if (!wec && keepAlive) {
                           Serve(socket, server, idleTimeout);
                        } else {
                           boost::system::error_code ignored;
                           socket->socket().shutdown(local::socket::shutdown_send, ignored);
                           socket->close();
                        }
                        RunAll(*after);
                     });
}

void Serve(std::shared_ptr<Stream> socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout)
{
   auto buffer = std::make_shared<boost::beast::flat_buffer>();
   auto parser = std::make_shared<ManagedObjectRequest::Parser>();
   ManagedObjectRequest::ApplyLimits(*parser);
   socket->expires_after(idleTimeout);
   http::async_read(
      *socket, *buffer, *parser, [socket, server, buffer, parser, idleTimeout](boost::beast::error_code ec, size_t) {
         // The peer closed, the stream went idle for too long, or the server
         // stops: nothing to answer.
         if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
             ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset)
            return;
         // The answer may come later, from another thread (the property
         // collector's waits): it is sent from the server's own thread,
         // unless the server is gone by then.
         auto after = std::make_shared<AfterAnswer>();
         struct Serving {
            AfterAnswer* outer;
            ~Serving() { tAfterAnswer = outer; }
         } serving{tAfterAnswer};
         tAfterAnswer = after.get();
         ManagedObjectRequest::AnswerAsync(
            ec, parser->get(), [](const Zulat::MoRef& ref) { return LookupObject(ref.GetId()); },
            [socket, server, idleTimeout, after](ManagedObjectRequest::Response answer, bool keepAlive) {
               std::shared_ptr<Server> alive = server.lock();
               if (!alive)
                  return;
               auto response = std::make_shared<ManagedObjectRequest::Response>(std::move(answer));
               asio::post(alive->io, [socket, server, response, keepAlive, idleTimeout, after] {
                  Respond(socket, server, idleTimeout, response, keepAlive, after);
               });
            });
      });
}

void AcceptNext(Server* server)
{
   auto socket = std::make_shared<Stream>(server->io);
   server->acceptor.async_accept(socket->socket(), [server, socket](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted)
         return;
      if (!ec)
         Serve(socket, server->self, server->idleTimeout);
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
