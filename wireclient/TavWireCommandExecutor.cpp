#include "wireclient/TavWireCommandExecutor.h"

#include <cstring>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/TavLogger.h"

using Kernix::Ref;
using Kernix::Service::Log;
using Kernix::Service::ScopedLogContext;

namespace {

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

} // namespace

TavWireCommandExecutor::TavWireCommandExecutor(TavWireProtocolClientStream* stream, const TavWireType::GroupId& group,
                                               bool compressionWanted, TavWireType::WireProtocolClientConfig* config)
   : _stream(stream),
     _groupId(group),
     _compressionWanted(compressionWanted),
     _commandManager(new AsyncCommandManager(stream, config))
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor constructor");
}

TavWireCommandExecutor::~TavWireCommandExecutor()
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor destructor");
   _stream->Cleanup();
}

void TavWireCommandExecutor::Cancel()
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Attempting to cancel current operation");
   _stream->Cancel();
}

void TavWireCommandExecutor::Post(Completion completion, TavError err)
{
   Kernix::System::GetThreadPool()->Queue([c = std::move(completion), err]() mutable { c(err); });
}

void TavWireCommandExecutor::FinishCommand(Completion completion, TavError err, bool deferred)
{
   if (err.IsTavCode(TavErrorCode::GroupRevoked) || err.IsTavCode(TavErrorCode::GroupRemoved)) {
      _sessionId = 0;
   }
   if (deferred) {
      Post(std::move(completion), err);
   } else {
      completion(err);
   }
}

void TavWireCommandExecutor::ConnectToServer(const TavWireTCPEndpoint& endpoint, std::string_view securityToken,
                                             Completion completion)
{
   std::string text = TavWireTCPEndpointToString(endpoint);
   Log(L(), Kernix::Service::Logger::LEVEL_INFO, "Connecting to %1 for group %2", text, _groupId.ToString());
   uint8_t expected = 0;
   if (!_connectStarted.compare_exchange_strong(expected, 1)) {
      TavError err = TavError::New();
      err.Comment("ConnectToServer connection already in progress");
      Post(std::move(completion), err);
      return;
   }
   Ref<TavWireCommandExecutor> self(this);
   _stream->AsyncConnect(endpoint, securityToken, [self, c = std::move(completion), text](TavError err) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      if (err.IsSuccess()) {
         Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "AsyncConnect succeeded");
         self->_connected = 1;
      } else {
         err.Comment("ConnectToServer failed call to AsyncConnect");
         err.Comment("Endpoint: %1", text);
         self->_connectStarted = 0;
      }
      c(err);
   });
}

void TavWireCommandExecutor::SendHandshakeRequest(Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor SendHandshakeRequest");
   if (_connected == 0) {
      TavError err = TavError::New();
      err.Comment("Handshake requires connection");
      FinishCommand(std::move(completion), err, true);
      return;
   }
   TavWireHandshakeRequest req{TavWire::kProtocolMagic, TavWire::kMajorVersion, TavWire::kVersionWord};
   std::memcpy(_handshakeBuffer, &req, sizeof(req));
   Ref<TavWireCommandExecutor> self(this);
   _writeBuffers.clear();
   _writeBuffers.emplace_back(_handshakeBuffer, sizeof(_handshakeBuffer));
   _stream->AsyncWrite(_writeBuffers, [self, c = std::move(completion)](TavError err, size_t) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      if (err.IsSuccess()) {
         self->ReadHandshakeResponse(std::move(c));
         return;
      }
      err.Comment("SendHandshakeRequest failed");
      self->FinishCommand(std::move(c), err, false);
   });
}

void TavWireCommandExecutor::ReadHandshakeResponse(Completion completion)
{
   Ref<TavWireCommandExecutor> self(this);
   _stream->AsyncRead(_handshakeBuffer, sizeof(_handshakeBuffer),
                      [self, c = std::move(completion)](TavError err, size_t) mutable {
                         ScopedLogContext ctx("groupID", self->_groupId.ToString());
                         if (err.IsSuccess()) {
                            err = self->ProcessHandshakeResponse();
                         } else {
                            err.Comment("ReadHandshakeResponse failed");
                         }
                         self->FinishCommand(std::move(c), err, false);
                      });
}

