// SourceGroupOperations: the factories of a source group's long-running
// operations (activation, deactivation, replica, full sync, reconnect), each
// made by its own unit and installed here while the program loads. A group
// asks for an operation through this table and runs it; an empty factory
// means the operation is not available, and the group does not start it.
//
// Every factory returns an operation not yet run whose done-callback (the
// argument) runs exactly once when it ends, with the operation itself.
//
// Threads: installed before any group exists; read without a lock after.
// The table starts with the server's own operations; tests may replace them.
#pragma once

#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/kernix/Optional.h"
#include "server/lro/TavLro.h"
#include "types/TavReplica.h"

namespace Tav::PolicyEngine {

class SourceReplicationGroup;
enum class EventOrigin : int;

struct SourceGroupOperations {
   using Done = std::function<void(TavServer::TavLro*)>;
   using Make = std::function<Kernix::Ref<TavServer::TavLro>(SourceReplicationGroup*, Done)>;

   Make activate;
   Make deactivate;
   // The label of the replica when the request carried one.
   std::function<Kernix::Ref<TavServer::TavLro>(SourceReplicationGroup*, const Kernix::Optional<std::string>&,
                                                EventOrigin, Done)>
      deltaSync;
   std::function<Kernix::Ref<TavServer::TavLro>(SourceReplicationGroup*, bool fromServer, Done)> fullSync;
   Make reconnect;
   // Aborts a running replica with the reason (5 paused, 8 user abort).
   std::function<void(TavServer::TavLro*, int reason)> abortDeltaSync;
   // The running operation's sync-task information; null: an empty one.
   std::function<Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>(TavServer::TavLro*)> syncTaskInfo;
};

SourceGroupOperations& GetSourceGroupOperations();
// The server's own operations (what the table starts with).
SourceGroupOperations MakeSourceGroupOperations();

} // namespace Tav::PolicyEngine
