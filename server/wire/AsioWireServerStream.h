// AsioWireServerStream: a WireServerStream over a connected Boost.Asio
// stream socket (TCP or unix-domain), the plain form of the wire server.
//
// Threads: the socket's operations are started on any thread but never
// concurrently in one direction (the WireServerStream contract); Close may
// race with them and is serialised with a lock.
#pragma once

#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/wire/WireServerStream.h"

namespace TavServer {

template <class Socket>
class AsioWireServerStream : public WireServerStream {
public:
   explicit AsioWireServerStream(Socket socket) : _socket(std::move(socket)) {}

   void AsyncRead(uint8_t* buf, size_t len, ReadDone done) override
   {
      std::lock_guard<std::mutex> g(_m);
      _socket.async_read_some(boost::asio::buffer(buf, len), std::move(done));
   }
   void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, WriteDone done) override
   {
      std::lock_guard<std::mutex> g(_m);
      boost::asio::async_write(_socket, buffers,
                               [done = std::move(done)](const boost::system::error_code& ec, size_t) { done(ec); });
   }
   void Close() override
   {
      std::lock_guard<std::mutex> g(_m);
      boost::system::error_code ec;
      _socket.shutdown(Socket::shutdown_both, ec);
      _socket.close(ec);
   }
   std::string PeerName() const override { return Name(true); }
   std::string LocalName() const override { return Name(false); }
   bool IsSecure() const override { return false; }

private:
   std::string Name(bool remote) const
   {
      if constexpr (std::is_same_v<Socket, boost::asio::ip::tcp::socket>) {
         boost::system::error_code ec;
         auto ep = remote ? _socket.remote_endpoint(ec) : _socket.local_endpoint(ec);
         if (!ec) {
            return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
         }
      }
      return "localhost";
   }

   mutable std::mutex _m;
   Socket _socket;
};

} // namespace TavServer
