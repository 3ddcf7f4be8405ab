/*
 * Carries one group's byte stream over a socket, either plain or through a tunnel opened with an
 * HTTP CONNECT request. Public calls that start work take a reference to the stream and move to
 * its strand, where the Wrapped methods do the work. The state lies in two members: no _socket
 * means idle, a _socket without _connected means connecting, and both mean open. Reads and writes
 * are refused unless the stream is open, and a shutdown that arrives during a connect waits until
 * it ends. Connect and shutdown results and refusals reach the caller on a pool thread, while
 * transfer results come straight from the socket's completion.
 */
#include "shared/TavStream.h"

#include <cerrno>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "shared/TavLogger.h"

namespace {

using boost::system::error_code;
using Kernix::Service::Logger;

constexpr size_t kMaxTunnelReplyHeaders = 64;

error_code Aborted() { return boost::asio::error::operation_aborted; }

} // namespace

// ---- statistics -------------------------------------------------------------

void TavStream::Accumulator::Add(int64_t us)
{
   ++count;
   sum += us;
   min = std::min(min, us);
   max = std::max(max, us);
}

// Prints the count, then least, mean and greatest. Samples of 10, 20 and 60 under "readcompletion"
// give "[readcompletion(3)]: 10, 30.00, 60 us". The test for zero also keeps the mean from
// dividing by it.
std::string TavStream::Accumulator::ToString(const char* name) const
{
   if (count == 0) {
      return Kernix::ASPrint("ReaderStats[%1]: None", name);
   }
   char mean[64];
   std::snprintf(mean, sizeof mean, "%.2f", double(sum) / double(count));
   return Kernix::ASPrint("[%1(%2)]: %3, %4, %5 us", name, count, min, mean, max);
}

std::string TavStream::PerfStats::ToString() const
{
   return Kernix::ASPrint("%1,%2", readCompletion.ToString("readcompletion"),
                          writeCompletion.ToString("writecompletion"));
}

// ---- construction -----------------------------------------------------------

TavStream::TavStream(boost::asio::io_context& io, const TavStreamConfig& config, const std::string& groupId)
   : _io(io),
     _strand(boost::asio::make_strand(io)),
     _config(config),
     _groupId(groupId)
{}

TavStream::~TavStream()
{
   Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_TRIVIA, "TavStream DESTRUCTOR for group %1", _groupId);
}

// Makes the certificate fit on one header line, since a line break would end the header. The
// length stays the same: a CR LF pair becomes a blank and "~", a lone CR or LF becomes "~". So
// "A\r\nB" turns into "A ~B".
void TavStream::FoldCertificate(std::string_view certificate, TavShared::SecureBytes& out)
{
   out.assign(certificate.begin(), certificate.end());
   for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\r') {
         // Looks ahead at a byte the loop has not rewritten yet, so a pair can still be told from
         // a lone CR.
         out[i] = (i + 1 < out.size() && out[i + 1] == '\n') ? ' ' : '~';
      } else if (out[i] == '\n') {
         out[i] = '~';
      }
   }
}

// Runs f at once when already on the strand, otherwise posts it. The public calls may therefore do
// their work before they return or after, and callers must not count on either.
template <class F>
void TavStream::OnStrand(F&& f)
{
   if (_strand.running_in_this_thread()) {
      f();
   } else {
      boost::asio::post(_strand, std::forward<F>(f));
   }
}

// Runs the callback on a pool thread, off the strand. Calls it makes back into the stream are thus
// posted, not run in the middle of the current step.
void TavStream::PostToPool(Callback cb, TavError err)
{
   Kernix::System::GetThreadPool()->Queue([cb = std::move(cb), err]() mutable { cb(err); });
}

void TavStream::PostToPool(IoCallback cb, TavError err, size_t n)
{
   Kernix::System::GetThreadPool()->Queue([cb = std::move(cb), err, n]() mutable { cb(err, n); });
}

// ---- strand entries ---------------------------------------------------------

void TavStream::AsyncConnect(const TavWireTCPEndpoint& server, std::string_view certificate, Callback cb)
{
   // The reference keeps the stream alive until the posted step has run, even if the caller lets
   // go of it meanwhile.
   Kernix::Ref<TavStream> self(this);
   // The operation id belongs to the calling thread, so it is read here and carried along. The
   // certificate is carried as a view: its bytes must stay valid until AsyncConnectWrapped() has
   // folded them into _certificate.
   OnStrand([self, server, certificate, cb = std::move(cb), opId = Kernix::Service::GetLogContext("opID")]() mutable {
      self->_connectOpId = opId;
      self->AsyncConnectWrapped(server, certificate, std::move(cb));
   });
}

