/*
 * Accepts connections on a unix socket, lets each one run its handshake and hands the results one
 * at a time to a consumer that asks for them. Listen must come first, but accepting starts with
 * the first AsyncAccept: from there AcceptNextLocked and HandleAccept keep at most one accept
 * outstanding, AddToBacklogLocked takes in each finished handshake, and ServeBacklogLocked pairs
 * the oldest entry with the registered callback. One mutex guards this state, and methods ending
 * in Locked expect it to be held. Handlers hold a reference to the listener, so it outlives the
 * operations it has started.
 */
#include "server/core/TavTunneledServerSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/core/IoServicePool.h"
#include "server/core/TavTunneledServerSocketOptions.h"
#include "server/core/UnixSocketFile.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

void TavTunneledServerSocket::Create(Kernix::Ref<TavTunneledServerSocket>& out)
{
   out = Kernix::Ref<TavTunneledServerSocket>(new TavTunneledServerSocket());
}

TavTunneledServerSocket::TavTunneledServerSocket()
   : _io(IoServicePool::GetInstance()->Acquire()),
     _acceptor(_io),
     _pauseTimer(_io)
{}

TavTunneledServerSocket::~TavTunneledServerSocket()
{
   boost::system::error_code ignored;
   _acceptor.close(ignored);
   IoServicePool::GetInstance()->Release(_io);
}

std::string TavTunneledServerSocket::ToString() const
{
   std::lock_guard<std::mutex> g(_lock);
   return Kernix::ASPrint("<UDS listener '%1'>", _path);
}

void TavTunneledServerSocket::Listen(const std::string& path)
{
   std::lock_guard<std::mutex> g(_lock);
   if (path.size() > Plat::kMaxUnixSocketPath)
      throw Kernix::SystemException(ENAMETOOLONG, "Tunnel socket path '" + path + "'");
   _path = path;
   boost::system::error_code ec;
   // Holds ec by reference, so it reports the call that failed last, and it always throws: the
   // code after each use runs only on success.
   auto fail = [&](const char* what) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR, "%1: %2", what, ec.message());
      boost::system::error_code ignored;
      _acceptor.close(ignored);
      throw Kernix::SystemException(ec.value(), what);
   };
   if (_acceptor.open(local(), ec))
      fail("Socket open failed");
   if (TavTunneledServerSocketOptions::mdvTunnelRcvBufSizeKB > 0) {
      int bytes = TavTunneledServerSocketOptions::mdvTunnelRcvBufSizeKB * 1024;
      if (_acceptor.set_option(asio::socket_base::receive_buffer_size(bytes), ec)) {
         fail(Kernix::ASPrint("Cannot set rcv buf size to %1", bytes).c_str());
      }
   }
   if (TavTunneledServerSocketOptions::mdvTunnelSndBufSizeKB > 0) {
      int bytes = TavTunneledServerSocketOptions::mdvTunnelSndBufSizeKB * 1024;
      if (_acceptor.set_option(asio::socket_base::send_buffer_size(bytes), ec)) {
         fail(Kernix::ASPrint("Cannot set snd buf size to %1", bytes).c_str());
      }
   }
   // A path that exists as a file gives address_in_use even when no process listens on it, so this
   // error alone does not tell a live server from a dead one.
   if (_acceptor.bind(local::endpoint(path), ec) == asio::error::address_in_use) {
      // A crashed server leaves its socket file: that one is replaced, a
      // live server's (or a file that is no socket) is not.
      if (TavError err = CheckReplaceableUnixSocket(path)) {
         const std::string text = "Server socket binding failed: " + err.Summarize();
         Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR, "%1", text);
         boost::system::error_code ignored;
         _acceptor.close(ignored);
         throw Kernix::SystemException(EADDRINUSE, text);
      }
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "Replacing the stale socket '%1' nobody listens on", path);
      ::unlink(path.c_str());
      // The second bind can fail as well, for example when another process takes the path just
      // after the unlink; the check below covers both attempts.
      ec.clear();
      _acceptor.bind(local::endpoint(path), ec);
   }
   if (ec)
      fail("Server socket binding failed");
   if (_acceptor.listen(128, ec))
      fail("Server socket listen failed");
   _bound = true;
   struct stat st;
   if (::stat(path.c_str(), &st) == 0) {
      _device = st.st_dev;
      _inode = st.st_ino;
   }
}

