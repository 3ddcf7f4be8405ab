/*
 * Runs one server-side TLS session straight on a TCP socket that it refers to but does not own.
 * Handshake, read, write and shutdown each hand Run a step that makes the OpenSSL call; when the
 * call wants the socket, Run waits for readiness and makes the step again. AsyncHandshake comes
 * first, since it binds the session to the socket. An SSL object may serve one thread at a time
 * and no lock is taken here, so operations have to be serialised outside.
 */
#include "server/core/TlsConnection.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "platform/kernix/Exception.h"

namespace TavServer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Small pieces of a gathered write (a response header before its data) go
// out in one record with what follows, up to one record's worth of bytes.
constexpr size_t kCoalesceBelow = 4096;
constexpr size_t kRecordBytes = 16 * 1024;

} // namespace

// Shared by the copies of the write step, so progress survives each wait. index and offset move
// only when a chunk is wholly written.
struct TlsConnection::WriteOp {
   std::vector<asio::const_buffer> buffers;
   size_t index = 0;  // buffer the next chunk starts in
   size_t offset = 0; // its first byte not yet written
   size_t written = 0;
   // The chunk the library is given: a run of one buffer, or small pieces
   // copied together. A call that wanted the socket is made again with it.
   const unsigned char* chunk = nullptr;
   size_t chunkLen = 0;
   size_t chunkDone = 0;
   size_t nextIndex = 0, nextOffset = 0; // where the source stands after the chunk
   std::vector<unsigned char> scratch;
};

TlsConnection::TlsConnection(tcp::socket& socket, SSL_CTX* context)
   : _socket(socket)
{
   ERR_clear_error();
   _ssl = SSL_new(context);
   if (_ssl == nullptr) {
      char text[256] = "out of memory";
      if (unsigned long e = ERR_get_error()) {
         ERR_error_string_n(e, text, sizeof text);
      }
      throw Kernix::Exception(std::string("Cannot create a TLS connection: ") + text);
   }
   // Partial writes let a call return after some records of a large chunk, which chunkDone then
   // counts; released buffers spare an idle session its record memory.
   SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
   SSL_set_verify(_ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
   SSL_set_accept_state(_ssl);
}

TlsConnection::~TlsConnection() { SSL_free(_ssl); }

TlsConnection::Want TlsConnection::Classify(int r, boost::system::error_code& ec) const
{
   // Saved first, because the library calls below may change errno.
   const int sysErr = errno;
   switch (SSL_get_error(_ssl, r)) {
      case SSL_ERROR_WANT_READ: return Want::Read;
      case SSL_ERROR_WANT_WRITE: return Want::Write;
      case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return Want::Failed;
      case SSL_ERROR_SYSCALL:
         if (unsigned long e = ERR_get_error()) {
            ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
         } else if (sysErr != 0 && sysErr != EAGAIN) {
            ec = boost::system::error_code(sysErr, boost::system::system_category());
         } else {
            ec = asio::ssl::error::stream_truncated;
         }
         return Want::Failed;
      default: {
         unsigned long e = ERR_get_error();
         // OpenSSL 3 reports an end of file without a close notification as
         // a protocol error of its own.
         if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ec = asio::ssl::error::stream_truncated;
         } else {
            ec = boost::system::error_code(e != 0 ? static_cast<int>(e) : EPROTO,
                                           e != 0 ? asio::error::get_ssl_category() : boost::system::system_category());
         }
         return Want::Failed;
      }
   }
}

void TlsConnection::Deliver(bool first, std::function<void()> call)
{
   // While first is set the starting call is still on the stack, so the handler is posted; after a
   // wait it already runs from the executor.
   if (first) {
      asio::post(_socket.get_executor(), std::move(call));
   } else {
      call();
   }
}

void TlsConnection::Run(std::function<Want(boost::system::error_code&)> step,
                        std::function<void(boost::system::error_code)> done, bool first)
{
   boost::system::error_code ec;
   // SSL_get_error also looks at the thread's error queue, and Classify at errno, so leftovers of
   // earlier calls could turn a plain want into a failure.
   errno = 0;
   ERR_clear_error();
   const Want want = step(ec);
   if (want == Want::Done || want == Want::Failed) {
      Deliver(first, [done = std::move(done), ec] { done(ec); });
      return;
   }
   // The wait holds a plain this, so the connection has to outlive it. A read can want to write,
   // and a write to read.
   _socket.async_wait(want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write,
                      [this, step = std::move(step), done = std::move(done)](const boost::system::error_code& w) {
                         if (w) {
                            done(w);
                            return;
                         }
                         Run(step, done, false);
                      });
}