void TavStream::AsyncWrite(const BufferList& buffers, IoCallback cb)
{
   // On the strand the caller's list is used as it is; only a posted write needs a copy of it.
   if (_strand.running_in_this_thread()) {
      AsyncWriteWrapped(buffers, std::move(cb));
      return;
   }
   Kernix::Ref<TavStream> self(this);
   boost::asio::post(
      _strand, [self, buffers, cb = std::move(cb)]() mutable { self->AsyncWriteWrapped(buffers, std::move(cb)); });
}

void TavStream::AsyncReadAhead(IoCallback cb)
{
   Kernix::Ref<TavStream> self(this);
   OnStrand([self, cb = std::move(cb)]() mutable { self->AsyncReadAheadWrapped(std::move(cb)); });
}

void TavStream::AsyncRead(void* dst, size_t len, IoCallback cb)
{
   Kernix::Ref<TavStream> self(this);
   OnStrand([self, dst, len, cb = std::move(cb)]() mutable { self->AsyncReadWrapped(dst, len, std::move(cb)); });
}

void TavStream::AsyncShutdownAndClose(Callback cb)
{
   Kernix::Ref<TavStream> self(this);
   OnStrand([self, cb = std::move(cb)]() mutable { self->AsyncShutdownAndCloseWrapped(std::move(cb)); });
}

void TavStream::Cancel()
{
   Kernix::Ref<TavStream> self(this);
   OnStrand([self] { self->CancelWrapped(); });
}

void TavStream::Cleanup()
{
   Kernix::Ref<TavStream> self(this);
   OnStrand([self] {
      if (!self->_socket) {
         return;
      }
      // The id is copied so that the closing callback, which runs later on the pool, does not need
      // the stream.
      const std::string groupId = self->_groupId;
      self->AsyncShutdownAndCloseWrapped([groupId](TavError err) {
         err.Ignored(TavLogger::AsioLog(), Logger::LEVEL_VERBOSE);
         Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_VERBOSE, "TavStream cleanup complete for group %1.",
                              groupId);
      });
   });
}

// ---- connect ----------------------------------------------------------------

void TavStream::AsyncConnectWrapped(const TavWireTCPEndpoint& server, std::string_view certificate, Callback cb)
{
   // _connected outlasts _socket while a shutdown is running, so testing both also refuses a
   // connect that comes before the old connection has ended.
   if (_socket || _connected) {
      PostToPool(std::move(cb), TavError::New().Comment("AsyncConnect: Illegal attempt to reconnect"));
      return;
   }
   boost::asio::ip::tcp::endpoint tcpEndpoint;
   TavError err = TavWireTCPEndpointToAsioTCPEndpoint(server, tcpEndpoint);
   if (err) {
      PostToPool(std::move(cb), err);
      return;
   }
   const bool secure = !certificate.empty();
   Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_TRIVIA, "AsyncConnect making %1 connection to %2",
                        secure ? "SECURE" : "NON-SECURE", TavWireTCPEndpointToString(server));
   if (secure) {
      FoldCertificate(certificate, _certificate);
   } else {
      // Swapping with an empty temporary gives up the storage of a certificate left by an earlier
      // connect, not just its contents.
      TavShared::SecureBytes().swap(_certificate);
   }
   _socket =
      Kernix::Ref<PlainOrSecureSocket>(new (std::nothrow) PlainOrSecureSocket(tcpEndpoint, secure, _io, _strand));
   if (!_socket) {
      PostToPool(std::move(cb), TavError::New().Comment("AsyncConnect: Out of memory"));
      return;
   }
   _abortConnect = false;
   Kernix::Ref<TavStream> self(this);
   // The steps of the connect pass this callback along, and its reference holds the stream until
   // FinishConnect() has run.
   ErrorCallback inner = [self, cb = std::move(cb)](const error_code& ec) { self->FinishConnect(ec, cb); };
   if (secure) {
      AsyncConnectSecure(server, std::move(inner));
   } else {
      AsyncConnectPlaintext(std::move(inner));
   }
}

