#include "server/core/ManagedObjectServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "server/core/FreedMemory.h"
#include "server/core/ManagedObjectRequest.h"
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
using Response = ManagedObjectRequest::Response;

std::mutex g_objectsLock;
std::map<std::string, Kernix::Ref<Zulat::ManagedObject>> g_objects;

// A stop lets the answers being written go out for this long at most (a
// peer that reads none cannot hold a stop).
constexpr std::chrono::seconds kStopDrain{3};
// A server a restart replaced lets its answers out for this long at most.
constexpr std::chrono::seconds kRestartGrace{2};
// Replaced servers still letting their answers out; past this many, the
// oldest drops what its clients have not read.
constexpr size_t kMaxReplaced = 8;
// A replaced server is stopped once nothing is due on it, but not before
// this: a client that reached it just before it was replaced has its
// connection accepted and its request read, and answered.
constexpr std::chrono::milliseconds kReplacedQuiet{300};
// While a wait is pending on a connection that has more to read (the next
// request, or the peer's half-close), whether the peer is gone is looked at
// this often.
constexpr std::chrono::milliseconds kWatchPeriod{200};

class Connection;

struct Server {
   Server() = default;
   Server(const Server&) = delete;
   Server& operator=(const Server&) = delete;
   // A server is stopped (its thread joined) before it goes; one dropped
   // without a stop ends its thread here, so no joinable thread is destroyed.
   ~Server()
   {
      if (!thread.joinable())
         return;
      io.stop();
      if (thread.get_id() == std::this_thread::get_id())
         thread.detach();
      else
         thread.join();
   }

   // Answers given later (the property collector's waits) reach the server
   // only while it lives.
   std::weak_ptr<Server> self;
   asio::io_context io;
   local::acceptor acceptor{io};
   std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
   std::thread thread;
   std::string path;
   std::chrono::seconds idleTimeout{kIdleTimeout};
   // The socket file this server made; only that file is removed at the stop.
   dev_t device = 0;
   ino_t inode = 0;
   // The connections whose request is read and whose answer is not written
   // yet, by their collector connection. The server owns them: an answer
   // given later (a wait) holds only the connection's id, so no stream
   // outlives io, a stop can end each connection's wait, and a server a
   // restart replaced stops once they are written. Declared after io, so
   // its streams go first.
   std::mutex lock;
   std::condition_variable drained;
   std::map<uint64_t, std::shared_ptr<Connection>> answering;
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

// The answers built and not yet written, in bytes, by the session that
// asked (its cookie) and in all: an answer past either bound is refused in
// place of being held for a client that does not read it.
constexpr size_t kMaxSessionOwedBytes = size_t{16} << 20;
constexpr size_t kMaxOwedBytes = size_t{64} << 20;
// An answer this small is always let through: a refusal is not smaller.
constexpr size_t kSmallAnswerBytes = 64 * 1024;

struct Owed {
   std::mutex lock;
   size_t all = 0;
   std::map<std::string, size_t> bySession;
};

Owed& TheOwed()
{
   static Owed* owed = new Owed();
   return *owed;
}

// Charges bytes to the session; false (nothing charged) when that would
// pass a bound, with why.
bool ChargeOwed(const std::string& session, size_t bytes, std::string& why)
{
   Owed& o = TheOwed();
   std::lock_guard<std::mutex> g(o.lock);
   size_t& mine = o.bySession[session];
   if (bytes > kSmallAnswerBytes) {
      if (mine + bytes > kMaxSessionOwedBytes) {
         why = "Too many bytes of answers not yet read: this session's answers not yet written hold " +
               std::to_string(mine) + " bytes and this one " + std::to_string(bytes) + ", above the " +
               std::to_string(kMaxSessionOwedBytes) + " one session may be owed; read them first";
      } else if (o.all + bytes > kMaxOwedBytes) {
         why = "Too many bytes of answers not yet read: the answers not yet written hold " + std::to_string(o.all) +
               " bytes and this one " + std::to_string(bytes) + ", above the " + std::to_string(kMaxOwedBytes) +
               " this server holds for all; try again later";
      }
      if (!why.empty()) {
         if (mine == 0)
            o.bySession.erase(session);
         return false;
      }
   }
   mine += bytes;
   o.all += bytes;
   return true;
}

void RefundOwed(const std::string& session, size_t bytes)
{
   if (bytes == 0)
      return;
   Owed& o = TheOwed();
   std::lock_guard<std::mutex> g(o.lock);
   auto it = o.bySession.find(session);
   if (it != o.bySession.end()) {
      it->second -= std::min(it->second, bytes);
      if (it->second == 0)
         o.bySession.erase(it);
   }
   o.all -= std::min(o.all, bytes);
}

// One connection of the endpoint: it reads a request, has it answered and
// writes the answer, then reads the next, so that requests a client sends
// one after another without waiting (pipelined) are each answered in their
// order; what is read past a request stays in the connection's buffer for
// the next. A request that arrives while a wait is pending is read once the
// wait is answered.
class Connection : public std::enable_shared_from_this<Connection> {
public:
   Connection(const std::shared_ptr<Server>& server, uint64_t id)
      : _server(server),
        _idleTimeout(server->idleTimeout),
        _stream(server->io),
        _watchTimer(server->io),
        _id(id)
   {}
   ~Connection() { RefundOwed(_owedSession, _owed); }

