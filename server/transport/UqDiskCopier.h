// UqDiskCopier: the delta copy of one disk of a group, and the
// UqDiskCopyCoordinator that all disk copiers of one delta share.
//
// The copier opens the disk's snapshot, asks the transport library region by
// region for the changed extents, reads them into transport IO memory,
// sends each read as one batch update and retires the batch's extents once
// the target acknowledged it. Reads, sends and retires overlap; at most
// `parallelReads` reads and 16 batches (from read completion to retire) are
// outstanding per disk, and at most `transferCapacity` extents wait between
// the query and the reads.
//
// Guarantees:
//  - Only acknowledged batches are retired: the extents of a batch that
//    failed stay changed in the snapshot.
//  - The first error wins; after it nothing new starts, outstanding work
//    runs to its end and the completion carries that error. Cancel records
//    its error the same way.
//  - A read never exceeds 128 extents (the regions of one batch update) nor
//    the read buffer size; a disk's read buffer size below one extent still
//    reads one extent at a time.
//  - Results, whatever the outcome: "<disk>-tav.bytesTransferred",
//    "<disk>-tav.durationUsecs" (microseconds) and "<disk>-tav.readStats".
//
// The coordinator hands out at most 16 buffers at once over all its
// copiers; later requests wait in order and are served, deferred, as
// buffers come back. A request the IO memory cannot serve (no buffer) gives
// its slot back at once and reaches the caller without a buffer.
//
// Threads: library, IO-memory and wire callbacks arrive on their own
// threads; the copier's lock is never held while a batch is handed to the
// wire, while buffers are released or while the completion runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/core/IoMemoryControl.h"
#include "server/transport/SyncWorkflow.h"
#include "server/transport/TavProgressManager.h"
#include "wireclient/TavWireProtocolClient.h"

namespace TavTransport {

class UqDiskCopyCoordinator : public Kernix::ObjectImpl {
public:
   using Callback = std::function<void(void* buffer, bool deferred)>;
   static constexpr uint64_t kSlots = 16;

   // memory: the transport IO memory; null makes every request fail (no
   // buffer).
   explicit UqDiskCopyCoordinator(Kernix::Ref<TavServer::IoMemoryControl> memory);

   // The callback runs exactly once: at once on the caller's thread
   // (deferred false) or later (deferred true); buffer null when the memory
   // gave none.
   void Alloc(const std::string& tag, uint32_t size, Callback callback);
   // REQUIRES: buffer came from Alloc and is released once.
   void Release(void* buffer);

   uint64_t FreeSlots();

private:
   struct Request {
      std::string tag;
      uint32_t size = 0;
      Callback callback;
   };
   void Issue(Request request, bool deferred);
   void GiveBackSlot();

   std::mutex _lock;
   Kernix::Ref<TavServer::IoMemoryControl> _memory;
   uint64_t _free = kSlots;
   std::deque<Request> _waiting;
};

struct UqDiskCopierParams {
   UqSyncData* sync = nullptr;
   TavWireType::GroupId groupId;
   TavWireType::DiskId diskId;
   UqUuid diskKey{};
   Kernix::Ref<TavWireProtocolClient::SyncInterface> syncInterface;
   Kernix::Ref<UqDiskCopyCoordinator> coordinator;
   uint64_t regionSize = 17179869184ull;
   uint32_t readBufferSize = 1048576;
   uint32_t parallelReads = 8;
   uint32_t transferCapacity = 2048;
   Kernix::Ref<TavProgressReporter> reporter;
   TavTransferStatsCollector* stats = nullptr; // may be null; lives with the client
};

Kernix::Ref<SyncWorkflow> CreateUqDiskCopier(const UqDiskCopierParams& params);

} // namespace TavTransport
