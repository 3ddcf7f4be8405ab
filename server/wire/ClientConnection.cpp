#include "server/wire/ClientConnection.h"

#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/BrokerTokenManager.h"
#include "server/core/SocketHandoff.h"
#include "server/core/TavWorkQueue.h"
#include "server/wire/ClientConnectionOptions.h"
#include "server/wire/PausedConnections.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/Digest.h"
#include "shared/TavCompressor.h"
#include "server/storage/GroupState.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::MiscLog(); }

bool Fires(const Kernix::Ref<Kernix::StressOption>& opt) { return opt && Kernix::GetRandomStressOptionHit(opt); }

// A handler answers its request with SendResponse while the request is still
// held. The answer waits here, on the handler's thread, until the request's
// block is back in the pool: queued before, it could reach the client, and
// the client's next request the server, before the block is free, and that
// request would find the pool empty.
struct Handling {
   const ClientConnection* connection;
   std::unique_ptr<ResponseEntry> answer;
};

thread_local Handling* t_handling = nullptr;

// The connection whose read completion runs on this thread, if any.
thread_local const ClientConnection* t_reading = nullptr;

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

class HandlingScope {
public:
   explicit HandlingScope(const ClientConnection* connection)
      : _handling{connection, nullptr},
        _outer(t_handling)
   {
      t_handling = &_handling;
   }
   ~HandlingScope() { t_handling = _outer; }
   HandlingScope(const HandlingScope&) = delete;
   HandlingScope& operator=(const HandlingScope&) = delete;

   // Ends the scope; the answer the handler gave, if any.
   std::unique_ptr<ResponseEntry> TakeAnswer()
   {
      t_handling = _outer;
      return std::move(_handling.answer);
   }

private:
   Handling _handling;
   Handling* _outer;
};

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

// What a session's set-up counts in the group's traffic, both ways in.
constexpr uint64_t kSessionSetupBytes = 156;

std::string OpId(uint32_t commandId)
{
   char text[24];
   std::snprintf(text, sizeof(text), "tvl-%x", commandId);
   return text;
}

std::mutex gSecureRuleLock;
ClientConnection::SecureSessionsRule gSecureRule;

bool SecureSessionsRequired(const std::string& groupId)
{
   std::lock_guard<std::mutex> g(gSecureRuleLock);
   return gSecureRule && gSecureRule(groupId);
}

// Older clients fill the previous-delta tag with garbage.
bool TakesPreviousDelta(uint32_t versionWord) { return versionWord > 11 || TavWire::SubVersionOf(versionWord) != 0; }

std::string InventedDatastore(const std::string& groupId) { return "invented-ds-" + groupId; }

// Connections alive or still giving back their session (WaitUntilNoneLeft).
std::mutex gLiveLock;
std::condition_variable gLiveChanged;
size_t gLive = 0;

void CountLive(int delta)
{
   std::lock_guard<std::mutex> g(gLiveLock);
   gLive += delta;
   gLiveChanged.notify_all();
}

void PostEvent(const char* eventId, const std::string& groupId, const std::string& client)
{
   StatsEvent ev;
   ev.Add("eventID", std::string(eventId));
   ev.Add("groupID", groupId);
   ev.Add("clientAddress", client);
   StatsEvents::Post(ev);
}

void PostDiskEvent(const char* eventId, const std::string& groupId, const std::string& diskId, const TavError& err)
{
   StatsEvent ev;
   ev.Add("eventID", std::string(eventId));
   ev.Add("groupID", groupId);
   ev.Add("diskID", diskId);
   ev.Add("errorID", int64_t{err ? 1 : 0});
   StatsEvents::Post(ev);
}

} // namespace

void ClientConnection::SetSecureSessionsRule(SecureSessionsRule rule)
{
   std::lock_guard<std::mutex> g(gSecureRuleLock);
   gSecureRule = std::move(rule);
}

ClientConnection::ClientConnection(boost::asio::io_context& io, std::unique_ptr<WireServerStream> stream,
                                   Stopped stopped, PoolLimits limits)
   : _io(io),
     _consolidation(boost::asio::make_strand(io)),
     _stream(std::move(stream)),
     _stopped(std::move(stopped)),
     _clientName(_stream->PeerName()),
     _requestPool(ClientConnectionOptions::minInitialRequestPool, limits.requests),
     _updateBufferPool(ClientConnectionOptions::minInitialRequestPool, limits.updateBuffers),
     _batchPool(static_cast<size_t>(std::max(1, BoostKernixSocketOptions::mdvRcvBufSizeKB / 1024)))
{
   CountLive(1);
   _traffic.Reset(0);
   auto* raw = _stream.get();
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
   if (!_session) {
      CountLive(-1);
      return;
   }
   // The group's lock may be held by a request of another connection: the
   // last reference (often an IO completion) does not wait for it. The
   // handler gives the group back only while this is still its session.
   Kernix::System::GetThreadPool()->Queue([session = _session, token = _sessionToken] {
      session->Disconnect(token);
      CountLive(-1);
   });
}

bool ClientConnection::WaitUntilNoneLeft(std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> g(gLiveLock);
   return gLiveChanged.wait_for(g, timeout, [] { return gLive == 0; });
}

std::string ClientConnection::ToString() const
{
   std::lock_guard<std::mutex> g(_lock);
   return "ClientCnx '" + _clientName + "' id=" + std::to_string(_sessionId) + (_stopping ? " <shut>" : "") +
          (_streamClosed ? " <clsd>" : "") + (_session ? "" : " <uninit>");
}

std::string ClientConnection::GroupId() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _groupId;
}

bool ClientConnection::IsStopping() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _stopping;
}

TavWireRequest::PeerState ClientConnection::Peer() const
{
   std::lock_guard<std::mutex> g(_lock);
   TavWireRequest::PeerState p;
   p.hasSession = _session != nullptr;
   p.loggedIn = _loggedIn;
   p.crcOn = _crcOn;
   p.digestExtension = TavWireFeatureAvailable(kTavWireFeatureDigestExtension, TavWire::MinorOf(_versionWord));
   return p;
}

