/*
 * Serves one client's wire connection from handshake to close. Reads form a chain: ReadFully and
 * OnRead fill a buffer, OnStageRead and ReadNext move a request through its stages, and
 * OnRequestComplete starts the next request before it dispatches the finished one, so handling
 * overlaps with reading. Handlers run on the IO thread, the consolidation queue or the thread
 * pool, and their answers leave through the response queue. Start needs the object to be owned by
 * a shared_ptr. A stop counts as finished when the stream is closed and the last pending read has
 * come back, and the owner's callback runs then.
 */
#include "server/wire/ClientConnection.h"

#include <condition_variable>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/TavWorkQueue.h"
#include "server/wire/ClientConnectionOptions.h"
#include "server/wire/GroupCommands.h"
#include "server/wire/HeldAnswer.h"
#include "server/wire/WireCommandTable.h"
#include "shared/ClientFailureLog.h"
#include "shared/TavCompressor.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::MiscLog(); }

// An option that is not set up counts as one that does not fire.
bool Fires(const Kernix::Ref<Kernix::StressOption>& opt) { return opt && Kernix::GetRandomStressOptionHit(opt); }

// The connection whose read completion runs on this thread, if any.
thread_local const ClientConnection* t_reading = nullptr;

// Marks this thread as running a read completion of the given connection. The former mark is put
// back at the end, so a completion nested inside another one does not wipe the outer one's mark.
class ReadingScope {
public:
   explicit ReadingScope(const ClientConnection* connection)
      : _outer(t_reading)
   {
      t_reading = connection;
   }
   ~ReadingScope() { t_reading = _outer; }
   ReadingScope(const ReadingScope&) = delete;
   ReadingScope& operator=(const ReadingScope&) = delete;

private:
   const ClientConnection* _outer;
};

// A failure of this kind from this peer is written in full the first few
// times; later ones are counted (one peer address, whatever its ports, is
// one client).
bool WriteFailure(const std::string& clientName, const std::string& cause,
                  int level = Kernix::Service::Logger::LEVEL_WARNING)
{
   std::string client = clientName;
   if (!client.empty() && client.front() == '[') {
      client = client.substr(0, client.find(']') + 1);
   }
   return ClientFailureLog::Admit(Log(), level, client, cause);
}

// The kind of a failure: what failed (a comment without its client) and the
// error's code.
std::string CauseOf(std::string what, const TavError& err)
{
   // Works on the comment before its placeholder is filled: "ClientConnection (client=%1) failed
   // to process header" becomes "ClientConnection failed to process header". The client is passed
   // to the failure log separately and need not be part of the cause.
   const std::string client = " (client=%1)";
   const size_t at = what.find(client);
   if (at != std::string::npos) {
      what.erase(at, client.size());
   }
   return "'" + what + "' (" + (err ? err.GetBody()->GetCodeString() : std::string("no error")) + ")";
}

// Maps an error to the result code in the answer's header. Success is 0. A Tav code with a wire
// counterpart gives that one; a Tav code without one is logged and becomes Failed, and so does an
// error that carries no Tav code, such as an errno.
uint32_t WireResult(const TavError& err)
{
   if (err.IsSuccess()) {
      return 0;
   }
   TavErrorCode::ErrNum code;
   TavWireProtocolResult result;
   if (err.GetTavCode(code)) {
      if (TavErrorCode::ToWireCode(code, result)) {
         return static_cast<uint32_t>(result);
      }
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING, "Error has no corresponding wire error!");
   }
   return static_cast<uint32_t>(TavWireProtocolResult::Failed);
}

std::string IdText(const char* field) { return TavWire::FieldText(field, TavWire::kIdSize); }

std::string OpId(uint32_t commandId)
{
   // The prefix, at most 8 hex digits and the terminator need 13 characters, so the text fits.
   // Command 255 gives "tvl-ff".
   char text[24];
   std::snprintf(text, sizeof(text), "tvl-%x", commandId);
   return text;
}

// Connections alive or still giving back their session (WaitUntilNoneLeft).
std::mutex gLiveLock;
std::condition_variable gLiveChanged;
size_t gLive = 0;

void CountLive(int delta)
{
   std::lock_guard<std::mutex> g(gLiveLock);
   // A delta of -1 is converted to the largest size_t, and unsigned wrap-around makes the sum one
   // less. This holds as long as the calls are paired, one +1 and one -1 for a connection.
   gLive += delta;
   gLiveChanged.notify_all();
}

} // namespace

void ClientConnection::SetSecureSessionsRule(SecureSessionsRule rule)
{
   ConnectionAdmission::SetSecureSessionsRule(std::move(rule));
}

