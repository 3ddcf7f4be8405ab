/*
 * Adapts a platform stream to the WireServerStream interface. The constructor finds out once what
 * kind of stream it has and stores the names, the security flag and the cast pointers that later
 * calls rely on. Reads and writes forward to the platform stream and turn its exceptions into
 * Boost error codes; exceptions from closing or setting timeouts are dropped.
 */
#include "server/wire/KernixWireServerStream.h"

#include <boost/asio/error.hpp>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"

namespace TavServer {

namespace {

boost::system::error_code CodeOf(Kernix::Exception* e)
{
   // No exception means success, which is the default error code; a type not tested below counts
   // as a reset connection.
   if (e == nullptr) {
      return {};
   }
   if (dynamic_cast<Kernix::TimeoutException*>(e) != nullptr) {
      return boost::asio::error::timed_out;
   }
   if (dynamic_cast<Kernix::CanceledException*>(e) != nullptr) {
      return boost::asio::error::operation_aborted;
   }
   return boost::asio::error::connection_reset;
}

std::string TcpName(Kernix::System::BindingInfo* info)
{
   // The cast also fails on a null binding, so a stream without TCP information is named
   // "localhost".
   if (auto* tcp = dynamic_cast<Kernix::System::TCPBindingInfo*>(info)) {
      return Kernix::ASPrint("[%1]:%2", tcp->GetAddress(), tcp->GetPort());
   }
   return "localhost";
}

} // namespace

KernixWireServerStream::KernixWireServerStream(Kernix::Ref<Kernix::System::Stream> stream)
   : _stream(std::move(stream))
{
   try {
      Kernix::Ref<Kernix::System::BindingInfo> local, peer;
      _stream->GetBindingInfo(Kernix::System::Stream::BINDING_TCP, local, peer);
      _peer = TcpName(peer.get());
      _local = TcpName(local.get());
   } catch (const std::exception&) {}
   // Both are plain pointers into the object that _stream keeps alive, and null when the stream is
   // of another type.
   _timed = dynamic_cast<TimedAsioStream*>(_stream.get());
   _tunnel = dynamic_cast<TavTunneledStream*>(_stream.get());
   // The tunnel's own report decides here; the SSL binding is examined only for streams that are
   // not tunnelled.
   if (_tunnel != nullptr) {
      _secure = _tunnel->IsClientTls();
      return;
   }
   try {
      Kernix::Ref<Kernix::System::BindingInfo> local, peer;
      _stream->GetBindingInfo(Kernix::System::Stream::BINDING_SSL, local, peer);
      _secure = peer.get() != nullptr;
   } catch (const std::exception&) {
      _secure = false;
   }
}

int KernixWireServerStream::TunnelSocket() const
{
   // The result is -1 unless there is a tunnel that is neither closed nor without an open socket.
   // The descriptor stays owned by the tunnel.
   if (_tunnel == nullptr || _tunnel->IsClosed() || !_tunnel->Socket().is_open()) {
      return -1;
   }
   return _tunnel->Socket().native_handle();
}

void KernixWireServerStream::CloseKeepingConnection()
{
   if (_tunnel == nullptr) {
      Close();
      return;
   }
   try {
      _tunnel->Close(nullptr, false);
   } catch (const std::exception&) {}
}

void KernixWireServerStream::CancelReadDeadline()
{
   try {
      _stream->SetReadTimeout(-1, Kernix::Service::Logger::LEVEL_WARNING, "Timed-out sync-reading request");
   } catch (const std::exception&) {}
}

void KernixWireServerStream::AsyncRead(uint8_t* buf, size_t len, ReadDone done)
{
   try {
      _stream->AsyncRead(buf, static_cast<int>(len), [done](Kernix::System::Stream*, Kernix::Exception* e, int n) {
         // An error or a negative count reaches the caller as 0 bytes, so n = -1 never becomes a
         // huge size_t.
         done(CodeOf(e), e != nullptr || n < 0 ? 0 : static_cast<size_t>(n));
      });
   } catch (const std::exception&) {
      // When the read cannot be started, done runs on the calling thread before AsyncRead returns.
      done(boost::asio::error::bad_descriptor, 0);
   }
}

bool KernixWireServerStream::ReadBuffered(uint8_t* buf, size_t len)
{
   // The thread test comes before the buffer is touched; false means the caller has to use
   // AsyncRead.
   return _timed != nullptr && _timed->OnIoThread() && _timed->TakeBuffered(buf, len);
}

void KernixWireServerStream::AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, WriteDone done)
{
   std::vector<Kernix::System::IoBuffer> io;
   io.reserve(buffers.size());
   for (const auto& b : buffers) {
      io.push_back({b.data(), b.size()});
   }
   try {
      _stream->AsyncWriteV(io, [done](Kernix::System::Stream*, Kernix::Exception* e) { done(CodeOf(e)); });
   } catch (const std::exception&) {
      done(boost::asio::error::bad_descriptor);
   }
}

void KernixWireServerStream::Close()
{
   try {
      _stream->Close();
   } catch (const std::exception&) {}
}

void KernixWireServerStream::SetTimeouts(long readSeconds, long writeSeconds)
{
   try {
      // Seconds become microseconds, 30 giving 30000000. Widening to 64 bits first matters where
      // long has 32 bits, since 3000 seconds would already overflow.
      _stream->SetReadTimeout(int64_t{readSeconds} * 1000000, Kernix::Service::Logger::LEVEL_WARNING,
                              "Timed-out sync-reading request");
      _stream->SetWriteTimeout(int64_t{writeSeconds} * 1000000, Kernix::Service::Logger::LEVEL_WARNING,
                               "Timed-out writing reply");
   } catch (const std::exception&) {}
}

} // namespace TavServer
