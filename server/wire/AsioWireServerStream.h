// AsioWireServerStream: a WireServerStream over a connected Boost.Asio
// stream socket (TCP or unix-domain), the plain form of the wire server.
//
// Threads: the socket's operations are started on any thread but never
// concurrently in one direction (the WireServerStream contract); Close may
// race with them and is serialised with a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/wire/WireServerStream.h"

namespace TavServer {

template <class Socket>
class AsioWireServerStream : public WireServerStream {
public:
   // tunnelled: the socket stands for one relayed by the host's proxy (its
   // descriptor may be handed to the local agent); secure: the peer reached
   // the server over TLS.
   explicit AsioWireServerStream(Socket socket, bool tunnelled = false, bool secure = false)
      : _socket(std::move(socket)),
        _readTimer(_socket.get_executor()),
        _writeTimer(_socket.get_executor()),
        _expired(std::make_shared<Expiry>()),
        _tunnelled(tunnelled),
        _secure(secure)
   {}
   ~AsioWireServerStream() override
   {
      _expired->closed = true;
      boost::system::error_code ec;
      _readTimer.cancel();
      _writeTimer.cancel();
      _socket.close(ec);
   }

   void SetTimeouts(long readSeconds, long writeSeconds) override
   {
      std::lock_guard<std::mutex> g(_m);
      _readSeconds = readSeconds;
      _writeSeconds = writeSeconds;
   }

   void AsyncRead(uint8_t* buf, size_t len, ReadDone done) override
   {
      std::lock_guard<std::mutex> g(_m);
      Arm(_readTimer, _readSeconds, _expired->read);
      _socket.async_read_some(boost::asio::buffer(buf, len), [this, expired = _expired, done = std::move(done)](
                                                                const boost::system::error_code& ec, size_t n) {
         if (expired->read.exchange(false)) {
            done(boost::asio::error::timed_out, 0);
            return;
         }
         Disarm(expired, _readTimer);
         done(ec, n);
      });
   }
   void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, WriteDone done) override
   {
      std::lock_guard<std::mutex> g(_m);
      Arm(_writeTimer, _writeSeconds, _expired->write);
      boost::asio::async_write(
         _socket, buffers,
         [this, expired = _expired, done = std::move(done)](const boost::system::error_code& ec, size_t) {
            if (expired->write.exchange(false)) {
               done(boost::asio::error::timed_out);
               return;
            }
            Disarm(expired, _writeTimer);
            done(ec);
         });
   }
   void Close() override { CloseSocket(true); }
   void CloseKeepingConnection() override { CloseSocket(false); }
   void CancelReadDeadline() override
   {
      std::lock_guard<std::mutex> g(_m);
      _readSeconds = 0;
      _readTimer.cancel();
   }
   int TunnelSocket() const override
   {
      std::lock_guard<std::mutex> g(_m);
      return _tunnelled && _socket.is_open() ? const_cast<Socket&>(_socket).native_handle() : -1;
   }
   std::string PeerName() const override { return Name(true); }
   std::string LocalName() const override { return Name(false); }
   bool IsSecure() const override { return _secure; }

private:
   // Shared with the completions, which may run after the stream is gone.
   struct Expiry {
      std::atomic<bool> read{false};
      std::atomic<bool> write{false};
      std::atomic<bool> closed{false};
   };

   // REQUIRES: _m held.
   void Arm(boost::asio::steady_timer& timer, long seconds, std::atomic<bool>& flag)
   {
      flag = false;
      if (seconds <= 0) {
         return;
      }
      timer.expires_after(std::chrono::seconds(seconds));
      timer.async_wait([this, expired = _expired, &flag](const boost::system::error_code& ec) {
         if (ec || expired->closed) {
            return;
         }
         // The pending operation completes with operation_aborted and
         // reports the time-out.
         flag = true;
         std::lock_guard<std::mutex> g(_m);
         boost::system::error_code ignored;
         _socket.cancel(ignored);
      });
   }
   void Disarm(const std::shared_ptr<Expiry>& expired, boost::asio::steady_timer& timer)
   {
      if (expired->closed) {
         return;
      }
      std::lock_guard<std::mutex> g(_m);
      timer.cancel();
   }

   void CloseSocket(bool shutdown)
   {
      std::lock_guard<std::mutex> g(_m);
      _expired->closed = true;
      _readTimer.cancel();
      _writeTimer.cancel();
      boost::system::error_code ec;
      if (shutdown) {
         _socket.shutdown(Socket::shutdown_both, ec);
      }
      _socket.close(ec);
   }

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
   boost::asio::steady_timer _readTimer;
   boost::asio::steady_timer _writeTimer;
   std::shared_ptr<Expiry> _expired;
   long _readSeconds = 0;
   long _writeSeconds = 0;
   const bool _tunnelled;
   const bool _secure;
};

} // namespace TavServer
