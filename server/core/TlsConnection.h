// TlsConnection: the server side of one TLS connection, run by the TLS
// library straight on the connection's TCP socket; Boost.Asio only waits for
// the socket to become readable or writable.
//
// The library reads and writes the socket itself, so the connection keeps no
// buffer of its own between the library and the socket. Its memory is the
// library's connection object and the library's record buffers, and those the
// library gives back whenever no record is half read or half written
// (release-buffers mode): an idle connection holds a few KiB, where a stream
// over an in-memory pipe keeps a record buffer of each direction on each of
// its two sides for as long as it lives.
//
// Contract the byte stream relies on:
//  - Every operation is started on the thread that runs the socket's IO
//    context, and its handler runs there, never inside the call that started
//    it. A handshake, then one read and one write at a time (a read and a
//    write may be outstanding together).
//  - A read completes with at least one byte, or an error and 0. A write
//    completes once every byte of every buffer went to the library, or with
//    an error and the count written so far. The buffers must stay valid
//    until the handler runs.
//  - Cancelling the socket's operations (cancel, close) completes a pending
//    operation with operation_aborted (ECANCELED of the system category).
//  - Errors, as a TLS stream of Boost.Asio gives them: the peer's close
//    notification is asio::error::eof; the peer closing its socket without
//    one is asio::ssl::error::stream_truncated; a failure of the socket is
//    its system error; a TLS failure is an error of Boost.Asio's SSL
//    category.
//  - The shutdown follows the context: a quiet context completes it at once
//    without sending anything; otherwise it sends the close notification and
//    waits for the peer's. Anything written after it fails.
//
// Thread safety: none of its own; the byte stream starts every operation on
// the socket's IO thread, one IO thread per context.
// REQUIRES: the socket outlives the connection and is not read or written by
// anyone else once the handshake starts.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace TavServer {

class TlsConnection {
public:
   using Handler = std::function<void(const boost::system::error_code&, size_t)>;
   using DoneHandler = std::function<void(const boost::system::error_code&)>;

   // Makes the library's connection from the context, asking the peer for a
   // certificate and accepting any (the peer proves itself at the wire
   // login). Throws Kernix::Exception when the library cannot make it.
   TlsConnection(boost::asio::ip::tcp::socket& socket, SSL_CTX* context);
   ~TlsConnection();
   TlsConnection(const TlsConnection&) = delete;
   TlsConnection& operator=(const TlsConnection&) = delete;

   SSL* native_handle() const { return _ssl; }

   // Binds the library to the accepted socket (made non-blocking) and runs
   // the server handshake.
   void AsyncHandshake(DoneHandler h);
   void AsyncReadSome(void* data, size_t len, Handler h);
   void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, Handler h);
   void AsyncShutdown(DoneHandler h);
   // Ends the handshake: one under way completes with operation_aborted (its
   // wait for the socket is cancelled, and a step it was about to take again
   // is not taken), and one not yet begun fails so as soon as it begins.
   // Called on the thread that runs the socket's IO context.
   void AbortHandshake();

private:
   struct WriteOp;

   // One call of the library that may want the socket: `step` runs it and
   // returns the library's result; a result that wants the socket waits for
   // it and runs the step again, any other goes to `done`.
   enum class Want { Done, Read, Write, Failed };
   void Run(std::function<Want(boost::system::error_code&)> step, std::function<void(boost::system::error_code)> done,
            bool first);
   // What the library said of a call that returned r (not success).
   Want Classify(int r, boost::system::error_code& ec) const;
   void Deliver(bool first, std::function<void()> call);

   // Sets the next chunk of the write; false when every byte is written.
   static bool NextChunk(WriteOp& op);

   boost::asio::ip::tcp::socket& _socket;
   SSL* _ssl = nullptr;
   // Read by the handshake's steps: the first may run on the thread that
   // accepted the connection (under the byte stream's lock), later ones on
   // the IO thread.
   std::atomic<bool> _handshakeAborted{false};
};

} // namespace TavServer
