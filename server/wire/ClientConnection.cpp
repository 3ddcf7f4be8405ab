#include "server/wire/ClientConnection.h"

#include <cstring>
#include <set>

#include <boost/asio/post.hpp>

#include "platform/kernix/Stress.h"
#include "server/wire/ClientConnectionOptions.h"
#include "server/storage/GroupState.h"
#include "shared/FastLz.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log()
{
   return TavLogger::MiscLog();
}

bool Fires(const Kernix::Ref<Kernix::StressOption>& opt)
{
   return opt && Kernix::GetRandomStressOptionHit(opt);
}

uint32_t WireResult(const TavError& err)
{
   if (err.IsSuccess()) {
      return 0;
   }
   TavErrorCode::ErrNum code;
   TavWireProtocolResult result;
   if (err.GetTavCode(code) && TavErrorCode::ToWireCode(code, result)) {
      return static_cast<uint32_t>(result);
   }
   return static_cast<uint32_t>(TavWireProtocolResult::Failed);
}

std::string IdText(const char* field)
{
   return TavWire::FieldText(field, TavWire::kIdSize);
}

std::string OpId(uint32_t commandId)
{
   char text[24];
   std::snprintf(text, sizeof(text), "tvl-%x", commandId);
   return text;
}

} // namespace

ClientConnection::ClientConnection(boost::asio::io_context& io, std::unique_ptr<WireServerStream> stream,
                                   Stopped stopped)
   : _io(io), _consolidation(boost::asio::make_strand(io)), _stream(std::move(stream)),
     _stopped(std::move(stopped)), _clientName(_stream->PeerName())
{
   auto* raw = _stream.get();
   _responses = std::make_shared<ResponseQueue>(
      io,
      [raw](const std::vector<boost::asio::const_buffer>& bufs, ResponseQueue::WriteDone done) {
         raw->AsyncWrite(bufs, [done = std::move(done)](const boost::system::error_code& ec) {
            done(TavError::New(ec, "On sending response batch"));
         });
      },
      nullptr, ClientConnectionOptions::maxResponsesToCoalesce, ClientConnectionOptions::flushResponseTimeMs);
}

ClientConnection::~ClientConnection()
{
   Kernix::Service::Log(Log(), 7, "Destroying client connection (%1)", _clientName);
   if (_session) {
      _session->Disconnect(_sessionToken);
   }
}

std::string ClientConnection::ToString() const
{
   std::lock_guard<std::mutex> g(_lock);
   return "ClientCnx '" + _clientName + "' id=" + std::to_string(_sessionId) + (_stopping ? " <shut>" : "") +
          (_session ? "" : " <uninit>");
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
         Kernix::Service::Log(Log(), 5, "ClientConnection (%1) was stopped before starting", _clientName);
         return;
      }
   }
   _stream->SetTimeouts(ClientConnectionOptions::mdvAsyncReadTimeoutSec, ClientConnectionOptions::mdvWriteTimeoutSec);
   std::weak_ptr<ClientConnection> weak = weak_from_this();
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
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping) {
         return;
      }
      _stopping = true;
   }
   Kernix::Service::Log(Log(), 6, "ClientConnection (%1) is stopping ...", _clientName);
   _responses->Stop();
   _stream->Close();
   if (_stopped) {
      auto stopped = std::move(_stopped);
      _stopped = nullptr;
      stopped(this);
   }
}

void ClientConnection::Fail(TavError err, const char* comment)
{
   if (!IsStopping()) {
      err.Comment(comment, _clientName);
      err.PrintMessages(Log(), 4);
   }
   Stop();
}