ClientConnection::ClientConnection(boost::asio::io_context& io, std::unique_ptr<WireServerStream> stream,
                                   Stopped stopped, PoolLimits limits)
   : _io(io),
     _consolidation(boost::asio::make_strand(io)),
     _stream(std::move(stream)),
     _stopped(std::move(stopped)),
     _clientName(_stream->PeerName()),
     _requestPool(ClientConnectionOptions::minInitialRequestPool, limits.requests),
     _updates(*this, ClientConnectionOptions::minInitialRequestPool, limits.updateBuffers)
{
   // Matched by a single CountLive(-1), made either in the destructor or in the task that the
   // destructor queues.
   CountLive(1);
   _traffic.Reset(0);
   auto* raw = _stream.get();
   // weak_from_this gives nothing inside a constructor, because no shared_ptr owns the object yet.
   // The write function therefore gets the shared holder _self, which Start fills in; a batch
   // written before that ends with operation_aborted.
   auto self = _self;
   _responses = std::make_shared<ResponseQueue>(
      io,
      [raw, self](const std::vector<boost::asio::const_buffer>& bufs, ResponseQueue::WriteDone done) {
         // The stream (owned by the connection) must outlive the write's
         // completion: the write holds the connection.
         auto keep = self->lock();
         if (!keep) {
            done(TavError::New(boost::asio::error::operation_aborted, "On sending response batch"));
            return;
         }
         raw->AsyncWrite(bufs, [keep, done = std::move(done)](const boost::system::error_code& ec) {
            done(TavError::New(ec, "On sending response batch"));
         });
      },
      nullptr, ClientConnectionOptions::maxResponsesToCoalesce, ClientConnectionOptions::flushResponseTimeMs, true,
      ClientConnectionOptions::minInitialResponseQueue, limits.responses);
}

ClientConnection::~ClientConnection()
{
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA, "Destroying client connection (%1)", _clientName);
   const ConnectionAdmission::BoundSession bound = _admission.ForDisconnect();
   // Without a bound session there is nothing to give back, and the connection stops counting as
   // live at once.
   if (!bound.session) {
      CountLive(-1);
      return;
   }
   // The group's lock may be held by a request of another connection: the
   // last reference (often an IO completion) does not wait for it. The
   // handler gives the group back only while this is still its session.
   Kernix::System::GetThreadPool()->Queue([session = bound.session, token = bound.token] {
      // The task works on its own copies of the session and token, as the connection is gone by
      // the time it runs. The count drops after Disconnect has returned, so WaitUntilNoneLeft also
      // waits for sessions still being given back.
      session->Disconnect(token);
      CountLive(-1);
   });
}

// Returns false if connections are still live when the timeout ends. Connections created during
// the wait raise the count again and prolong it.
bool ClientConnection::WaitUntilNoneLeft(std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> g(gLiveLock);
   return gLiveChanged.wait_for(g, timeout, [] { return gLive == 0; });
}

std::string ClientConnection::ToString() const
{
   // The admission is asked before _lock is taken, so the session part and the flags may come from
   // slightly different moments. That is good enough for a log text, but not for a decision.
   const bool session = _admission.Session() != nullptr;
   const uint64_t sessionId = _admission.SessionId();
   std::lock_guard<std::mutex> g(_lock);
   return "ClientCnx '" + _clientName + "' id=" + std::to_string(sessionId) + (_stopping ? " <shut>" : "") +
          (_streamClosed ? " <clsd>" : "") + (session ? "" : " <uninit>");
}

std::string ClientConnection::GroupId() const { return _admission.GroupId(); }

bool ClientConnection::IsStopping() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _stopping;
}

// Replaces the callback for a close still to come. If the close has already finished, nothing is
// called here; Start finds that case and makes the call.
void ClientConnection::SetStopped(Stopped stopped)
{
   std::lock_guard<std::mutex> g(_lock);
   _stopped = std::move(stopped);
}

// Must run while a shared_ptr owns the connection, since it uses weak_from_this and
// shared_from_this. A connection stopped earlier starts no reads.
void ClientConnection::Start()
{
   bool stoppedFirst = false;
   Stopped stopped;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping) {
         stoppedFirst = true;
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                              "ClientConnection (%1) was stopped before starting", _clientName);
         // The close finished before the owner set its callback: the owner
         // hears of it now, or it would wait for this connection for ever.
         if (_streamClosed) {
            // The callback is moved out under the lock and called after it is released, so the
            // owner may call back into the connection. If the close has not finished yet, the
            // callback stays in place for FinishClose.
            stopped = std::move(_stopped);
            _stopped = nullptr;
         }
      }
   }
   if (stoppedFirst) {
      if (stopped) {
         stopped(this);
      }
      return;
   }
   _stream->SetTimeouts(ClientConnectionOptions::mdvAsyncReadTimeoutSec, ClientConnectionOptions::mdvWriteTimeoutSec);
   std::weak_ptr<ClientConnection> weak = weak_from_this();
   *_self = weak;
   // The response queue belongs to the connection, so its callback holds a weak pointer. A strong
   // one would make a cycle and the connection would not be destroyed.
   _responses->SetWriteFailed([weak](TavError err) {
      if (auto self = weak.lock()) {
         self->Fail(err.Comment("On sending response batch for %1", self->GroupId()),
                    "ClientConnection (client=%1) dropping error encountered from network");
      }
   });
   // The handshake is the first link of the read chain. No request is read until its answer has
   // been written, and the captured pointer keeps the connection alive while the read is pending.
   ReadFully(_handshake, sizeof(_handshake), [self = shared_from_this()] { self->OnHandshake(); });
}

void ClientConnection::Stop()
{
   bool handedOver;
   {
      std::lock_guard<std::mutex> g(_lock);
      // The flag is copied and the lock released before StopImpl runs, because StopImpl takes the
      // same mutex, which is not recursive.
      handedOver = _readsTerminated;
   }
   // A stream handed to the local agent stays connected for the agent.
   StopImpl(!handedOver);
}