void ClientConnection::Start()
{
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                              "ClientConnection (%1) was stopped before starting", _clientName);
         return;
      }
   }
   _stream->SetTimeouts(ClientConnectionOptions::mdvAsyncReadTimeoutSec, ClientConnectionOptions::mdvWriteTimeoutSec);
   std::weak_ptr<ClientConnection> weak = weak_from_this();
   *_self = weak;
   _responses->SetWriteFailed([weak](TavError err) {
      if (auto self = weak.lock()) {
         self->Fail(err.Comment("On sending response batch for %1", self->_groupId),
                    "ClientConnection (client=%1) dropping error encountered from network");
      }
   });
   ReadFully(_handshake, sizeof(_handshake), [self = shared_from_this()] { self->OnHandshake(); });
}

void ClientConnection::Stop()
{
   bool handedOver;
   {
      std::lock_guard<std::mutex> g(_lock);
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
      _stopping = true;
      parked = std::move(_parkedRead);
      _parkedRead = nullptr;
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

void ClientConnection::FinishClose()
{
   {
      std::lock_guard<std::mutex> g(_lock);
      _streamClosed = true;
   }
   if (_stopped) {
      auto stopped = std::move(_stopped);
      _stopped = nullptr;
      stopped(this);
   }
}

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
   if (!IsStopping()) {
      err.Comment(comment, _clientName);
      err.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
   }
   Stop();
}

void ClientConnection::FailRead(const TavWireRequest& req, TavError err, const char* comment)
{
   TavErrorCode::ErrNum code;
   if (err.GetTavCode(code) && (code == TavErrorCode::LoginRequired || code == TavErrorCode::SessionRequired)) {
      err.Comment("ClientConnection (client=%1) tried to issue command %2 (%3) before successful login or session "
                  "init.",
                  _clientName, req.Command(), TavWireCommandName(req.Command()));
      err.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      Stop();
      return;
   }
   Fail(err, comment);
}

void ClientConnection::ReadFully(uint8_t* buf, size_t len, std::function<void()> then)
{
   {
      std::lock_guard<std::mutex> g(_lock);
      if (ReadsRefusedLocked("ClientConnection (client=%1) ignoring read, shutdown in progress",
                             "ClientConnection (client=%1) ignoring read. Reads terminated.")) {
         return;
      }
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
   bool paused;
   {
      std::lock_guard<std::mutex> g(_lock);
      --_pendingReads;
      if (_pendingReads == 0 && _closeIssued && !_closeFinished) {
         _closeFinished = finishClose = true;
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA,
                              "Finished waiting for pending reads to complete.");
      }
      refused = ReadsRefusedLocked("ClientConnection (client=%1) ignoring data read, shutdown in progress",
                                   "ClientConnection (client=%1) ignoring data read, reads terminated");
      paused = _pauseCount > 0;
   }
   if (finishClose) {
      FinishClose();
   }
   if (refused) {
      return;
   }
   if (ec && ec != boost::asio::error::eof) {
      TavError err = TavError::New(ec, "reading request");
      if (ec == boost::asio::error::timed_out) {
         err.Comment("TCP keep alive failed");
      }
      err.Comment("Dropping error encountered from network");
      const std::string groupId = GroupId();
      Fail(err, "ClientConnection (client=%1) request callback failed");
      PostEvent("mdvConnectionReset", groupId, _clientName);
      return;
   }
   if (ec || n == 0) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                           "ClientConnection (client=%1) closed its connection", _clientName);
      Stop();
      return;
   }
   if (Fires(ClientConnectionOptions::errorsClientRead)) {
      Fail(TavError::New().Comment("STRESS: Fake client (%1) read() error", _clientName),
           "ClientConnection (client=%1) request callback failed");
      return;
   }
   if (paused) {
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
      Pause(InventedDatastore(GroupId()), [weak, buf, len, n] {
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
         self->OnRead(buf, len, {}, n, std::move(resumed));
      });
      return;
   }
   if (n < len) {
      ReadFully(buf + n, len - n, std::move(then));
      return;
   }
   then();
}

void ClientConnection::Pause(const std::string& datastore, std::function<void()> replay)
{
   std::string groupId = GroupId();
   PostEvent("mdvConnectionPaused", groupId, _clientName);
   std::string client = _clientName;
   PausedConnections::Get().PauseConnection(datastore, [replay = std::move(replay), groupId, client]() mutable {
      PostEvent("mdvConnectionResumed", groupId, client);
      replay();
   });
   TavError err = TavError::NewTav(TavErrorCode::StorageNotAccessible);
   err.Comment("Connection is paused");
   err.Comment("Datastore '%1' is inaccessible. Pausing reads for the current connection, client address: '%2', "
               "group: '%3'",
               datastore, _clientName, groupId);
   err.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_INFO);
}

void ClientConnection::RequestPauseNetwork()
{
   unsigned n;
   {
      std::lock_guard<std::mutex> g(_lock);
      n = ++_pauseCount;
   }
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                        "ClientConnection (%1) received %2 request(s) to pause network", _clientName, n);
}

void ClientConnection::ResumeNetwork()
{
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO, "ClientConnection (%1) resuming network",
                        _clientName);
   bool resume = false;
   std::string groupId;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_pauseCount > 0) {
         resume = --_pauseCount == 0;
      }
      groupId = _groupId;
   }
   if (resume) {
      PausedConnections::Get().ResumeConnections({InventedDatastore(groupId)});
   }
}

void ClientConnection::OnHandshake()
{
   TavWireHandshakeRequest req;
   std::memcpy(&req, _handshake, sizeof(req));
   uint32_t result = static_cast<uint32_t>(TavWireProtocolResult::Success);
   if (req.magic != TavWire::kProtocolMagic) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MagicMismatch);
   }
   if (req.majorVersion != TavWire::kMajorVersion) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MajorVersionMismatch);
   }
   if (!TavWire::MinorAccepted(TavWire::MinorOf(req.versionWord))) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MinorVersionMismatch);
   }
   if (result == static_cast<uint32_t>(TavWireProtocolResult::Success) && req.versionWord != TavWire::kVersionWord) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                           "ClientConnection (client=%1) allowing client with different minor version: Client %2:%3 "
                           "vs Server %4:%5",
                           _clientName, TavWire::MinorOf(req.versionWord), TavWire::SubVersionOf(req.versionWord),
                           TavWire::kMinorVersion, TavWire::kSubVersion);
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      _versionWord = req.versionWord;
      _previousDelta = TakesPreviousDelta(req.versionWord);
   }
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
   _stream->AsyncWrite(bufs, [self = shared_from_this(), reply, result](const boost::system::error_code& ec) {
      if (self->IsStopping()) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                              "Cnx %1 is shutting down, ignoring handshake response result: %2", self->_clientName,
                              ec ? ec.message() : std::to_string(result));
         return;
      }
      if (ec || result != static_cast<uint32_t>(TavWireProtocolResult::Success)) {
         if (ec) {
            self->Fail(TavError::New(ec, "writing handshake"), "ClientConnection Handshake (client=%1)");
         } else {
            Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                                 "ClientConnection Handshake (client=%1) refused with result %2", self->_clientName,
                                 result);
            self->Stop();
         }
         return;
      }
      if (Req next = self->TakeRequest()) {
         self->ReadNext(std::move(next));
      }
   });
}