void ClientConnection::ReadFully(uint8_t* buf, size_t len, std::function<void()> then)
{
   if (IsStopping()) {
      return;
   }
   _stream->AsyncRead(buf, len,
                      [self = shared_from_this(), buf, len, then = std::move(then)](const boost::system::error_code& ec,
                                                                                  size_t n) mutable {
                         if (self->IsStopping()) {
                            return;
                         }
                         if (ec) {
                            TavError err = TavError::New(ec, "reading request");
                            if (ec == boost::asio::error::timed_out) {
                               err.Comment("Timed-out sync-reading request");
                            }
                            if (ec == boost::asio::error::eof) {
                               Kernix::Service::Log(Log(), 6, "ClientConnection (client=%1) closed its connection",
                                                    self->_clientName);
                               self->Stop();
                               return;
                            }
                            self->Fail(err, "ClientConnection (client=%1) request callback failed");
                            return;
                         }
                         if (n == 0) {
                            Kernix::Service::Log(Log(), 6, "ClientConnection (client=%1) closed its connection",
                                                 self->_clientName);
                            self->Stop();
                            return;
                         }
                         if (n < len) {
                            self->ReadFully(buf + n, len - n, std::move(then));
                            return;
                         }
                         then();
                      });
}

void ClientConnection::OnHandshake()
{
   TavWireHandshakeRequest req;
   std::memcpy(&req, _handshake, sizeof(req));
   uint32_t result = 0;
   if (req.magic != TavWire::kProtocolMagic) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MagicMismatch);
   }
   if (req.majorVersion != TavWire::kMajorVersion) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MajorVersionMismatch);
   }
   if (!TavWire::MinorAccepted(TavWire::MinorOf(req.versionWord))) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MinorVersionMismatch);
   }
   if (result == 0 && req.versionWord != TavWire::kVersionWord) {
      Kernix::Service::Log(Log(), 5,
                           "ClientConnection (client=%1) allowing client with different minor version: Client %2:%3 "
                           "vs Server %4:%5",
                           _clientName, TavWire::MinorOf(req.versionWord), TavWire::SubVersionOf(req.versionWord),
                           TavWire::kMinorVersion, TavWire::kSubVersion);
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      _versionWord = req.versionWord;
   }
   auto reply = std::make_shared<TavWireHandshakeResponse>();
   reply->magic = TavWire::kProtocolMagic;
   reply->result = result;
   reply->versionWord = TavWire::kVersionWord;
   std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(reply.get(), sizeof(*reply))};
   _stream->AsyncWrite(bufs, [self = shared_from_this(), reply, result](const boost::system::error_code& ec) {
      if (ec || result != 0) {
         if (ec) {
            self->Fail(TavError::New(ec, "writing handshake"), "ClientConnection Handshake (client=%1)");
         } else {
            Kernix::Service::Log(Log(), 4, "ClientConnection Handshake (client=%1) refused with result %2",
                                 self->_clientName, result);
            self->Stop();
         }
         return;
      }
      Req next;
      {
         std::lock_guard<std::mutex> g(self->_lock);
         next = std::make_unique<TavWireRequest>();
      }
      self->ReadNext(std::move(next));
   });
}

void ClientConnection::ReadNext(Req req)
{
   if (IsStopping()) {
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
         self->Fail(err, header ? "ClientConnection (client=%1) failed to process header"
                                : "ClientConnection (client=%1) received malformed command");
         return;
      }
      self->ReadNext(std::move(r));
   });
}

void ClientConnection::OnRequestComplete(Req req)
{
   TavError err = req->Validate(Peer());
   if (err) {
      Fail(err, "ClientConnection (client=%1) received malformed command");
      return;
   }
   // The next header is read while this request is handled.
   Req next;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (!_requestPool.empty()) {
         next = std::move(_requestPool.back());
         _requestPool.pop_back();
      }
   }
   if (!next) {
      next = std::make_unique<TavWireRequest>();
   }
   next->Reset();
   const bool terminatesProtocol = req->Command() == TAV_WIRE_PROTOCOL_REMOTE_TUNNEL;
   if (!terminatesProtocol) {
      ReadNext(std::move(next));
   }
   Dispatch(std::move(req));
}

void ClientConnection::FreeRequest(Req req)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_requestPool.size() < 64) {
      _requestPool.push_back(std::move(req));
   }
}

void ClientConnection::Dispatch(Req req)
{
   if (req->RunInline() && !req->CrcMismatch()) {
      Handle(std::move(req));
      return;
   }
   const uint32_t cmd = req->Command();
   auto holder = std::make_shared<Req>(std::move(req));
   auto run = [self = shared_from_this(), holder] { self->Handle(std::move(*holder)); };
   if (cmd == TAV_WIRE_PROTOCOL_REPLICA_START || cmd == TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT ||
       cmd == TAV_WIRE_PROTOCOL_EXTEND_DISK) {
      boost::asio::post(_consolidation, std::move(run));
   } else {
      boost::asio::post(_io, std::move(run));
   }
}