void ClientConnection::StopImpl(bool shutdown)
{
   // A parked read's continuation may hold the last reference: it goes at
   // the end of this scope, after `self`.
   auto self = shared_from_this();
   std::function<void()> parked;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA,
                              "ClientConnection (%1) was already stopping", _clientName);
         return;
      }
      // The first caller to set this flag does the whole stop and later callers return above. From
      // here on new reads are refused, and Fail no longer logs the errors that the stop itself
      // brings about.
      _stopping = true;
      parked = std::move(_parkedRead);
      _parkedRead = nullptr;
   }
   if (parked) {
      // The parked read was the read chain's last step: nothing reads on.
      _reading.reset();
   }
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE, "ClientConnection (%1) is stopping ...",
                        _clientName);
   _responses->Stop();
   FlushTraffic();
   if (shutdown) {
      _stream->Close();
   } else {
      _stream->CloseKeepingConnection();
   }
   bool finished;
   {
      std::lock_guard<std::mutex> g(_lock);
      _closeIssued = true;
      // The close is finished either here or by the last pending read in OnRead, and the flags
      // changed under the lock keep it from being both. With one read in flight the count is 1:
      // finished stays false, and that read's completion brings it to 0 and calls FinishClose.
      finished = _pendingReads == 0 && !_closeFinished;
      _closeFinished = finished;
      if (!finished) {
         // Their completions still write into the request being read.
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA, "Detected %1 pending reads on close.",
                              _pendingReads);
      }
   }
   if (finished) {
      FinishClose();
   }
}

// Reports the end of the connection to its owner. The callback is taken out of the member first,
// so it runs at most once, and it is called without the lock. With no callback set, _streamClosed
// tells Start that the owner has still to be told.
void ClientConnection::FinishClose()
{
   Stopped stopped;
   {
      std::lock_guard<std::mutex> g(_lock);
      _streamClosed = true;
      stopped = std::move(_stopped);
      _stopped = nullptr;
   }
   if (stopped) {
      stopped(this);
   }
}

// REQUIRES: _lock held. Both texts must have a place for the client name. The stop is tested
// first, so a connection that was handed over and then stopped is logged as stopping.
bool ClientConnection::ReadsRefusedLocked(const char* stopping, const char* terminated) const
{
   if (_stopping) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA, stopping, _clientName);
      return true;
   }
   if (_readsTerminated) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA, terminated, _clientName);
      return true;
   }
   return false;
}

void ClientConnection::Fail(TavError err, const char* comment)
{
   // Once a stop has begun, errors from aborted operations are expected and are not logged. Stop
   // is called in either case, as a second call does no harm.
   if (!IsStopping()) {
      err.Comment(comment, _clientName);
      if (WriteFailure(_clientName, CauseOf(comment, err))) {
         err.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      }
   }
   Stop();
}

void ClientConnection::FailRead(const TavWireRequest& req, TavError err, const char* comment)
{
   TavErrorCode::ErrNum code;
   // A command sent before login or session set-up gets a text with its name, and the name is part
   // of the cause, so different commands are counted apart. The connection is closed as for other
   // read errors.
   if (err.GetTavCode(code) && (code == TavErrorCode::LoginRequired || code == TavErrorCode::SessionRequired)) {
      err.Comment("ClientConnection (client=%1) tried to issue command %2 (%3) before successful login or session "
                  "init.",
                  _clientName, req.Command(), TavWireCommandName(req.Command()));
      if (WriteFailure(
             _clientName,
             CauseOf(std::string("command before login or session init: ") + TavWireCommandName(req.Command()), err))) {
         err.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      }
      Stop();
      return;
   }
   Fail(err, comment);
}

// ---- reading ------------------------------------------------------------------------

void ClientConnection::ReadFully(uint8_t* buf, size_t len, std::function<void()> then)
{
   {
      std::unique_lock<std::mutex> g(_lock);
      if (ReadsRefusedLocked("ClientConnection (client=%1) ignoring read, shutdown in progress",
                             "ClientConnection (client=%1) ignoring read. Reads terminated.")) {
         // The lock is released before the request goes, so that no destructor runs under _lock.
         g.unlock();
         _reading.reset();
         return;
      }
      // Counts reads served from buffered bytes as well as those on the socket. OnRead takes one
      // off for each, and a close waits until the count is 0.
      ++_pendingReads;
   }
   // Bytes the last receive left behind are taken at once, without a trip
   // through the IO context, but only inside a read completion of this
   // connection: that completion runs the read after the current one has
   // returned, so requests are still handled in order, on the IO thread,
   // with no caller's lock held.
   if (t_reading == this && !_served.then && _stream->ReadBuffered(buf, len)) {
      _served = {buf, len, std::move(then)};
      return;
   }
   // The captured pointer keeps the connection, and with it the buffer, alive until the stream is
   // done. Fewer than len bytes may arrive; OnRead then asks for the rest.
   _stream->AsyncRead(buf, len,
                      [self = shared_from_this(), buf, len, then = std::move(then)](const boost::system::error_code& ec,
                                                                                    size_t n) mutable {
                         self->OnReadCompleted(buf, len, ec, n, std::move(then));
                      });
}

void ClientConnection::OnReadCompleted(uint8_t* buf, size_t len, const boost::system::error_code& ec, size_t n,
                                       std::function<void()> then)
{
   ReadingScope reading(this);
   OnRead(buf, len, ec, n, std::move(then));
   // Buffered reads are run in a loop and not from within ReadFully, so a long run of small
   // requests that arrived together does not deepen the stack. The slot is emptied before OnRead
   // is called, because that call may fill it again.
   while (_served.then) {
      ServedRead next = std::move(_served);
      _served = {};
      OnRead(next.buf, next.len, {}, next.len, std::move(next.then));
   }
}

