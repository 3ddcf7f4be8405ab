// FullSyncDiskWorkflow: the full synchronisation of one disk of a group.
//
// The workflow opens the disk's snapshot and hands the disk to the wire
// client's full sync, then answers its requests: which chunks of a region
// the snapshot holds (QueryAllocation), and the copy of each checksum
// region (two ExtentSetCopiers: the snapshot's allocated extents, read and
// sent where the target's checksum differs, and the extents allocated only
// on the target, sent as zeroes). The client reports the end (Complete).
//
// Executor "tfsd-<group>-<disk>" (operation class 3): 2 kOpValidate, 3
// kOpSetup, 901 kDelegateOwned (the client owns the sync until Complete),
// 902 kCompletion, 7 kError, 8 kCanceled. A cancel during 901 reaches the
// client through the delegate's answers, which fail with the cancel's error.
//
// Results, whatever the status: "<disk>-tav.bytesTransferred",
// "<disk>-tav.bytesChecksumMatched", "<disk>-tav.durationUsecs"
// (microseconds).
//
// Region sizes are refused (code 146) unless region size >= checksum region
// size, region size >= 1 MiB, 1 <= checksum region size <= 32 MiB, both are
// multiples of 512 and the region size is a multiple of the checksum region
// size. Any non-zero status opening the snapshot fails the disk, and so does
// a snapshot extent size of 0, or one larger than the transport IO memory
// (a read holds whole extents); any other extent size is copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/core/IoMemoryControl.h"
#include "server/transport/SyncSubWorkflows.h"
#include "server/transport/SyncWorkflow.h"
#include "server/transport/TavProgressManager.h"
#include "shared/MirlSlice.h"
#include "shared/StateExecutor.h"
#include "wireclient/TavWireProtocolClient.h"

namespace TavTransport {

// What one disk's full sync shares with its copiers.
class FullSyncDiskContext : public StateExecutor::StateData {
public:
   static constexpr uint32_t kIoSize = 131072;

   explicit FullSyncDiskContext(const FullSyncDiskParams& params);

   TavError Validate(StateExecutor* ex) override;
   void Complete(StateExecutor*) override {}
   bool Cancel(StateExecutor* ex, TavError reason) override;

   bool IsCanceled() const { return canceled.load(); }
   TavError CancelError();

   UqSyncData* sync = nullptr;
   UqSnapshotHandle* snapshot = nullptr;
   uint32_t ioSize = kIoSize;
   uint64_t diskExtents = 0;
   uint32_t extentSize = 0;
   uint32_t extentsPerMiB = 0; // at least 1: a read is one extent when it is larger
   TavWireType::GroupId groupId;
   UqUuid diskKey{};
   TavWireType::TavWireProtocolClientDisk disk;
   std::string diskName; // the IO-memory tag: empty unless 1 to 63 characters
   Kernix::Ref<TavWireProtocolClient> client;
   uint32_t maxRegions = 0;
   uint64_t regionSize = 0;
   uint64_t checksumRegionSize = 0;
   uint64_t startTime = 0;
   Kernix::Ref<TavProgressReporter> reporter;
   TavTransferStatsCollector* diskStats = nullptr;
   Kernix::Ref<TavServer::IoMemoryControl> memory;
   std::atomic<bool> canceled{false};

private:
   std::mutex _lock;
   TavError _cancelError;
};

Kernix::Ref<SyncWorkflow> CreateFullSyncDiskWorkflowImpl(const FullSyncDiskParams& params);

// ---- the pieces, for tests ----
TavError ValidateRegionSizes(uint64_t regionSize, uint64_t checksumRegionSize);
// The allocation bitmap of [offset, offset + length) from the snapshot's
// extents; expectedBytes gets the part of each extent inside the region.
TavShared::MirlVectorPtr ExtentsToBitmap(const UqExtentSetData* extents, uint64_t offset, uint64_t length,
                                         uint32_t granularity, uint64_t extentSize, uint64_t& expectedBytes);
// The extents holding the set bits of a bitmap over [offset, offset +
// length); the set covers every extent the range touches. Caller owns it.
UqExtentSetData* BitmapToExtents(const Mirl_Vector* bitmap, uint64_t offset, uint64_t length, uint32_t granularity,
                                 uint64_t extentSize);

} // namespace TavTransport
