/*
 * Runs one TCP connection on an io_context from the pool, in plain text or through a
 * TlsConnection, and _ssl being set is what selects the path in nearly every method. Start tunes
 * the socket, performs the handshake if there is one and reports the outcome through its callback.
 * TLS reads, writes and shutdown are dispatched to the io_context, while plain ones go straight to
 * the socket. _lock guards the descriptions and the handshake and close flags that the
 * asynchronous handlers share. Handlers hold a reference to the stream, so it outlives its pending
 * operations.
 */
#include "server/core/BoostStream.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/kernix/Logger.h"
#include "platform/kernix/SSL.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/BoostKernixStreamOptions.h"
#include "server/core/FreedMemory.h"
#include "server/core/IoServicePool.h"
#include "server/core/SimpleTCPBindingInfo.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Kernix::Ref<BoostStream> BoostStream::Create(std::shared_ptr<asio::ssl::context> sslContext)
{
   // Taken before the call below, because arguments may be evaluated in any order and a moved-from
   // pointer would test as null.
   bool tls = static_cast<bool>(sslContext);
   return Kernix::Ref<BoostStream>(
      new BoostStream(IoServicePool::GetInstance()->Acquire(), std::move(sslContext), tls));
}

// For a connection whose context is chosen later: the stream has no TLS layer until UseTlsContext
// supplies one.
Kernix::Ref<BoostStream> BoostStream::CreateForTls()
{
   return Kernix::Ref<BoostStream>(new BoostStream(IoServicePool::GetInstance()->Acquire(), nullptr, true));
}

// Three cases: a context builds the TLS layer at once, tls without a context leaves _ssl null for
// now, and a plain stream gets read-ahead instead. With the default of 132 KiB the read-ahead is
// 135168 bytes.
BoostStream::BoostStream(asio::io_context& io, std::shared_ptr<asio::ssl::context> sslContext, bool tls)
   : TimedAsioStream(io),
     _socket(io),
     _sslContext(std::move(sslContext)),
     _handshakeTimer(io)
{
   if (_sslContext) {
      _ssl = std::make_unique<TlsConnection>(_socket, _sslContext->native_handle());
   } else if (!tls) {
      // Small reads (request headers) then do not each cost a receive.
      SetReadAheadSize(static_cast<size_t>(BoostKernixStreamOptions::streamReadBufferSizeKB) * 1024);
   }
}

// Must run before Start, which would otherwise find _ssl null and complete as a plain stream. The
// context must not be null, since its native handle is taken here; the member keeps it alive for
// as long as the TLS layer uses it.
void BoostStream::UseTlsContext(std::shared_ptr<asio::ssl::context> sslContext)
{
   std::lock_guard<std::mutex> g(_lock);
   _sslContext = std::move(sslContext);
   _ssl = std::make_unique<TlsConnection>(_socket, _sslContext->native_handle());
}

// Finds the network interface that carries the local address by comparing it with each address the
// system lists. The first match wins; the result is empty when the list cannot be read or nothing
// matches.
std::string BoostStream::NetStackName(const asio::ip::address& local)
{
   struct ifaddrs* list = nullptr;
   if (getifaddrs(&list) != 0)
      return "";
   std::string name;
   for (auto* i = list; i && name.empty(); i = i->ifa_next) {
      // Interfaces without an address are listed with a null pointer.
      if (!i->ifa_addr)
         continue;
      if (i->ifa_addr->sa_family == AF_INET && local.is_v4()) {
         auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
         if (ntohl(sin->sin_addr.s_addr) == local.to_v4().to_uint())
            name = i->ifa_name;
      } else if (i->ifa_addr->sa_family == AF_INET6 && local.is_v6()) {
         auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
         auto bytes = local.to_v6().to_bytes();
         if (std::memcmp(sin6->sin6_addr.s6_addr, bytes.data(), 16) == 0)
            name = i->ifa_name;
      }
   }
   // The name was copied into a string, so the list it came from can go.
   freeifaddrs(list);
   return name;
}

std::string BoostStream::CloseLineLocked(bool) const { return "Closing MDV ASIO " + DescribeLocked(); }

std::string BoostStream::DescribeLocked() const
{
   return Kernix::ASPrint("%1 -> %2 (%3)", _peerDescription, _localDescription, _ssl ? "encrypted" : "plain text");
}