void ClientConnection::OnRead(uint8_t* buf, size_t len, const boost::system::error_code& ec, size_t n,
                              std::function<void()> then)
{
   bool finishClose = false;
   bool refused;
   {
      std::lock_guard<std::mutex> g(_lock);
      --_pendingReads;
      // After a close was issued, the read that brings the count to 0 finishes it. The flag is set
      // under the lock, which keeps StopImpl from doing the same.
      if (_pendingReads == 0 && _closeIssued && !_closeFinished) {
         _closeFinished = finishClose = true;
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA,
                              "Finished waiting for pending reads to complete.");
      }
      refused = ReadsRefusedLocked("ClientConnection (client=%1) ignoring data read, shutdown in progress",
                                   "ClientConnection (client=%1) ignoring data read, reads terminated");
   }
   if (finishClose) {
      FinishClose();
   }
   if (refused) {
      _reading.reset(); // its continuation will not run
      return;
   }
   // A reset while the connection waits for its handshake or its next
   // request is how many peers close (a TLS client whose close leaves the
   // server's session tickets unread, a tool once its last answer is in):
   // a close, not a fault.
   const bool betweenRequests = (buf == _handshake && len == sizeof(_handshake)) ||
                                (_reading && _reading->GetStage() == TavWireRequest::Stage::Header &&
                                 buf == _reading->NextReadBuffer() && len == _reading->NextReadLength());
   // The pointer and length match when no byte of the handshake or header has arrived yet. After 4
   // bytes the read goes on at buf + 4, the test fails, and a reset is reported as an error below.
   if (ec == boost::asio::error::connection_reset && betweenRequests) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "ClientConnection (client=%1) closed its connection (reset)", _clientName);
      ConnectionPause::PostEvent("mdvConnectionReset", GroupId(), _clientName);
      Stop();
      _reading.reset();
      return;
   }
   if (ec && ec != boost::asio::error::eof) {
      TavError err = TavError::New(ec, "reading request");
      if (ec == boost::asio::error::timed_out) {
         err.Comment("TCP keep alive failed");
      }
      err.Comment("Dropping error encountered from network");
      // The group id is copied first, so the event posted after Fail names the group the
      // connection had before the stop.
      const std::string groupId = GroupId();
      Fail(err, "ClientConnection (client=%1) request callback failed");
      ConnectionPause::PostEvent("mdvConnectionReset", groupId, _clientName);
      _reading.reset();
      return;
   }
   // End of stream is an ordinary close and gives no warning, even when it comes in the middle of
   // a request. The part read so far is dropped.
   if (ec || n == 0) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "ClientConnection (client=%1) closed its connection", _clientName);
      Stop();
      _reading.reset();
      return;
   }
   if (Fires(ClientConnectionOptions::errorsClientRead)) {
      Fail(TavError::New().Comment("STRESS: Fake client (%1) read() error", _clientName),
           "ClientConnection (client=%1) request callback failed");
      _reading.reset();
      return;
   }
   if (_pause.Requested()) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                           "Pausing network reads for ClientConnection (%1)", _clientName);
      // The bytes just read stay in their buffer; the replay uses them.
      // The continuation holds the connection: it waits in the connection,
      // not in the registry, so a stop frees it.
      {
         std::lock_guard<std::mutex> g(_lock);
         _parkedRead = std::move(then);
      }
      std::weak_ptr<ClientConnection> weak = weak_from_this();
      Pause(ConnectionPause::InventedDatastore(GroupId()), [weak, buf, len, n] {
         auto self = weak.lock();
         if (!self) {
            return;
         }
         std::function<void()> resumed;
         {
            std::lock_guard<std::mutex> g(self->_lock);
            resumed = std::move(self->_parkedRead);
            self->_parkedRead = nullptr;
            if (!resumed) {
               return; // stopped meanwhile
            }
            // The replay stands for the interrupted read.
            ++self->_pendingReads;
         }
         // The replay passes through all the checks again, so a pause requested in the meantime
         // parks it once more. It enters OnRead directly, without a ReadingScope of its own.
         self->OnRead(buf, len, {}, n, std::move(resumed));
      });
      return;
   }
   // A short read goes on behind the bytes that are there: with 20 of 32 bytes read, the next read
   // asks for 12 at buf + 20. The continuation moves along and runs once the buffer is full.
   if (n < len) {
      ReadFully(buf + n, len - n, std::move(then));
      return;
   }
   then();
}

void ClientConnection::Pause(const std::string& datastore, std::function<void()> replay)
{
   ConnectionPause::Park(datastore, GroupId(), _clientName, std::move(replay));
}

void ClientConnection::RequestPauseNetwork()
{
   // Does not interrupt a read that is already waiting: OnRead looks at the request when that read
   // completes, and parks there.
   const unsigned n = _pause.Request();
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                        "ClientConnection (%1) received %2 request(s) to pause network", _clientName, n);
}

void ClientConnection::ResumeNetwork()
{
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO, "ClientConnection (%1) resuming network",
                        _clientName);
   _pause.Release(GroupId());
}

