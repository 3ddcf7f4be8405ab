/*
 * Turns an accepted unix-socket connection into a stream that stands for a remote client behind a
 * proxy. Start checks the credentials of the connecting process, reads one CONNECT request, takes
 * the client's address, port and TLS use from its headers and answers 200; FinishHandshake then
 * reports the outcome to the callback. After that the connection carries plain bytes through the
 * Locked read and write methods, which are defined here for TimedAsioStream. A timer limits the
 * exchange by cancelling the socket, and _lock guards the state shared by handlers, timer and
 * callers.
 */
#include "server/core/TavTunneledStream.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/BoostKernixStreamOptions.h"
#include "server/core/IoServicePool.h"
#include "server/core/TavTunneledStreamOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
constexpr size_t kReadAheadBytes = 135168;
// The empty line ends the response. It is sent without the array's closing zero byte, which the
// proxy would take for tunnelled data.
constexpr char kAnswer[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Reads a decimal number after optional blanks and a sign: "+8443" gives 8443, while "" and "abc"
// are refused and leave out unchanged.
bool ParsePort(const std::string& text, int& out)
{
   const char* p = text.c_str();
   while (*p == ' ' || *p == '\t')
      ++p;
   const char* start = p;
   if (*p == '+' || *p == '-')
      ++p;
   if (*p < '0' || *p > '9')
      return false;
   // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
   // like a new one. 3000000000 fits a long long and is refused by the INT32_MAX test instead.
   errno = 0;
   char* end = nullptr;
   long long v = std::strtoll(start, &end, 10);
   if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
      return false;
   out = static_cast<int>(v);
   return true;
}
} // namespace

std::string TavTunneledLocalBindingInfo::ToString() const { return Kernix::ASPrint("<UDS '%1:%2'>", _path, _fd); }

std::string TavTunneledPeerBindingInfo::ToString() const
{
   return Kernix::ASPrint("<Tunneled %1 TCP '%2:%3'>", _secure ? "Secure" : "Plaintext", _address, _port);
}

// Works on a full request head, blank line included, without touching the connection. out is
// written only on success; on failure error holds the reason, which Start passes on to
// FinishHandshake.
bool TavTunneledStream::ParseTunnelRequest(const std::string& head, size_t maxHeaders, TunnelRequest& out,
                                           std::string& error)
{
   http::request_parser<http::empty_body> parser;
   // The parser's own limit must not refuse a head that was already read: 200 bytes get the limit
   // 8192, 10000 bytes get 10001.
   parser.header_limit(static_cast<uint32_t>(std::max<size_t>(head.size() + 1, 8192)));
   boost::beast::error_code ec;
   parser.put(asio::buffer(head), ec);
   if (ec || !parser.is_header_done()) {
      error = "Failed to parse request.";
      return false;
   }
   const auto& req = parser.get();
   size_t count = std::distance(req.begin(), req.end());
   if (count > maxHeaders) {
      error = "Failed to parse request.";
      return false;
   }
   std::string method(req.method_string());
   if (strcasecmp(method.c_str(), "CONNECT") != 0) {
      error = "Got non-CONNECT request";
      return false;
   }
   bool haveAddress = false, havePort = false;
   TunnelRequest r;
   for (const auto& f : req) {
      std::string name(f.name_string());
      std::string value(f.value());
      if (strcasecmp(name.c_str(), "x-forwarded-for") == 0) {
         // A repeated header overwrites the earlier value, so the last one wins; an empty value
         // still counts as present.
         r.address = value;
         haveAddress = true;
      } else if (strcasecmp(name.c_str(), "x-korvan-remote-port") == 0) {
         if (!ParsePort(value, r.port)) {
            error = "Invalid remote port '" + value + "'";
            return false;
         }
         havePort = true;
      } else if (strcasecmp(name.c_str(), "x-korvan-client-tls-version") == 0) {
         // Only the presence of the header counts; its value is not used.
         r.clientTls = true;
      }
   }
   if (!haveAddress || !havePort) {
      // The message says Source-Address for x-forwarded-for and Source-Port for
      // x-korvan-remote-port.
      error = Kernix::ASPrint("Tunnel request missing required elements %1%2", haveAddress ? "" : "Source-Address ",
                              havePort ? "" : "Source-Port");
      return false;
   }
   out = r;
   return true;
}