void ClientConnection::ReadNext(Req req)
{
   if (IsStopping()) {
      return;
   }
   if (req->WantsPayloadBuffer()) {
      AllocatePayload(std::move(req));
      return;
   }
   if (req->GetStage() == TavWireRequest::Stage::Complete) {
      OnRequestComplete(std::move(req));
      return;
   }
   TavWireRequest* raw = req.get();
   uint8_t* buf = raw->NextReadBuffer();
   const size_t len = raw->NextReadLength();
   auto holder = std::make_shared<Req>(std::move(req));
   ReadFully(buf, len, [self = shared_from_this(), holder] {
      Req r = std::move(*holder);
      const bool header = r->GetStage() == TavWireRequest::Stage::Header;
      if (header && Fires(ClientConnectionOptions::errorsBogusRequestHeader)) {
         std::memset(r->NextReadBuffer(), 0, TavWire::kHeaderSize);
      }
      TavError err = r->Advance(self->Peer());
      if (err) {
         self->FailRead(*r, err,
                        header ? "ClientConnection (client=%1) failed to process header"
                               : "ClientConnection (client=%1) received malformed command");
         return;
      }
      self->ReadNext(std::move(r));
   });
}

void ClientConnection::AllocatePayload(Req req)
{
   Kernix::Ref<IoMemoryControl> memory;
   Kernix::Ref<GroupClientHandler> session;
   std::string groupId;
   {
      std::lock_guard<std::mutex> g(_lock);
      memory = _ioMemory;
      session = _session;
      groupId = _groupId;
   }
   const uint32_t cmd = req->Command();
   const bool diskCommand = cmd == TAV_WIRE_PROTOCOL_REPLICA_UPDATE || cmd == TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE;
   if (session) {
      // A payload for storage this host cannot reach would only wait in
      // memory: the reads stop until the datastore is back.
      TavError reach =
         diskCommand
            ? session->CheckDiskDatastoreAccessible(*reinterpret_cast<const Tav_DiskUUID*>(req->CommandHeader()))
            : session->CheckGroupDatastoreAccessible();
      TavErrorCode::ErrNum code;
      if (reach && reach.GetTavCode(code) && code == TavErrorCode::StorageNotAccessible) {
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
   if (!memory) {
      req->Payload(); // the request's own buffer
      ReadNext(std::move(req));
      return;
   }
   const uint32_t size = req->IoSize();
   // Disk writes wait for memory per disk, so one busy disk does not
   // starve the others; file transfers wait under their group.
   const std::string tag = diskCommand ? IdText(reinterpret_cast<const char*>(req->CommandHeader())) : groupId;
   auto holder = std::make_shared<Req>(std::move(req));
   std::weak_ptr<ClientConnection> weak = weak_from_this();
   memory->AllocAsync(tag, size, [weak, holder, memory, size, cmd](void* buffer, bool) {
      auto self = weak.lock();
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

void ClientConnection::OnRequestComplete(Req req)
{
   TavError err = req->Validate(Peer());
   if (err) {
      FailRead(*req, err, "ClientConnection (client=%1) received malformed command");
      return;
   }
   {
      const uint64_t received = sizeof(TavWireHeader) + uint64_t{req->Header().length};
      const bool compressed = req->IsSplit() && req->CompressionType() != kTavWireCompressionNone;
      CountTraffic(kTrafficInbound, received);
      CountTraffic(kTrafficInboundUncompressed,
                   compressed ? received - req->PayloadSize() + uint64_t{req->IoSize()} : received);
   }
   // The next header is read while this request is handled; nothing more
   // is read after REMOTE_TUNNEL.
   if (req->Command() != TAV_WIRE_PROTOCOL_REMOTE_TUNNEL) {
      Req next = TakeRequest();
      if (!next) {
         FreeRequest(std::move(req));
         return;
      }
      ReadNext(std::move(next));
   }
   Dispatch(std::move(req));
}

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

void ClientConnection::FreeRequest(Req req)
{
   req->ReleasePayload();
   if (req->Started()) {
      const auto took =
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - req->StartTime());
      if (took.count() > ClientConnectionOptions::mdvOpTooLongSec) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                              "%1 Request from %2 session %3 cmdId %4 took %5s to complete (Expected <%6s).",
                              TavWireCommandName(req->Command()), _clientName, req->Header().sessionId,
                              req->Header().commandId, took.count(), ClientConnectionOptions::mdvOpTooLongSec);
      }
   }
   const bool endOfInstance = req->Command() == TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT;
   // A large body is given back now, not when the block is next taken.
   req->Reset();
   _requestPool.Give(std::move(req));
   if (endOfInstance) {
      // Requests and buffers grown during a burst go.
      _requestPool.ReleaseIdle();
      _updateBufferPool.ReleaseIdle();
   }
}

void ClientConnection::Dispatch(Req req)
{
   req->MarkStarted();
   if (req->RunInline() && !req->CrcMismatch()) {
      Handle(std::move(req));
      return;
   }
   const uint32_t cmd = req->Command();
   auto holder = std::make_shared<Req>(std::move(req));
   auto run = [self = shared_from_this(), holder] { self->Handle(std::move(*holder)); };
   if (cmd == TAV_WIRE_PROTOCOL_REPLICA_START || cmd == TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT ||
       cmd == TAV_WIRE_PROTOCOL_EXTEND_DISK) {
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
   TavWireRequest* raw = req.get();
   auto holder = std::make_shared<Req>(std::move(req));
   TavShared::Decompress(raw->Payload(), static_cast<TavWireCompressionType>(raw->CompressionType()),
                         raw->PayloadSize(), raw->IoSize(), [self = shared_from_this(), holder](TavError err) {
                            Req r = std::move(*holder);
                            if (err) {
                               self->SendResponseAndFreeRequest(std::move(r), err);
                               return;
                            }
                            r->SetDecompressed();
                            self->Handle(std::move(r));
                         });
}

void ClientConnection::Handle(Req req)
{
   TavWireRequest& r = *req;
   if (!r.CrcMismatch() && r.IsSplit() && r.CompressionType() != kTavWireCompressionNone && !r.Decompressed()) {
      DecompressThenHandle(std::move(req));
      return;
   }
   std::string groupId;
   if (r.Command() == TAV_WIRE_PROTOCOL_INIT_SESSION || r.Command() == TAV_WIRE_PROTOCOL_FIND_SERVER) {
      groupId = IdText(reinterpret_cast<const char*>(r.CommandHeader()));
   } else {
      std::lock_guard<std::mutex> g(_lock);
      groupId = _groupId;
   }
   Kernix::Service::LogContextSaver savedContext;
   const std::string opId = OpId(r.Header().commandId);
   Kernix::Service::SetLogContext("groupID", groupId);
   Kernix::Service::SetLogContext("opID", opId);
   Kernix::Service::SetLogContext("operationID", opId);
   if (!r.CrcMismatch() &&
       (r.Command() == TAV_WIRE_PROTOCOL_REPLICA_UPDATE || r.Command() == TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE)) {
      IssueUpdates(std::move(req));
      return;
   }
   HandlingScope handling(this);
   if (r.CrcMismatch()) {
      HandleBadChecksum(r);
   } else {
      switch (r.Command()) {
         case TAV_WIRE_PROTOCOL_INIT_SESSION: HandleInitSession(r); break;
         case TAV_WIRE_PROTOCOL_LOGIN: HandleLogin(r); break;
         case TAV_WIRE_PROTOCOL_FIND_SERVER:
            SendResponse(r.Header(), TavError::NewTav(TavErrorCode::BrokerRequestToServer));
            break;
         case TAV_WIRE_PROTOCOL_REMOTE_TUNNEL: HandleRemoteTunnel(r); break;
         case TAV_WIRE_PROTOCOL_REPLICA_START: HandleReplicaStart(r); break;
         case TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT: HandleSnapshot(r); break;
         case TAV_WIRE_PROTOCOL_GET_SERVER_STATE: HandleGetServerState(r); break;
         case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM: HandleChecksum(r); break;
         case TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED: HandleGetAllocated(r); break;
         case TAV_WIRE_PROTOCOL_REPLICA_UNMAP:
         case TAV_WIRE_PROTOCOL_FULL_SYNC_START:
         case TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE:
         case TAV_WIRE_PROTOCOL_UPDATE_GENERATION: HandleDiskCommand(r); break;
         case TAV_WIRE_PROTOCOL_EXTEND_DISK: HandleExtendDisk(r); break;
         case TAV_WIRE_PROTOCOL_TRANSFER_FILE:
         case TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM: HandleTransferFile(r); break;
         default:
            SendResponse(r.Header(), TavError::New().Comment("Received unexpected command %1 (%2)", r.Command(),
                                                             TavWireCommandName(r.Command())));
            break;
      }
   }
   std::unique_ptr<ResponseEntry> answer = handling.TakeAnswer();
   FreeRequest(std::move(req));
   if (answer) {
      _responses->Queue(std::move(answer));
   }
}

void ClientConnection::SendResponse(const TavWireHeader& request, const TavError& err, const uint8_t* body,
                                    uint32_t bodyLength, bool stopAfter, uint64_t sessionId)
{
   std::unique_ptr<ResponseEntry> entry = BuildResponse(request, err, body, bodyLength, stopAfter, sessionId);
   if (!entry) {
      return;
   }
   if (t_handling != nullptr && t_handling->connection == this) {
      // A second answer of the same handler keeps the order: the first goes
      // out now, the last waits for the request's block.
      if (t_handling->answer) {
         _responses->Queue(std::move(t_handling->answer));
      }
      t_handling->answer = std::move(entry);
      return;
   }
   _responses->Queue(std::move(entry));
}

void ClientConnection::SendResponseAndFreeRequest(Req req, const TavError& err)
{
   std::unique_ptr<ResponseEntry> entry = BuildResponse(req->Header(), err, nullptr, 0, false, 0);
   FreeRequest(std::move(req));
   if (entry) {
      _responses->Queue(std::move(entry));
   }
}

std::unique_ptr<ResponseEntry> ClientConnection::BuildResponse(const TavWireHeader& request, const TavError& err,
                                                               const uint8_t* body, uint32_t bodyLength, bool stopAfter,
                                                               uint64_t sessionId)
{
   if (err.HasFlag(TavErrorFlag::GroupReinit)) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                           "GROUP_REINIT set for group '%1' (Command: %2). (err: %3)", _groupId,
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
      entry->data = reinterpret_cast<const uint8_t*>(&entry->errorBody);
      entry->dataLength = sizeof(entry->errorBody);
      if (!err.HasFlag(TavErrorFlag::NoWireLog)) {
         TavError copy = err;
         copy.Comment("Converting error to wire failure");
         copy.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_INFO);
      }
   } else if (bodyLength != 0) {
      entry->body.assign(body, body + bodyLength);
      entry->data = entry->body.data();
      entry->dataLength = bodyLength;
   }
   bool crcOn;
   {
      std::lock_guard<std::mutex> g(_lock);
      crcOn = _crcOn;
      entry->header.sessionId = sessionId != 0 ? sessionId : _sessionId;
   }
   entry->header.length = entry->dataLength;
   entry->header.commandId = request.commandId;
   entry->header.code = WireResult(err);
   if (crcOn) {
      uint32_t crc = TavWire::HeaderCrc(entry->header);
      crc = TavWire::ContinueCrc(crc, entry->data, entry->dataLength);
      if (Fires(ClientConnectionOptions::errorsResponseChecksum)) {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Stress option %1: corrupting response checksum", "errors.responseChecksum");
         crc += 1;
      }
      entry->header.checksum = crc;
   }
   entry->answersUpdate = request.code == TAV_WIRE_PROTOCOL_REPLICA_UPDATE;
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
   _traffic.Add(0, direction, bytes, _trafficStats.get());
}

void ClientConnection::FlushTraffic()
{
   std::lock_guard<std::mutex> g(_trafficLock);
   _traffic.Flush(_trafficStats.get());
}

uint64_t ClientConnection::TokenFor(const TavWireHeader& header) const
{
   std::lock_guard<std::mutex> g(_lock);
   return header.sessionId == _sessionId ? _sessionToken : 0;
}

void ClientConnection::HandleBadChecksum(TavWireRequest& req)
{
   TavError err = TavError::NewTav(TavErrorCode::InvalidChecksum);
   err.Comment("Request (Command=%1) (CommandId=%2) (SessionId=%3) had invalid checksum (received: %4 vs "
               "calculated: %5) ",
               TavWireCommandName(req.Command()), req.Header().commandId, req.Header().sessionId, req.ReceivedCrc(),
               req.ComputedCrc());
   SendResponse(req.Header(), err);
}

TavError ClientConnection::LoginLocked(const TavWireLoginRequest& rec, const uint8_t* token, bool& hide)
{
   hide = false;
   if (_loggedIn) {
      return TavError::NewTav(TavErrorCode::AlreadyLoggedInWire);
   }
   if (rec.securityType != TAV_WIRE_SECURITY_JWT) {
      TavError full = TavError::NewTav(TavErrorCode::LoginTypeNotSupported);
      full.Comment("Unsupported security type %1 (%2)", rec.securityType, TavWireSecurityTypeName(rec.securityType));
      full.Comment("Hiding full error from unauthenticated client.");
      full.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      hide = true;
      return TavError::NewTav(TavErrorCode::LoginTypeNotSupported);
   }
   BrokerTokenManager* verifier = BrokerTokenManager::GetInstance();
   char granted[TavWire::kIdSize] = {};
   TavError full = verifier != nullptr
                      ? verifier->VerifyToken(reinterpret_cast<const char*>(token), rec.tokenLength, granted)
                      : TavError::NewTav(TavErrorCode::LoginDenied).Comment("No broker tokens are accepted here");
   if (full) {
      full.Comment("ClientConnection (client=%1) failed login attempt", _clientName);
      full.Comment("Hiding full error from unauthenticated client.");
      full.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      hide = true;
      // The client learns the kind of failure only, never the verifier's
      // detail.
      TavErrorCode::ErrNum code;
      TavErrorCode::ErrNum shown = TavErrorCode::LoginDenied;
      if (full.GetTavCode(code) && (code == TavErrorCode::GroupRemoved || code == TavErrorCode::ClockSkew ||
                                    code == TavErrorCode::UnknownBroker || code == TavErrorCode::CertificateMismatch)) {
         shown = code;
      }
      return TavError::NewTav(shown);
   }
   const std::string groupId = IdText(granted);
   Kernix::Service::SetLogContext("groupID", groupId);
   if (rec.majorVersion != TavWire::kMajorVersion) {
      return TavError::NewTav(TavErrorCode::UnsupportedMajorVersion)
         .Comment("Login requested unsupported major tunneled protocol version.Client %1 vs Server %2",
                  rec.majorVersion, TavWire::kMajorVersion);
   }
   const uint32_t minor = TavWire::MinorOf(rec.versionWord);
   if (!TavWire::MinorAccepted(minor)) {
      return TavError::NewTav(TavErrorCode::UnsupportedMinorVersion)
         .Comment("ClientConnection (client=%1) Login requested unsupported minor tunneled protocol version.Client "
                  "%2:%3 vs Server %4:%5",
                  _clientName, minor, TavWire::SubVersionOf(rec.versionWord), TavWire::kMinorVersion,
                  TavWire::kSubVersion);
   }
   if (rec.versionWord != _versionWord && rec.versionWord != TavWire::kVersionWord) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                           "ClientConnection (client=%1) allowing login with different minor version: Client %2:%3 "
                           "vs Server %4:%5",
                           _clientName, minor, TavWire::SubVersionOf(rec.versionWord), TavWire::kMinorVersion,
                           TavWire::kSubVersion);
   }
   _versionWord = rec.versionWord;
   _previousDelta = TakesPreviousDelta(_versionWord);
   _groupId = groupId;
   _loggedIn = true;
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO, "ClientConnection (client=%1) logged in.",
                        _clientName);
   return TavError::NONE;
}