// done gets null on success, or an exception that lives on the handler's stack and is valid only
// during the call. Outcomes known before a handshake are posted instead of called here, because
// _lock is held until Start returns and done may call back into the stream. A failed start does
// not close the socket.
void BoostStream::Start(std::function<void(Kernix::Exception*)> done)
{
   Kernix::Ref<BoostStream> self(this);
   std::unique_lock<std::mutex> g(_lock);
   boost::system::error_code ec;
   auto local = _socket.local_endpoint(ec);
   // A failed endpoint query only turns the description into "unknown"; it does not end the start
   // by itself.
   _localDescription = ec ? "unknown" : SimpleTCPBindingInfo(local.address().to_string(), local.port()).ToString();
   auto remote = _socket.remote_endpoint(ec);
   _peerDescription = ec ? "unknown" : SimpleTCPBindingInfo(remote.address().to_string(), remote.port()).ToString();
   const std::string description = DescribeLocked();
   _socket.set_option(tcp::no_delay(BoostKernixSocketOptions::mdvTCPNoDelay), ec);
   const std::string& cc = BoostKernixStreamOptions::mdvTCPCCAlgo;
   constexpr size_t kMaxCcName = 15; // TCP_CA_NAME_MAX less the terminating zero
   // Neither a name that is too long nor one the kernel refuses ends the start: the error is
   // logged and the connection keeps the algorithm it had. A name of 15 characters is still tried,
   // one of 16 is not.
   if (cc.size() > kMaxCcName) {
      Kernix::Service::Log(
         TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
         "Unable to set congestion control to '%1' on %2: Algorithm name length %3 is longer than the "
         "max %4",
         cc, description, cc.size(), kMaxCcName);
   } else if (setsockopt(_socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, cc.data(), cc.size()) != 0) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Unable to set congestion control to '%1' on %2: %3", cc, description, strerror(errno));
   }
   // What the connection really has, for the start line.
   tcp::no_delay noDelay;
   asio::socket_base::receive_buffer_size rcv;
   asio::socket_base::send_buffer_size snd;
   boost::system::error_code readErr;
   // The chain stops at the first failure, so readErr keeps that error and no later successful
   // call clears it. Unlike a failed setting above, a failed read-back makes the start fail.
   if (!_socket.get_option(noDelay, readErr) && !_socket.get_option(rcv, readErr))
      _socket.get_option(snd, readErr);
   char ccRead[16] = "unknown";
   socklen_t ccLen = sizeof(ccRead);
   int startErrno = 0;
   std::string startText;
   if (readErr) {
      startErrno = readErr.value();
      startText = readErr.message();
   } else if (getsockopt(_socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, ccRead, &ccLen) != 0) {
      // Saved first, since the calls that follow may change errno.
      startErrno = errno;
      startText = strerror(startErrno);
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Unable to get congestion control on %1: %2", description, startText);
   }
   if (startErrno != 0) {
      std::string text = Kernix::ASPrint("Failed to start TCP stream %1: %2", description, startText);
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR, text);
      asio::post(_io, [self, done, text, startErrno] {
         Kernix::SystemException ex(startErrno, text);
         done(&ex);
      });
      return;
   }
   // Guarantees a terminated string even if the kernel fills all 16 bytes.
   ccRead[sizeof(ccRead) - 1] = '\0';
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                        "Starting MDV ASIO %1 [nodelay: %2 rcvbuf: %3 sndbuf: %4 ccalgo: '%5' netstack: '%6']",
                        description, noDelay.value() ? "enabled" : "disabled", rcv.value(), snd.value(),
                        std::string(ccRead), NetStackName(local.address()));
   // A hit reports ENOTCONN to the caller while the real connection stays as it is, which
   // exercises the caller's failure path.
   if (BoostKernixStreamOptions::stressConnectionResetOnStartStream &&
       Kernix::GetRandomStressOptionHit(BoostKernixStreamOptions::stressConnectionResetOnStartStream.get())) {
      std::string text = "Induced connection error on stream start. on " + description;
      asio::post(_io, [self, done, text] {
         Kernix::SystemException ex(ENOTCONN, text);
         done(&ex);
      });
      return;
   }
   if (!_ssl) {
      asio::post(_io, [self, done] { done(nullptr); });
      return;
   }
   // One deadline covers the whole handshake, not each of its steps.
   _handshakeTimer.expires_after(std::chrono::seconds(BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec));
   _handshakeTimer.async_wait([self](const boost::system::error_code& e) {
      if (e == asio::error::operation_aborted)
         return;
      std::lock_guard<std::mutex> g2(self->_lock);
      // Cancelling a timer does not recall a handler that is already queued, so a late expiry can
      // still arrive here after the handshake succeeded.
      if (self->_handshakeDone)
         return;
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR, "SSL handshake timeout for %1",
                           self->DescribeLocked());
      boost::system::error_code ignored;
      // The timer does not call done. Cancelling the socket's pending operation lets the handshake
      // end with an error, and its handler below then reports the failure, so done is called from
      // one place.
      if (!self->_closed)
         self->_socket.cancel(ignored);
   });
   // Copies what it needs under _lock and releases it before logging and calling done, which may
   // then use the stream freely.
   _ssl->AsyncHandshake([self, done](const boost::system::error_code& e) {
      std::string description;
      bool aborted = false;
      {
         std::lock_guard<std::mutex> g2(self->_lock);
         // Set on success only; after a failure the cancel below is what keeps the timer quiet.
         if (!e)
            self->_handshakeDone = true;
         self->_handshakeTimer.cancel();
         description = self->DescribeLocked();
         aborted = self->_handshakeAborted;
      }
      // A handshake takes and frees several times what the connection then
      // keeps; a burst of them leaves the heap full of holes.
      FreedMemory::TrimSoon();
      if (!e) {
         Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                              "SSL handshake succeeded for %1", description);
         done(nullptr);
         return;
      }
      std::string text = Kernix::ASPrint("Cannot perform SSL handshake for %1: %2", description, e.message());
      Kernix::Service::Log(TavLogger::AsioLog(),
                           aborted ? Kernix::Service::Logger::LEVEL_INFO : Kernix::Service::Logger::LEVEL_ERROR,
                           aborted ? "%1 (the listener is closing)" : "%1", text);
      Kernix::Exception ex(text);
      done(&ex);
   });
}

