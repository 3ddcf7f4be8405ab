// TavFullSyncExecutor: the full synchronisation of one disk. Tells the
// server a full sync begins (FULL_SYNC_START), copies the disk region by
// region (FullSyncDiskCopyEngine), tells the server it has ended
// (FULL_SYNC_COMPLETE with the bytes compared and sent) and hands the
// outcome to the sync spec's delegate, exactly once.
//
// FULL_SYNC_COMPLETE is sent only after a copy that succeeded: the server
// takes it as "the replica now equals the source", so after a failed copy
// the disk keeps needing a full sync. A spec that breaks the region rules,
// names an invalid disk, has no chunk size or no parallel region sends
// nothing and fails with code 146.
#pragma once

#include "platform/kernix/Object.h"
#include "wireclient/TavWireProtocolClient.h"

class TavWireProtocolClientImpl;

class TavFullSyncExecutor : public Kernix::ObjectImpl {
public:
   static Kernix::Ref<TavFullSyncExecutor> Create(TavWireProtocolClientImpl* client,
                                                  TavWireProtocolClient::FullSyncSpec* spec);
   virtual void Sync() = 0;

protected:
   ~TavFullSyncExecutor() override = default;
};