void ClientConnection::HandleLogin(TavWireRequest& req)
{
   TavWireLoginRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   TavError err;
   bool hidden = false;
   {
      std::lock_guard<std::mutex> g(_lock);
      err = LoginLocked(rec, req.CommandHeader() + sizeof(rec), hidden);
   }
   if (err && !hidden) {
      err.Comment("ClientConnection (client=%1) failed login attempt", _clientName);
   }
   SendResponse(req.Header(), err, nullptr, 0, err.IsError());
}

void ClientConnection::HandleRemoteTunnel(TavWireRequest& req)
{
   TavWireRemoteTunnelRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   TavError err;
   {
      std::lock_guard<std::mutex> g(_lock);
      const int fd = _stream->TunnelSocket();
      if (!_loggedIn) {
         err = TavError::NewTav(TavErrorCode::LoginRequired).Comment("Remote tunnel request requires a login.");
      } else if (fd < 0) {
         err = TavError::New().Comment("Remote tunneling not supported on this connection.");
      } else if (!_stream->IsSecure()) {
         err = TavError::New().Comment("Remote tunnel request requires secure connection.");
      } else if (rec.destination != 0) {
         err = TavError::NewTav(TavErrorCode::TunnelDestinationNotFound)
                  .Comment("Invalid or unsupported tunnel destination.");
      } else if (TavError cause = SendSocketToLocalAgent(fd)) {
         err = TavError::NewTav(TavErrorCode::TunnelDestinationUnavailable);
         err.Comment("Setting up remote tunnel.");
         err.Comment("%1", cause.Summarize());
      } else {
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                              "ClientConnection (client=%1) tunneled to local tav-agent.", _clientName);
         // The agent owns the conversation from here: nothing more is read,
         // and the stop leaves the socket connected.
         _readsTerminated = true;
         Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_VERBOSE,
                              "ClientConnection (client=%1) terminating reads.", _clientName);
         _stream->CancelReadDeadline();
      }
   }
   SendResponse(req.Header(), err, nullptr, 0, true);
}

