// TavTransportAdapter: the process's one transport provider ("TavTransport")
// of the data-protection transport library.
//
// It keeps one transport workflow (TransportSyncWorkflow.h) per replication
// group and decides which group may do what with three maps:
//   begun   activation has begun (BeginActivateGroup succeeded)
//   active  activation is complete (CompleteActivateGroup succeeded)
//   busy    an operation of the group is in progress
// A group is in at most one of begun and active; busy holds a second
// reference while an operation runs, so a group runs one operation at a
// time. The transport service calls the four group operations below; the
// library calls sync start and sync cancel for every sync that names the
// provider.
//
//   none   --BeginActivateGroup--> begun   (failure or cancel: none)
//   begun  --CompleteActivateGroup--> active (failure or cancel: none)
//   active --sync / GetServerState--> active (failure or cancel: none)
//   begun or active --DeactivateGroup--> none
//   busy   --DeactivateGroup or library cancel--> the running operation is
//          cancelled; its own completion updates the maps
//
// Guarantees:
//  - Each group operation returns at once and completes exactly once: an
//    accepted one when its workflow finishes it, a refusal on the platform
//    thread pool, never inside the call. Refusals are new errors with the
//    reason ("Group busy", "Shutdown in progress", ...), then the operation
//    ("In BeginActivateGroup", ...) and the group id.
//  - DeactivateGroup reports success whatever happens; its errors are logged
//    as ignored.
//  - Every library sync ends with UqTransport_SyncComplete: status 0 with
//    the workflow's results, or 2 with them; a sync that never started gets
//    a list holding only "tav.error.detailed". Its errors carry the flag
//    on-sync-start. A failed sync or server-state query drops the group from
//    active.
//  - After UnregisterTavTransport every operation is refused with "Shutdown
//    in progress" (deactivation reports success, progress is empty).
//
// Threads: callers may call from any thread; one lock guards the maps, the
// shutdown flag and the syncs' consumer data. It is not held while caller
// completions run, while syncs complete, or while shutdown waits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "server/transport/TransportSync.h"
#include "shared/TavError.h"
#include "platform/kernel/FeatureSwitch.h"
#include "types/TavReplica.h"

namespace TavTransport {

// The platform's feature switch of the source side.
inline constexpr const char* kSourceSideFeature = FEATURE_SWITCH_SOURCE_SIDE;
inline constexpr const char* kProviderName = "TavTransport";

using ActivateCompletion = std::function<void(TavError, const TavTransportGroupOps::ActivateGroupResult&)>;
using ServerStateCompletion = std::function<void(TavError, const TavTransportGroupOps::GetServerStateResult&)>;

void BeginActivateGroup(Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> op, ActivateCompletion completion);
void CompleteActivateGroup(const std::string& groupId, Completion completion);
void DeactivateGroup(const std::string& groupId, Completion completion);
void GetServerState(const std::string& groupId, ServerStateCompletion completion);
// Whether the group's next sync would find no connection to its target:
// the provider holds no activation of the group, or the target (or the
// tunnel to it) closed the connection of the group's idle workflow. False
// while an operation of the group runs or its activation is under way, at
// shutdown, and without a provider.
bool TargetConnectionClosed(const std::string& groupId);
// A new progress object, empty when the group runs no workflow.
Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo> GetProgressInfo(const std::string& groupId);

} // namespace TavTransport

// With the source side's feature switch on: makes the provider, registers it
// with the transport library and starts the IO service pool with ioThreads
// threads and the wire-protocol client library. Off: logs "TavTransport is
// not enabled." and starts nothing. Called once at start-up.
void RegisterTavTransport(uint32_t ioThreads);
// Cancels running workflows, deactivates begun and active ones, waits for
// all, and unregisters the provider. Nothing without a provider. Called once
// at stop, not from a workflow's or the client's threads.
void UnregisterTavTransport();
