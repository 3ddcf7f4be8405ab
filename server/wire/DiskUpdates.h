// DiskUpdates: the disk writes of one connection's REPLICA_UPDATE,
// REPLICA_BATCH_UPDATE and REPLICA_UNMAP requests.
//
// Updates are almost all of a connection's traffic. A validated update
// (decompressed in its payload buffer by the connection when it came
// compressed) is wrapped in pooled disk update buffers over its payload, one
// per extent, and issued to the session's group; the last write to complete
// answers the request and gives its IO memory back. The update buffers and
// the records of the requests in flight come from pools of this unit, which
// keep what a burst grew until ReleaseIdle.
//
// Every buffer of a request is taken before any write is issued, so a short
// pool refuses the whole request (ENOMEM) and nothing of it is written. The
// extents after one the group refuses are not written; the answer carries
// the first error.
//
// An unmap is issued on the thread pool and answered from its completion.
//
// Threads: updates are issued on the thread that completed the request's
// read; completions run on the datastore IO threads. The pools are safe on any
// thread; a request in flight holds its connection (WireCommandContext::
// Hold). Not copyable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/storage/UpdateBuffer.h"
#include "server/wire/LockedObjectPool.h"
#include "server/wire/TavWireRequest.h"
#include "shared/TavError.h"

namespace TavServer {

class WireCommandContext;

class DiskUpdates {
public:
   // connection: the connection that owns this unit and answers its
   // requests. Its update buffers come from a pool of `chunk` blocks at a
   // time, at most `limit` in use.
   DiskUpdates(WireCommandContext& connection, size_t chunk, size_t limit);
   DiskUpdates(const DiskUpdates&) = delete;
   DiskUpdates& operator=(const DiskUpdates&) = delete;

   // The handler of both commands (WireCommandTable): issues every write
   // and returns; the last completion answers and frees the request.
   static void Handle(WireCommandContext& connection, std::unique_ptr<TavWireRequest> req);
   // The handler of REPLICA_UNMAP, answered from the unmap's completion
   // before the handler returns.
   static void Unmap(WireCommandContext& connection, TavWireRequest& req);

   // Gives back the update buffers a burst grew and no write uses.
   void ReleaseIdle() { _buffers.ReleaseIdle(); }

private:
   using Req = std::unique_ptr<TavWireRequest>;
   // One request whose writes are in flight.
   struct DiskBatchUpdateBuffer {
      DiskUpdates* owner = nullptr;
      Req req;
      std::vector<DiskUpdateBuffer*> buffers; // from the update-buffer pool
      std::atomic<uint32_t> outstanding{0};
      std::atomic<bool> failed{false};
      TavError firstError; // written once, by the write that set failed
   };

   void Issue(Req req);
   static void Done(DiskBatchUpdateBuffer* batch, const TavError& err);
   void ReturnBuffers(DiskBatchUpdateBuffer& batch);

   WireCommandContext& _connection;
   LockedObjectPool<DiskUpdateBuffer> _buffers;
   LockedObjectPool<DiskBatchUpdateBuffer> _batches;
};

} // namespace TavServer
