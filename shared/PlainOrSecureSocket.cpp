#include "shared/PlainOrSecureSocket.h"

#include "shared/HostLayout.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

using boost::system::error_code;

std::mutex gTunnelPathMutex;
std::string gTunnelPathOverride;

std::string DefaultTunnelAgentPath() { return TavShared::HostLayout::Resolve("/var/run/korvan/tavagent-http-tunnel"); }

} // namespace

std::string PlainOrSecureSocket::TunnelAgentPath()
{
   std::lock_guard<std::mutex> g(gTunnelPathMutex);
   return gTunnelPathOverride.empty() ? DefaultTunnelAgentPath() : gTunnelPathOverride;
}

void PlainOrSecureSocket::SetTunnelAgentPath(const std::string& path)
{
   std::lock_guard<std::mutex> g(gTunnelPathMutex);
   gTunnelPathOverride = path;
}

PlainOrSecureSocket::PlainOrSecureSocket(const boost::asio::ip::tcp::endpoint& server, bool secure,
                                         boost::asio::io_context& io, const Strand& strand)
   : _tcpEndpoint(server),
     _tunnelEndpoint(TunnelAgentPath()),
     _secure(secure),
     _strand(strand),
     _readDeadline(io),
     _writeDeadline(io),
     _tunnelSocket(io),
     _tcpSocket(io)
{}

PlainOrSecureSocket::~PlainOrSecureSocket()
{
   Close();
   error_code ignored;
   _readDeadline.timer.cancel(ignored);
   _writeDeadline.timer.cancel(ignored);
}

bool PlainOrSecureSocket::IsOpen() const { return _secure ? _tunnelSocket.is_open() : _tcpSocket.is_open(); }

template <class F>
void PlainOrSecureSocket::WithSocket(F&& f)
{
   if (_secure) {
      f(_tunnelSocket);
   } else {
      f(_tcpSocket);
   }
}

bool PlainOrSecureSocket::AskOnStrand(const Strand& strand, std::function<bool()> question, bool otherwise)
{
   if (strand.running_in_this_thread()) {
      return question();
   }
   // Shared with the posted job, which may run after the caller gave up.
   auto answer = std::make_shared<std::promise<bool>>();
   std::future<bool> got = answer->get_future();
   boost::asio::post(strand, [answer, question = std::move(question)] { answer->set_value(question()); });
   if (got.wait_for(kStrandAnswerWait) != std::future_status::ready) {
      return otherwise;
   }
   return got.get();
}

bool PlainOrSecureSocket::PeerClosed()
{
   Kernix::Ref<PlainOrSecureSocket> self(this);
   return AskOnStrand(
      _strand, [self] { return self->PeerClosedOnStrand(); }, true);
}

bool PlainOrSecureSocket::PeerClosedOnStrand()
{
   if (!IsOpen()) {
      return true;
   }
   int fd = -1;
   WithSocket([&](auto& s) { fd = s.native_handle(); });
   pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
   if (::poll(&p, 1, 0) <= 0) {
      return false; // nothing waiting (or the question was interrupted)
   }
   if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return true;
   }
   // Readable: bytes, or an end of stream that the flags above missed.
   char byte = 0;
   const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
   return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool PlainOrSecureSocket::Open(uint32_t capacity, error_code& ec)
{
   ec.clear();
   Close();
   if (_secure) {
      _tunnelSocket.open(boost::asio::local::stream_protocol(), ec);
   } else {
      _tcpSocket.open(_tcpEndpoint.protocol(), ec);
   }
   if (ec) {
      return false;
   }
   _buffer.assign(std::max<uint32_t>(capacity, 1), 0);
   _begin = _end = 0;
   return true;
}

uint64_t PlainOrSecureSocket::SetTimer(Direction dir, int64_t timeoutUs)
{
   Deadline& d = DeadlineOf(dir);
   CancelTimer(dir, d.id);
   if (timeoutUs <= 0) {
      return d.id;
   }
   const uint64_t id = ++d.id;
   d.timer.expires_after(std::chrono::microseconds(timeoutUs));
   Kernix::Ref<PlainOrSecureSocket> self(this);
   d.timer.async_wait(boost::asio::bind_executor(_strand, [self, dir, id](const error_code& ec) {
      // A wait that was cancelled, or that expired after a newer operation
      // re-armed the deadline, must not touch the newer operation.
      if (ec || self->DeadlineOf(dir).id != id) {
         return;
      }
      self->Cancel();
   }));
   return id;
}

void PlainOrSecureSocket::CancelTimer(Direction dir, uint64_t id)
{
   Deadline& d = DeadlineOf(dir);
   if (id != d.id) {
      return;
   }
   error_code ignored;
   d.timer.cancel(ignored);
}

