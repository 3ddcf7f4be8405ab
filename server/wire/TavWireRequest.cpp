#include "server/wire/TavWireRequest.h"

#include <cstring>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/wire/TavWireRequestOptions.h"
#include "shared/Digest.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

template <class T>
T ReadAt(const uint8_t* p, size_t off)
{
   T v;
   std::memcpy(&v, p + off, sizeof(v));
   return v;
}

bool Fires(const Kernix::Ref<Kernix::StressOption>& opt) { return opt && Kernix::GetRandomStressOptionHit(opt); }

} // namespace

void TavWireRequest::Reset()
{
   ReleasePayload();
   _bufferReady = false;
   _decompressed = false;
   _started = false;
   _stage = Stage::Header;
   std::memset(_headerBytes, 0, sizeof(_headerBytes));
   _header = {};
   _cmdLength = 0;
   _cmdHeaderSize = 0;
   _payloadSize = 0;
   _ioSize = 0;
   _extensionSize = 0;
   _split = false;
   _crcMismatch = false;
   _receivedCrc = 0;
   _computedCrc = 0;
   // A pooled request keeps room for the largest fixed command header; a
   // larger body (a request of up to the length limit) or a payload read
   // without IO memory is given back, not kept for the next request.
   constexpr size_t kKept = sizeof(TavWireTransferFileWithChecksumRequest);
   if (_cmd.capacity() > kKept) {
      std::vector<uint8_t>(kKept).swap(_cmd);
   } else if (_cmd.size() < kKept) {
      _cmd.resize(kKept);
   }
   if (_payload.capacity() != 0) {
      std::vector<uint8_t>().swap(_payload);
   }
}

bool TavWireRequest::WantsPayloadBuffer() const
{
   return _split && !_bufferReady && _ioSize != 0 &&
          (_stage == Stage::Extension || _stage == Stage::Payload || _stage == Stage::Complete);
}

void TavWireRequest::AttachPayload(uint8_t* buffer, PayloadRelease release)
{
   _attached = buffer;
   _release = std::move(release);
   _bufferReady = true;
}

void TavWireRequest::ReleasePayload()
{
   if (_attached != nullptr) {
      uint8_t* b = _attached;
      _attached = nullptr;
      auto release = std::move(_release);
      _release = nullptr;
      if (release) {
         release(b);
      }
   }
}

uint8_t* TavWireRequest::Payload()
{
   if (_attached != nullptr) {
      return _attached;
   }
   if (!_bufferReady) {
      _payload.resize(_ioSize);
      _bufferReady = true;
   }
   return _payload.data();
}

uint32_t TavWireRequest::CompressionType() const
{
   if (!_split) {
      return kTavWireCompressionNone;
   }
   return ReadAt<uint32_t>(_cmd.data(), TavWire::FormatOf(_header.code).compressionAt);
}

uint8_t* TavWireRequest::NextReadBuffer()
{
   switch (_stage) {
      case Stage::Header: return _headerBytes;
      case Stage::CommandHeader: return _cmd.data();
      case Stage::Extension: return _cmd.data() + _cmdHeaderSize;
      case Stage::Payload: return Payload();
      case Stage::Complete: break;
   }
   return nullptr;
}

size_t TavWireRequest::NextReadLength() const
{
   switch (_stage) {
      case Stage::Header: return TavWire::kHeaderSize;
      case Stage::CommandHeader: return _split ? _cmdHeaderSize : _cmdLength;
      case Stage::Extension: return _extensionSize;
      case Stage::Payload: return _payloadSize;
      case Stage::Complete: break;
   }
   return 0;
}

