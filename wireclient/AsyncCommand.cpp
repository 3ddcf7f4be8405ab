/*
 * Holds one request to the server and its reply, from building the buffers to running the
 * callbacks, and recycles the memory of such commands. For sending, the payload is optionally
 * compressed and CollectMbufs then fixes length and checksum, so nothing sent may change after
 * that. For receiving, SetResponseHeader must accept the header before a buffer is asked for,
 * because the buffer methods do not check sizes themselves. Request and reply share the header and
 * the payload storage, so the request is gone once a reply is stored. FinishAsyncCommand ends the
 * command once and reports through the completion callback.
 */
#include "wireclient/AsyncCommand.h"

#include <cstring>
#include <new>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavCompressor.h"
#include "wireclient/ZeroExtentBuffer.h"

using Kernix::Service::Log;

namespace {

// A success body kept in the command's own storage (session and state
// replies) or in one its caller provides on demand is never larger than a
// request may be; a peer announcing more is refused instead of being given
// the memory.
constexpr uint64_t kMaxOwnResponse = TavWire::kMaxBatchRequestLength;

// Copies bytes instead of casting the pointer, as a field in the payload need not be aligned for
// its type. The value keeps the host's byte order.
template <class T>
T Read(const uint8_t* p, size_t off)
{
   T v;
   std::memcpy(&v, p + off, sizeof(T));
   return v;
}

template <class T>
void Write(uint8_t* p, size_t off, T v)
{
   std::memcpy(p + off, &v, sizeof(T));
}

// Does not return null, so the text can go straight into a message; an unknown result is logged
// and becomes "unknown".
const char* ResultText(uint32_t result)
{
   const char* text = TavWireResultText(result);
   if (text == nullptr) {
      Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_ERROR, "Unknown TAV wire result: %1",
          result);
      return "unknown";
   }
   return text;
}

} // namespace

AsyncCommand::AsyncCommand(AsyncCommandPool* pool, uint32_t code, uint32_t payloadSize, uint32_t commandId,
                           uint64_t sessionId, uint64_t expectedResponseSize)
   : _pool(pool),
     _code(code),
     _commandId(commandId),
     _sessionId(sessionId),
     _expectedResponseSize(expectedResponseSize),
     _payload(_inline),
     _payloadSize(payloadSize),
     _capacity(kInlinePayload)
{
   // Small payloads stay inside the command and need no allocation. Larger ones get zeroed heap
   // memory, and _payload and _capacity must change together with it.
   if (payloadSize > kInlinePayload) {
      _heap.reset(new uint8_t[payloadSize]());
      _payload = _heap.get();
      _capacity = payloadSize;
   }
}

AsyncCommand::~AsyncCommand() = default;

// The command lives in a pool slot, so the last reference hands it to the pool instead of deleting
// it. Nothing may touch the command after that.
void AsyncCommand::DecRef()
{
   if (DecRefCount() == 0) {
      _pool->Destroy(this);
   }
}

std::string AsyncCommand::ToString() const
{
   std::string base = Kernix::ASPrint("%1 (ID: %2)", GetCommandString(), _commandId);
   // The payload has been replaced by a response body once one arrived.
   const uint8_t* p = _payload;
   switch (_code) {
      case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM: {
         using R = TavWireChecksumRequest;
         return Kernix::ASPrint("%1 [disk: %2, offset: %3, chunkSize: %4, numChunks: %5]", base,
                                TavWire::FieldText(reinterpret_cast<const char*>(p), TavWire::kIdSize),
                                Read<uint64_t>(p, offsetof(R, offset)), Read<uint32_t>(p, offsetof(R, chunkSize)),
                                Read<uint32_t>(p, offsetof(R, numChunks)));
      }
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE: {
         using R = TavWireUpdateRequest;
         return Kernix::ASPrint("%1 [disk: %2, offset: %3, length: %4, cmptype: %5, ulen: %6]", base,
                                TavWire::FieldText(reinterpret_cast<const char*>(p), TavWire::kIdSize),
                                Read<uint64_t>(p, offsetof(R, offset)), Read<uint32_t>(p, offsetof(R, dataLength)),
                                TavWireCompressionName(Read<uint32_t>(p, offsetof(R, compressionType))),
                                Read<uint32_t>(p, offsetof(R, uncompressedLength)));
      }
      case TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE: {
         // The offset is the first extent's.
         using R = TavWireBatchUpdateRequest;
         return Kernix::ASPrint("%1 [disk: %2, offset: %3, length: %4, cmptype: %5, ulen: %6]", base,
                                TavWire::FieldText(reinterpret_cast<const char*>(p), TavWire::kIdSize),
                                Read<uint64_t>(p, offsetof(R, extents)), Read<uint32_t>(p, offsetof(R, extentCount)),
                                TavWireCompressionName(Read<uint32_t>(p, offsetof(R, compressionType))),
                                Read<uint32_t>(p, offsetof(R, uncompressedLength)));
      }
      default: return base;
   }
}

