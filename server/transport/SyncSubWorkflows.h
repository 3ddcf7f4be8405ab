// The sub-workflows a group's transport workflow runs for a sync: one
// full-sync disk workflow per disk of a full sync, one delta sync workflow
// for a delta (SyncWorkflow.h gives their contract).
// (FullSyncDiskWorkflow.h and DeltaSyncWorkflow.h describe them). A skipped
// full sync ("tav.fullsync.skip") needs neither. Tests put their own
// sub-workflows in with SetSubWorkflowFactories.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/transport/SyncWorkflow.h"
#include "server/transport/TavProgressManager.h"
#include "server/transport/TransportSync.h"
#include "wireclient/TavWireProtocolClient.h"

namespace TavTransport {

struct FullSyncDiskParams {
   UqSyncData* sync = nullptr;
   TavWireType::GroupId groupId;
   UqUuid diskKey{};
   TavWireType::TavWireProtocolClientDisk disk;
   Kernix::Ref<TavWireProtocolClient> client;
   uint32_t maxRegions = 0;
   uint64_t regionSize = 0;
   uint64_t checksumRegionSize = 0;
   Kernix::Ref<TavProgressReporter> reporter;
};

struct DeltaSyncParams {
   Kernix::Ref<SyncOp> op;
   std::vector<TavWireType::TavWireProtocolClientDisk>* disks = nullptr; // the workflow's, outlives the delta
   Kernix::Ref<TavWireProtocolClient> client;
   Kernix::Ref<TavProgressManager> progress;
   uint32_t fileCopyBufferSize = 0;
};

Kernix::Ref<SyncWorkflow> CreateFullSyncDiskWorkflow(const FullSyncDiskParams& params);
Kernix::Ref<SyncWorkflow> CreateDeltaSyncWorkflow(const DeltaSyncParams& params);

using FullSyncDiskFactory = std::function<Kernix::Ref<SyncWorkflow>(const FullSyncDiskParams&)>;
using DeltaSyncFactory = std::function<Kernix::Ref<SyncWorkflow>(const DeltaSyncParams&)>;
// Empty functions restore the built-in ones. For tests.
void SetSubWorkflowFactories(FullSyncDiskFactory fullSync, DeltaSyncFactory delta);

} // namespace TavTransport
