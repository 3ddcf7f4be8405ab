// WireServerStream: the byte stream under one server-side wire connection.
//
// The network front end hands each accepted stream (plain TCP, TLS, or a
// tunnelled stream) to the wire server behind this interface, so that the
// protocol code names no socket type.
//
// Contract:
//  - AsyncRead reads at least 1 and at most len bytes into buf and calls
//    done exactly once (0 bytes with no error is the peer's orderly close).
//    At most one read is in flight at a time.
//  - AsyncWrite writes all the buffers in order and calls done exactly once;
//    at most one write is in flight at a time. The buffers stay valid until
//    done runs.
//  - A read or write that outlives its deadline (SetTimeouts) completes with
//    boost::asio::error::timed_out, and the stream is closed.
//  - Close cancels pending operations (their completions still run, with
//    an error) and closes the stream; later calls fail at once.
// Completions run on the stream's IO threads. Not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace TavServer {

class WireServerStream {
public:
   using ReadDone = std::function<void(const boost::system::error_code&, size_t)>;
   using WriteDone = std::function<void(const boost::system::error_code&)>;

   WireServerStream() = default;
   virtual ~WireServerStream() = default;
   WireServerStream(const WireServerStream&) = delete;
   WireServerStream& operator=(const WireServerStream&) = delete;

   virtual void AsyncRead(uint8_t* buf, size_t len, ReadDone done) = 0;
   // Fills buf with len bytes the stream has already received, when it
   // holds that many and the caller runs on the stream's IO thread, and
   // returns true; otherwise takes nothing and returns false (read with
   // AsyncRead then). No read may be in flight.
   virtual bool ReadBuffered(uint8_t* /*buf*/, size_t /*len*/) { return false; }
   virtual void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, WriteDone done) = 0;
   virtual void Close() = 0;
   // Deadlines of each later read and write (0: none). A read or write
   // still pending at its deadline fails with a time-out error.
   virtual void SetTimeouts(long readSeconds, long writeSeconds) = 0;
   // "[address]:port" of the peer, or "localhost" without a TCP peer.
   virtual std::string PeerName() const = 0;
   // "localhost" without a TCP binding.
   virtual std::string LocalName() const = 0;
   // TLS (or a secure tunnel): sessions of groups that require login.
   virtual bool IsSecure() const = 0;

   // The socket descriptor of a stream tunnelled through the host's proxy,
   // which the connection may hand to the local agent; -1 for any other
   // stream or once the socket is gone. The stream keeps owning it.
   virtual int TunnelSocket() const { return -1; }
   // Closes without shutting the connection down, so that a process that
   // received a duplicate of the socket keeps it usable.
   virtual void CloseKeepingConnection() { Close(); }
   // No read is issued any more: a read deadline still armed is dropped.
   virtual void CancelReadDeadline() {}
};

} // namespace TavServer