void ClientConnection::OnHandshake()
{
   TavWireHandshakeRequest req;
   // The bytes are copied into the struct, so nothing depends on how the byte buffer is aligned.
   std::memcpy(&req, _handshake, sizeof(req));
   const uint32_t result = _admission.AcceptHandshake(req, _clientName);
   if (Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters()) {
      server->AddTraffic(0, kTrafficInbound, sizeof(_handshake), 1);
      server->AddTraffic(0, kTrafficInboundUncompressed, sizeof(_handshake), 1);
      server->AddTraffic(0, kTrafficOutbound, sizeof(TavWireHandshakeResponse), 1);
   }
   auto reply = std::make_shared<TavWireHandshakeResponse>();
   reply->magic = TavWire::kProtocolMagic;
   reply->result = result;
   reply->versionWord = TavWire::kVersionWord;
   std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(reply.get(), sizeof(*reply))};
   // Written straight to the stream and not through the response queue. No request has been read
   // yet, so no answer can be queued and the two writers do not overlap. The captured reply keeps
   // its bytes valid until the write completes.
   _stream->AsyncWrite(bufs, [self = shared_from_this(), reply, result](const boost::system::error_code& ec) {
      if (self->IsStopping()) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                              "Cnx %1 is shutting down, ignoring handshake response result: %2", self->_clientName,
                              ec ? ec.message() : std::to_string(result));
         return;
      }
      // A refused handshake is still answered, so the client learns the result code, and the
      // connection is stopped after the write.
      if (ec || result != static_cast<uint32_t>(TavWireProtocolResult::Success)) {
         if (ec) {
            self->Fail(TavError::New(ec, "writing handshake"), "ClientConnection Handshake (client=%1)");
         } else {
            if (WriteFailure(self->_clientName, "handshake refused with result " + std::to_string(result))) {
               Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                                    "ClientConnection Handshake (client=%1) refused with result %2", self->_clientName,
                                    result);
            }
            self->Stop();
         }
         return;
      }
      if (Req next = self->TakeRequest()) {
         self->ReadNext(std::move(next));
      }
   });
}

// Returns null when the pool gives no request. The connection has then already been failed, so a
// caller has nothing more to do than return.
ClientConnection::Req ClientConnection::TakeRequest()
{
   Req req = _requestPool.Take();
   if (!req) {
      Fail(TavError::NewErrno(ENOMEM), "ClientConnection (client=%1) failed to alloc request");
      return nullptr;
   }
   // A block comes back through FreeRequest, which reset it, or new.
   return req;
}

void ClientConnection::ReadNext(Req req)
{
   if (IsStopping()) {
      return;
   }
   // The request itself says what it needs next: memory for its payload, handling because it is
   // complete, or more bytes. The first two leave the read chain here and come back to it later.
   if (req->WantsPayloadBuffer()) {
      AllocatePayload(std::move(req));
      return;
   }
   if (req->GetStage() == TavWireRequest::Stage::Complete) {
      OnRequestComplete(std::move(req));
      return;
   }
   uint8_t* buf = req->NextReadBuffer();
   const size_t len = req->NextReadLength();
   // The buffer and length are fetched beforehand because req is empty after the move. _reading
   // holds the one request being read, and OnStageRead takes it out again.
   _reading = std::move(req);
   // Only the connection's pointer is captured, which a std::function holds
   // without allocating: every read stage of every request passes here. The
   // continuation runs only inside a read completion (or its replay after a
   // pause), which holds the connection.
   ReadFully(buf, len, [this] { OnStageRead(); });
}

void ClientConnection::OnStageRead()
{
   Req r = std::move(_reading);
   // Noted before Advance, which moves the request to another stage; the error text depends on the
   // stage that failed.
   const bool header = r->GetStage() == TavWireRequest::Stage::Header;
   if (header && Fires(ClientConnectionOptions::errorsBogusRequestHeader)) {
      std::memset(r->NextReadBuffer(), 0, TavWire::kHeaderSize);
   }
   TavError err = r->Advance(_admission.Peer());
   if (err) {
      FailRead(*r, err,
               header ? "ClientConnection (client=%1) failed to process header"
                      : "ClientConnection (client=%1) received malformed command");
      return;
   }
   ReadNext(std::move(r));
}