TavError TavWireCommandExecutor::ProcessHandshakeResponse()
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor ProcessHandshakeResponse");
   TavWireHandshakeResponse resp;
   std::memcpy(&resp, _handshakeBuffer, sizeof(resp));
   if (resp.magic != TavWire::kProtocolMagic) {
      TavError err = TavError::New();
      err.Comment("Handshake failed: incorrect protocol magic: %1", resp.magic);
      return err;
   }
   if (resp.result != static_cast<uint32_t>(TavWireProtocolResult::Success)) {
      const char* text = TavWireResultText(resp.result);
      if (text == nullptr) {
         Log(L(), Kernix::Service::Logger::LEVEL_ERROR, "Unknown TAV wire result: %1", resp.result);
         text = "unknown";
      }
      TavError err = TavError::New();
      err.Comment("Handshake Failed: %1", text);
      return err;
   }
   _serverVersion = resp.versionWord;
   uint32_t minor = TavWire::MinorOf(resp.versionWord);
   if (!TavWire::MinorAccepted(minor)) {
      TavError err = TavError::New();
      err.Comment("Handshake failed: unknown server minor ver %1:%2, client ver %3:%4",
                  TavWire::SubVersionOf(resp.versionWord), minor, TavWire::kSubVersion, TavWire::kMinorVersion);
      return err;
   }
   _minorAtLeast16 = minor >= 16;
   _compressionSupported = minor >= 4;
   bool on = _compressionWanted && _compressionSupported;
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Compression enabled for group %1: %2", _groupId.ToString(),
       on ? "Yes" : "No");
   _commandManager->EnableCompression(on);
   return TavError::NONE;
}

void TavWireCommandExecutor::Disconnect(Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor Disconnect");
   uint8_t expected = 1;
   if (!_connected.compare_exchange_strong(expected, 0)) {
      TavError err = TavError::New();
      err.Comment("Disconnect has no connection");
      Post(std::move(completion), err);
      return;
   }
   Ref<TavWireCommandExecutor> self(this);
   _stream->AsyncShutdownAndClose([self, c = std::move(completion)](TavError err) mutable {
      ScopedLogContext ctx("groupID", self->_groupId.ToString());
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "AsyncShutdownAndClose complete");
      self->_connectStarted = 0;
      c(err);
   });
}

AsyncCommand* TavWireCommandExecutor::PrepareAsyncCommand(uint32_t code, uint64_t payloadSize,
                                                          uint64_t expectedReplySize, Completion& completion,
                                                          uint8_t*& payload)
{
   if (_connected == 0) {
      TavError err = TavError::New();
      err.Comment("Valid connection required to issue commands");
      FinishCommand(std::move(completion), err, true);
      return nullptr;
   }
   uint32_t version = _serverVersion;
   if (version != kNoServerVersion) {
      uint32_t minor = version & 0xFFFFFFu;
      if (minor < TavWire::FormatOf(code).minServerMinor) {
         TavError err = TavError::New();
         err.Comment("Command %1 not supported", TavWireCommandName(code));
         FinishCommand(std::move(completion), err, true);
         return nullptr;
      }
   }
   if (payloadSize > UINT32_MAX) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Command %1 payload of %2 bytes is too large", TavWireCommandName(code), payloadSize);
      FinishCommand(std::move(completion), err, true);
      return nullptr;
   }
   AsyncCommand* cmd =
      _commandManager->CreateAsyncCommand(code, static_cast<uint32_t>(payloadSize), _sessionId, expectedReplySize);
   payload = cmd->GetRequestBuffer();
   return cmd;
}

void TavWireCommandExecutor::Issue(AsyncCommand* command, const char* failureComment, Completion completion,
                                   std::function<TavError(AsyncCommand*)> decode)
{
   Ref<TavWireCommandExecutor> self(this);
   _commandManager->QueueCommand(
      command, [self, command, failureComment, c = std::move(completion), d = std::move(decode)](TavError err) mutable {
         ScopedLogContext ctx("groupID", self->_groupId.ToString());
         if (err) {
            err.Comment(failureComment);
         } else if (d) {
            err = d(command);
         }
         self->FinishCommand(std::move(c), err, false);
      });
}