   local::socket& Socket() { return _stream.socket(); }
   void Start() { ReadNext(); }

   // The answer for connection id of server, given on any thread: written
   // from the server's own thread, unless the server or the connection is
   // gone by then.
   static void Deliver(const std::weak_ptr<Server>& server, uint64_t id, Response answer, bool keepAlive,
                       const std::string& session);

private:
   struct Pending {
      std::atomic<bool> answered{false};
   };

   void ReadNext()
   {
      _parser.emplace();
      ManagedObjectRequest::ApplyLimits(*_parser);
      _stream.expires_after(_idleTimeout);
      http::async_read(_stream, _buffer, *_parser,
                       [self = shared_from_this()](boost::beast::error_code ec, size_t) { self->OnRead(ec); });
   }

   void OnRead(boost::beast::error_code ec)
   {
      // The peer closed, the stream went idle for too long, or the server
      // stops: nothing to answer.
      if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset)
         return;
      std::shared_ptr<Server> server = _server.lock();
      if (!server)
         return;
      bool stopping = false;
      {
         std::lock_guard<std::mutex> g(server->lock);
         stopping = server->stopping;
         server->answering[_id] = shared_from_this();
      }
      const ManagedObjectRequest::Request& req = _parser->get();
      const std::string session = ec ? std::string() : ManagedObjectRequest::CookieSessionId(req);
      // A request read while the server stops is not served (its wait could
      // outlive the server), but answered: the client may ask again.
      if (stopping) {
         Write(ManagedObjectRequest::Refusal(
                  req, "The managed-object endpoint is stopping or being restarted: no call is served on this "
                       "connection any more; ask again on a new one"),
               false, std::make_shared<AfterAnswer>(), session);
         return;
      }
      // The answer may come later, from another thread (the property
      // collector's waits): it is sent from the server's own thread, unless
      // the server is gone by then.
      auto after = std::make_shared<AfterAnswer>();
      _after = after;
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
      tServing = server.get();
      auto pending = std::make_shared<Pending>();
      _pending = pending;
      // The answer holds no stream: the server owns the connection until
      // the answer is written.
      ManagedObjectRequest::AnswerAsync(
         ec, req, [](const Zulat::MoRef& ref) { return LookupObject(ref.GetId()); },
         [weak = _server, id = _id, pending, session](Response answer, bool keepAlive) {
            pending->answered = true;
            Deliver(weak, id, std::move(answer), keepAlive, session);
         },
         _id);
      if (!pending->answered)
         Watch(pending);
   }

   void Write(Response answer, bool keepAlive, std::shared_ptr<AfterAnswer> after, const std::string& session)
   {
      std::shared_ptr<Server> server = _server.lock();
      // A restart's new server holds the path: the client is told to come
      // back there.
      if (server && server->replaced)
         keepAlive = false;
      std::string why;
      if (!ChargeOwed(session, answer.body().size(), why)) {
         FreedMemory::TrimSoon();
         Response refused = ManagedObjectRequest::Refusal(_parser->get(), why);
         refused.keep_alive(keepAlive);
         refused.prepare_payload();
         answer = std::move(refused);
         ChargeOwed(session, answer.body().size(), why);
      }
      _owedSession = session;
      _owed = answer.body().size();
      answer.keep_alive(keepAlive);
      _response = std::make_shared<Response>(std::move(answer));
      _stream.expires_after(_idleTimeout);
      http::async_write(_stream, *_response,
                        [self = shared_from_this(), keepAlive, after](boost::beast::error_code ec, size_t) {
                           self->OnWritten(ec, keepAlive, after);
                        });
   }