TavError TavWireRequest::ProcessHeader(const PeerState& peer)
{
   std::memcpy(&_header, _headerBytes, sizeof(_header));
   const uint32_t cmd = _header.code;
   const uint32_t limit = TavWireMaxRequestLength(cmd);
   if (_header.length > limit) {
      return TavError::New().Comment("Request length %1 exceeds maximum request length (%2), command: %3",
                                     _header.length, limit, TavWireCommandName(cmd));
   }
   if (_header.length == 0) {
      return TavError::New().Comment("Unexpected request with zero length received for command %1",
                                     TavWireCommandName(cmd));
   }
   // A command that is refused without a session is refused before its body
   // is given memory: a peer that has not set one up cannot make the server
   // hold request-sized buffers for commands it may not send.
   TavError err = CheckSessionRule(peer);
   if (err) {
      return err;
   }
   const uint32_t splitSize = TavWire::SplitHeaderSize(cmd);
   if (splitSize != 0) {
      _split = true;
      _cmdHeaderSize = splitSize;
      if (_header.length < splitSize) {
         return TavError::New().Comment("Malformed %1 command, length %2 instead of %3", TavWireCommandName(cmd),
                                        _header.length, splitSize);
      }
      _payloadSize = _header.length - splitSize;
      _cmdLength = splitSize;
   } else {
      _cmdLength = _header.length;
   }
   if (_cmd.size() < _cmdLength) {
      try {
         _cmd.resize(_cmdLength);
      } catch (const std::bad_alloc&) {
         return TavError::NewErrno(ENOMEM).Comment("Can't allocate %1 bytes for %2 request", _cmdLength,
                                                   TavWireCommandName(cmd));
      }
   }
   return TavError::NONE;
}

TavError TavWireRequest::CheckSessionRule(const PeerState& peer) const
{
   if (peer.hasSession || TavWire::FormatOf(_header.code).beforeSession) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(peer.loggedIn ? TavErrorCode::SessionRequired : TavErrorCode::LoginRequired);
   return err.Comment("Command %1 (%2) came before successful login or session init.", _header.code,
                      TavWireCommandName(_header.code));
}

TavError TavWireRequest::ProcessCommandHeader(const PeerState& peer)
{
   TavError err = CheckSessionRule(peer);
   if (err) {
      return err;
   }
   const uint32_t cmd = _header.code;
   const TavWire::CommandFormat& f = TavWire::FormatOf(cmd);
   _ioSize = ReadAt<uint32_t>(_cmd.data(), f.uncompressedAt);
   if (cmd == TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM && peer.digestExtension) {
      _extensionSize = reinterpret_cast<const TavWireTransferFileWithChecksumRequestEx*>(_cmd.data())->extensionLength;
      if (_extensionSize > _payloadSize) {
         return TavError::New().Comment(
            "Malformed command header - cmdHdrSize (%1) cannot be greater than dataSize (%2)", _extensionSize,
            _payloadSize);
      }
      if (_cmd.size() < _cmdHeaderSize + _extensionSize) {
         _cmd.resize(_cmdHeaderSize + _extensionSize);
      }
      _cmdLength = _cmdHeaderSize + _extensionSize;
      _payloadSize -= _extensionSize;
   }
   // The payload buffer is sized by the record's uncompressed length, so a
   // payload longer than it, or an uncompressed payload of another length,
   // would be read past the buffer or leave part of it unread.
   const uint32_t limit = TavWireMaxRequestLength(cmd);
   if (_ioSize > limit) {
      return TavError::New().Comment("Malformed %1 command, uncompressed length %2 exceeds %3", TavWireCommandName(cmd),
                                     _ioSize, limit);
   }
   if (_payloadSize > _ioSize) {
      return TavError::New().Comment("Malformed %1 command, payload of %2 bytes exceeds its uncompressed length %3",
                                     TavWireCommandName(cmd), _payloadSize, _ioSize);
   }
   const uint32_t compression = ReadAt<uint32_t>(_cmd.data(), f.compressionAt);
   if (compression == kTavWireCompressionNone && _payloadSize != _ioSize) {
      return TavError::New().Comment("Malformed %1 command, uncompressed payload of %2 bytes instead of %3",
                                     TavWireCommandName(cmd), _payloadSize, _ioSize);
   }
   return TavError::NONE;
}