// Ends a handshake that is still running; done then gets its error from the handshake handler in
// Start. A plain stream has nothing to abort, and an abort that comes after success or close does
// nothing.
void BoostStream::AbortStart()
{
   if (!_ssl)
      return;
   Kernix::Ref<BoostStream> self(this);
   // On the IO thread, where the handshake's later steps run: between two of
   // them the abort would cancel nothing and the next wait would stand.
   asio::post(_io, [self] {
      std::lock_guard<std::mutex> g(self->_lock);
      if (self->_handshakeDone || self->_closed)
         return;
      // Set under the lock that the handshake handler also takes, so the handler sees it and logs
      // the failure as information instead of an error.
      self->_handshakeAborted = true;
      self->_handshakeTimer.cancel();
      self->_ssl->AbortHandshake();
   });
}

// The caller's buffer must stay valid until h runs, as only the pointer and length are passed on.
// For TLS, dispatch runs the read at once when already on the IO thread and queues it otherwise,
// which keeps it in step with the other TLS work.
void BoostStream::StartReadLocked(void* data, size_t len, IoHandler h)
{
   if (_ssl) {
      Kernix::Ref<BoostStream> self(this);
      asio::dispatch(_io, [self, data, len, h] { self->_ssl->AsyncReadSome(data, len, h); });
      return;
   }
   StartSocketReadLocked(_socket, data, len, std::move(h));
}

void BoostStream::StartWriteLocked(const std::vector<asio::const_buffer>& bufs, IoHandler h)
{
   if (_ssl) {
      Kernix::Ref<BoostStream> self(this);
      // The list of buffers is copied into the handler, but not the bytes they refer to; those
      // must last until h runs.
      asio::dispatch(_io, [self, bufs, h] { self->_ssl->AsyncWrite(bufs, h); });
   } else {
      asio::async_write(_socket, bufs, std::move(h));
   }
}

// Pending socket operations finish with operation_aborted instead of vanishing, so their handlers
// still run. On a plain stream the timer was never armed and its cancel has no effect.
void BoostStream::CancelLocked()
{
   boost::system::error_code ignored;
   _socket.cancel(ignored);
   _handshakeTimer.cancel();
}