void PlainOrSecureSocket::Connect(int64_t timeoutUs, uint32_t sendBufferSize, uint32_t receiveBufferSize,
                                  ErrorCallback cb)
{
   const uint64_t id = SetTimer(Direction::kWrite, timeoutUs);
   Kernix::Ref<PlainOrSecureSocket> self(this);
   if (_secure) {
      _tunnelSocket.async_connect(
         _tunnelEndpoint,
         boost::asio::bind_executor(_strand, [self, id, sendBufferSize, receiveBufferSize, cb](error_code ec) {
            self->CancelTimer(Direction::kWrite, id);
            if (!ec && sendBufferSize != 0) {
               self->_tunnelSocket.set_option(boost::asio::socket_base::send_buffer_size(int(sendBufferSize)), ec);
            }
            if (!ec && receiveBufferSize != 0) {
               self->_tunnelSocket.set_option(boost::asio::socket_base::receive_buffer_size(int(receiveBufferSize)),
                                              ec);
            }
            cb(ec);
         }));
   } else {
      _tcpSocket.async_connect(_tcpEndpoint, boost::asio::bind_executor(_strand, [self, id, cb](const error_code& ec) {
                                  self->CancelTimer(Direction::kWrite, id);
                                  cb(ec);
                               }));
   }
}

void PlainOrSecureSocket::Write(const BufferList& buffers, int64_t timeoutUs, IoCallback cb)
{
   const uint64_t id = SetTimer(Direction::kWrite, timeoutUs);
   Kernix::Ref<PlainOrSecureSocket> self(this);
   auto done = boost::asio::bind_executor(_strand, [self, id, cb](const error_code& ec, size_t n) {
      self->CancelTimer(Direction::kWrite, id);
      cb(ec, n);
   });
   WithSocket([&](auto& s) { boost::asio::async_write(s, buffers, done); });
}

size_t PlainOrSecureSocket::TakeCached(uint8_t* dst, size_t len)
{
   const size_t n = std::min(len, _end - _begin);
   if (n > 0) {
      std::memcpy(dst, _buffer.data() + _begin, n);
      _begin += n;
      if (_begin == _end) {
         _begin = _end = 0;
      }
   }
   return n;
}

void PlainOrSecureSocket::CompactBuffer()
{
   if (_begin == 0) {
      return;
   }
   std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
   _end -= _begin;
   _begin = 0;
}

void PlainOrSecureSocket::Read(void* dst, size_t len, int64_t timeoutUs, IoCallback cb)
{
   const uint64_t id = SetTimer(Direction::kRead, timeoutUs);
   ReadStep(static_cast<uint8_t*>(dst), len, 0, id, std::move(cb));
}

void PlainOrSecureSocket::ReadStep(uint8_t* dst, size_t len, size_t done, uint64_t timerId, IoCallback cb)
{
   done += TakeCached(dst + done, len - done);
   if (done == len) {
      CancelTimer(Direction::kRead, timerId);
      cb(error_code(), done);
      return;
   }
   Kernix::Ref<PlainOrSecureSocket> self(this);
   const size_t rest = len - done;
   if (rest >= _buffer.size()) {
      // Too large for the buffer: land the bytes straight in the caller's.
      auto handler = boost::asio::bind_executor(_strand, [self, timerId, done, cb](const error_code& ec, size_t n) {
         self->CancelTimer(Direction::kRead, timerId);
         cb(ec, done + n);
      });
      WithSocket([&](auto& s) { boost::asio::async_read(s, boost::asio::buffer(dst + done, rest), handler); });
      return;
   }
   CompactBuffer();
   auto handler =
      boost::asio::bind_executor(_strand, [self, dst, len, done, timerId, cb](const error_code& ec, size_t n) {
         self->_end += n;
         if (ec) {
            const size_t got = done + self->TakeCached(dst + done, len - done);
            self->CancelTimer(Direction::kRead, timerId);
            cb(ec, got);
            return;
         }
         self->ReadStep(dst, len, done, timerId, cb);
      });
   WithSocket(
      [&](auto& s) { s.async_read_some(boost::asio::buffer(_buffer.data() + _end, _buffer.size() - _end), handler); });
}

void PlainOrSecureSocket::ReadAhead(int64_t timeoutUs, IoCallback cb)
{
   CompactBuffer();
   Kernix::Ref<PlainOrSecureSocket> self(this);
   if (_end == _buffer.size()) {
      boost::asio::post(_strand, [cb] { cb(error_code(), 0); });
      return;
   }
   const uint64_t id = SetTimer(Direction::kRead, timeoutUs);
   auto handler = boost::asio::bind_executor(_strand, [self, id, cb](const error_code& ec, size_t n) {
      self->_end += n;
      self->CancelTimer(Direction::kRead, id);
      cb(ec, n);
   });
   WithSocket(
      [&](auto& s) { s.async_read_some(boost::asio::buffer(_buffer.data() + _end, _buffer.size() - _end), handler); });
}