void ClientConnection::HandleInitSession(TavWireRequest& req)
{
   TavWireInitSessionRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   const std::string groupId = IdText(rec.groupId);
   TavError err;
   bool loggedIn;
   {
      std::lock_guard<std::mutex> g(_lock);
      _crcOn = rec.checksumFlag != 0;
      loggedIn = _loggedIn;
      if (_stopping) {
         err = TavError::New().Comment("Connection closed on session init");
      } else if (_session) {
         err = TavError::New().Comment("A session is already set up on this connection");
      } else if (_loggedIn && _groupId != groupId) {
         err = TavError::New().Comment("Logged in with group '%1' but trying to start a session with group '%2'",
                                       _groupId, groupId);
      }
   }
   Kernix::Ref<GroupClientHandler> handler;
   if (!err) {
      Tav_UUID gid{};
      err = StringToGroupID(groupId, gid);
      handler = err ? nullptr : GroupClientHandler::Find(gid);
      if (!handler) {
         err = TavError::NewTav(TavErrorCode::NoSuchGroup).Comment("Group %1 not registered", groupId);
      }
   }
   if (!err && Fires(ClientConnectionOptions::errorsClientInitError)) {
      err = TavError::New().Comment("STRESS: Failing ProcessSessionInit");
   }
   const char* security = "Plaintext";
   if (!err) {
      const bool secureRequired = SecureSessionsRequired(groupId);
      const uint64_t sid = req.Header().sessionId;
      if (!_stream->IsSecure()) {
         if (secureRequired) {
            err = TavError::NewTav(TavErrorCode::LoginDenied)
                     .Comment("Secure connection required (groupID=%1 sessionID=%2)", groupId, sid);
         }
      } else if (!secureRequired) {
         err = TavError::NewTav(TavErrorCode::LoginRequired)
                  .Comment("Plaintext connection required (groupID=%1 sessionID=%2)", groupId, sid);
      } else if (!loggedIn) {
         err = TavError::NewTav(TavErrorCode::LoginDenied)
                  .Comment("Failed to activate (groupID=%1, sessionID=%2)", groupId, sid)
                  .Comment("A successful login is required to start a session");
      } else {
         security = "Wire Login";
      }
   }
   uint64_t sessionId = 0;
   uint64_t sessionToken = 0;
   std::vector<TavWireInitSessionDisk> disks;
   if (!err) {
      err = handler->Connect(req.Header().sessionId, sessionId, sessionToken, disks);
      err.Comment("Failed to activate (groupID=%1, sessionID=%2)", groupId, req.Header().sessionId);
   }
   if (err) {
      SendResponse(req.Header(), err, nullptr, 0, true);
      return;
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      _session = handler;
      _sessionId = sessionId;
      _sessionToken = sessionToken;
      _groupId = groupId;
      _loggedIn = true;
   }
   std::vector<uint8_t> body(sizeof(TavWireInitSessionResponse) + disks.size() * sizeof(TavWireInitSessionDisk));
   TavWireInitSessionResponse head{};
   head.diskCount = disks.size();
   std::memcpy(body.data(), &head, sizeof(head));
   if (!disks.empty()) {
      std::memcpy(body.data() + sizeof(head), disks.data(), disks.size() * sizeof(TavWireInitSessionDisk));
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      _ioMemory = IoMemoryControl::GetInstance();
   }
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                        "ClientConnection (%1) set up session %2 for group %3 (%4 bytes, %5)", _clientName, sessionId,
                        groupId, body.size(), security);
   StatsEvent connected;
   connected.Add("eventID", std::string("clientConnect"));
   connected.Add("groupID", groupId);
   connected.Add("clientAddress", _clientName);
   connected.Add("serverAddress", _stream->LocalName());
   StatsEvents::Post(connected);
   {
      std::lock_guard<std::mutex> g(_trafficLock);
      _trafficStats = handler->GetGroupState()->GetStats();
   }
   CountTraffic(kTrafficInbound, kSessionSetupBytes);
   CountTraffic(kTrafficInboundUncompressed, kSessionSetupBytes);
   SendResponse(req.Header(), TavError::NONE, body.data(), static_cast<uint32_t>(body.size()), false, sessionId);
}