Kernix::Ref<TavTunneledStream> TavTunneledStream::Create()
{
   return Kernix::Ref<TavTunneledStream>(new TavTunneledStream(IoServicePool::GetInstance()->Acquire()));
}

TavTunneledStream::TavTunneledStream(asio::io_context& io)
   : TimedAsioStream(io),
     _socket(io),
     _handshakeTimer(io)
{
   SetReadAheadSize(kReadAheadBytes);
   _request.reserve(128);
}

std::string TavTunneledStream::DescribeLocked() const
{
   if (_handshakeSucceeded)
      return _localDescription + " -> " + _peerDescription;
   return _localDescription + " -> <connecting>";
}

bool TavTunneledStream::IsClientTls() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _peer.clientTls;
}

// Needs a connected socket. done must not be called from inside this method: the listener calls
// Start with its own lock held, and done takes that lock. This is why a refusal goes through the
// thread pool.
void TavTunneledStream::Start(std::function<void(Kernix::Exception*)> done)
{
   Kernix::Ref<TavTunneledStream> self(this);
   std::lock_guard<std::mutex> g(_lock);
   struct ucred cred = {};
   socklen_t len = sizeof(cred);
   std::string refusal;
   // The ids come from the kernel, not from data the peer sends. Both must be 0: user 0 with group
   // 100 is refused.
   if (getsockopt(_socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      refusal = Kernix::ASPrint("Couldn't get socket peer credentials: %1", strerror(errno));
   } else if (cred.uid != 0 || cred.gid != 0) {
      refusal = Kernix::ASPrint("Unauthorized user %1 + group %2 attempted connection", cred.uid, cred.gid);
   }
   if (!refusal.empty()) {
      std::string text = refusal + " on " + DescribeLocked();
      Kernix::System::GetThreadPool()->Queue([self, done, text] {
         Kernix::Exception ex(text);
         done(&ex);
      });
      return;
   }
   boost::system::error_code ec;
   auto local = _socket.local_endpoint(ec);
   _localDescription = TavTunneledLocalBindingInfo(local.path(), _socket.native_handle()).ToString();
   asio::socket_base::receive_buffer_size rcv;
   asio::socket_base::send_buffer_size snd;
   _socket.get_option(rcv, ec);
   _socket.get_option(snd, ec);
   Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                        "Starting MDV ASIO %1 [rcvbuf: %2, sndbuf %3]", DescribeLocked(), rcv.value(), snd.value());
   _handshakeTimer.expires_after(std::chrono::seconds(TavTunneledStreamOptions::mdvTunnelHandshakeTimeoutSec));
   // The timer does not call done. It cancels the socket, the pending read or write ends with an
   // error, and FinishHandshake reports that. Cancelling the timer can come too late, when its
   // handler is already queued without an error, hence the second check under the lock.
   _handshakeTimer.async_wait([self](const boost::system::error_code& e) {
      if (e == asio::error::operation_aborted)
         return;
      std::lock_guard<std::mutex> g2(self->_lock);
      if (self->_handshakeFinished)
         return;
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Tunnel handshake timeout for %1", self->DescribeLocked());
      boost::system::error_code ignored;
      if (!self->_closed)
         self->_socket.cancel(ignored);
   });
   // Queued because FinishHandshake takes _lock, which is held here.
   if (Kernix::GetRandomStressOptionHit(BoostKernixStreamOptions::stressConnectionResetOnStartStream)) {
      Kernix::System::GetThreadPool()->Queue([self, done] {
         self->FinishHandshake(boost::system::error_code(ENOTCONN, boost::system::system_category()),
                               "Induced connection error on stream start.", done);
      });
      return;
   }
   _request.clear();
   asio::async_read_until(
      _socket, asio::dynamic_buffer(_request), "\r\n\r\n",
      [self, done](const boost::system::error_code& e, size_t headLen) {
         if (e) {
            self->FinishHandshake(e, "Couldn't read tunnel request", done);
            return;
         }
         std::string head = self->_request.substr(0, headLen);
         self->_request.clear();
         std::string error;
         TunnelRequest req;
         if (!ParseTunnelRequest(head, static_cast<size_t>(TavTunneledStreamOptions::mdvTunnelMaxHTTPHeadersToParse),
                                 req, error)) {
            self->FinishHandshake(boost::system::error_code(EBADMSG, boost::system::system_category()),
                                  "Tunnel request was malformed. " + error, done);
            return;
         }
         std::lock_guard<std::mutex> g2(self->_lock);
         self->_peer = req;
         asio::async_write(self->_socket, asio::buffer(kAnswer, sizeof(kAnswer) - 1),
                           [self, done](const boost::system::error_code& we, size_t) {
                              self->FinishHandshake(we, "Couldn't write tunnel response", done);
                           });
      });
}