void ClientConnection::AllocatePayload(Req req)
{
   const ConnectionAdmission::PayloadSession session = _admission.ForPayload();
   const uint32_t cmd = req->Command();
   const bool toDisk = WireCommandTable::For(cmd).diskPayload;
   if (session.session) {
      // A payload for storage this host cannot reach would only wait in
      // memory: the reads stop until the datastore is back.
      TavError reach = toDisk ? session.session->CheckDiskDatastoreAccessible(
                                   *reinterpret_cast<const Tav_DiskUUID*>(req->CommandHeader()))
                              : session.session->CheckGroupDatastoreAccessible();
      TavErrorCode::ErrNum code;
      // Inaccessible storage is the one error that may pass, so it parks the request. Other errors
      // close the connection below.
      if (reach && reach.GetTavCode(code) && code == TavErrorCode::StorageNotAccessible) {
         // A std::function has to be copyable, so the request travels in a shared holder and is
         // moved out when the replay runs. The replay starts this method anew and checks the
         // datastore again, so it may park a second time.
         auto holder = std::make_shared<Req>(std::move(req));
         std::weak_ptr<ClientConnection> weak = weak_from_this();
         Pause(reach.GetDatastore().value_or(""), [weak, holder] {
            if (auto self = weak.lock()) {
               self->AllocatePayload(std::move(*holder));
            }
         });
         return;
      }
      if (reach) {
         Fail(reach, "ClientConnection (client=%1) failed to process header");
         return;
      }
   }
   if (!session.memory) {
      req->Payload(); // the request's own buffer
      ReadNext(std::move(req));
      return;
   }
   const uint32_t size = req->IoSize();
   // Disk writes wait for memory per disk, so one busy disk does not
   // starve the others; file transfers wait under their group.
   const std::string tag = toDisk ? IdText(reinterpret_cast<const char*>(req->CommandHeader())) : session.groupId;
   auto holder = std::make_shared<Req>(std::move(req));
   std::weak_ptr<ClientConnection> weak = weak_from_this();
   Kernix::Ref<IoMemoryControl> memory = session.memory;
   // The grant may come later. No read is started while it is awaited, so a client that sends
   // faster than memory comes free is held back by its own socket. The connection is held weakly
   // and may be gone when the grant arrives.
   memory->AllocAsync(tag, size, [weak, holder, memory, size, cmd](void* buffer, bool) {
      auto self = weak.lock();
      // A null buffer means the memory could not be had. There is nothing to release, and the
      // connection is closed if it still exists.
      if (buffer == nullptr) {
         if (self) {
            self->Fail(TavError::NewErrno(ENOMEM).Comment(
                          "Unable to allocate IO buffer size %1 for command %2 (client=%3). Closing connection.", size,
                          TavWireCommandName(cmd), self->_clientName),
                       "ClientConnection (client=%1) failed to process header");
         }
         return;
      }
      if (!self || self->IsStopping()) {
         // Not inside this grant: a release here could serve the next
         // waiter on this stack, and so on down the queue.
         Kernix::System::GetThreadPool()->Queue([memory, buffer] { memory->Release(buffer); });
         return;
      }
      (*holder)->AttachPayload(static_cast<uint8_t*>(buffer), [memory](uint8_t* b) { memory->Release(b); });
      self->ReadNext(std::move(*holder));
   });
}

// ---- decoding and dispatch ----------------------------------------------------------

void ClientConnection::OnRequestComplete(Req req)
{
   // Validation comes before traffic is counted and before the next read begins, so a malformed
   // request is the last one this connection takes.
   TavError err = req->Validate(_admission.Peer());
   if (err) {
      FailRead(*req, err, "ClientConnection (client=%1) received malformed command");
      return;
   }
   {
      const uint64_t received = sizeof(TavWireHeader) + uint64_t{req->Header().length};
      const bool compressed = req->IsSplit() && req->CompressionType() != kTavWireCompressionNone;
      CountTraffic(kTrafficInbound, received);
      // The uncompressed count swaps the payload's wire size for its full size. With a length of
      // 1000, of which 600 are a payload that expands to 4096, the inbound count is the header
      // plus 1000 and this one the header plus 4496.
      CountTraffic(kTrafficInboundUncompressed,
                   compressed ? received - req->PayloadSize() + uint64_t{req->IoSize()} : received);
   }
   // The next header is read while this request is handled.
   if (!WireCommandTable::For(req->Command()).lastRead) {
      Req next = TakeRequest();
      if (!next) {
         // TakeRequest has already failed the connection, so the finished request is given back
         // without being handled.
         FreeRequest(std::move(req));
         return;
      }
      ReadNext(std::move(next));
   }
   Dispatch(std::move(req));
}

void ClientConnection::Dispatch(Req req)
{
   // The clock starts before queueing, so the time checked in FreeRequest includes the wait for a
   // thread.
   req->MarkStarted();
   const WireQueue queue = WireCommandTable::For(req->Command()).queue;
   // A request with a bad checksum is not handled inline, even if its command normally is. It
   // takes the thread pool route below, and Handle answers it there.
   if (queue == WireQueue::Inline && !req->CrcMismatch()) {
      Handle(std::move(req));
      return;
   }
   auto holder = std::make_shared<Req>(std::move(req));
   // The strong pointer keeps the connection alive until the queued request has been handled, even
   // if the client leaves in the meantime.
   auto run = [self = shared_from_this(), holder] { self->Handle(std::move(*holder)); };
   if (queue == WireQueue::Consolidation) {
      // Instance and disk-set changes of every connection run in order on
      // the consolidation queue; a process without its work queues (tests)
      // keeps them in order on the connection's strand.
      if (TavWorkQueue::GetPlatformQueue(TavWorkQueue::ConsolidationWorkQueue) != nullptr) {
         TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, false, std::move(run));
      } else {
         boost::asio::post(_consolidation, std::move(run));
      }
   } else {
      Kernix::System::GetThreadPool()->Queue(std::move(run));
   }
}

void ClientConnection::DecompressThenHandle(Req req)
{
   // The raw pointer is taken before req is moved away. The holder in the completion keeps the
   // request and its payload alive while they are being decompressed.
   TavWireRequest* raw = req.get();
   auto holder = std::make_shared<Req>(std::move(req));
   TavShared::Decompress(raw->Payload(), static_cast<TavWireCompressionType>(raw->CompressionType()),
                         raw->PayloadSize(), raw->IoSize(), [self = shared_from_this(), holder](TavError err) {
                            Req r = std::move(*holder);
                            if (err) {
                               self->SendResponseAndFreeRequest(std::move(r), err);
                               return;
                            }
                            // Without this mark Handle would send the request back here for a
                            // second round.
                            r->SetDecompressed();
                            self->Handle(std::move(r));
                         });
}