void TlsConnection::AsyncHandshake(DoneHandler h)
{
   boost::system::error_code ec;
   // OpenSSL reads and writes this descriptor itself; in blocking mode its calls would hold the
   // thread instead of reporting a want.
   _socket.native_non_blocking(true, ec);
   if (!ec && SSL_set_fd(_ssl, _socket.native_handle()) != 1) {
      ec = boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
   }
   if (ec) {
      asio::post(_socket.get_executor(), [h = std::move(h), ec] { h(ec); });
      return;
   }
   Run(
      [this](boost::system::error_code& e) {
         if (_handshakeAborted.load()) {
            e = asio::error::operation_aborted;
            return Want::Failed;
         }
         const int r = SSL_do_handshake(_ssl);
         return r == 1 ? Want::Done : Classify(r, e);
      },
      std::move(h), true);
}

void TlsConnection::AbortHandshake()
{
   // Set before the cancel, which ends only a wait already pending; a step made afterwards sees
   // the flag and fails with operation_aborted.
   _handshakeAborted.store(true);
   boost::system::error_code ignored;
   _socket.cancel(ignored);
}

void TlsConnection::AsyncReadSome(void* data, size_t len, Handler h)
{
   // Shared because Run copies the step for a retry; the count has to reach the handler from
   // whichever copy succeeds.
   auto got = std::make_shared<size_t>(0);
   Run(
      [this, data, len, got](boost::system::error_code& e) {
         return SSL_read_ex(_ssl, data, len, got.get()) == 1 ? Want::Done : Classify(0, e);
      },
      [h = std::move(h), got](boost::system::error_code e) { h(e, e ? 0 : *got); }, true);
}

void TlsConnection::AsyncWrite(const std::vector<asio::const_buffer>& buffers, Handler h)
{
   auto op = std::make_shared<WriteOp>();
   // Copies the buffer list, not the bytes: the caller's memory has to stay valid until h runs.
   op->buffers = buffers;
   Run(
      [this, op](boost::system::error_code& e) {
         for (;;) {
            if (op->chunk == nullptr && !NextChunk(*op)) {
               return Want::Done;
            }
            size_t n = 0;
            // On a want, chunk and chunkDone stay as they are, so the next step repeats the call
            // with the same bytes, as OpenSSL requires.
            if (SSL_write_ex(_ssl, op->chunk + op->chunkDone, op->chunkLen - op->chunkDone, &n) != 1) {
               return Classify(0, e);
            }
            op->chunkDone += n;
            op->written += n;
            if (op->chunkDone == op->chunkLen) {
               op->chunk = nullptr;
               op->index = op->nextIndex;
               op->offset = op->nextOffset;
            }
         }
      },
      [op, h = std::move(h)](boost::system::error_code e) {
         // op lives as long as this handler, so the copied bytes are freed before h runs.
         op->scratch = {};
         h(e, op->written);
      },
      true);
}

bool TlsConnection::NextChunk(WriteOp& op)
{
   // Steps over finished and empty buffers, so left below is at least 1.
   while (op.index < op.buffers.size() && op.offset == op.buffers[op.index].size()) {
      ++op.index;
      op.offset = 0;
   }
   if (op.index == op.buffers.size()) {
      return false;
   }
   const auto& b = op.buffers[op.index];
   const size_t left = b.size() - op.offset;
   op.chunkDone = 0;
   // A large piece goes out uncopied, and so does the last buffer, which has nothing to be joined
   // with.
   if (left >= kCoalesceBelow || op.index + 1 == op.buffers.size()) {
      op.chunk = static_cast<const unsigned char*>(b.data()) + op.offset;
      op.chunkLen = left;
      op.nextIndex = op.index + 1;
      op.nextOffset = 0;
      return true;
   }
   op.scratch.clear();
   size_t i = op.index, off = op.offset;
   // With buffers of 200 and 100000 bytes, the first chunk copies 200 + 16184 = 16384 bytes and
   // ends at index 1, offset 16184; the remaining 83816 then go out uncopied.
   while (i < op.buffers.size() && op.scratch.size() < kRecordBytes) {
      const auto& p = op.buffers[i];
      const size_t take = std::min(p.size() - off, kRecordBytes - op.scratch.size());
      const auto* from = static_cast<const unsigned char*>(p.data()) + off;
      op.scratch.insert(op.scratch.end(), from, from + take);
      off += take;
      if (off == p.size()) {
         ++i;
         off = 0;
      }
   }
   op.chunk = op.scratch.data();
   op.chunkLen = op.scratch.size();
   op.nextIndex = i;
   op.nextOffset = off;
   return true;
}

void TlsConnection::AsyncShutdown(DoneHandler h)
{
   // Ends when the peer's notification arrives or the socket fails or is cancelled; no deadline is
   // kept here.
   Run(
      [this](boost::system::error_code& e) {
         // 0: our close notification went out; the call made again awaits
         // the peer's.
         int r = SSL_shutdown(_ssl);
         if (r == 0) {
            r = SSL_shutdown(_ssl);
         }
         return r == 1 ? Want::Done : Classify(r, e);
      },
      std::move(h), true);
}

} // namespace TavServer