void TavStream::FinishConnect(const error_code& ec, Callback cb)
{
   TavError err = TavError::New(ec, "AsyncConnect: error from async_connect");
   if (err) {
      if (_socket) {
         _socket->Close();
      }
      // Brings the stream back to idle, so a failed connect may be followed by another
      // AsyncConnect().
      _socket.Reset();
   } else {
      _connected = true;
   }
   _abortConnect = false;
   // Queued before the waiting shutdowns are handled, so the connect's answer enters the pool
   // ahead of theirs.
   PostToPool(std::move(cb), err);
   // Shutdowns that arrived during the connect run now that it has ended:
   // they close the new connection, or find the stream idle again.
   std::vector<Callback> waiting;
   waiting.swap(_shutdownsWaitingForConnect);
   // After a failed connect there is no socket, so each waiting shutdown is answered with the
   // error for an illegal shutdown. After a successful one the first closes the connection and the
   // others get that error.
   for (Callback& w : waiting) {
      AsyncShutdownAndCloseWrapped(std::move(w));
   }
}

// The part that plain and secure connects share: open, connect, then next. The callback cb gets
// the result exactly once, either from a failure here or from next, which takes over the duty to
// call it.
void TavStream::OpenAndConnect(const char* what, ErrorCallback cb, std::function<void(ErrorCallback)> next)
{
   error_code ec;
   if (!_socket->Open(_config.readBufferSize, ec)) {
      Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_ERROR, "Failure to open %1. Error: %2", what,
                           ec.message());
      // Posted, not called, so that FinishConnect() does not run inside AsyncConnectWrapped(),
      // which is still on the stack.
      boost::asio::post(_strand, [cb, ec] { cb(ec); });
      return;
   }
   Kernix::Ref<TavStream> self(this);
   _socket->Connect(_config.writeTimeoutUs, _config.udsSndBufferSize, _config.udsRcvBufferSize,
                    [self, cb, next](error_code ec) {
                       if (self->ConnectStepFailed(ec, cb)) {
                          return;
                       }
                       next(cb);
                    });
}

// Called first in the completion of every connect step. When it returns true the socket is closed
// and cb has been called, so the step must return without doing more.
bool TavStream::ConnectStepFailed(error_code ec, const ErrorCallback& cb)
{
   // A step may have succeeded just before the shutdown cancelled the socket. The flag turns that
   // success into an abort, so the connect does not go on.
   if (!ec && _abortConnect) {
      ec = Aborted();
   }
   if (!ec) {
      return false;
   }
   _socket->Close();
   cb(ec);
   return true;
}

void TavStream::AsyncConnectPlaintext(ErrorCallback cb)
{
   // The connect's own completion holds the stream while next runs.
   OpenAndConnect("socket", std::move(cb), [this](ErrorCallback done) {
      SetSocketOptions();
      done(error_code());
   });
}

void TavStream::SetSocketOptions()
{
   // Options that cannot be set do not fail the connect: the error is logged and
   // AsyncConnectPlaintext() still reports success.
   try {
      _socket->SetTcpOptions(true, true, 5, 2, 3, true, 0, "cubic", 16384, 16384);
      Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_VERBOSE, "Tcp Options set successfully");
   } catch (const boost::system::system_error& e) {
      Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_ERROR,
                           "Failed to set Tcp Options after connecting to server: %1", e.what());
   }
}

void TavStream::AsyncConnectSecure(const TavWireTCPEndpoint& server, ErrorCallback cb)
{
   OpenAndConnect("tunnel", std::move(cb),
                  [this, server](ErrorCallback done) { SendTunnelRequest(server, std::move(done)); });
}

void TavStream::SendTunnelRequest(const TavWireTCPEndpoint& server, ErrorCallback cb)
{
   std::string host;
   int port = 0;
   TavWireTCPEndpointToString(server, host, port);
   // Ends with the name of the certificate header, whose value follows from a buffer of its own.
   // The text is a member because its bytes must outlive this call, until the write has completed.
   _tunnelText = Kernix::ASPrint("CONNECT %1:%2 HTTP/1.1\r\nHost: %3:%4\r\nx-korvan-group-id: %5\r\n"
                                 "x-korvan-certificate: ",
                                 host, port, host, port, _groupId);
   // Static for the same reason. The array holds five bytes with its closing zero, of which four
   // are sent: the end of the certificate header and the blank line.
   static const char kEnd[] = "\r\n\r\n";
   _tunnelRequestBuffers = {boost::asio::buffer(_tunnelText), boost::asio::buffer(_certificate),
                            boost::asio::buffer(kEnd, 4)};
   Kernix::Ref<TavStream> self(this);
   _socket->Write(_tunnelRequestBuffers, _config.writeTimeoutUs, [self, cb](error_code ec, size_t) {
      if (self->ConnectStepFailed(ec, cb)) {
         return;
      }
      self->ReadTunnelRequestResponse(cb);
   });
   _tunnelRequestBuffers.clear();
}

