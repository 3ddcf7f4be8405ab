// FullSyncDiskCopyEngine: the data work of one disk's full synchronisation.
// Cuts the disk into regions of regionSize bytes and runs up to maxRegions
// of them at once. Each region asks the source (the delegate) and the
// replica (REPLICA_GET_ALLOCATED) which chunks hold data, skips the region
// when neither does, and otherwise walks it in checksum windows: for every
// window with allocated chunks it fetches the replica's SHA-512 digests
// (REPLICA_CHECKSUM) and hands the window to the delegate, which sends the
// chunks that differ. Up to the sync's windowsInFlight windows of a region
// are at the delegate at once, so the next window's digests and reads go
// out while the acknowledgements of the one before are still on their way;
// windows are retired strictly in order, so what a region counts as copied
// is a prefix of windows that ended without error. After a window fails no
// window of its region starts, and the region ends (with the first failure)
// only once every window it started has ended. The engine reports the first
// region failure once the running regions have ended, and starts no region
// after a failure.
//
// TavFullSyncStateContext is what the full sync of one disk shares between
// its machine and its regions; its byte counters change only by atomic
// additions.
#pragma once

#include <atomic>
#include <functional>

#include "shared/StateExecutor.h"
#include "wireclient/TavWireProtocolClient.h"
#include "wireclient/TavWireProtocolStats.h"

class TavWireProtocolClientImpl;

class TavFullSyncStateContext : public StateExecutor::StateData {
public:
   TavFullSyncStateContext(TavWireProtocolClientImpl* client, TavWireProtocolClient::FullSyncSpec* spec);
   TavError Validate(StateExecutor* ex) override;
   void Complete(StateExecutor* ex) override;

   Kernix::Ref<TavWireProtocolClientImpl> client;
   Kernix::Ref<TavWireProtocolClient::FullSyncSpec> spec;
   Tav_DiskUUID diskUuid{};
   uint64_t nextRegionOffset; // under the engine's lock
   std::atomic<uint64_t> bytesChecksummed{0};
   std::atomic<uint64_t> bytesTransferred{0};
   TavTransferStatsCollector* collector = nullptr;
};

class FullSyncDiskCopyEngine : public Kernix::ObjectImpl {
public:
   static Kernix::Ref<FullSyncDiskCopyEngine> Create(TavFullSyncStateContext* context,
                                                     std::function<void(TavError)> completion);
   // Starts the first regions; the completion runs once, on a thread-pool
   // thread, when no region runs and none can start.
   virtual void Start() = 0;

protected:
   ~FullSyncDiskCopyEngine() override = default;
};
