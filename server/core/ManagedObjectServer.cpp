#include "server/core/ManagedObjectServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>

#include <functional>
#include <future>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "server/core/AcceptBackoff.h"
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
   // stream outlives io, a stop can end each connection's wait, and a server
   // a restart replaced stops once they are written. Declared after io, so
   // its streams go first.
   std::mutex lock;
   std::condition_variable drained;
   std::map<uint64_t, std::shared_ptr<Stream>> answering;
   bool stopping = false;
   // While descriptors are short every accept fails at once: the next one
   // waits (touched on the server's thread only).
   AcceptBackoff backoff;
   asio::steady_timer pauseTimer{io};
   // A restart's new server holds the path: the answers still written here
   // close their connections, so that clients come back to the new one.
   std::atomic<bool> replaced{false};
};
std::mutex g_serverLock;
std::shared_ptr<Server> g_server;
// A restart's new server, listening, until the answer of the call that
// asked for it is written and it takes over.
std::shared_ptr<Server> g_next;
// Which restart that is, and the server that serves the call that asked for
// it (none outside a call).
uint64_t g_nextRestart = 0;
const Server* g_nextAskedOn = nullptr;
// Stops the servers that restarts replaced, one after the other (the one
// before it first); the stop joins the last.
std::thread g_reaper;

void Serve(std::shared_ptr<Stream> socket, std::weak_ptr<Server> server, std::chrono::seconds idleTimeout,
           uint64_t connection);

