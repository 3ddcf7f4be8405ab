/*
 * Accepts TCP connections for the data path and pairs them with callers' accept requests.
 * AsyncAccept queues a waiter and arms one accept; HandleAccept starts the new stream,
 * AddToBacklog files it once started, and ServeBacklogLocked hands it to the oldest waiter through
 * the thread pool. AcceptNextLocked is the one place that issues an accept, so each path that
 * frees a slot or ends a pause calls it again. _lock guards the flags, counts and queues they
 * share. Listen must run before the first AsyncAccept, and Close ends the cycle by setting
 * _closed, which the handlers check.
 */
#include "server/core/BoostTCPServerSocket.h"

#include <algorithm>
#include <cerrno>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/IoServicePool.h"
#include "server/core/SimpleTCPBindingInfo.h"
#include "server/core/TavSSL.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The socket comes back unopened; Listen opens, binds and configures it.
Kernix::Ref<Kernix::System::TCPServerSocket> CreatePlainTCPServerSocket()
{
   return Kernix::Ref<Kernix::System::TCPServerSocket>(new BoostTCPServerSocket(false));
}

Kernix::Ref<Kernix::System::TCPServerSocket> CreateSecureTCPServerSocket()
{
   return Kernix::Ref<Kernix::System::TCPServerSocket>(new BoostTCPServerSocket(true));
}

// The acceptor and the pause timer are built on _io, so _io must stay declared before them in the
// class. Acquire here is paired with Release in the destructor.
BoostTCPServerSocket::BoostTCPServerSocket(bool secure)
   : _secure(secure),
     _io(IoServicePool::GetInstance()->Acquire()),
     _acceptor(_io),
     _pauseTimer(_io)
{}

// Handlers of a pending accept, pause or stream start each hold a reference to this socket, so
// none of them is outstanding when the destructor runs.
BoostTCPServerSocket::~BoostTCPServerSocket()
{
   boost::system::error_code ignored;
   _acceptor.close(ignored);
   IoServicePool::GetInstance()->Release(_io);
}

std::string BoostTCPServerSocket::ToString() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _description;
}

void BoostTCPServerSocket::Listen(const std::string& address, int port)
{
   std::lock_guard<std::mutex> g(_lock);
   boost::system::error_code ec;
   auto addr = asio::ip::make_address(address, ec);
   if (ec)
      throw Kernix::Exception(ec.message());
   tcp::endpoint ep(addr, static_cast<unsigned short>(port));
   // Reads ec by reference, so it reports the call that failed last. Closing uses a separate error
   // code, which leaves the original value for the exception. It throws, so no later step of
   // Listen runs.
   auto fail = [&](const char* what) {
      std::string text = ec.message();
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR, what, text);
      boost::system::error_code ignored;
      _acceptor.close(ignored);
      throw Kernix::SystemException(ec.value(), text);
   };
   if (_acceptor.open(ep.protocol(), ec))
      fail("Socket open failed: %1");
   // Must precede bind, which is where the system checks whether the address is in use.
   if (_acceptor.set_option(tcp::acceptor::reuse_address(true), ec))
      fail("Set reuse address option failed: %1");
   if (_acceptor.set_option(tcp::no_delay(BoostKernixSocketOptions::mdvTCPNoDelay), ec)) {
      fail("Set no delay option failed: %1");
   }
   // Zero or a negative setting leaves the system's default size. A setting of 256 asks for 256 *
   // 1024 = 262144 bytes. The sizes are set before listen because TCP settles its window scaling
   // while a connection is being set up.
   if (BoostKernixSocketOptions::mdvRcvBufSizeKB > 0) {
      SetBufferSizeLocked(true, static_cast<uint32_t>(BoostKernixSocketOptions::mdvRcvBufSizeKB) * 1024);
   }
   if (BoostKernixSocketOptions::mdvSndBufSizeKB > 0) {
      SetBufferSizeLocked(false, static_cast<uint32_t>(BoostKernixSocketOptions::mdvSndBufSizeKB) * 1024);
   }
   if (_acceptor.bind(ep, ec))
      fail("Server socket binding failed: %1");
   if (_acceptor.listen(128, ec))
      fail("Server socket listen failed: %1");
   auto local = _acceptor.local_endpoint(ec);
   _description =
      Kernix::ASPrint("<%1 TCP '%2:%3'>", _secure ? "secure" : "plain", local.address().to_string(), local.port());
}

