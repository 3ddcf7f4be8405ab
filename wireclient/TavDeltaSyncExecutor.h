// TavDeltaSyncExecutor: one delta replication of an activated group. Opens
// the instance (REPLICA_START), lets the caller's delegate send the
// instance's files and every disk's changed extents (all disks at once),
// seals each disk that succeeded with REPLICA_SNAPSHOT carrying the bytes
// acknowledged for it, and reports once, on a thread-pool thread.
//
// Only the first error of a run is reported. A delegate may cancel the
// delta through any disk interface while files or disks are being copied;
// the delta then waits for the disks handed out (at most the state
// machine's cancel time-out) and reports. Once it has reported, no further
// REPLICA_SNAPSHOT of that delta is sent: a late one could seal the
// caller's next instance.
#pragma once

#include <functional>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"
#include "wireclient/TavWireProtocolClient.h"

class TavWireProtocolClientImpl;

class TavDeltaSyncExecutor : public Kernix::ObjectImpl {
public:
   static Kernix::Ref<TavDeltaSyncExecutor> Create(TavWireProtocolClientImpl* client,
                                                   TavWireProtocolClient::DeltaSyncSpec* spec,
                                                   std::function<void(TavError)> completion);
   // Queues the start and returns at once.
   virtual void Sync() = 0;

protected:
   ~TavDeltaSyncExecutor() override = default;
};