// What the calls being served asked to run once their answers are written.
using AfterAnswer = std::vector<std::function<void()>>;
thread_local AfterAnswer* tAfterAnswer = nullptr;
thread_local const Server* tServing = nullptr;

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
         RunAll(*after);
         std::shared_ptr<Server> alive = server.lock();
         if (alive) {
            std::lock_guard<std::mutex> g(alive->lock);
            alive->answering.erase(connection);
            alive->drained.notify_all();
         }
         if (!wec && keepAlive && alive && !alive->replaced) {
            Serve(socket, server, idleTimeout, connection);
         } else {
            boost::system::error_code ignored;
            socket->socket().shutdown(local::socket::shutdown_send, ignored);
            socket->close();
         }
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
            {
               std::lock_guard<std::mutex> g(alive->lock);
               // A request read while the server stops is not served: its
               // wait could outlive the server.
               if (alive->stopping) {
                  socket->close();
                  return;
               }
               alive->answering[connection] = socket;
            }
         }
         // The answer may come later, from another thread (the property
         // collector's waits): it is sent from the server's own thread,
         // unless the server is gone by then.
         auto after = std::make_shared<AfterAnswer>();
         struct Serving {
            AfterAnswer* outer;
            const Server* outerServer;
            ~Serving()
            {
               tAfterAnswer = outer;
               tServing = outerServer;
            }
         } serving{tAfterAnswer, tServing};
         tAfterAnswer = after.get();
         tServing = server.lock().get();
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
               // A restart's new server holds the path: the client is told to
               // come back there.
               if (alive->replaced) {
                  keepAlive = false;
                  answer.keep_alive(false);
               }
               auto response = std::make_shared<ManagedObjectRequest::Response>(std::move(answer));
               asio::post(alive->io, [server, response, keepAlive, idleTimeout, after, connection, pending] {
                  std::shared_ptr<Server> owner = server.lock();
                  if (!owner)
                     return;
                  std::shared_ptr<Stream> socket;
                  {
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

void PauseAccepting(Server* server, const boost::system::error_code& ec);

void AcceptNext(Server* server)
{
   if (!server->acceptor.is_open())
      return;
   auto socket = std::make_shared<Stream>(server->io);
   server->acceptor.async_accept(socket->socket(), [server, socket](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted)
         return;
      if (ec && AcceptBackoff::IsShortage(ec)) {
         PauseAccepting(server, ec);
         return;
      }
      uint64_t failures = 0;
      if (!ec && server->backoff.OnAccepted(failures)) {
         Kernix::Service::Log(TavLogger::SoapLog(), Kernix::Service::Logger::LEVEL_ERROR,
                              "Accepting management connections again after %1 failed accepts", failures);
      }
      if (!ec)
         Serve(socket, server->self, server->idleTimeout, Zulat::Core::NewCollectorConnection());
      AcceptNext(server);
   });
}

// Connections that arrive meanwhile wait in the listen queue.
void PauseAccepting(Server* server, const boost::system::error_code& ec)
{
   uint64_t unreported = 0;
   if (server->backoff.OnShortage(AcceptBackoff::Clock::now(), unreported)) {
      Kernix::Service::Log(TavLogger::SoapLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Accepting a management connection failed with: %1 (%2); %3 failed accepts since the last "
                           "report, accepting again every %4 ms until it succeeds",
                           ec.message(), ec.value(), unreported, static_cast<int64_t>(AcceptBackoff::kPause.count()));
   }
   server->pauseTimer.expires_after(AcceptBackoff::kPause);
   server->pauseTimer.async_wait([server](const boost::system::error_code& wec) {
      if (wec != asio::error::operation_aborted)
         AcceptNext(server);
   });
}
// Records the socket file now at the server's path as the one it made.
void NoteSocketFile(Server& server)
{
   struct stat st;
   if (::stat(server.path.c_str(), &st) == 0) {
      server.device = st.st_dev;
      server.inode = st.st_ino;
   }
}

bool IsOwnSocketFile(const Server& server)
{
   struct stat st;
   return ::stat(server.path.c_str(), &st) == 0 && st.st_dev == server.device && st.st_ino == server.inode;
}

TavError Listen(Server& server, const std::string& at)
{
   boost::system::error_code ec;
   server.acceptor.open(local(), ec);
   if (!ec)
      server.acceptor.bind(local::endpoint(at), ec);
   if (!ec)
      server.acceptor.listen(128, ec);
   return ec ? TavError::New(ec, "listen") : TavError::NONE;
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
   if (!ec)
      NoteSocketFile(server);
   return ec ? TavError::New(ec, "listen") : TavError::NONE;
}

// A name beside path, as long as it, for a listener made before it takes
// the path over.
std::string SiblingPath(const std::string& path)
{
   std::string sibling = path;
   const size_t slash = sibling.rfind('/');
   const size_t first = slash == std::string::npos ? 0 : slash + 1;
   if (first < sibling.size())
      sibling[first] = sibling[first] == '.' ? '~' : '.';
   return sibling;
}

// Binds the restarted server where the current one listens. The new
// listener is made beside the path and moved over it, so that a client
// always finds one of the two and the current server keeps the path when
// anything fails. A file at the path that is not the current server's is
// handled as at a start.
TavError BindInPlaceOf(const Server& current, Server& next)
{
   if (!IsOwnSocketFile(current))
      return Bind(next);
   const std::string beside = SiblingPath(next.path);
   struct stat st;
   if (::lstat(beside.c_str(), &st) == 0) {
      // Left by a restart that did not finish; anything else is not ours.
      if (!S_ISSOCK(st.st_mode))
         return TavError::NewErrno(EEXIST).Comment("'%1' exists and is not a socket", beside);
      ::unlink(beside.c_str());
   }
   TavError err = Listen(next, beside);
   if (!err && ::rename(beside.c_str(), next.path.c_str()) != 0)
      err = TavError::NewErrno(errno).Comment("Cannot move '%1' to '%2'", beside, next.path);
   if (err) {
      boost::system::error_code ignored;
      next.acceptor.close(ignored);
      ::unlink(beside.c_str());
      return err;
   }
   NoteSocketFile(next);
   return TavError::NONE;
}

// Every start (a restart too) reads the listeners' log level and the session
// table's limits anew.
void ApplySettings()
{
   int soapLevel = 0;
   if (Kernix::Service::LogManager::ParseLevel(ManagedObjectServerOptions::soapLogLevel, soapLevel)) {
      TavLogger::SoapLog()->SetLevel(soapLevel);
   }
   Kernix::Ref<Kernix::Service::Config> soap;
   if (Kernix::Service::IsAppInitialized() && Kernix::Service::GetApp()->GetConfig()) {
      soap = Kernix::Service::GetApp()->GetConfig()->GetChild("kernix/soap");
   }
   ManagedObjectRequest::ApplySessionLimits(soap.get());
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
      Zulat::Core::EndCollectorConnection(connection, "the management endpoint stops");
   std::unique_lock<std::mutex> g(server.lock);
   server.drained.wait_for(g, kStopDrain, [&server] { return server.answering.empty(); });
}

void Run(const std::shared_ptr<Server>& server)
{
   Server* raw = server.get();
   server->thread = std::thread([raw] { raw->io.run(); });
}

void TakeOverAfterStopOf(const Server* stopped);

// Stops serving: the server's thread ends (REQUIRES: not called on it) and
// its connections close. Given a grace, the answers to the requests it has
// read are written first, for up to that long. The socket file goes when
// asked and it is still the one the server made; a server a restart
// replaced leaves the path to its successor. A restart asked by a call this
// server served and whose answer it never wrote takes over now.
void Halt(const std::shared_ptr<Server>& server, std::chrono::milliseconds grace, bool removeFile)
{
   // Looked at while the listener still holds its file: a new listener
   // cannot be given the same inode until then.
   const bool ownFile = removeFile && IsOwnSocketFile(*server);
   EndAnswers(*server);
   if (grace.count() > 0) {
      // The server's own thread stops it, so that no request is read between
      // the last look at what is due and the stop.
      const auto until = std::chrono::steady_clock::now() + grace;
      for (bool stopped = false; !stopped;) {
         {
            std::unique_lock<std::mutex> g(server->lock);
            server->drained.wait_until(g, until, [&] { return server->answering.empty(); });
         }
         auto done = std::make_shared<std::promise<bool>>();
         std::future<bool> result = done->get_future();
         // The server outlives this: its thread is joined below.
         Server* raw = server.get();
         asio::post(raw->io, [raw, done, until] {
            std::lock_guard<std::mutex> g(raw->lock);
            const bool stop = raw->answering.empty() || std::chrono::steady_clock::now() >= until;
            if (stop)
               raw->io.stop();
            done->set_value(stop);
         });
         // A thread held by a call longer than that is stopped from here.
         if (result.wait_until(until + grace) != std::future_status::ready)
            break;
         stopped = result.get();
      }
   }
   server->io.stop();
   if (server->thread.joinable())
      server->thread.join();
   boost::system::error_code ignored;
   server->acceptor.close(ignored);
   if (ownFile) {
      ::unlink(server->path.c_str());
   }
   TakeOverAfterStopOf(server.get());
}

// The calls a replaced server was serving when it was replaced are
// answered, unless they take longer than this (a wait for updates may).
constexpr std::chrono::seconds kRestartGrace{2};

// The restarted server takes over once the answer of the call that asked
// for it is written, or once the server that served that call has stopped
// without writing it: it serves, and the one it replaces is stopped off the
// latter's own thread (this may be it). REQUIRES: g_serverLock held.
void TakeOverLocked()
{
   std::shared_ptr<Server> next = std::move(g_next);
   g_nextAskedOn = nullptr;
   std::shared_ptr<Server> old = std::move(g_server);
   Run(next);
   g_server = std::move(next);
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Restarted the managed-object endpoint on %1", g_server->path);
   if (!old)
      return;
   std::thread before = std::move(g_reaper);
   g_reaper = std::thread([old = std::move(old), before = std::move(before)]() mutable {
      if (before.joinable())
         before.join();
      Halt(old, kRestartGrace, false);
   });
}

void TakeOver(uint64_t restart)
{
   std::lock_guard<std::mutex> g(g_serverLock);
   if (g_next && g_nextRestart == restart)
      TakeOverLocked();
}

void TakeOverAfterStopOf(const Server* stopped)
{
   std::lock_guard<std::mutex> g(g_serverLock);
   if (g_next && g_nextAskedOn == stopped)
      TakeOverLocked();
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
   std::lock_guard<std::mutex> g(g_serverLock);
   if (g_server)
      return TavError::NONE;
   ApplySettings();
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
   Run(server);
   g_server = std::move(server);
   return TavError::NONE;
}

TavError Restart()
{
   uint64_t restart = 0;
   {
      std::lock_guard<std::mutex> g(g_serverLock);
      if (!g_server)
         return TavError::New().Comment("The managed-object endpoint is not running");
      if (g_next)
         return TavError::NewErrno(EBUSY).Comment("A restart of the managed-object endpoint is already under way");
      ApplySettings();
      auto next = std::make_shared<Server>();
      next->self = next;
      next->path = g_server->path;
      next->idleTimeout = g_server->idleTimeout;
      TavError err = BindInPlaceOf(*g_server, *next);
      if (err) {
         err.Comment("Cannot create named pipe for %1", next->path);
         return err;
      }
      AcceptNext(next.get());
      g_server->replaced = true;
      g_next = std::move(next);
      restart = ++g_nextRestart;
      g_nextAskedOn = tServing;
   }
   AfterThisAnswer([restart] { TakeOver(restart); });
   return TavError::NONE;
}

void Stop()
{
   std::shared_ptr<Server> server;
   std::shared_ptr<Server> next;
   std::thread reaper;
   {
      std::lock_guard<std::mutex> g(g_serverLock);
      server = std::move(g_server);
      next = std::move(g_next);
      g_nextAskedOn = nullptr;
      reaper = std::move(g_reaper);
   }
   if (reaper.joinable())
      reaper.join();
   if (next)
      Halt(next, {}, true);
   if (server)
      Halt(server, {}, true);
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