// Allows a body exactly as large as the limit. CollectMbufs repeats the check, since the lengths
// may have changed in between.
TavError AsyncCommand::PreValidate() const
{
   uint64_t body = _payloadSize + _extraHeaderLen + _extraCommandLen;
   uint32_t limit = TavWireMaxRequestLength(_code);
   if (body > limit) {
      TavError err = TavError::New();
      err.Comment("Command Request length %1 exceeds maximum request length (%2), command: %3", body, limit,
                  ToString());
      return err;
   }
   return TavError::NONE;
}

// CompressPayload does not ask this itself, so it is up to its caller.
bool AsyncCommand::IsCompressionSupported() const
{
   return _code == TAV_WIRE_PROTOCOL_REPLICA_UPDATE || _code == TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM ||
          _code == TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE;
}

void AsyncCommand::CompressPayload(TavShared::TavCompressor* compressor)
{
   // Only the extra command data is compressed; the payload record and the extra header go out as
   // they are.
   if (compressor == nullptr || _extraCommand == nullptr || _extraCommandLen == 0) {
      return;
   }
   uint32_t type = 0;
   uint32_t compressedLen = 0;
   // The shared zero buffer is recognised by its address. Its compressed form is looked up by
   // length, so no compression runs for it.
   if (_extraCommand == ZeroExtentBuffer::GetZeroBuffer()) {
      const ZeroExtentBuffer::Buffer& b = ZeroExtentBuffer::Instance().GetCompressed(_extraCommandLen);
      // An entry with all three fields empty means that there is no prepared block of this length.
      // The command then stays as it was and goes out uncompressed.
      if (b.data == nullptr && b.size == 0 && b.compressedSize == 0) {
         Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Unsupported zero buffer extent size %1", _extraCommandLen);
         return;
      }
      _extraCommand = b.data;
      _extraCommandLen = b.compressedSize;
      compressedLen = b.compressedSize;
      type = kTavWireCompressionFastLZ;
   } else {
      // The length is passed as 32 bits, so anything larger is left uncompressed. On a failure
      // neither the length nor the record is changed.
      if (_extraCommandLen > UINT32_MAX ||
          !compressor->Compress(const_cast<uint8_t*>(_extraCommand), static_cast<uint32_t>(_extraCommandLen),
                                compressedLen)) {
         return;
      }
      // Only the length changes; the command goes on sending from the same buffer.
      _extraCommandLen = compressedLen;
      type = static_cast<uint32_t>(compressor->GetType());
   }
   // A split command's record counts its payload in its data length.
   const TavWire::CommandFormat& format = TavWire::FormatOf(_code);
   // The record must describe the data as sent, so length and type are patched into the payload.
   // This has to happen before CollectMbufs, whose checksum covers the payload.
   if (format.split) {
      Write<uint32_t>(_payload, format.countAt, compressedLen);
      Write<uint32_t>(_payload, format.compressionAt, type);
   }
}

TavError AsyncCommand::CollectMbufs(BufferList& buffers, uint32_t& totalBytes)
{
   std::memset(&_header, 0, sizeof(_header));
   _header.commandId = _commandId;
   _header.sessionId = _sessionId;
   _header.code = _code;
   // The list may already hold buffers of other commands. Remembering the start lets a refusal
   // remove just this command's entries.
   size_t first = buffers.size();
   // The entry refers to the header in place, since length and checksum are filled in further
   // down. The command must therefore outlive the send.
   buffers.emplace_back(&_header, sizeof(_header));
   if (_payloadSize != 0) {
      buffers.emplace_back(_payload, _payloadSize);
   }
   if (_extraHeader != nullptr && _extraHeaderLen != 0) {
      buffers.emplace_back(_extraHeader, _extraHeaderLen);
   }
   if (_extraCommand != nullptr && _extraCommandLen != 0) {
      buffers.emplace_back(_extraCommand, _extraCommandLen);
   }
   uint64_t body = _payloadSize + _extraHeaderLen + _extraCommandLen;
   uint32_t limit = TavWireMaxRequestLength(_code);
   if (body > limit) {
      buffers.resize(first);
      TavError err = TavError::New();
      err.Comment("Unexpected command request length %1 exceeds maximum request length (%2), command: %3", body, limit,
                  ToString());
      return err;
   }
   _header.length = static_cast<uint32_t>(body);
   uint32_t crc = TavWire::HeaderCrc(_header);
   // Continues from the header's checksum over the body buffers in the order they are sent; the
   // header entry itself is skipped by starting at first + 1.
   for (size_t i = first + 1; i < buffers.size(); ++i) {
      crc = TavWire::ContinueCrc(crc, buffers[i].data(), buffers[i].size());
   }
   _header.checksum = crc;
   // Adds to the caller's total, so several commands can be collected in one go. A refused command
   // leaves the total unchanged.
   totalBytes += static_cast<uint32_t>(sizeof(_header) + body);
   return TavError::NONE;
}