Kernix::Ref<Kernix::System::Stream> TavTunneledServerSocket::Accept()
{
   throw Kernix::NotImplementedException("Function Accept");
}

void TavTunneledServerSocket::AsyncAcceptEx(AcceptCompletion, int)
{
   throw Kernix::NotImplementedException("Function AsyncAcceptEx");
}

void TavTunneledServerSocket::AsyncAccept(AcceptCompletion done)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_callback) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_FATAL,
                           "Assertion failed: !_asyncAcceptCallback");
      std::abort();
   }
   _callback = std::move(done);
   // Serving first frees a slot when an entry waits, so that the accept below can start even if
   // the backlog was full.
   ServeBacklogLocked();
   AcceptNextLocked();
}

void TavTunneledServerSocket::AcceptNextLocked()
{
   if (_closed || _acceptPending || _paused)
      return;
   // Waiting entries and unfinished accepts share one limit: with a cap of 128, 100 entries
   // waiting and 28 in progress stop accepting. At least 1 is used, as a cap of 0 would never
   // accept anything. A later AddToBacklogLocked or AsyncAccept tries again.
   int cap = std::max(1, TavTunneledServerSocketOptions::mdvMaxTunneledStreamBacklogEntries);
   if (static_cast<int>(_backlog.size()) + _acceptsInProgress >= cap) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Stream backlog is full");
      return;
   }
   // Counts from here until AddToBacklogLocked or the shortage branch counts it off, so the
   // handshake is included. Close waits for 0, and a path that skipped the decrement would hang
   // it.
   ++_acceptsInProgress;
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                        "Accept ops in progress increased: %1", _acceptsInProgress);
   _acceptPending = true;
   Kernix::Ref<TavTunneledStream> stream = TavTunneledStream::Create();
   Kernix::Ref<TavTunneledServerSocket> self(this);
   _acceptor.async_accept(stream->Socket(),
                          [self, stream](const boost::system::error_code& ec) { self->HandleAccept(ec, stream); });
}

void TavTunneledServerSocket::HandleAccept(const boost::system::error_code& ec, Kernix::Ref<TavTunneledStream> stream)
{
   Kernix::Ref<TavTunneledServerSocket> self(this);
   std::lock_guard<std::mutex> g(_lock);
   // There is no connection to deliver, so the accept is counted off here without an entry. After
   // a close the error takes the normal path instead, so that no new pause timer is armed.
   if (ec && AcceptBackoff::IsShortage(ec) && !_closed) {
      stream->Close();
      --_acceptsInProgress;
      _cond.notify_all();
      _acceptPending = false;
      PauseAcceptingLocked(ec);
      return;
   }
   if (!ec && _closed) {
      // Accepted as the close began, after it ended the handshakes under
      // way: closed at once, and counted off.
      _acceptPending = false;
      AddToBacklogLocked(Entry{stream, nullptr});
      return;
   }
   uint64_t failures = 0;
   if (!ec && _backoff.OnAccepted(failures)) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Accepting connections again after %1 failed accepts (tunnel)", failures);
   }
   if (!ec) {
      // Listed before Start so that Close can end the handshake by closing the stream. Start runs
      // under _lock and its completion takes _lock, so Start must not call the completion
      // directly.
      _handshaking.push_back(stream);
      stream->Start([self, stream](Kernix::Exception* failure) {
         std::lock_guard<std::mutex> g2(self->_lock);
         auto& pending = self->_handshaking;
         if (auto it = std::find(pending.begin(), pending.end(), stream); it != pending.end())
            pending.erase(it);
         Entry e{stream, nullptr};
         // The exception belongs to the stream's call and is gone when that returns, while the
         // entry may wait in the backlog; hence the copy.
         if (failure)
            e.failure.reset(failure->Clone());
         self->AddToBacklogLocked(std::move(e));
      });
   } else {
      std::string text = Kernix::ASPrint("Async accept failed with: %1 (%2)", ec.message(), ec.value());
      // The accept a close cancels is the orderly end of the listener.
      Kernix::Service::Log(TavLogger::AsioLog(),
                           _closed ? Kernix::Service::Logger::LEVEL_VERBOSE : Kernix::Service::Logger::LEVEL_ERROR,
                           "%1", text);
      stream->Close();
      Entry e{nullptr, std::shared_ptr<Kernix::Exception>(TimedAsioStream::ToException(ec, text))};
      AddToBacklogLocked(std::move(e));
   }
   // Still true while AddToBacklogLocked ran above, so its own attempt to accept did nothing. With
   // it cleared, the next accept starts here without waiting for the handshake just begun.
   _acceptPending = false;
   AcceptNextLocked();
}