TavError TavWireRequest::Advance(const PeerState& peer)
{
   TavError err;
   switch (_stage) {
      case Stage::Header:
         err = ProcessHeader(peer);
         if (err) {
            return err.Comment("Failed to process header");
         }
         _stage = Stage::CommandHeader;
         return TavError::NONE;
      case Stage::CommandHeader:
         if (!_split) {
            _stage = Stage::Complete;
            return TavError::NONE;
         }
         err = ProcessCommandHeader(peer);
         if (err) {
            return err.Comment("Cannot process command header, command: %1", TavWireCommandName(_header.code));
         }
         _stage = _extensionSize != 0 ? Stage::Extension : (_payloadSize != 0 ? Stage::Payload : Stage::Complete);
         return TavError::NONE;
      case Stage::Extension: _stage = _payloadSize != 0 ? Stage::Payload : Stage::Complete; return TavError::NONE;
      case Stage::Payload: _stage = Stage::Complete; return TavError::NONE;
      case Stage::Complete: break;
   }
   return TavError::New().Comment("Request advanced past its end");
}

TavError TavWireRequest::CheckPayloadInvariants() const
{
   if (_header.code != TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE) {
      return TavError::NONE;
   }
   const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(_cmd.data());
   const uint32_t count = rec->extentCount;
   if (count == 0 || count > TavWire::kMaxBatchExtents) {
      return TavError::NONE; // answered by the batch path, connection kept
   }
   uint64_t sum = 0;
   for (uint32_t i = 0; i < count; ++i) {
      sum += rec->extents[i].length;
   }
   if (sum != _ioSize) {
      return TavError::New().Comment("Malformed %1 command, extents of %2 bytes instead of %3",
                                     TavWireCommandName(_header.code), sum, _ioSize);
   }
   return TavError::NONE;
}

TavError TavWireRequest::Validate(const PeerState& peer)
{
   const uint32_t cmd = _header.code;
   TavError err = CheckSessionRule(peer);
   if (err) {
      return err;
   }
   if (peer.crcOn) {
      _receivedCrc = _header.checksum;
      TavWireHeader copy = _header;
      copy.checksum = 0;
      uint32_t crc = TavWire::HeaderCrc(copy);
      crc = TavWire::ContinueCrc(crc, _cmd.data(), _cmdLength);
      if (_split) {
         crc = TavWire::ContinueCrc(crc, Payload(), _payloadSize);
      }
      if (Fires(TavServer::TavWireRequestOptions::errorsRequestChecksum)) {
         Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING,
                              "Stress option %1: triggering request checksum mismatch", "errors.requestChecksum");
         crc += 1;
      }
      _computedCrc = crc;
      if (crc != _receivedCrc) {
         // Answered with result 9 by the bad-checksum handler, and written
         // by the connection, which knows its client.
         _crcMismatch = true;
         return TavError::NONE;
      }
   }
   if (TavWire::FormatOf(cmd).rule == TavWire::LengthRule::None) {
      return TavError::New().Comment("Received unexpected command %1 (%2)", cmd, TavWireCommandName(cmd));
   }
   uint64_t expected = 0;
   // The length rule is applied to the body as it came: for a split command
   // that is the command header, the extension and the payload.
   const uint64_t length = _header.length;
   if (!TavWire::RequestLengthValid(cmd, _cmd.data(), static_cast<uint32_t>(length), peer.digestExtension, expected)) {
      // RequestLengthValid reads only the fixed record, which _cmd holds.
      return TavError::New().Comment("Malformed %1 command, length %2 instead of %3", TavWireCommandName(cmd), length,
                                     expected);
   }
   err = CheckPayloadInvariants();
   if (err) {
      return err;
   }
   // REPLICA_CHECKSUM from a client without the digest extension is treated
   // as MD5, whatever the record says.
   if (cmd == TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM && !peer.digestExtension) {
      auto* rec = reinterpret_cast<TavWireChecksumRequest*>(_cmd.data());
      rec->digestType = TAV_DIGEST_MD5;
   }
   return TavError::NONE;
}

} // namespace TavServer
