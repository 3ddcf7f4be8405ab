// ResponseQueue: the responses of one connection on their way to the stream.
//
// Responses to REPLICA_UPDATE are coalesced: they leave together once
// `maxResponses` of them are pending or `flushMs` after the first of them was
// queued, whichever comes first. Any other response forces an immediate
// write of everything pending. At most one gathered write is in flight, so
// the responses of one write leave in queue order.
//
// Threads: Queue, Stop and the completions may run on any thread; the queue
// has its own lock, which is never held while an entry's send completion or
// the writer runs. Every entry's send completion runs exactly once: after its
// bytes were written, when its write failed, or when the queue is stopped.
//
// Entries come from the queue's own pool, so a steady stream of responses
// allocates nothing once the pool has grown; the pool's limit bounds the
// entries taken and not yet freed.
//
// Not copyable: it owns its entries and timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/wire/LockedObjectPool.h"
#include "shared/TavError.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

struct ResponseEntry {
   TavWireResponseHeader header{};
   TavWireErrorBody errorBody{};
   const uint8_t* data = nullptr; // the body: errorBody, body below, or a caller's buffer
   uint32_t dataLength = 0;
   std::vector<uint8_t> body; // a reply body owned by the entry
   std::function<void()> sendDone;
   bool answersUpdate = false;
};

class ResponseQueue : public std::enable_shared_from_this<ResponseQueue> {
public:
   using WriteDone = std::function<void(TavError)>;
   // Issues one gathered write of the buffers and calls done once.
   using Writer = std::function<void(const std::vector<boost::asio::const_buffer>&, WriteDone)>;
   // Told of a failed write (the connection then stops).
   using WriteFailed = std::function<void(TavError)>;

   // netQueue: the sender runs on the process's network completion work
   // queue once the work queues exist; otherwise (and without it) on io.
   // The entry pool grows by poolChunk entries up to poolLimit in use.
   ResponseQueue(boost::asio::io_context& io, Writer writer, WriteFailed failed, unsigned maxResponses,
                 unsigned flushMs, bool netQueue = false, size_t poolChunk = 64,
                 size_t poolLimit = LockedObjectPool<ResponseEntry>::kNoLimit);
   ~ResponseQueue();
   ResponseQueue(const ResponseQueue&) = delete;
   ResponseQueue& operator=(const ResponseQueue&) = delete;

   // Replaces the write-failure callback (set once the owner can hand out
   // a weak reference to itself).
   void SetWriteFailed(WriteFailed failed);

   // A zeroed entry to fill and hand to Queue, or null when the pool has
   // none left.
   std::unique_ptr<ResponseEntry> Take();
   // Queues the entry for sending. After Stop the entry is freed at once.
   // REQUIRES: the queue is owned by a shared_ptr (the timer and writes
   // hold references).
   void Queue(std::unique_ptr<ResponseEntry> entry);
   // Frees every pending entry and refuses later ones; an in-flight write
   // still completes and frees its own entries.
   void Stop();

   // Gathered writes issued so far (tests and statistics).
   uint64_t WritesIssued() const;
   // Header-plus-body bytes whose write completed.
   uint64_t BytesWritten() const;

private:
   void StartSendLocked(std::unique_lock<std::mutex>& lock);
   void QueueSender();
   void Send();
   void OnWritten(TavError err);
   void ArmTimerLocked();
   void OnTimer(uint64_t generation);
   void Free(std::unique_ptr<ResponseEntry> entry);

   boost::asio::io_context& _io;
   Writer _writer;
   WriteFailed _failed;
   const unsigned _maxResponses;
   const unsigned _flushMs;
   const bool _netQueue;

   mutable std::mutex _lock;
   bool _stopping = false;
   // A vector, not a deque: an idle connection's empty queue holds no block.
   std::vector<std::unique_ptr<ResponseEntry>> _pending;
   std::vector<std::unique_ptr<ResponseEntry>> _inFlight;
   unsigned _flushNow = 0;
   bool _writing = false;
   boost::asio::steady_timer _timer;
   bool _timerArmed = false;
   uint64_t _timerGeneration = 0;
   uint64_t _writes = 0;
   uint64_t _bytesWritten = 0;
   LockedObjectPool<ResponseEntry> _entries;
};

} // namespace TavServer