void BoostTCPServerSocket::SetBufferSizeLocked(bool receive, uint32_t bytes)
{
   boost::system::error_code ec;
   if (receive) {
      _acceptor.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(bytes)), ec);
   } else {
      _acceptor.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ec);
   }
   if (!ec)
      return;
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                        receive ? "Cannot set rcv buf size to %1: %2" : "Cannot set snd buf size to %1: %2", bytes,
                        ec.message());
   throw Kernix::Exception(ec.message());
}

Kernix::Ref<Kernix::System::TCPBindingInfo> BoostTCPServerSocket::GetTCPBindingInfo()
{
   std::lock_guard<std::mutex> g(_lock);
   boost::system::error_code ec;
   auto local = _acceptor.local_endpoint(ec);
   return Kernix::Ref<Kernix::System::TCPBindingInfo>(
      new SimpleTCPBindingInfo(local.address().to_string(), local.port()));
}

void BoostTCPServerSocket::SetReceiveBufferSize(uint32_t bytes)
{
   std::lock_guard<std::mutex> g(_lock);
   SetBufferSizeLocked(true, bytes);
}

void BoostTCPServerSocket::SetSendBufferSize(uint32_t bytes)
{
   std::lock_guard<std::mutex> g(_lock);
   SetBufferSizeLocked(false, bytes);
}

void BoostTCPServerSocket::NativeSetSockOpt(int, int, const void*, socklen_t)
{
   throw Kernix::NotImplementedException("Function NativeSetSockOpt");
}

Kernix::Ref<Kernix::System::Stream> BoostTCPServerSocket::Accept()
{
   throw Kernix::NotImplementedException("Function Accept");
}

void BoostTCPServerSocket::AsyncAcceptEx(AcceptCompletion, int)
{
   throw Kernix::NotImplementedException("Function AsyncAcceptEx");
}

// Accepting starts with the first call, not with Listen. From then on connections are also
// accepted ahead of demand, up to the backlog limit, even while no waiter is queued.
void BoostTCPServerSocket::AsyncAccept(AcceptCompletion done)
{
   Kernix::Ref<BoostTCPServerSocket> self(this);
   std::unique_lock<std::mutex> g(_lock);
   if (_closed) {
      // Queued rather than called here, since done may call back into this socket and _lock is
      // held and not recursive. The exception lives only for the length of the call.
      Kernix::System::GetThreadPool()->Queue([self, done] {
         Kernix::CanceledException ex;
         done(self.get(), &ex, nullptr);
      });
      return;
   }
   _waiters.push_back(std::move(done));
   // Serving comes first because it can free the slot the next accept needs. With a limit of 1 and
   // one stream waiting, the waiter takes that stream and a new accept is armed; in the other
   // order the backlog would still count as full.
   ServeBacklogLocked(g);
   if (!_closed)
      AcceptNextLocked();
}

size_t BoostTCPServerSocket::BacklogSize() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _backlog.size();
}

// May be called whenever something changed: it does nothing while an accept is pending, during a
// pause or after Close.
void BoostTCPServerSocket::AcceptNextLocked()
{
   if (_accepting || _closed || _paused)
      return;
   size_t cap = BoostKernixSocketOptions::mdvMaxStreamBacklogEntries > 0
                   ? static_cast<size_t>(BoostKernixSocketOptions::mdvMaxStreamBacklogEntries)
                   : 1;
   // Streams still starting count too, since each may become a backlog entry. With a limit of 4,
   // three waiting and one in its handshake, no accept is issued. At most one accept is pending
   // and it needed a free slot, so the limit is not overrun. A setting of zero or less counts as
   // 1.
   if (_backlog.size() + _starting >= cap) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Stream backlog is full");
      return;
   }
   // A TLS stream takes the identity when its connection arrives, not now:
   // an identity replaced (SIGHUP) while this accept waits is the one shown.
   Kernix::Ref<BoostStream> stream = _secure ? BoostStream::CreateForTls() : BoostStream::Create(nullptr);
   _accepting = true;
   Kernix::Ref<BoostTCPServerSocket> self(this);
   _acceptor.async_accept(stream->Socket(), [self, stream](const boost::system::error_code& ec) {
      if (!ec && self->_secure && !self->TakeTlsContext(stream)) {
         // Accepted anyway and closed: the client learns at once, and a
         // missing identity cannot keep this loop busy without a client.
         stream->Close();
         // This connection was never counted in _starting, so only the accept flag is reset. If
         // Close ran in the meantime, AcceptNextLocked returns without arming anything.
         std::lock_guard<std::mutex> g(self->_lock);
         self->_accepting = false;
         self->AcceptNextLocked();
         return;
      }
      self->HandleAccept(stream, ec);
   });
}