void TavTunneledServerSocket::PauseAcceptingLocked(const boost::system::error_code& ec)
{
   uint64_t unreported = 0;
   if (_backoff.OnShortage(AcceptBackoff::Clock::now(), unreported)) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Async accept failed with: %1 (%2); %3 failed accepts since the last report, accepting "
                           "again every %4 ms until it succeeds",
                           ec.message(), ec.value(), unreported, static_cast<int64_t>(AcceptBackoff::kPause.count()));
   }
   _paused = true;
   _pauseTimer.expires_after(AcceptBackoff::kPause);
   Kernix::Ref<TavTunneledServerSocket> self(this);
   // The error is ignored because a wait cancelled by Close may run the same steps:
   // AcceptNextLocked returns when _closed is set.
   _pauseTimer.async_wait([self](const boost::system::error_code&) {
      std::lock_guard<std::mutex> g(self->_lock);
      self->_paused = false;
      self->AcceptNextLocked();
   });
}

void TavTunneledServerSocket::AddToBacklogLocked(Entry e)
{
   if (_closed && e.stream) {
      e.stream->Close();
      e.stream = nullptr;
   }
   if (!_closed)
      _backlog.push_back(std::move(e));
   ServeBacklogLocked();
   // The count must drop before AcceptNextLocked looks at the limit. With a cap of 1 and a
   // callback waiting, the entry is served, the count goes from 1 to 0 and the next accept can
   // start.
   --_acceptsInProgress;
   _cond.notify_all();
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                        "Accept ops in progress decreased: %1", _acceptsInProgress);
   AcceptNextLocked();
}

void TavTunneledServerSocket::ServeBacklogLocked()
{
   if (_closed || !_callback || _backlog.empty())
      return;
   Entry e = std::move(_backlog.front());
   _backlog.pop_front();
   AcceptCompletion cb = std::move(_callback);
   // An empty _callback means that none is registered; it must be empty before the post so that
   // the consumer can call AsyncAccept from within its callback.
   _callback = nullptr;
   Kernix::Ref<TavTunneledServerSocket> self(this);
   // Posted, so the callback runs without _lock. The handler's copy of the entry keeps stream and
   // failure alive for the call; the consumer gets plain pointers and must take its own reference
   // to keep the stream.
   asio::post(_io, [self, cb, e] { cb(self.get(), e.failure.get(), e.stream.get()); });
}

void TavTunneledServerSocket::Close()
{
   std::deque<Entry> backlog;
   {
      std::unique_lock<std::mutex> g(_lock);
      if (_closed)
         return;
      _closed = true;
      _pauseTimer.cancel();
      boost::system::error_code ignored;
      _acceptor.close(ignored);
      // Our own socket file goes with the listener, so that the next start
      // can bind; a file we did not make is never touched.
      struct stat st;
      if (_bound && ::stat(_path.c_str(), &st) == 0 && st.st_dev == _device && st.st_ino == _inode) {
         ::unlink(_path.c_str());
      }
      // A handshake under way ends at once with its stream closed; its
      // completion counts it off below.
      for (auto& stream : _handshaking)
         stream->Close();
      // On the listener's own IO thread the completions we would wait for
      // cannot run; entries that arrive later are closed as they come.
      if (!_io.get_executor().running_in_this_thread()) {
         // Waiting releases _lock, which the cancelled accept and the handshake completions need
         // to count themselves off.
         _cond.wait(g, [this] { return _acceptsInProgress == 0; });
      }
      backlog.swap(_backlog);
   }
   for (auto& e : backlog) {
      if (e.stream)
         e.stream->Close();
   }
}

} // namespace TavServer