// Success needs at least the expected size and at most what the target can hold. Every other code,
// including FileExistsIdentical, must come with a body of exactly kErrorBodySize. The header is
// stored only after these checks.
TavError AsyncCommand::SetResponseHeader(const TavWireResponseHeader& header)
{
   if (header.code == static_cast<uint32_t>(TavWireProtocolResult::Success)) {
      if (header.length < _expectedResponseSize) {
         TavError err = TavError::New();
         err.Comment("Unexpected response length for %1", ToString());
         err.Comment("Expected minimum Size %1, got: %2", _expectedResponseSize, header.length);
         return err;
      }
      if ((_external != nullptr && header.length > _externalSize) ||
          (_external == nullptr && header.length > kMaxOwnResponse)) {
         TavError err = TavError::New();
         err.Comment("Response length %1 for %2 exceeds its buffer of %3 bytes", header.length, ToString(),
                     _external != nullptr ? _externalSize : kMaxOwnResponse);
         return err;
      }
   } else if (header.length != TavWire::kErrorBodySize) {
      TavError err = TavError::New();
      err.Comment("Bad error response length for %1: %2", ToString(), header.length);
      return err;
   }
   _header = header;
   return TavError::NONE;
}

// Makes the command's own storage hold size bytes and drops the request payload. Heap memory is
// reused only while _payload points to it, because _capacity describes the storage in use. A
// 9000-byte heap payload thus serves an 8000-byte reply without a new allocation, provided 8000
// exceeds kInlinePayload.
uint8_t* AsyncCommand::OwnStorage(uint64_t size)
{
   if (size <= kInlinePayload) {
      _payload = _inline;
      _capacity = kInlinePayload;
   } else if (!(_heap && _capacity >= size && _payload == _heap.get())) {
      _heap.reset(new uint8_t[size]());
      _payload = _heap.get();
      _capacity = size;
   }
   _payloadSize = size;
   return _payload;
}

// Tries the external buffer first, then the provider, then the own storage. A buffer from the
// provider is remembered as external, so a second call returns it without asking again.
uint8_t* AsyncCommand::GetResponseBuffer(uint64_t size)
{
   if (_external != nullptr) {
      return _external;
   }
   if (_provider) {
      uint8_t* p = _provider(size);
      if (p != nullptr) {
         _external = p;
         _externalSize = size;
         return p;
      }
   }
   return OwnStorage(size);
}

uint8_t* AsyncCommand::GetErrorResponseBuffer(uint64_t size)
{
   // Forgets the caller's buffer, so that an error body does not land among the caller's data and
   // ProcessErrorResponse finds it in _payload.
   _external = nullptr;
   _externalSize = 0;
   return OwnStorage(size);
}

bool AsyncCommand::ChecksumValid()
{
   // A reply without a body is checked by its header alone, and no body pointer is asked for.
   uint32_t received = _header.checksum;
   uint32_t crc = TavWire::HeaderCrc(_header);
   if (_header.length != 0) {
      crc = TavWire::ContinueCrc(crc, GetResponseBody(), _header.length);
   }
   return crc == received;
}