void ClientConnection::HandleReplicaStart(TavWireRequest& req)
{
   TavWireReplicaStartRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   std::vector<TavWireReplicaStartDisk> disks(rec.diskCount);
   if (rec.diskCount != 0) {
      std::memcpy(disks.data(), req.CommandHeader() + sizeof(rec), rec.diskCount * sizeof(TavWireReplicaStartDisk));
   }
   const std::string label = IdText(rec.instanceLabel);
   uint32_t versionWord;
   {
      std::lock_guard<std::mutex> g(_lock);
      versionWord = _versionWord;
   }
   // Clients up to minor version 23 send no instance sequence.
   const bool hasSequence = (versionWord & 0xffffffu) > 23;
   TavError err = _session->StartInstance(TokenFor(req.Header()), label, hasSequence, rec.instanceSequence,
                                          rec.numFiles, rec.diskCount, disks.data());
   for (const auto& d : disks) {
      PostDiskEvent("deltaSyncStart", _groupId, IdText(d.diskId), err);
   }
   SendResponse(req.Header(), err);
}

DiskUpdateBuffer* ClientConnection::TakeUpdateBuffer() { return _updateBufferPool.Take().release(); }

void ClientConnection::ReturnUpdateBuffers(UpdateBatch& batch)
{
   for (DiskUpdateBuffer* b : batch.buffers) {
      _updateBufferPool.Give(std::unique_ptr<DiskUpdateBuffer>(b));
   }
   batch.buffers.clear();
}