void BoostStream::CloseSocketLocked(bool shutdown)
{
   // A TLS close gets here twice, from the shutdown handler and from the write handler; the first
   // closes the socket and the second returns.
   if (_socketClosed)
      return;
   _socketClosed = true;
   boost::system::error_code ignored;
   if (shutdown) {
      // Errors are ignored in these steps, because the peer may already have gone and the
      // descriptor has to be closed in either case.
      _socket.shutdown(tcp::socket::shutdown_send, ignored);
      _socket.shutdown(tcp::socket::shutdown_receive, ignored);
   }
   _socket.close(ignored);
}

// A plain stream uses the base class's close. For TLS, pending operations are cancelled first,
// then a shutdown and a dummy write are started in that order on the IO thread, and the write's
// handler announces the end.
void BoostStream::BeginCloseLocked(bool shutdown, std::function<void()> closed)
{
   if (!_ssl) {
      TimedAsioStream::BeginCloseLocked(shutdown, std::move(closed));
      return;
   }
   // Built while the lock is held, so the handlers can log it without taking the lock again.
   const std::string name = DescribeLocked();
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Canceling operations for SSL stream on %1", name);
   CancelLocked();
   // The context shuts down quietly: no close notification is sent and the
   // shutdown completes at once. The write that follows then fails at once on
   // the shut-down connection and closes the socket, so the close never
   // waits for the peer even where a shutdown would.
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO, "Shutting down SSL on %1", name);
   Kernix::Ref<BoostStream> self(this);
   asio::dispatch(_io, [self, name, shutdown, closed] {
      self->_ssl->AsyncShutdown([self, name, shutdown](const boost::system::error_code&) {
         Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO,
                              "Shutdown of SSL stream on %1 completed.", name);
         std::lock_guard<std::mutex> g(self->_lock);
         self->CloseSocketLocked(shutdown);
      });
      // Static because the write keeps only a pointer to these bytes, which must outlive this
      // function.
      static const char kDummy[] = "dummy";
      self->_ssl->AsyncWrite({asio::buffer(kDummy, sizeof kDummy)},
                             [self, name, shutdown, closed](const boost::system::error_code&, size_t) {
                                Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO,
                                                     "Closing SSL stream on %1", name);
                                {
                                   std::lock_guard<std::mutex> g(self->_lock);
                                   self->CloseSocketLocked(shutdown);
                                }
                                Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO,
                                                     "Closing of SSL stream complete on %1", name);
                                // Queued from this handler alone, so closed is queued once, after
                                // the socket is closed. It runs on the thread pool, away from the
                                // IO thread and without _lock.
                                Kernix::System::GetThreadPool()->Queue(closed);
                             });
   });
}

// Both results are cleared first, so null means "not available". For TCP, local can be set while
// peer stays null, when only the remote endpoint cannot be read. For SSL only peer is ever filled.
// Another kind throws, with both results already null.
void BoostStream::GetBindingInfo(int kind, Kernix::Ref<Kernix::System::BindingInfo>& local,
                                 Kernix::Ref<Kernix::System::BindingInfo>& peer)
{
   std::lock_guard<std::mutex> g(_lock);
   local = nullptr;
   peer = nullptr;
   boost::system::error_code ec;
   if (kind == BINDING_TCP) {
      auto l = _socket.local_endpoint(ec);
      if (!ec) {
         local = Kernix::Ref<Kernix::System::BindingInfo>(new SimpleTCPBindingInfo(l.address().to_string(), l.port()));
         auto r = _socket.remote_endpoint(ec);
         if (!ec) {
            peer =
               Kernix::Ref<Kernix::System::BindingInfo>(new SimpleTCPBindingInfo(r.address().to_string(), r.port()));
         }
      }
      // A peer that closed before its address was asked for has left: its
      // close is no fault of the connection.
      if (ec)
         Kernix::Service::Log(TavLogger::AsioLog(),
                              ec == boost::asio::error::not_connected ? Kernix::Service::Logger::LEVEL_VERBOSE
                                                                      : Kernix::Service::Logger::LEVEL_ERROR,
                              "%1: cannot get binding: %2", DescribeLocked(), ec.message());
      return;
   }
   if (kind == BINDING_SSL) {
      if (!_ssl)
         return; // a plain stream has no certificate binding
      peer = Kernix::Ref<Kernix::System::BindingInfo>(new SimpleSSLBindingInfo(_ssl->native_handle()));
      return;
   }
   throw Kernix::NotImplementedException("Function GetBindingInfo");
}

} // namespace TavServer
