// TavWireProtocolClientStream: the byte stream under the replication
// wire-protocol client library. The client connects it, writes every framed
// command as a gather list, reads responses with read-ahead into a cache and
// exact reads, and shuts it down. TavStream is the implementation (plain TCP,
// or through the host's local tunnel agent).
//
// Guarantees:
//  - Every callback is called exactly once, also for calls that are not
//    allowed in the stream's state (those complete with an error, never with
//    an exception).
//  - Connect and shutdown callbacks run on a thread of the platform thread
//    pool, never inside the call that started them. Read and write
//    callbacks run on the stream's own serialised context; a callback that
//    starts the next read or write of the same stream continues there at
//    once.
//  - The stream lives until its last pending operation has finished, even
//    when the client drops its reference earlier.
//
// The client keeps at most one write and one read (exact or read-ahead) in
// flight at a time. Buffers passed to AsyncWrite and the destination of
// AsyncRead stay valid until the callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"
#include "shared/TavWireTCPEndpoint.h"

class TavWireProtocolClientStream : public virtual Kernix::ObjectImpl {
public:
   enum StatCounter { kBytesWritten = 0, kBytesRead = 1 };

   using Callback = std::function<void(TavError)>;
   using IoCallback = std::function<void(TavError, size_t)>;
   using BufferList = std::vector<boost::asio::const_buffer>;

   // Connects to the server: straight over TCP when certificate is empty,
   // otherwise through the local tunnel agent, which is handed the
   // certificate. The certificate text must stay valid until the callback.
   // Allowed only when the stream is idle (never connected, or after a failed
   // connect or a finished shutdown).
   virtual void AsyncConnect(const TavWireTCPEndpoint& server, std::string_view certificate, Callback cb) = 0;

   // Writes every byte of every buffer in order; the callback gets the number
   // of bytes written (all of them on success). The list is copied, the bytes
   // are not.
   virtual void AsyncWrite(const BufferList& buffers, IoCallback cb) = 0;

   // Receives once into the read-ahead cache; the callback gets the number of
   // bytes added (0 when the cache is full).
   virtual void AsyncReadAhead(IoCallback cb) = 0;

   // Bytes now in the read-ahead cache. REQUIRES: no read in flight, or
   // called from a read's callback.
   virtual uint64_t GetCachedBytes() = 0;

   // Copies min(len, cached) bytes out of the cache on the calling thread;
   // with an empty cache it first receives once, blocking without deadline.
   // REQUIRES: no read in flight, or called from a read's callback.
   virtual TavError ReadCache(void* dst, size_t len) = 0;

   // Reads exactly len bytes into dst, first from the cache; the callback gets
   // the number of bytes delivered (fewer only on error).
   virtual void AsyncRead(void* dst, size_t len, IoCallback cb) = 0;

   // Shuts the connection down and closes it; a connect in progress is
   // cancelled first (its own callback then reports the abort).
   virtual void AsyncShutdownAndClose(Callback cb) = 0;

   // Cancels the pending socket operations; they complete with the
   // operation-aborted error. The stream's state does not change.
   virtual void Cancel() = 0;

   // Starts a shutdown whose result is only logged; nothing without a socket.
   virtual void Cleanup() = 0;

   // Returns the counter's value and sets it to 0; 0 for an unknown counter.
   // Safe on any thread.
   virtual uint64_t ResetCounter(StatCounter counter) = 0;

   virtual std::string GetGroupId() = 0;

protected:
   ~TavWireProtocolClientStream() override = default;
};