void ClientConnection::Handle(Req req)
{
   TavWireRequest& r = *req;
   // Payloads are expanded on first entry, and Handle is then entered again with the request
   // marked. A request with a bad checksum skips this, as its compressed bytes may be damaged.
   if (!r.CrcMismatch() && r.IsSplit() && r.CompressionType() != kTavWireCompressionNone && !r.Decompressed()) {
      DecompressThenHandle(std::move(req));
      return;
   }
   const WireCommandRow& row = WireCommandTable::For(r.Command());
   // Commands of such rows begin their command header with the group's id, which serves for
   // logging even before a session exists. Other commands use the group of the connection.
   const std::string groupId = row.namesGroup ? IdText(reinterpret_cast<const char*>(r.CommandHeader())) : GroupId();
   Kernix::Service::LogContextSaver savedContext;
   const std::string opId = OpId(r.Header().commandId);
   Kernix::Service::SetLogContext("groupID", groupId);
   Kernix::Service::SetLogContext("opID", opId);
   Kernix::Service::SetLogContext("operationID", opId);
   if (!r.CrcMismatch() && row.take != nullptr) {
      // A take handler owns the request from here and has to answer and free it itself. r must not
      // be used after this call.
      row.take(*this, std::move(req));
      return;
   }
   // Catches the answer that the handler below gives through SendResponse, so that it can be sent
   // after the request has been freed.
   HeldAnswer held(this);
   if (r.CrcMismatch()) {
      if (WriteFailure(_clientName, "'checksum mismatch'")) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Checksum mismatch received: %1 computed: %2", r.ReceivedCrc(), r.ComputedCrc());
      }
      GroupCommands::BadChecksum(*this, r);
   } else if (row.answer != nullptr) {
      row.answer(*this, r);
   } else {
      SendResponse(r.Header(), TavError::New().Comment("Received unexpected command %1 (%2)", r.Command(),
                                                       TavWireCommandName(r.Command())));
   }
   std::unique_ptr<ResponseEntry> answer = held.Take();
   // The request goes back to the pool before its answer is queued. A client that sends its next
   // command as soon as it has the answer then finds the block and the payload memory free again.
   FreeRequest(std::move(req));
   if (answer) {
      _responses->Queue(std::move(answer));
   }
}

// ---- answering ----------------------------------------------------------------------

void ClientConnection::FreeRequest(Req req)
{
   req->ReleasePayload();
   // Requests given back before Dispatch have no start time and are not checked.
   if (req->Started()) {
      const auto took =
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - req->StartTime());
      // The time is cut to whole seconds and must exceed the limit: with a limit of 5, a request
      // of 5.9 seconds counts as 5 and gives no warning.
      if (took.count() > ClientConnectionOptions::mdvOpTooLongSec) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                              "%1 Request from %2 session %3 cmdId %4 took %5s to complete (Expected <%6s).",
                              TavWireCommandName(req->Command()), _clientName, req->Header().sessionId,
                              req->Header().commandId, took.count(), ClientConnectionOptions::mdvOpTooLongSec);
      }
   }
   // Looked up before Reset and the move, while the request still knows its command.
   const bool endOfInstance = WireCommandTable::For(req->Command()).endsInstance;
   // A large body is given back now, not when the block is next taken.
   req->Reset();
   _requestPool.Give(std::move(req));
   if (endOfInstance) {
      // Requests and buffers grown during a burst go.
      _requestPool.ReleaseIdle();
      _updates.ReleaseIdle();
   }
}

// Answers a request without freeing it. The body is copied, so the caller's buffer may go once
// this returns; with an error set, the body is ignored and an error body is sent. A sessionId of 0
// stands for the connection's own.
void ClientConnection::SendResponse(const TavWireHeader& request, const TavError& err, const uint8_t* body,
                                    uint32_t bodyLength, bool stopAfter, uint64_t sessionId)
{
   std::unique_ptr<ResponseEntry> entry = BuildResponse(request, err, body, bodyLength, stopAfter, sessionId);
   if (!entry) {
      return;
   }
   // Held by the handler's HeldAnswer when there is one: what comes back is
   // an answer given before, which leaves now.
   HeldAnswer::Hold(this, entry);
   if (entry) {
      _responses->Queue(std::move(entry));
   }
}

void ClientConnection::SendResponseAndFreeRequest(Req req, const TavError& err)
{
   // The answer is built first because it needs the request's header, which is gone after
   // FreeRequest.
   std::unique_ptr<ResponseEntry> entry = BuildResponse(req->Header(), err, nullptr, 0, false, 0);
   FreeRequest(std::move(req));
   if (entry) {
      _responses->Queue(std::move(entry));
   }
}