void TavStream::ReadTunnelRequestResponse(ErrorCallback cb)
{
   // The request has been written by now, so its string can take the reply.
   _tunnelText.clear();
   Kernix::Ref<TavStream> self(this);
   _socket->ReadUntil(&_tunnelText, "\r\n\r\n", _config.writeTimeoutUs, [self, cb](error_code ec, size_t n) {
      if (self->ConnectStepFailed(ec, cb)) {
         return;
      }
      self->ParseTunnelRequestResponse(n, cb);
   });
}

void TavStream::ParseTunnelRequestResponse(size_t headLength, ErrorCallback cb)
{
   namespace http = boost::beast::http;
   std::string head(_tunnelText.data(), std::min(headLength, _tunnelText.size()));
   // A status line without a reason phrase ("HTTP/1.1 200") is a complete
   // reply for the agent; the parser wants the blank before the phrase.
   const size_t statusEnd = head.find("\r\n");
   // "HTTP/1.1 200" has 12 characters, so its line ends at index 12 and index 8 is the blank after
   // the version. The insertion makes it "HTTP/1.1 200 ".
   if (statusEnd == 12 && head.compare(0, 7, "HTTP/1.") == 0 && head[8] == ' ') {
      head.insert(statusEnd, " ");
   }
   bool parsed = false;
   unsigned status = 0;
   // The status line and the blank line end in CR LF as well.
   size_t lines = 0;
   for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      ++lines;
   }
   // A reply with two headers has four line ends, and 4 - 2 = 2. Testing for at least two comes
   // first, because the unsigned subtraction would otherwise wrap. A reply with more than 64
   // headers is not parsed and fails the connect.
   if (lines >= 2 && lines - 2 <= kMaxTunnelReplyHeaders) {
      http::response_parser<http::empty_body> parser;
      // Makes the parser stop after the header, which is all that is needed to learn the status.
      parser.eager(false);
      error_code pec;
      parser.put(boost::asio::buffer(head.data(), head.size()), pec);
      if (!pec && parser.is_header_done()) {
         parsed = true;
         status = parser.get().result_int();
      }
   }
   if (parsed && status == 200) {
      cb(error_code());
      return;
   }
   if (parsed) {
      // Written as the group's and the connecting operation's: the connect
      // runs on an IO thread.
      Kernix::Service::ScopedLogContext ctx("groupID", _groupId);
      Kernix::Service::ScopedLogContext op("opID", _connectOpId);
      // The phrase logged is the standard one for the number, not the text the other side sent. A
      // reply that could not be parsed has no status to show and gets no line.
      Kernix::Service::Log(TavLogger::AsioLog(), Logger::LEVEL_ERROR,
                           "ParseTunnelRequestResponse got bad response: %1: %2", status,
                           std::string(http::obsolete_reason(static_cast<http::status>(status))));
   }
   // An unreadable reply and a status other than 200 end alike: the socket is closed and the
   // connect fails with EPROTO.
   _socket->Close();
   cb(error_code(EPROTO, boost::system::generic_category()));
}

// ---- data path --------------------------------------------------------------

void TavStream::AsyncWriteWrapped(const BufferList& buffers, IoCallback cb)
{
   // A socket alone is not enough: while a connect is running, _socket is set but _connected is
   // not.
   if (!_socket || !_connected) {
      PostToPool(std::move(cb), TavError::New().Comment("AsyncWrite: Illegal attempt to write"), 0);
      return;
   }
   Kernix::Ref<TavStream> self(this);
   _socket->Write(buffers, _config.writeTimeoutUs, [self, cb](const error_code& ec, size_t n) {
      // Counts what was transferred even when the write ended in an error.
      self->_bytesWritten.fetch_add(n, std::memory_order_relaxed);
      // The clock runs around the callback alone, so writeCompletion tells how long the caller's
      // code held the completion, not how long the write took. AsyncReadWrapped() measures in the
      // same way.
      const uint64_t start = Kernix::System::GetMonotonicTime();
      cb(TavError::New(ec, "AsyncWrite: error from async_write"), n);
      self->_perfStats.writeCompletion.Add(int64_t(Kernix::System::GetMonotonicTime() - start));
   });
}

void TavStream::AsyncReadWrapped(void* dst, size_t len, IoCallback cb)
{
   if (!_socket || !_connected) {
      PostToPool(std::move(cb), TavError::New().Comment("AsyncRead: Illegal attempt to read"), 0);
      return;
   }
   Kernix::Ref<TavStream> self(this);
   _socket->Read(dst, len, _config.readTimeoutUs, [self, cb](const error_code& ec, size_t n) {
      self->_bytesRead.fetch_add(n, std::memory_order_relaxed);
      const uint64_t start = Kernix::System::GetMonotonicTime();
      cb(TavError::New(ec, "AsyncRead: error from async_read"), n);
      self->_perfStats.readCompletion.Add(int64_t(Kernix::System::GetMonotonicTime() - start));
   });
}