void PlainOrSecureSocket::ReadUntil(std::string* text, const std::string& delimiter, int64_t timeoutUs, IoCallback cb)
{
   const uint64_t id = SetTimer(Direction::kRead, timeoutUs);
   ReadUntilStep(text, delimiter, id, std::move(cb));
}

void PlainOrSecureSocket::ReadUntilStep(std::string* text, const std::string& delimiter, uint64_t timerId,
                                        IoCallback cb)
{
   const size_t room = text->size() < kReadUntilLimit ? kReadUntilLimit - text->size() : 0;
   const size_t take = std::min(room, _end - _begin);
   text->append(reinterpret_cast<const char*>(_buffer.data() + _begin), take);
   _begin += take;
   if (_begin == _end) {
      _begin = _end = 0;
   }
   const size_t pos = text->find(delimiter);
   if (pos != std::string::npos) {
      CancelTimer(Direction::kRead, timerId);
      cb(error_code(), pos + delimiter.size());
      return;
   }
   if (text->size() >= kReadUntilLimit) {
      CancelTimer(Direction::kRead, timerId);
      cb(boost::asio::error::not_found, 0);
      return;
   }
   CompactBuffer();
   Kernix::Ref<PlainOrSecureSocket> self(this);
   auto handler =
      boost::asio::bind_executor(_strand, [self, text, delimiter, timerId, cb](const error_code& ec, size_t n) {
         self->_end += n;
         if (ec) {
            self->CancelTimer(Direction::kRead, timerId);
            cb(ec, 0);
            return;
         }
         self->ReadUntilStep(text, delimiter, timerId, cb);
      });
   WithSocket(
      [&](auto& s) { s.async_read_some(boost::asio::buffer(_buffer.data() + _end, _buffer.size() - _end), handler); });
}

void PlainOrSecureSocket::Shutdown(int64_t /*timeoutUs*/, ErrorCallback cb)
{
   Kernix::Ref<PlainOrSecureSocket> self(this);
   boost::asio::post(_strand, [self, cb] { cb(error_code()); });
}

void PlainOrSecureSocket::Close()
{
   WithSocket([](auto& s) {
      if (!s.is_open()) {
         return;
      }
      error_code ignored;
      s.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      s.shutdown(boost::asio::socket_base::shutdown_receive, ignored);
      s.close(ignored);
   });
   // The buffer itself stays: a cancelled receive may still name it.
   _begin = _end = 0;
}

void PlainOrSecureSocket::Cancel()
{
   WithSocket([](auto& s) {
      if (s.is_open()) {
         error_code ignored;
         s.cancel(ignored);
      }
   });
}

void PlainOrSecureSocket::SetTcpOptions(bool noDelay, bool keepAlive, int keepIdleSec, int keepIntervalSec,
                                        int keepCount, bool linger, int lingerSec, const std::string& congestionControl,
                                        uint32_t sendBufferKB, uint32_t receiveBufferKB)
{
   using boost::asio::detail::socket_option::integer;
   auto& s = _tcpSocket;
   s.set_option(boost::asio::ip::tcp::no_delay(noDelay));
   s.set_option(boost::asio::socket_base::keep_alive(keepAlive));
   s.set_option(integer<IPPROTO_TCP, TCP_KEEPIDLE>(keepIdleSec));
   s.set_option(integer<IPPROTO_TCP, TCP_KEEPINTVL>(keepIntervalSec));
   s.set_option(integer<IPPROTO_TCP, TCP_KEEPCNT>(keepCount));
   s.set_option(boost::asio::socket_base::linger(linger, lingerSec));
   if (sendBufferKB != 0) {
      s.set_option(boost::asio::socket_base::send_buffer_size(int(sendBufferKB * 1024)));
   }
   if (receiveBufferKB != 0) {
      s.set_option(boost::asio::socket_base::receive_buffer_size(int(receiveBufferKB * 1024)));
   }
   if (::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, congestionControl.data(),
                    socklen_t(congestionControl.size())) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category(), "SetTcpOptions");
   }
}

error_code PlainOrSecureSocket::ReadCache(void* dst, size_t len, size_t& copied)
{
   copied = 0;
   error_code ec;
   if (len == 0) {
      return ec;
   }
   if (_begin == _end && IsOpen() && !_buffer.empty()) {
      _begin = _end = 0;
      WithSocket([&](auto& s) { _end = s.read_some(boost::asio::buffer(_buffer.data(), _buffer.size()), ec); });
   }
   copied = TakeCached(static_cast<uint8_t*>(dst), len);
   return ec;
}