void ClientConnection::IssueUpdates(Req req)
{
   TavWireRequest& r = *req;
   const bool isBatch = r.Command() == TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE;
   const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(r.CommandHeader());
   uint32_t count = 1;
   if (isBatch) {
      const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(r.CommandHeader());
      count = rec->extentCount;
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA, "Got uncompressed update: %1, %2 (%3)", count,
                           rec->dataLength, IdText(rec->diskId));
      if (count == 0 || count > TavWire::kMaxBatchExtents) {
         TavError err = TavError::New().Comment("Invalid batch update size: %1", count);
         err.SetGroupID(GroupId());
         err.SetDiskID(*disk);
         SendResponseAndFreeRequest(std::move(req), err);
         return;
      }
   }
   const uint64_t token = TokenFor(r.Header());
   bool previousDelta;
   {
      std::lock_guard<std::mutex> g(_lock);
      previousDelta = _previousDelta;
   }
   std::unique_ptr<UpdateBatch> batch = _batchPool.Take();
   // Every buffer is taken before any write is issued, so a short pool
   // refuses the whole request and nothing of it is written. They go
   // straight into the batch, whose list keeps its room from one request
   // to the next.
   for (uint32_t i = 0; batch && i < count; ++i) {
      if (DiskUpdateBuffer* b = TakeUpdateBuffer()) {
         batch->buffers.push_back(b);
      } else {
         break;
      }
   }
   if (!batch || batch->buffers.size() != count) {
      if (batch) {
         ReturnUpdateBuffers(*batch);
      }
      _batchPool.Give(std::move(batch));
      TavError err = TavError::NewErrno(ENOMEM).Comment("Unable to allocate update buffers for %1 extents", count);
      err.SetGroupID(GroupId());
      err.SetDiskID(*disk);
      SendResponseAndFreeRequest(std::move(req), err);
      return;
   }
   const uint64_t start = Kernix::System::GetMonotonicTime();
   if (isBatch) {
      const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(r.CommandHeader());
      uint64_t pos = 0;
      // Validation guarantees the extents add up to the payload.
      for (uint32_t i = 0; i < count; ++i) {
         const TavWireBatchExtent& e = rec->extents[i];
         DiskUpdateBuffer* b = batch->buffers[i];
         b->~DiskUpdateBuffer();
         new (b) DiskUpdateBuffer(disk, r.Payload() + pos, e.offset, e.length, e.length, start, {});
         pos += e.length;
      }
   } else {
      TavWireUpdateRequest rec;
      std::memcpy(&rec, r.CommandHeader(), sizeof(rec));
      DiskUpdateBuffer* b = batch->buffers[0];
      b->~DiskUpdateBuffer();
      new (b)
         DiskUpdateBuffer(disk, r.Payload(), rec.offset, rec.dataLength, r.IoSize(), start, {},
                          previousDelta ? static_cast<uint64_t>(rec.previousDelta) : DiskUpdateBuffer::kNoPrevData);
   }
   batch->outstanding.store(count, std::memory_order_relaxed);
   batch->failed.store(false, std::memory_order_relaxed);
   batch->firstError = TavError::NONE;
   batch->req = std::move(req);
   // From here the completions own the batch: the last one frees it, so
   // nothing below touches it after the last extent is handed on.
   UpdateBatch* raw = batch.release();
   TavError refused;
   for (uint32_t i = 0; i < count; ++i) {
      if (!refused) {
         TavError issued = _session->UpdateDisk(
            token, raw->buffers[i], [self = shared_from_this(), raw](TavError err) { self->UpdateDone(raw, err); });
         if (!issued) {
            continue;
         }
         // The extents after a refused one are not written.
         refused = isBatch ? issued.Comment("On issuing IO to backend") : issued;
         refused.SetGroupID(GroupId());
         refused.SetDiskID(*disk);
      }
      UpdateDone(raw, refused);
   }
}

void ClientConnection::UpdateDone(UpdateBatch* batch, const TavError& err)
{
   if (err && !batch->failed.exchange(true, std::memory_order_acq_rel)) {
      batch->firstError = err;
   }
   if (batch->outstanding.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   Req req = std::move(batch->req);
   const TavError result = batch->firstError;
   batch->firstError = TavError::NONE;
   ReturnUpdateBuffers(*batch);
   _batchPool.Give(std::unique_ptr<UpdateBatch>(batch));
   // Every write is done with the payload: its IO memory goes back before
   // the answer waits in the response queue.
   req->ReleasePayload();
   SendResponseAndFreeRequest(std::move(req), result);
}

void ClientConnection::HandleGetServerState(TavWireRequest& req)
{
   TavWireGetServerStateRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   std::vector<Tav_DiskUUID> asked(rec.diskCount);
   if (rec.diskCount != 0) {
      std::memcpy(asked.data(), req.CommandHeader() + sizeof(rec), rec.diskCount * sizeof(Tav_DiskUUID));
   }
   std::vector<Tav_DiskUUID> fullSync;
   TavWireGetServerStateResponse reply{};
   TavError err = _session->GetServerState(TokenFor(req.Header()), rec.diskCount, asked.data(), fullSync,
                                           reply.lastInstanceAge, reply.currentInstanceAge);
   if (err) {
      SendResponse(req.Header(), err);
      return;
   }
   reply.diskCount = static_cast<uint32_t>(fullSync.size());
   std::vector<uint8_t> body(sizeof(reply) + fullSync.size() * sizeof(Tav_DiskUUID));
   std::memcpy(body.data(), &reply, sizeof(reply));
   if (!fullSync.empty()) {
      std::memcpy(body.data() + sizeof(reply), fullSync.data(), fullSync.size() * sizeof(Tav_DiskUUID));
   }
   SendResponse(req.Header(), TavError::NONE, body.data(), static_cast<uint32_t>(body.size()));
}

void ClientConnection::HandleChecksum(TavWireRequest& req)
{
   TavWireChecksumRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   if (rec.digestType != TAV_DIGEST_MD5 && rec.digestType != TAV_DIGEST_SHA512) {
      SendResponse(req.Header(), TavError::New().Comment("Invalid value for digestType %1", rec.digestType));
      return;
   }
   const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
   std::vector<uint8_t> digests;
   TavError err = GroupClientHandler::IssueAndWait(1, [&](uint32_t, TargetDisk::Callback cb) {
      return _session->ChecksumDisk(TokenFor(req.Header()), *disk, rec.offset, rec.chunkSize, rec.numChunks,
                                    static_cast<Tav_DigestType>(rec.digestType),
                                    [&digests, cb = std::move(cb)](TavError e, std::vector<uint8_t> d) {
                                       digests = std::move(d);
                                       cb(e);
                                    });
   });
   SendResponse(req.Header(), err, digests.data(), err ? 0 : static_cast<uint32_t>(digests.size()));
}

void ClientConnection::HandleGetAllocated(TavWireRequest& req)
{
   TavWireGetAllocatedRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
   const uint64_t bitmapBytes = (uint64_t{rec.numChunks} + 7) / 8;
   // The count comes from the peer: a bitmap larger than any answer may be
   // is refused before it is allocated.
   std::unique_ptr<Mirl_Vector, void (*)(Mirl_Vector*)> bits(
      bitmapBytes <= TavWire::kMaxReplyLength ? Mirl_Alloc(rec.numChunks) : nullptr, Mirl_Free);
   TavError err = bits ? TavError::NONE
                       : TavError::NewErrno(ENOMEM).Comment("Unable to allocate bit vector (%1 bits)", rec.numChunks);
   if (!err) {
      err = GroupClientHandler::IssueAndWait(1, [&](uint32_t, TargetDisk::Callback cb) {
         return _session->GetAllocatedBlocks(TokenFor(req.Header()), *disk, rec.offset, rec.chunkSize, rec.numChunks,
                                             bits.get(), std::move(cb));
      });
   }
   // Bit n of the reply is chunk n, in byte n / 8 (the vector's words are
   // little-endian), so the vector's storage is sent as it stands.
   const uint8_t* body = err ? nullptr : static_cast<const uint8_t*>(Mirl_Storage(bits.get()));
   SendResponse(req.Header(), err, body, err ? 0 : static_cast<uint32_t>(bitmapBytes));
}

void ClientConnection::HandleDiskCommand(TavWireRequest& req)
{
   const uint32_t cmd = req.Command();
   const uint64_t token = TokenFor(req.Header());
   TavError err;
   if (cmd == TAV_WIRE_PROTOCOL_REPLICA_UNMAP) {
      TavWireUpdateUnmap rec;
      std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
      const std::string diskId = IdText(rec.diskId);
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_TRIVIA,
                           "Received new TavWireUpdateUnmap message for disk (%1).", diskId);
      const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
      GroupClientHandler::IssueAndWait(
         1,
         [&](uint32_t, TargetDisk::Callback cb) {
            return _session->UnmapDisk(token, rec.offset, rec.length, *disk, std::move(cb));
         },
         [&](const TavError& result) { SendResponse(req.Header(), result); });
      return;
   } else if (cmd == TAV_WIRE_PROTOCOL_UPDATE_GENERATION) {
      TavWireUpdateGenerationRequest rec;
      std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
      err = _session->UpdateDiskGenerations(token, rec.generation);
   } else {
      // FULL_SYNC_START and FULL_SYNC_COMPLETE both start with the disk id.
      const std::string diskId = IdText(reinterpret_cast<const char*>(req.CommandHeader()));
      const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
      if (cmd == TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE) {
         TavWireFullSyncCompleteRequest rec;
         std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
         err = _session->CompleteFullSync(token, *disk, rec.bytesChecksummed, rec.bytesTransferred);
      } else {
         err = _session->StartFullSync(token, *disk);
      }
      if (cmd == TAV_WIRE_PROTOCOL_FULL_SYNC_START) {
         PostDiskEvent("fullSyncStart", _groupId, diskId, err);
      }
   }
   SendResponse(req.Header(), err);
}