void TavTunneledStream::FinishHandshake(const boost::system::error_code& ec, const std::string& text,
                                        std::function<void(Kernix::Exception*)> done)
{
   std::string description;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (!ec)
         _handshakeFinished = true;
      // Stops the timer on failure too; otherwise its handler would go on holding a reference to
      // the stream until it expired.
      _handshakeTimer.cancel();
      if (!ec) {
         _handshakeSucceeded = true;
         _peerDescription = TavTunneledPeerBindingInfo(_peer.address, _peer.port, _peer.clientTls).ToString();
         Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                              "Tunnel handshake succeeded for %1", DescribeLocked());
      }
      description = DescribeLocked();
   }
   // done runs after the lock is released. The listener takes its own lock and then this one to
   // call Start; calling done under this lock would take the two in the opposite order and could
   // deadlock.
   if (!ec) {
      done(nullptr);
      return;
   }
   Kernix::Exception ex(Kernix::ASPrint("%1 on %2: %3", text, description, ec.message()));
   done(&ex);
}

void TavTunneledStream::StartReadLocked(void* data, size_t len, IoHandler h)
{
   StartSocketReadLocked(_socket, data, len, std::move(h));
}

void TavTunneledStream::StartWriteLocked(const std::vector<asio::const_buffer>& bufs, IoHandler h)
{
   // Ends when all of bufs is written or an error occurs. The vector is copied, but the memory it
   // points to must stay valid until h runs.
   asio::async_write(_socket, bufs, std::move(h));
}

// Pending reads and writes end through their handlers with operation_aborted; during the handshake
// this makes it fail.
void TavTunneledStream::CancelLocked()
{
   boost::system::error_code ignored;
   _socket.cancel(ignored);
   _handshakeTimer.cancel();
}

void TavTunneledStream::CloseSocketLocked(bool shutdown)
{
   boost::system::error_code ignored;
   if (shutdown) {
      _socket.shutdown(asio::socket_base::shutdown_send, ignored);
      _socket.shutdown(asio::socket_base::shutdown_receive, ignored);
   }
   _socket.close(ignored);
}

void TavTunneledStream::GetBindingInfo(int kind, Kernix::Ref<Kernix::System::BindingInfo>& local,
                                       Kernix::Ref<Kernix::System::BindingInfo>& peer)
{
   std::lock_guard<std::mutex> g(_lock);
   if (kind != BINDING_TUNNELED && kind != BINDING_TCP) {
      throw Kernix::NotImplementedException("Function GetBindingInfoLocked");
   }
   boost::system::error_code ec;
   auto l = _socket.local_endpoint(ec);
   local = Kernix::Ref<Kernix::System::BindingInfo>(new TavTunneledLocalBindingInfo(l.path(), _socket.native_handle()));
   // Until the handshake has succeeded the relayed client is not known, and peer stays as the
   // caller passed it.
   if (_handshakeSucceeded) {
      peer = Kernix::Ref<Kernix::System::BindingInfo>(
         new TavTunneledPeerBindingInfo(_peer.address, _peer.port, _peer.clientTls));
   }
}

} // namespace TavServer