TavError AsyncCommand::ProcessErrorResponse()
{
   Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "TavWireProtocolClient ProcessErrorResponse");
   uint32_t result = _header.code;
   TavError err = TavError::New();
   // With a bad checksum the body cannot be relied on, so it is not read for the message.
   if (result == static_cast<uint32_t>(TavWireProtocolResult::ResponseChecksumInvalid)) {
      err.Comment("Received Protocol Error: %1", ResultText(result));
      return err;
   }
   if (result == static_cast<uint32_t>(TavWireProtocolResult::BrokerRequestToServer)) {
      err.Comment("Received Protocol Error: %1", ResultText(result));
      err.SetCode(TavErrorCode::BrokerRequestToServer);
      return err;
   }
   // The error body sits in the own storage (GetErrorResponseBuffer); its
   // message is terminated here whatever the server sent.
   uint8_t* body = _payload;
   // The body is a 64-bit generation followed by text from byte 8. The last byte is overwritten
   // with zero, so reading the string stops within kErrorBodySize.
   body[TavWire::kErrorBodySize - 1] = 0;
   uint64_t generation = Read<uint64_t>(body, 0);
   std::string message(reinterpret_cast<const char*>(body + 8));
   err.Comment("Received Protocol Error: %1. Gen %2, Additional message: %3", ResultText(result), generation, message);
   // Results that callers must tell apart get their own error code; the others keep the one set by
   // New.
   if (result == static_cast<uint32_t>(TavWireProtocolResult::NewerClientConnected)) {
      err.SetCode(TavErrorCode::GroupRevoked);
   } else if (result == static_cast<uint32_t>(TavWireProtocolResult::GroupRemoved)) {
      err.SetCode(TavErrorCode::GroupRemoved);
   } else if (result == static_cast<uint32_t>(TavWireProtocolResult::DiskNeedsFullSync)) {
      err.SetCode(TavErrorCode::FullSyncRequired);
   }
   return err;
}

// Runs the send callback at most once, whichever thread gets here first. The callback is moved out
// before the call, so what it captured is released when this method returns.
void AsyncCommand::SendComplete()
{
   bool expected = false;
   if (_sendCompleted.compare_exchange_strong(expected, true) && _sendCompletion) {
      SendCompletion cb = std::move(_sendCompletion);
      _sendCompletion = nullptr;
      cb();
   }
}

void AsyncCommand::FinishAsyncCommand(TavError status)
{
   bool expected = false;
   // The first caller wins; a later one, such as a timeout racing with a reply, is logged and
   // ignored.
   if (!_finished.compare_exchange_strong(expected, true)) {
      Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "Spurious callback for commandID: %1 (refCount: %2)", _commandId, GetRefCount());
      return;
   }
   // Ensures that the send callback has been claimed before the completion runs, even when the
   // command fails before its send was reported.
   SendComplete();
   if (status.IsSuccess()) {
      bool crcOk = ChecksumValid();
      if (!crcOk) {
         // Replaces the received code, so that ProcessErrorResponse takes its checksum branch
         // whatever the server claimed.
         _header.code = static_cast<uint32_t>(TavWireProtocolResult::ResponseChecksumInvalid);
      }
      uint32_t result = _header.code;
      // FileExistsIdentical counts as success for the caller, although its body has the error
      // format.
      if (!crcOk || (result != static_cast<uint32_t>(TavWireProtocolResult::Success) &&
                     result != static_cast<uint32_t>(TavWireProtocolResult::FileExistsIdentical))) {
         status = ProcessErrorResponse();
      }
   }
   // Moved into a local, so no member is touched after the callback, which may drop the last
   // reference to this command.
   Completion cb = std::move(_completion);
   _completion = nullptr;
   if (cb) {
      cb(status);
   }
}

// The slots are raw memory of the size of a command; construction takes place in Create.
AsyncCommandPool::AsyncCommandPool(uint32_t initialSlots)
{
   _free.reserve(initialSlots);
   for (uint32_t i = 0; i < initialSlots; ++i) {
      _free.push_back(::operator new(sizeof(AsyncCommand)));
   }
}

AsyncCommandPool::~AsyncCommandPool()
{
   // Only idle slots are left to free, since each live command holds a reference to the pool.
   for (void* p : _free) {
      ::operator delete(p);
   }
}

AsyncCommand* AsyncCommandPool::Create(uint32_t code, uint32_t payloadSize, uint32_t commandId, uint64_t sessionId,
                                       uint64_t expectedResponseSize)
{
   void* slot;
   {
      // The lock covers the free list and the counter; the command is constructed outside it. An
      // empty list is no error, the pool simply grows by one slot.
      std::lock_guard<std::mutex> g(_lock);
      if (_free.empty()) {
         slot = ::operator new(sizeof(AsyncCommand));
      } else {
         slot = _free.back();
         _free.pop_back();
      }
      ++_live;
   }
   IncRef(); // every live command holds its pool
   return new (slot) AsyncCommand(this, code, payloadSize, commandId, sessionId, expectedResponseSize);
}

void AsyncCommandPool::Destroy(AsyncCommand* command)
{
   // The destructor must run before the slot is listed, as another thread may take it at once.
   command->~AsyncCommand();
   {
      std::lock_guard<std::mutex> g(_lock);
      --_live;
      _free.push_back(command);
   }
   // Comes last and after the lock is released, because it may delete the pool together with its
   // mutex.
   DecRef();
}

uint32_t AsyncCommandPool::LiveCount()
{
   // The number may be out of date as soon as the lock is released.
   std::lock_guard<std::mutex> g(_lock);
   return _live;
}