   void OnWritten(boost::beast::error_code ec, bool keepAlive, const std::shared_ptr<AfterAnswer>& after)
   {
      RunAll(*after);
      _response.reset();
      RefundOwed(_owedSession, _owed);
      // What a large answer took is given back.
      if (_owed > kSmallAnswerBytes)
         FreedMemory::TrimSoon();
      _owed = 0;
      std::shared_ptr<Server> server = _server.lock();
      if (server) {
         std::lock_guard<std::mutex> g(server->lock);
         server->answering.erase(_id);
         server->drained.notify_all();
      }
      if (!ec && keepAlive && server && !server->replaced) {
         ReadNext();
         return;
      }
      boost::system::error_code ignored;
      _stream.socket().shutdown(local::socket::shutdown_send, ignored);
      _stream.close();
   }

   // While a wait answers later, a peer that closes its connection frees the
   // wait's slot at once, not at the wait's end. A peer that only half-closed
   // (it sends no more but reads its answer), or that sent its next request,
   // is still there: only a peer gone both ways shows a hang-up.
   void Watch(const std::shared_ptr<Pending>& pending)
   {
      _stream.socket().async_wait(local::socket::wait_read,
                                  [self = shared_from_this(), pending](const boost::system::error_code& ec) {
                                     if (ec == asio::error::operation_aborted || pending->answered)
                                        return;
                                     self->Look(pending);
                                  });
   }

   void Look(const std::shared_ptr<Pending>& pending)
   {
      pollfd p{_stream.socket().native_handle(), POLLIN | POLLRDHUP, 0};
      const int n = ::poll(&p, 1, 0);
      if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
         Zulat::Core::EndCollectorConnection(_id, "its connection closed");
         return;
      }
      if (n == 0) {
         Watch(pending);
         return;
      }
      // Readable and still there: looked at again in a while.
      _watchTimer.expires_after(kWatchPeriod);
      _watchTimer.async_wait([self = shared_from_this(), pending](const boost::system::error_code& ec) {
         if (ec == asio::error::operation_aborted || pending->answered)
            return;
         self->Look(pending);
      });
   }

   void StopWatching()
   {
      boost::system::error_code ignored;
      _stream.socket().cancel(ignored);
      _watchTimer.cancel();
   }

   std::weak_ptr<Server> _server;
   const std::chrono::seconds _idleTimeout;
   Stream _stream;
   // One buffer for the connection's life: what the parser read past a
   // request is the start of the next.
   boost::beast::flat_buffer _buffer;
   std::optional<ManagedObjectRequest::Parser> _parser;
   asio::steady_timer _watchTimer;
   const uint64_t _id;
   std::shared_ptr<Pending> _pending;
   std::shared_ptr<AfterAnswer> _after;
   std::shared_ptr<Response> _response;
   std::string _owedSession;
   size_t _owed = 0;
};

void Connection::Deliver(const std::weak_ptr<Server>& server, uint64_t id, Response answer, bool keepAlive,
                         const std::string& session)
{
   std::shared_ptr<Server> alive = server.lock();
   if (!alive)
      return;
   auto response = std::make_shared<Response>(std::move(answer));
   asio::post(alive->io, [server, id, response, keepAlive, session] {
      std::shared_ptr<Server> owner = server.lock();
      if (!owner)
         return;
      std::shared_ptr<Connection> connection;
      {
         std::lock_guard<std::mutex> g(owner->lock);
         auto it = owner->answering.find(id);
         if (it != owner->answering.end())
            connection = it->second;
      }
      if (!connection)
         return;
      connection->StopWatching();
      connection->Write(std::move(*response), keepAlive,
                        connection->_after ? connection->_after : std::make_shared<AfterAnswer>(), session);
   });
}

void PauseAccepting(Server* server, const boost::system::error_code& ec);