bool BoostTCPServerSocket::TakeTlsContext(const Kernix::Ref<BoostStream>& stream)
{
   std::shared_ptr<asio::ssl::context> ctx;
   if (TavError err = TavSSL::GetTlsContext(ctx)) {
      err.Comment("Cannot get asio ssl context");
      err.PrintMessages(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR);
      return false;
   }
   stream->UseTlsContext(std::move(ctx));
   return true;
}

void BoostTCPServerSocket::HandleAccept(Kernix::Ref<BoostStream> stream, const boost::system::error_code& ec)
{
   Kernix::Ref<BoostTCPServerSocket> self(this);
   std::unique_lock<std::mutex> g(_lock);
   // Cleared before any branch, because AcceptNextLocked refuses to arm an accept while it is set.
   _accepting = false;
   if (ec && AcceptBackoff::IsShortage(ec) && !_closed) {
      stream->Close();
      PauseAcceptingLocked(ec);
      return;
   }
   if (ec) {
      const std::string text = Kernix::ASPrint("Async accept failed with: %1 (%2) (%3)", ec.message(), ec.value(),
                                               _secure ? "encrypted" : "plain text");
      // The accept a close cancels is the orderly end of the listener.
      Kernix::Service::Log(TavLogger::AsioLog(),
                           _closed ? Kernix::Service::Logger::LEVEL_VERBOSE : Kernix::Service::Logger::LEVEL_ERROR,
                           "%1", text);
      stream->Close();
      // Close completes the queued waiters itself, with a CanceledException, so none is taken
      // here.
      if (_closed)
         return;
      // A failure of the listening socket itself goes to the consumer, which
      // decides whether the listener is reopened.
      if (_waiters.empty())
         return;
      // One failure is reported to one waiter, the oldest. No accept is armed here; the next
      // AsyncAccept call does that.
      AcceptCompletion done = std::move(_waiters.front());
      _waiters.pop_front();
      // The consumer may call AsyncAccept from done, which takes _lock. Unlike a delivered stream,
      // this completion runs directly on the IO thread, and the exception is destroyed when done
      // returns.
      g.unlock();
      std::unique_ptr<Kernix::Exception> ex(TimedAsioStream::ToException(ec, text));
      done(this, ex.get(), nullptr);
      return;
   }
   if (_closed) {
      // Accepted as the close began, after it ended the starts under way.
      g.unlock();
      stream->Close();
      return;
   }
   uint64_t failures = 0;
   if (_backoff.OnAccepted(failures)) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Accepting connections again after %1 failed accepts (%2)", failures,
                           _secure ? "encrypted" : "plain text");
   }
   // Counted and listed under the same hold of the lock that found _closed unset. Close therefore
   // either finds this stream in _startingStreams and waits for it, or had already set _closed for
   // the check above.
   ++_starting;
   _startingStreams.push_back(stream);
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                        "Accept ops in progress increased: %1", _starting);
   // The next accept is armed before this stream's handshake, so a slow client occupies one slot
   // and does not hold up the others.
   AcceptNextLocked();
   g.unlock();
   // Called without the lock because the completion takes it. Close may call AbortStart before
   // Start is reached, which the stream allows.
   stream->Start([self, stream](Kernix::Exception* error) {
      if (error) {
         // A client that fails its start (a TLS handshake that failed or timed
         // out) is closed here and never handed on; the stream logged why.
         stream->Close();
         // The stream is closed before the count drops, so a Close waiting for zero does not go on
         // while this one is still open.
         std::lock_guard<std::mutex> g2(self->_lock);
         self->StartEndedLocked(stream);
         Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                              "Accept ops in progress decreased: %1", self->_starting);
         self->AcceptNextLocked();
         return;
      }
      self->AddToBacklog(stream);
   });
}

