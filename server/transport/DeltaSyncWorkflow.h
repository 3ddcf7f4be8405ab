// DeltaSyncWorkflow: one delta synchronisation of a group, the only
// sub-workflow of the group's transport workflow for a delta.
//
// It reads the sync's instance label and sequence (both required: without
// them nothing reaches the target), then hands the exchange to the wire
// client's delta, answering the client's requests as they come: every
// configuration file of the snapshot through one UqFileCopier each, all at
// once; then each disk the client asks for through one UqDiskCopier. The
// copiers' numeric results are summed into the workflow's results. A failed
// file copy does not stop the others; the file phase reports the first
// error once all have ended. Disk copy failures reach the client, which
// decides.
//
// Executor "tds-<group>" (operation class 4): 3 kOpSetup, 1101
// kDelegateOwned (waits for the client's delta), 1102 kCompletion, 7
// kError, 8 kCanceled. A cancel while the client owns the delta cancels
// every running copier with the cancel's error; disks asked for afterwards
// are refused with it. The completion runs once, on its own work item.
#pragma once

#include "platform/kernix/Object.h"
#include "server/transport/SyncSubWorkflows.h"
#include "server/transport/SyncWorkflow.h"

namespace TavTransport {

Kernix::Ref<SyncWorkflow> CreateDeltaSyncWorkflowImpl(const DeltaSyncParams& params);

} // namespace TavTransport
