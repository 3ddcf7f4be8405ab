// AsyncCommand: one pipelined request of the wire client with its response.
//
// A command holds the request header, its fixed payload (inline up to 344
// bytes), up to two caller-owned buffers sent after the payload (extra
// header data, then extra command data: the update data), and the buffers
// the response body is read into. It frames itself for a gathered write,
// checks its response's length and CRC, turns an error response into a
// TavError, may compress its update data in place, and calls its
// completion exactly once.
//
// Commands come from a pool (AsyncCommandPool) and go back to it when their
// last reference goes. The caller-owned buffers, the external response
// buffer and a provider's buffer must stay valid until the completion has
// run; the command never owns them.
//
// Threads: built and queued by one thread, then touched by the stream's
// write and read completions and by thread-pool tasks that fail commands;
// the send-completed and finished flags are atomic, so the send notice and
// the completion each happen once however these race.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/intrusive/set.hpp>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"
#include "shared/TavWireFormat.h"

class AsyncCommandPool;
namespace TavShared {
class TavCompressor;
}

class AsyncCommand : public Kernix::ObjectImpl,
                     public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>> {
public:
   static constexpr size_t kInlinePayload = 344;

   using Completion = std::function<void(TavError)>;
   using SendCompletion = std::function<void()>;
   using BufferProvider = std::function<uint8_t*(uint64_t size)>;
   using BufferList = std::vector<boost::asio::const_buffer>;

   AsyncCommand(AsyncCommandPool* pool, uint32_t code, uint32_t payloadSize, uint32_t commandId, uint64_t sessionId,
                uint64_t expectedResponseSize);
   AsyncCommand(const AsyncCommand&) = delete;
   AsyncCommand& operator=(const AsyncCommand&) = delete;

   // Goes back to the pool at the last reference.
   void DecRef() override;
   std::string ToString() const override;

   uint32_t GetCommandCode() const { return _code; }
   uint32_t GetCommandId() const { return _commandId; }
   // The payload the executor encodes; zero when handed out.
   uint8_t* GetRequestBuffer() { return _payload; }
   uint64_t GetPayloadSize() const { return _payloadSize; }
   void SetExtraHeaderData(const void* data, uint64_t len)
   {
      _extraHeader = static_cast<const uint8_t*>(data);
      _extraHeaderLen = len;
   }
   void SetExtraCommandData(const void* data, uint64_t len)
   {
      _extraCommand = static_cast<const uint8_t*>(data);
      _extraCommandLen = len;
   }
   // A caller-owned buffer of `size` bytes for the success body. A success
   // body longer than it is refused (the connection fails), never written.
   void SetExternalResponseBuffer(void* data, uint64_t size)
   {
      _external = static_cast<uint8_t*>(data);
      _externalSize = size;
   }
   // Asked for a buffer of the body's size when a success body arrives; it
   // must return one of at least that size.
   void SetResponseBufferProvider(BufferProvider p) { _provider = std::move(p); }
   void SetSendCompletion(SendCompletion cb) { _sendCompletion = std::move(cb); }
   void SetCompletion(Completion cb) { _completion = std::move(cb); }

   const char* GetCommandString() const { return TavWireCommandName(_code); }

   // ---- used by the pipeline ----
   TavError PreValidate() const;
   bool IsCompressionSupported() const;
   // REQUIRES: the command is not yet framed. A null compressor does nothing.
   void CompressPayload(TavShared::TavCompressor* compressor);
   // Fills the header and appends this command's buffers; on error removes
   // what it appended.
   TavError CollectMbufs(BufferList& buffers, uint32_t& totalBytes);
   TavError SetResponseHeader(const TavWireResponseHeader& header);
   const TavWireResponseHeader& GetHeader() const { return _header; }
   uint8_t* GetResponseBuffer(uint64_t size);
   uint8_t* GetErrorResponseBuffer(uint64_t size);
   // The success body (the external buffer or the own storage).
   const uint8_t* GetResponseBody() const { return _external ? _external : _payload; }
   uint64_t GetResponseLength() const { return _header.length; }
   bool ChecksumValid();
   TavError ProcessErrorResponse();
   void SendComplete();
   void FinishAsyncCommand(TavError status);
   // Re-arms the command for queueing (the pipeline calls it first).
   void ClearFinished() { _finished.store(false, std::memory_order_seq_cst); }

private:
   friend class AsyncCommandPool;
   ~AsyncCommand() override;
   uint8_t* OwnStorage(uint64_t size);

   AsyncCommandPool* _pool;
   uint32_t _code;
   uint32_t _commandId;
   uint64_t _sessionId;
   std::atomic<bool> _sendCompleted{false};
   SendCompletion _sendCompletion;
   Completion _completion;
   std::atomic<bool> _finished{false};
   uint64_t _expectedResponseSize;
   TavWireHeader _header{};
   uint8_t _inline[kInlinePayload] = {};
   uint8_t* _payload;
   std::unique_ptr<uint8_t[]> _heap;
   uint64_t _payloadSize;
   uint64_t _capacity;
   uint8_t* _external = nullptr;
   uint64_t _externalSize = 0;
   BufferProvider _provider;
   const uint8_t* _extraHeader = nullptr;
   uint64_t _extraHeaderLen = 0;
   const uint8_t* _extraCommand = nullptr;
   uint64_t _extraCommandLen = 0;
};

struct AsyncCommandIdKey {
   using type = uint32_t;
   uint32_t operator()(const AsyncCommand& c) const { return c.GetCommandId(); }
};
using AsyncCommandSet = boost::intrusive::set<AsyncCommand, boost::intrusive::key_of_value<AsyncCommandIdKey>>;

// The pool of command slots of one pipeline. Its own lock is taken only to
// hand out and take back slots, never while calling out. Reference counted:
// every live command holds it, so it outlives its commands.
class AsyncCommandPool : public Kernix::ObjectImpl {
public:
   explicit AsyncCommandPool(uint32_t initialSlots);
   AsyncCommandPool(const AsyncCommandPool&) = delete;
   AsyncCommandPool& operator=(const AsyncCommandPool&) = delete;

   AsyncCommand* Create(uint32_t code, uint32_t payloadSize, uint32_t commandId, uint64_t sessionId,
                        uint64_t expectedResponseSize);
   void Destroy(AsyncCommand* command);
   uint32_t LiveCount();

protected:
   ~AsyncCommandPool() override;

private:
   std::mutex _lock;
   std::vector<void*> _free;
   uint32_t _live = 0;
};