void BoostTCPServerSocket::PauseAcceptingLocked(const boost::system::error_code& ec)
{
   uint64_t unreported = 0;
   if (_backoff.OnShortage(AcceptBackoff::Clock::now(), unreported)) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Async accept failed with: %1 (%2) (%3); %4 failed accepts since the last report, accepting "
                           "again every %5 ms until it succeeds",
                           ec.message(), ec.value(), _secure ? "encrypted" : "plain text", unreported,
                           static_cast<int64_t>(AcceptBackoff::kPause.count()));
   }
   // While this is set, AsyncAccept only queues its waiter; the timer handler is what resumes
   // accepting.
   _paused = true;
   _pauseTimer.expires_after(AcceptBackoff::kPause);
   Kernix::Ref<BoostTCPServerSocket> self(this);
   // The error code is ignored on purpose: when Close cancels the timer the handler still runs,
   // and AcceptNextLocked then stops at _closed.
   _pauseTimer.async_wait([self](const boost::system::error_code&) {
      std::lock_guard<std::mutex> g(self->_lock);
      self->_paused = false;
      self->AcceptNextLocked();
   });
}

// Must run exactly once for each stream counted by HandleAccept, or Close would wait forever or
// see zero too early.
void BoostTCPServerSocket::StartEndedLocked(const Kernix::Ref<BoostStream>& stream)
{
   --_starting;
   auto it = std::find(_startingStreams.begin(), _startingStreams.end(), stream);
   if (it != _startingStreams.end())
      _startingStreams.erase(it);
   _startsChanged.notify_all();
}

void BoostTCPServerSocket::AddToBacklog(Kernix::Ref<BoostStream> stream)
{
   std::unique_lock<std::mutex> g(_lock);
   StartEndedLocked(stream);
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                        "Accept ops in progress decreased: %1", _starting);
   if (_closed) {
      g.unlock();
      stream->Close();
      return;
   }
   // Goes through the backlog even if a waiter is ready, so streams are paired in the order their
   // starts completed. A client with a quick handshake can overtake one that connected earlier.
   _backlog.push_back(stream);
   ServeBacklogLocked(g);
   if (!_closed)
      AcceptNextLocked();
}

void BoostTCPServerSocket::ServeBacklogLocked(std::unique_lock<std::mutex>& g)
{
   // Pairs oldest with oldest until one queue is empty: three streams and two waiters leave one
   // stream in the backlog.
   while (!_backlog.empty() && !_waiters.empty()) {
      Kernix::Ref<BoostStream> stream = _backlog.front();
      _backlog.pop_front();
      AcceptCompletion done = std::move(_waiters.front());
      _waiters.pop_front();
      Kernix::Ref<BoostTCPServerSocket> self(this);
      // Delivered from the pool so that no completion runs inside the call
      // that armed it, and never under this socket's lock.
      Kernix::System::GetThreadPool()->Queue([self, stream, done] { done(self.get(), nullptr, stream.get()); });
   }
   (void)g;
}

void BoostTCPServerSocket::Close()
{
   std::deque<Kernix::Ref<BoostStream>> backlog;
   std::deque<AcceptCompletion> waiters;
   {
      std::unique_lock<std::mutex> g(_lock);
      // A second caller returns at once, even if the first is still waiting below.
      if (_closed)
         return;
      _closed = true;
      _pauseTimer.cancel();
      boost::system::error_code ec;
      // The pending accept completes with an error, and HandleAccept, seeing _closed, logs it
      // quietly and drops its stream.
      _acceptor.cancel(ec);
      if (_acceptor.close(ec)) {
         Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                              "Failed to close server socket: %1", ec.message());
      }
      // Streams still starting are told to end their TLS handshakes now (a
      // stop does not wait for a client that sends nothing, up to the
      // handshake's deadline), and finish first, so that none is left open
      // behind the closed socket; a stream that finishes now is closed by
      // AddToBacklog.
      for (auto& stream : _startingStreams)
         stream->AbortStart();
      // The wait releases _lock, which lets the start completions on the IO threads take it and
      // lower the count.
      _startsChanged.wait(g, [this] { return _starting == 0; });
      backlog.swap(_backlog);
      waiters.swap(_waiters);
   }
   // Streams are closed after the lock is released, on queues that were swapped out and belong to
   // this call alone.
   for (auto& s : backlog)
      s->Close();
   Kernix::Ref<BoostTCPServerSocket> self(this);
   for (auto& w : waiters) {
      Kernix::System::GetThreadPool()->Queue([self, w] {
         Kernix::CanceledException ex;
         w(self.get(), &ex, nullptr);
      });
   }
}

} // namespace TavServer