void ClientConnection::Handle(Req req)
{
   TavWireRequest& r = *req;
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
   if (r.CrcMismatch()) {
      HandleBadChecksum(r);
   } else {
      switch (r.Command()) {
      case TAV_WIRE_PROTOCOL_INIT_SESSION:
         HandleInitSession(r);
         break;
      case TAV_WIRE_PROTOCOL_LOGIN:
         HandleLogin(r);
         break;
      case TAV_WIRE_PROTOCOL_FIND_SERVER:
         SendResponse(r.Header(), TavError::NewTav(TavErrorCode::BrokerRequestToServer));
         break;
      case TAV_WIRE_PROTOCOL_REMOTE_TUNNEL:
         HandleRemoteTunnel(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_START:
         HandleReplicaStart(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE:
         HandleUpdate(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE:
         HandleBatchUpdate(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT:
         HandleSnapshot(r);
         break;
      case TAV_WIRE_PROTOCOL_GET_SERVER_STATE:
         HandleGetServerState(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM:
         HandleChecksum(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED:
         HandleGetAllocated(r);
         break;
      case TAV_WIRE_PROTOCOL_REPLICA_UNMAP:
      case TAV_WIRE_PROTOCOL_FULL_SYNC_START:
      case TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE:
      case TAV_WIRE_PROTOCOL_UPDATE_GENERATION:
         HandleDiskCommand(r);
         break;
      case TAV_WIRE_PROTOCOL_EXTEND_DISK:
         HandleExtendDisk(r);
         break;
      default:
         // The file transfers need the instance configuration files, which
         // are not built yet.
         SendResponse(r.Header(), TavError::NewTav(TavErrorCode::NotImplemented)
                                     .Comment("Command %1 is not handled by this server yet",
                                              TavWireCommandName(r.Command())));
         break;
      }
   }
   FreeRequest(std::move(req));
}

void ClientConnection::SendResponse(const TavWireHeader& request, const TavError& err, const uint8_t* body,
                                    uint32_t bodyLength, bool stopAfter, uint64_t sessionId)
{
   if (err.HasFlag(TavErrorFlag::GroupReinit)) {
      Kernix::Service::Log(Log(), 4, "GROUP_REINIT set for group '%1' (Command: %2). (err: %3)", _groupId,
                           TavWireCommandName(request.code), err.Summarize());
      Stop();
      return;
   }
   auto entry = _responses->Take();
   if (err) {
      TavWire::FillErrorBody(entry->errorBody, -1, err.Summarize());
      entry->data = reinterpret_cast<const uint8_t*>(&entry->errorBody);
      entry->dataLength = sizeof(entry->errorBody);
      if (!err.HasFlag(TavErrorFlag::NoWireLog)) {
         TavError copy = err;
         copy.Comment("Converting error to wire failure");
         copy.PrintMessages(Log(), 5);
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
         crc += 1;
      }
      entry->header.checksum = crc;
   }
   entry->answersUpdate = request.code == TAV_WIRE_PROTOCOL_REPLICA_UPDATE;
   if (stopAfter) {
      std::weak_ptr<ClientConnection> weak = weak_from_this();
      entry->sendDone = [weak] {
         if (auto self = weak.lock()) {
            boost::asio::post(self->_io, [self] { self->Stop(); });
         }
      };
   }
   _responses->Queue(std::move(entry));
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

void ClientConnection::HandleLogin(TavWireRequest& req)
{
   TavWireLoginRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   TavError err;
   bool loggedIn;
   {
      std::lock_guard<std::mutex> g(_lock);
      loggedIn = _loggedIn;
   }
   if (loggedIn) {
      err = TavError::NewTav(TavErrorCode::AlreadyLoggedInWire);
   } else if (rec.securityType != TAV_WIRE_SECURITY_JWT) {
      err = TavError::NewTav(TavErrorCode::LoginTypeNotSupported)
               .Comment("Security type %1 (%2)", rec.securityType, TavWireSecurityTypeName(rec.securityType));
   } else {
      // No broker-token verifier is configured in this server: every token
      // is refused, and the client learns nothing about why.
      err = TavError::NewTav(TavErrorCode::LoginDenied);
   }
   err.Comment("ClientConnection (client=%1) failed login attempt", _clientName);
   SendResponse(req.Header(), err, nullptr, 0, true);
}

void ClientConnection::HandleRemoteTunnel(TavWireRequest& req)
{
   bool loggedIn;
   {
      std::lock_guard<std::mutex> g(_lock);
      loggedIn = _loggedIn;
   }
   TavError err = loggedIn ? TavError::New().Comment("Remote tunneling not supported on this connection.")
                           : TavError::NewTav(TavErrorCode::LoginRequired)
                                .Comment("Remote tunnel request requires a login.");
   SendResponse(req.Header(), err, nullptr, 0, true);
}

void ClientConnection::HandleInitSession(TavWireRequest& req)
{
   TavWireInitSessionRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   const std::string groupId = IdText(rec.groupId);
   TavError err;
   {
      std::lock_guard<std::mutex> g(_lock);
      _crcOn = rec.checksumFlag != 0;
      if (_session) {
         err = TavError::New().Comment("A session is already set up on this connection");
      }
   }
   std::shared_ptr<GroupState> state;
   if (!err) {
      state = GroupState::Lookup(groupId);
      if (!state || !state->Handler()) {
         err = TavError::NewTav(TavErrorCode::NoSuchGroup).Comment("Group %1 not registered", groupId);
      }
   }
   if (!err && Fires(ClientConnectionOptions::errorsClientInitError)) {
      err = TavError::New().Comment("STRESS: Failing ProcessSessionInit");
   }
   GroupClientHandler::Session session;
   if (!err) {
      err = state->Handler()->Connect(req.Header().sessionId, session);
      err.Comment("Failed to activate (groupID=%1, sessionID=%2)", groupId, req.Header().sessionId);
   }
   if (err) {
      SendResponse(req.Header(), err, nullptr, 0, true);
      return;
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      _session = state->Handler();
      _sessionId = session.sessionId;
      _sessionToken = session.token;
      _groupId = groupId;
      _loggedIn = true;
   }
   std::vector<uint8_t> body(sizeof(TavWireInitSessionResponse) + session.disks.size() * sizeof(TavWireInitSessionDisk));
   TavWireInitSessionResponse head{};
   head.diskCount = session.disks.size();
   std::memcpy(body.data(), &head, sizeof(head));
   for (size_t i = 0; i < session.disks.size(); ++i) {
      TavWireInitSessionDisk d{};
      TavWire::FillIdField(d.diskId, sizeof(d.diskId), session.disks[i].diskId);
      d.generation = session.disks[i].generation;
      d.sizeBytes = session.disks[i].sizeBytes;
      std::memcpy(body.data() + sizeof(head) + i * sizeof(d), &d, sizeof(d));
   }
   Kernix::Service::Log(Log(), 5, "ClientConnection (%1) set up session %2 for group %3 (%4 bytes, %5)", _clientName,
                        session.sessionId, groupId, body.size(), "Plaintext");
   Kernix::Service::Log(TavLogger::StatsLog(), 5,
                        "TavEvent: eventID=clientConnect groupID=%1 clientAddress=%2 serverAddress=%3", groupId,
                        _clientName, _stream->LocalName());
   SendResponse(req.Header(), TavError::NONE, body.data(), static_cast<uint32_t>(body.size()), false,
                session.sessionId);
}

void ClientConnection::HandleReplicaStart(TavWireRequest& req)
{
   TavWireReplicaStartRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   std::vector<std::string> disks;
   for (uint32_t i = 0; i < rec.diskCount; ++i) {
      TavWireReplicaStartDisk d;
      std::memcpy(&d, req.CommandHeader() + sizeof(rec) + i * sizeof(d), sizeof(d));
      disks.push_back(IdText(d.diskId));
   }
   const std::string label = IdText(rec.instanceLabel);
   TavError err = _session->StartInstance(TokenFor(req.Header()), label, rec.instanceSequence, rec.numFiles, disks);
   for (const auto& d : disks) {
      Kernix::Service::Log(TavLogger::StatsLog(), 5, "TavEvent: eventID=deltaSyncStart groupID=%1 diskID=%2 errorID=%3",
                           _groupId, d, err ? 1 : 0);
   }
   SendResponse(req.Header(), err);
}

TavError ClientConnection::DecompressPayload(TavWireRequest& req, uint32_t compression)
{
   if (compression == kTavWireCompressionNone) {
      return TavError::NONE;
   }
   if (compression != kTavWireCompressionFastLZ) {
      return TavError::NewTav(TavErrorCode::CorruptUpdateData)
         .Comment("Unknown compression type %1 (%2)", compression, TavWireCompressionName(compression));
   }
   thread_local std::vector<uint8_t> source;
   source.assign(req.Payload(), req.Payload() + req.PayloadSize());
   const int n = tav_fastlz_decompress(source.data(), static_cast<int>(source.size()), req.Payload(),
                                       static_cast<int>(req.IoSize()));
   if (n < 0 || static_cast<uint32_t>(n) != req.IoSize()) {
      return TavError::NewTav(TavErrorCode::CorruptUpdateData)
         .Comment("Decompressed %1 bytes instead of %2", n, req.IoSize());
   }
   return TavError::NONE;
}

void ClientConnection::HandleUpdate(TavWireRequest& req)
{
   TavWireUpdateRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   TavError err = DecompressPayload(req, rec.compressionType);
   if (!err) {
      err = _session->Update(TokenFor(req.Header()), IdText(rec.diskId), rec.offset, req.Payload(), req.IoSize());
   }
   SendResponse(req.Header(), err);
}

void ClientConnection::HandleBatchUpdate(TavWireRequest& req)
{
   const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(req.CommandHeader());
   const std::string diskId = IdText(rec->diskId);
   TavError err;
   if (rec->extentCount == 0 || rec->extentCount > TavWire::kMaxBatchExtents) {
      err = TavError::New().Comment("Invalid batch update size: %1", rec->extentCount).SetGroupID(_groupId);
   }
   if (!err) {
      err = DecompressPayload(req, rec->compressionType);
   }
   Kernix::Service::Log(Log(), 7, "Got uncompressed update: %1, %2 (%3)", rec->extentCount, rec->dataLength, diskId);
   const uint64_t token = TokenFor(req.Header());
   uint64_t pos = 0;
   // Validation guarantees the extents add up to the payload.
   for (uint32_t i = 0; !err && i < rec->extentCount; ++i) {
      const TavWireBatchExtent& e = rec->extents[i];
      err = _session->Update(token, diskId, e.offset, req.Payload() + pos, e.length);
      if (err) {
         err.Comment("On issuing IO to backend");
      }
      pos += e.length;
   }
   SendResponse(req.Header(), err);
}

void ClientConnection::HandleGetServerState(TavWireRequest& req)
{
   TavWireGetServerStateRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   std::set<std::string> asked;
   for (uint32_t i = 0; i < rec.diskCount; ++i) {
      asked.insert(IdText(reinterpret_cast<const char*>(req.CommandHeader() + sizeof(rec) + i * TavWire::kIdSize)));
   }
   TavError err = _session->WithGroup(TokenFor(req.Header()), "", false, [&](ActiveGroup& g) {
      std::set<std::string> configured;
      for (const auto& d : g.Disks()) {
         configured.insert(d.diskId);
      }
      if (asked != configured || asked.size() != rec.diskCount) {
         return TavError::NewTav(TavErrorCode::DiskSetMismatch).Comment("Disks asked do not match the group's");
      }
      return TavError::NONE;
   });
   if (err) {
      SendResponse(req.Header(), err);
      return;
   }
   // No instance history is kept yet, and no replica needs a full sync.
   TavWireGetServerStateResponse reply{};
   reply.lastInstanceAge = -1;
   reply.currentInstanceAge = -1;
   reply.diskCount = 0;
   SendResponse(req.Header(), TavError::NONE, reinterpret_cast<const uint8_t*>(&reply), sizeof(reply));
}

void ClientConnection::HandleChecksum(TavWireRequest& req)
{
   TavWireChecksumRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   if (rec.digestType != 1 && rec.digestType != 2) {
      SendResponse(req.Header(), TavError::New().Comment("Invalid value for digestType %1", rec.digestType));
      return;
   }
   const std::string diskId = IdText(rec.diskId);
   std::vector<uint8_t> digests;
   TavError err = _session->WithGroup(TokenFor(req.Header()), diskId, false, [&](ActiveGroup& g) {
      return g.Checksum(diskId, rec.offset, rec.chunkSize, rec.numChunks, rec.digestType, digests);
   });
   SendResponse(req.Header(), err, digests.data(), err ? 0 : static_cast<uint32_t>(digests.size()));
}

void ClientConnection::HandleGetAllocated(TavWireRequest& req)
{
   TavWireGetAllocatedRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   const std::string diskId = IdText(rec.diskId);
   std::vector<uint8_t> bitmap;
   TavError err = _session->WithGroup(TokenFor(req.Header()), diskId, false, [&](ActiveGroup& g) {
      return g.GetAllocated(diskId, rec.offset, rec.chunkSize, rec.numChunks, bitmap);
   });
   SendResponse(req.Header(), err, bitmap.data(), err ? 0 : static_cast<uint32_t>(bitmap.size()));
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
      Kernix::Service::Log(Log(), 7, "Received new TavWireUpdateUnmap message for disk (%1).", diskId);
      err = _session->WithGroup(token, diskId, false,
                                [&](ActiveGroup& g) { return g.Unmap(diskId, rec.offset, rec.length); });
   } else if (cmd == TAV_WIRE_PROTOCOL_UPDATE_GENERATION) {
      err = _session->WithGroup(token, "", true, [](ActiveGroup&) { return TavError::NONE; });
   } else {
      // FULL_SYNC_START and FULL_SYNC_COMPLETE both start with the disk id.
      const std::string diskId = IdText(reinterpret_cast<const char*>(req.CommandHeader()));
      err = _session->WithGroup(token, diskId, false, [&](ActiveGroup& g) {
         if (!g.HasDisk(diskId)) {
            return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
               .Comment("No such replicated disk '%1'", diskId);
         }
         return cmd == TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE ? g.Flush(diskId) : TavError::NONE;
      });
      if (cmd == TAV_WIRE_PROTOCOL_FULL_SYNC_START) {
         Kernix::Service::Log(TavLogger::StatsLog(), 5,
                              "TavEvent: eventID=fullSyncStart groupID=%1 diskID=%2 errorID=%3", _groupId, diskId,
                              err ? 1 : 0);
      }
   }
   SendResponse(req.Header(), err);
}

void ClientConnection::HandleExtendDisk(TavWireRequest& req)
{
   TavWireExtendDiskRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   TavError err = _session->WithGroup(TokenFor(req.Header()), "", true, [&](ActiveGroup& g) {
      for (uint32_t i = 0; i < rec.diskCount; ++i) {
         TavWireExtendDiskEntry e;
         std::memcpy(&e, req.CommandHeader() + sizeof(rec) + i * sizeof(e), sizeof(e));
         TavError one = g.Extend(IdText(e.diskId), e.newSizeBytes);
         if (one) {
            return one;
         }
      }
      return TavError::NONE;
   });
   TavErrorCode::ErrNum code;
   if (err.GetTavCode(code) && (code == TavErrorCode::GroupHasImage || code == TavErrorCode::TaskInProgress ||
                                code == TavErrorCode::InsufficientSpace)) {
      Kernix::Service::Log(Log(), 4, "Converting error (%1) to generic wire error", err.GetBody()->GetCodeString());
      err = TavError::NewTav(TavErrorCode::OperationFailed);
   }
   SendResponse(req.Header(), err);
}

void ClientConnection::HandleSnapshot(TavWireRequest& req)
{
   TavWireReplicaSnapshotRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   TavError err = _session->Snapshot(TokenFor(req.Header()), IdText(rec.diskId), rec.quiescedType,
                                     rec.bytesTransferred);
   SendResponse(req.Header(), err);
}

} // namespace TavServer