void AcceptNext(Server* server)
{
   if (!server->acceptor.is_open())
      return;
   std::shared_ptr<Server> owner = server->self.lock();
   if (!owner)
      return;
   auto connection = std::make_shared<Connection>(owner, Zulat::Core::NewCollectorConnection());
   server->acceptor.async_accept(connection->Socket(), [server, connection](const boost::system::error_code& ec) {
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
         connection->Start();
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

// No request is served any more (one read from now on is refused), and every
// wait on the server's connections is answered with a fault.
void EndWaits(Server& server)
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
}

// A new server with its thread, serving nothing until it is given work.
// Fails, with the reason, when its event loop or its thread cannot be made.
TavError MakeServer(std::shared_ptr<Server>& out)
{
   try {
      auto server = std::make_shared<Server>();
      server->self = server;
      server->work.emplace(server->io.get_executor());
      Server* raw = server.get();
      server->thread = std::thread([raw] { raw->io.run(); });
      out = std::move(server);
      return TavError::NONE;
   } catch (const boost::system::system_error& e) {
      // The event loop's descriptors.
      TavError err = TavError::New(e.code(), "event loop");
      err.Comment("Cannot make the managed-object endpoint's event loop: " + std::string(e.what()));
      return err;
   } catch (const std::system_error& e) {
      const int code = e.code().category() == std::system_category() ? e.code().value() : 0;
      TavError err = code != 0 ? TavError::NewErrno(code) : TavError::New();
      err.Comment("Cannot make the managed-object endpoint's event loop or its thread: " + std::string(e.what()));
      return err;
   } catch (const std::exception& e) {
      return TavError::New().Comment("Cannot make the managed-object endpoint: " + std::string(e.what()));
   }
}

void TakeOverAfterStopOf(const Server* stopped);

// Stops serving: the server's thread ends (REQUIRES: not called on it) and
// its connections close, dropping what their clients have not read. The
// socket file goes when asked and it is still the one the server made; a
// server a restart replaced leaves the path to its successor. A restart
// asked by a call this server served and whose answer it never wrote takes
// over now.
void StopServer(const std::shared_ptr<Server>& server, bool removeFile)
{
   // Looked at while the listener still holds its file: a new listener
   // cannot be given the same inode until then.
   const bool ownFile = removeFile && IsOwnSocketFile(*server);
   server->io.stop();
   if (server->thread.joinable())
      server->thread.join();
   boost::system::error_code ignored;
   server->acceptor.close(ignored);
   std::map<uint64_t, std::shared_ptr<Connection>> left;
   {
      std::lock_guard<std::mutex> g(server->lock);
      server->stopping = true;
      left.swap(server->answering);
   }
   // A wait made by a request read just as the stop began is ended too.
   for (const auto& [connection, socket] : left)
      Zulat::Core::EndCollectorConnection(connection, "the management endpoint stops");
   left.clear();
   if (ownFile) {
      ::unlink(server->path.c_str());
   }
}

// REQUIRES: g_serverLock not held.
void Halt(const std::shared_ptr<Server>& server, bool removeFile)
{
   StopServer(server, removeFile);
   TakeOverAfterStopOf(server.get());
}

// Stops, after a drain of at most grace for the answers being written.
void DrainAndHalt(const std::shared_ptr<Server>& server, std::chrono::milliseconds grace, bool removeFile)
{
   EndWaits(*server);
   {
      std::unique_lock<std::mutex> g(server->lock);
      server->drained.wait_for(g, grace, [&server] { return server->answering.empty(); });
   }
   Halt(server, removeFile);
}

// Stops the servers that restarts replaced: one thread for all, made by the
// first restart before it answers. Each is stopped once its answers are
// written or at its deadline, whichever comes first, and the oldest at once
// while more than kMaxReplaced wait; at the process's stop every one at once.
struct Reaper {
   std::mutex lock;
   std::condition_variable wake;
   std::deque<std::pair<std::shared_ptr<Server>, std::chrono::steady_clock::time_point>> queue;
   bool ending = false;
   std::thread thread;
};

Reaper& TheReaper()
{
   static Reaper* reaper = new Reaper();
   return *reaper;
}

// Stops the server's loop from its own thread once nothing is due on it, so
// that no request is read between the look at what is due and the stop.
// False when something is due, or the thread did not look within a second
// (a call holds it).
bool StopIfDrained(const std::shared_ptr<Server>& server)
{
   auto done = std::make_shared<std::promise<bool>>();
   std::future<bool> result = done->get_future();
   Server* raw = server.get();
   // The server outlives this: its thread is joined before it goes.
   asio::post(raw->io, [raw, done] {
      std::lock_guard<std::mutex> g(raw->lock);
      const bool stop = raw->answering.empty();
      if (stop)
         raw->io.stop();
      done->set_value(stop);
   });
   return result.wait_for(std::chrono::seconds(1)) == std::future_status::ready && result.get();
}

void Reap()
{
   Reaper& r = TheReaper();
   std::unique_lock<std::mutex> g(r.lock);
   for (;;) {
      if (r.queue.empty()) {
         if (r.ending)
            return;
         r.wake.wait(g);
         continue;
      }
      const auto now = std::chrono::steady_clock::now();
      std::shared_ptr<Server> due;
      bool forced = false;
      for (auto it = r.queue.begin(); it != r.queue.end(); ++it) {
         bool drained = false;
         {
            std::lock_guard<std::mutex> sg(it->first->lock);
            drained = it->first->answering.empty();
         }
         forced = r.ending || now >= it->second || (it == r.queue.begin() && r.queue.size() > kMaxReplaced);
         if ((drained && now >= it->second - kRestartGrace + kReplacedQuiet) || forced) {
            due = it->first;
            break;
         }
      }
      if (!due) {
         r.wake.wait_for(g, std::chrono::milliseconds(50));
         continue;
      }
      g.unlock();
      const bool stop = forced || StopIfDrained(due);
      if (stop)
         Halt(due, false);
      g.lock();
      if (stop) {
         for (auto it = r.queue.begin(); it != r.queue.end(); ++it) {
            if (it->first == due) {
               r.queue.erase(it);
               break;
            }
         }
      } else {
         r.wake.wait_for(g, std::chrono::milliseconds(50));
      }
      due.reset();
   }
}

// REQUIRES: g_serverLock held.
TavError EnsureReaperLocked()
{
   Reaper& r = TheReaper();
   std::lock_guard<std::mutex> g(r.lock);
   if (r.thread.joinable())
      return TavError::NONE;
   r.ending = false;
   try {
      r.thread = std::thread(&Reap);
   } catch (const std::system_error& e) {
      TavError err = TavError::NewErrno(e.code().value());
      err.Comment("Cannot make the thread that stops replaced managed-object endpoints: " + std::string(e.what()));
      return err;
   }
   return TavError::NONE;
}

// Cannot fail: the reaper's thread is there (EnsureReaperLocked).
void Replaced(std::shared_ptr<Server> old)
{
   EndWaits(*old);
   Reaper& r = TheReaper();
   std::lock_guard<std::mutex> g(r.lock);
   r.queue.emplace_back(std::move(old), std::chrono::steady_clock::now() + kRestartGrace);
   r.wake.notify_all();
}

// Every replaced server stops now; the reaper's thread ends.
void EndReaper()
{
   Reaper& r = TheReaper();
   std::thread thread;
   {
      std::lock_guard<std::mutex> g(r.lock);
      r.ending = true;
      r.wake.notify_all();
      thread = std::move(r.thread);
   }
   if (thread.joinable())
      thread.join();
}

// The restarted server takes over once the answer of the call that asked
// for it is written, or once the server that served that call has stopped
// without writing it: it accepts, and the one it replaces goes to the
// reaper. Makes nothing that can fail: the restart made its thread and the
// reaper's before it answered. REQUIRES: g_serverLock held.
void TakeOverLocked()
{
   std::shared_ptr<Server> next = std::move(g_next);
   g_nextAskedOn = nullptr;
   std::shared_ptr<Server> old = std::move(g_server);
   Server* raw = next.get();
   asio::post(raw->io, [raw] { AcceptNext(raw); });
   g_server = std::move(next);
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Restarted the managed-object endpoint on %1", g_server->path);
   if (old)
      Replaced(std::move(old));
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
   const std::string path = givenPath.empty() ? DefaultPath() : givenPath;
   std::shared_ptr<Server> server;
   TavError err = MakeServer(server);
   if (!err) {
      server->path = path;
      server->idleTimeout = idleTimeout;
      err = Bind(*server);
   }
   if (err) {
      err.Comment("Cannot create named pipe for %1", path);
      if (server)
         StopServer(server, false);
      return err;
   }
   Server* raw = server.get();
   asio::post(raw->io, [raw] { AcceptNext(raw); });
   g_server = std::move(server);
   return TavError::NONE;
}

namespace {
// Everything the new server needs is made before the restart answers: its
// event loop, its thread, the reaper's thread and the listener. Any that
// cannot be made fails the restart, and the current server serves on.
// REQUIRES: g_serverLock held.
TavError PrepareRestartLocked(std::shared_ptr<Server>& next)
{
   TavError err = EnsureReaperLocked();
   if (!err)
      err = MakeServer(next);
   if (err)
      return err;
   next->path = g_server->path;
   next->idleTimeout = g_server->idleTimeout;
   err = BindInPlaceOf(*g_server, *next);
   if (err) {
      StopServer(next, false);
      next.reset();
   }
   return err;
}
} // namespace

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
      std::shared_ptr<Server> next;
      TavError err = PrepareRestartLocked(next);
      if (err) {
         err.Comment("Cannot create named pipe for %1", g_server->path);
         Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR,
                              "Restarting the managed-object endpoint failed, it serves on: %1", err.Summarize());
         return err;
      }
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
   {
      std::lock_guard<std::mutex> g(g_serverLock);
      server = std::move(g_server);
      next = std::move(g_next);
      g_nextAskedOn = nullptr;
   }
   EndReaper();
   if (next)
      Halt(next, true);
   if (server)
      DrainAndHalt(server, kStopDrain, true);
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