void TavStream::AsyncReadAheadWrapped(IoCallback cb)
{
   if (!_socket || !_connected) {
      PostToPool(std::move(cb), TavError::New().Comment("AsyncRead: Illegal attempt to read"), 0);
      return;
   }
   Kernix::Ref<TavStream> self(this);
   _socket->ReadAhead(_config.readTimeoutUs, [self, cb](const error_code& ec, size_t n) {
      // Counted when the bytes arrive from the socket; ReadCache() adds nothing when it hands them
      // out later. This callback is not timed.
      self->_bytesRead.fetch_add(n, std::memory_order_relaxed);
      cb(TavError::New(ec, "AsyncRead: error from async_read_ahead"), n);
   });
}

uint64_t TavStream::GetCachedBytes()
{
   Kernix::Ref<PlainOrSecureSocket> s = _socket;
   return s ? s->CachedBytes() : 0;
}

TavError TavStream::ReadCache(void* dst, size_t len)
{
   // Answered before the socket is looked at, so an empty read succeeds even on an idle stream.
   if (len == 0) {
      return TavError::NONE;
   }
   Kernix::Ref<PlainOrSecureSocket> s = _socket;
   if (!s) {
      return TavError::New(boost::asio::error::not_connected, "On reading from cache");
   }
   size_t copied = 0;
   return TavError::New(s->ReadCache(dst, len, copied), "On reading from cache");
}

bool TavStream::PeerClosed()
{
   // The socket and the connected flag change on the strand: asked there.
   Kernix::Ref<TavStream> self(this);
   return PlainOrSecureSocket::AskOnStrand(
      _strand,
      [self] {
         Kernix::Ref<PlainOrSecureSocket> s = self->_socket;
         // An idle stream and one still connecting are reported as closed too.
         return !s || !self->_connected || s->PeerClosed();
      },
      true);
}

// ---- shutdown ---------------------------------------------------------------

void TavStream::AsyncShutdownAndCloseWrapped(Callback cb)
{
   if (TavLogger::StatsLog()->IsEnabled(Logger::LEVEL_INFO)) {
      // Written as the group's and the connecting operation's, as the
      // connect's lines are: a quiet try's stream leaves it out.
      Kernix::Service::ScopedLogContext ctx("groupID", _groupId);
      Kernix::Service::ScopedLogContext op("opID", _connectOpId);
      Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_INFO, "Stream stats for group %1: %2", _groupId,
                           _perfStats.ToString());
   }
   // Also the answer to a second shutdown, since the first one takes _socket away.
   if (!_socket) {
      PostToPool(std::move(cb), TavError::New().Comment("AsyncShutdownAndClose: Illegal attempt to shut down"));
      return;
   }
   if (!_connected) {
      // A connect is running: stop it at its next step and answer once it has
      // ended, so that both callbacks are called exactly once.
      _abortConnect = true;
      // Ends the running step early; _abortConnect covers a step that has completed already.
      _socket->Cancel();
      _shutdownsWaitingForConnect.push_back(std::move(cb));
      return;
   }
   Kernix::Ref<PlainOrSecureSocket> socket;
   // From here reads and writes are refused because _socket is empty, while _connected still holds
   // off a new connect until the shutdown has answered.
   socket.swap(_socket);
   socket->Cancel();
   Kernix::Ref<TavStream> self(this);
   socket->Shutdown(_config.writeTimeoutUs, [self, cb](const error_code& ec) {
      // Cleared even when the shutdown reports an error, and before the callback is queued, so the
      // callback may start a new connect.
      self->_connected = false;
      PostToPool(cb, TavError::New(ec, "AsyncShutdownAndClose: error from async_shutdown"));
   });
}

// Changes neither _socket nor _connected: the operations under way are cancelled, but the stream
// is not closed.
void TavStream::CancelWrapped()
{
   if (_socket) {
      _socket->Cancel();
   }
}

// Reads and clears in one atomic step, so bytes added by a completion at the same moment appear
// either in this result or in the next, not in both and not in neither.
uint64_t TavStream::ResetCounter(StatCounter counter)
{
   switch (counter) {
      case kBytesWritten: return _bytesWritten.exchange(0);
      case kBytesRead: return _bytesRead.exchange(0);
   }
   return 0;
}