// Fills an entry from the response queue but does not queue it. A null result means the connection
// has been stopped and no answer will be sent, so callers simply drop the matter.
std::unique_ptr<ResponseEntry> ClientConnection::BuildResponse(const TavWireHeader& request, const TavError& err,
                                                               const uint8_t* body, uint32_t bodyLength, bool stopAfter,
                                                               uint64_t sessionId)
{
   // An error with this flag is not answered at all: the connection is stopped, so the client sees
   // a close in place of an error code.
   if (err.HasFlag(TavErrorFlag::GroupReinit)) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                           "GROUP_REINIT set for group '%1' (Command: %2). (err: %3)", GroupId(),
                           TavWireCommandName(request.code), err.Summarize());
      Stop();
      return nullptr;
   }
   auto entry = _responses->Take();
   if (!entry) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Unable to allocate response entry for %1 (Command: %2).", _clientName,
                           TavWireCommandName(request.code));
      Stop();
      return nullptr;
   }
   if (err) {
      TavWire::FillErrorBody(entry->errorBody, -1, err.Summarize());
      // The pointer leads into the entry itself. It stays valid as the entry is handed on, since
      // moving the unique_ptr does not move the entry.
      entry->data = reinterpret_cast<const uint8_t*>(&entry->errorBody);
      entry->dataLength = sizeof(entry->errorBody);
      if (!err.HasFlag(TavErrorFlag::NoWireLog) &&
          WriteFailure(_clientName, CauseOf(std::string("answer to ") + TavWireCommandName(request.code), err),
                       Kernix::Service::Logger::LEVEL_INFO)) {
         // The comment goes on a copy, as the error belongs to the caller.
         TavError copy = err;
         copy.Comment("Converting error to wire failure");
         copy.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_INFO);
      }
   } else if (bodyLength != 0) {
      entry->body.assign(body, body + bodyLength);
      entry->data = entry->body.data();
      entry->dataLength = bodyLength;
   }
   const ConnectionAdmission::ResponseStamp stamp = _admission.ForResponse();
   entry->header.sessionId = sessionId != 0 ? sessionId : stamp.sessionId;
   entry->header.length = entry->dataLength;
   entry->header.commandId = request.commandId;
   entry->header.code = WireResult(err);
   if (stamp.crcOn) {
      // The header's other fields must be set by now, since the checksum covers them and then runs
      // on over the body. A field changed after this point would make the client see a mismatch.
      uint32_t crc = TavWire::HeaderCrc(entry->header);
      crc = TavWire::ContinueCrc(crc, entry->data, entry->dataLength);
      if (Fires(ClientConnectionOptions::errorsResponseChecksum)) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Stress option %1: corrupting response checksum", "errors.responseChecksum");
         crc += 1;
      }
      entry->header.checksum = crc;
   }
   entry->answersUpdate = WireCommandTable::For(request.code).coalescedAnswer;
   // Counted when the answer is built, not when it has been sent.
   CountTraffic(kTrafficOutbound, sizeof(TavWireHeader) + uint64_t{entry->dataLength});
   if (Fires(ClientConnectionOptions::delayWireRequestDelayCompletion)) {
      // Long enough for the request to count as too long.
      const long delay = ClientConnectionOptions::mdvOpTooLongSec + 1;
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                           "STRESS: Delaying completion of %1 Request session %2 cmdId %3 by %4s.",
                           TavWireCommandName(request.code), request.sessionId, request.commandId, delay);
      std::this_thread::sleep_for(std::chrono::seconds(delay));
   }
   if (stopAfter) {
      std::weak_ptr<ClientConnection> weak = weak_from_this();
      // Runs after the answer has been sent, so the client still receives it. The stop is posted
      // to the IO context and not made from inside the queue's own callback, because it stops that
      // same queue.
      entry->sendDone = [weak] {
         if (auto self = weak.lock()) {
            boost::asio::post(self->_io, [self] { self->Stop(); });
         }
      };
   }
   return entry;
}

void ClientConnection::CountTraffic(uint32_t direction, uint64_t bytes)
{
   std::lock_guard<std::mutex> g(_trafficLock);
   // _trafficStats may still be null here: counting begins with the handshake's successors, before
   // CountTrafficInto has named a group.
   _traffic.Add(0, direction, bytes, _trafficStats.get());
}

void ClientConnection::FlushTraffic()
{
   std::lock_guard<std::mutex> g(_trafficLock);
   // Passes on what has been gathered so far; StopImpl calls this so that the last counts are not
   // left behind.
   _traffic.Flush(_trafficStats.get());
}

// ---- what handlers use --------------------------------------------------------------

void ClientConnection::CountTrafficInto(const Kernix::Ref<GroupStatsInt>& stats, uint64_t setupBytes)
{
   {
      std::lock_guard<std::mutex> g(_trafficLock);
      // The lock ends with this block because CountTraffic takes it again. The set-up bytes are
      // added after the switch, so they go to the new statistics, with the same number for both
      // inbound counts.
      _trafficStats = stats;
   }
   CountTraffic(kTrafficInbound, setupBytes);
   CountTraffic(kTrafficInboundUncompressed, setupBytes);
}

TavError ClientConnection::HandOver(const std::function<TavError(WireServerStream& stream)>& handOver)
{
   // The lock is held during the callback, so neither a stop nor a new read can slip in between
   // the hand-over and the flag. The callback must therefore not call methods of this connection
   // that take _lock, such as Stop. If it fails, the connection goes on as before.
   std::lock_guard<std::mutex> g(_lock);
   TavError err = handOver(*_stream);
   if (!err) {
      // The new owner holds the conversation from here: nothing more is
      // read, and the stop leaves the socket connected.
      _readsTerminated = true;
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "ClientConnection (client=%1) terminating reads.", _clientName);
      // A read still waiting under its deadline must not time out on a socket that now serves its
      // new owner.
      _stream->CancelReadDeadline();
   }
   return err;
}

std::shared_ptr<WireCommandContext> ClientConnection::Hold()
{
   // Shares ownership with the connection but points to its WireCommandContext part, so a handler
   // that keeps the result keeps the whole connection alive.
   return std::shared_ptr<WireCommandContext>(shared_from_this(), static_cast<WireCommandContext*>(this));
}

} // namespace TavServer