void ClientConnection::HandleExtendDisk(TavWireRequest& req)
{
   TavWireExtendDiskRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   std::vector<TavWireExtendDiskEntry> entries(rec.diskCount);
   if (rec.diskCount != 0) {
      std::memcpy(entries.data(), req.CommandHeader() + sizeof(rec), rec.diskCount * sizeof(TavWireExtendDiskEntry));
   }
   TavError err = _session->ExtendDisks(TokenFor(req.Header()), rec.diskCount, entries.data());
   TavErrorCode::ErrNum code;
   if (err.GetTavCode(code) && (code == TavErrorCode::GroupHasImage || code == TavErrorCode::TaskInProgress ||
                                code == TavErrorCode::InsufficientSpace)) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING, "Converting error (%1) to generic wire error",
                           err.GetBody()->GetCodeString());
      err = TavError::NewTav(TavErrorCode::OperationFailed);
   }
   SendResponse(req.Header(), err);
}

void ClientConnection::HandleTransferFile(TavWireRequest& req)
{
   const uint32_t cmd = req.Command();
   const bool withChecksum = cmd == TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM;
   TavWireTransferFileWithChecksumRequest rec{};
   std::memcpy(&rec, req.CommandHeader(),
               withChecksum ? sizeof(TavWireTransferFileWithChecksumRequest) : sizeof(TavWireTransferFileRequest));
   Kernix::Ref<TavShared::Digest> digest;
   if (withChecksum) {
      const bool extended = Peer().digestExtension;
      const auto header = req.Header();
      auto refuse = [&](const char* what) {
         TavError err = TavError::NewTav(TavErrorCode::InvalidChecksum);
         err.Comment(what, TavWireCommandName(cmd), header.commandId, header.sessionId, rec.digestType);
         SendResponse(header, err);
      };
      if (rec.digestType > TAV_DIGEST_SHA512) {
         refuse("Request (Command=%1) (CommandId=%2) (SessionId=%3) has unknown checksum digest: %4");
         return;
      }
      if (!extended && rec.digestType == TAV_DIGEST_SHA512) {
         refuse("Request (Command=%1) (CommandId=%2) (SessionId=%3) has unexpected checksum digest: %4");
         return;
      }
      if (rec.digestType != TAV_DIGEST_NONE) {
         const uint8_t* raw = extended ? req.CommandHeader() + sizeof(TavWireTransferFileWithChecksumRequest)
                                       : reinterpret_cast<const uint8_t*>(rec.digest);
         const uint32_t rawLength = extended ? req.ExtensionSize() : sizeof(rec.digest);
         if (!TavShared::Digest::CreateDigest(static_cast<Tav_DigestType>(rec.digestType), raw, rawLength, digest)) {
            refuse("Request (Command=%1) (CommandId=%2) (SessionId=%3) has unexpected checksum digest: %4");
            return;
         }
      }
   }
   FileUpdateBuffer buffer(req.Payload(), rec.offset, req.IoSize(), rec.instanceSequence, rec.fileType,
                           TavWire::FieldText(rec.fileName, sizeof(rec.fileName)), rec.endOfFile != 0,
                           [&req] { req.ReleasePayload(); });
   SendResponse(req.Header(), _session->TransferFile(TokenFor(req.Header()), digest.get(), buffer));
}

void ClientConnection::HandleSnapshot(TavWireRequest& req)
{
   TavWireReplicaSnapshotRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   const auto* disk = reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
   TavError err = _session->CompleteInstanceDisk(TokenFor(req.Header()), *disk, rec.quiescedType, rec.bytesTransferred);
   SendResponse(req.Header(), err);
}

} // namespace TavServer
