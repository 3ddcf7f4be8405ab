/*
 * Chooses between an installed factory and the built-in implementation each time a sub-workflow is
 * created. One mutex guards both factories, so a replacement swaps the pair as a unit.
 */
#include "server/transport/SyncSubWorkflows.h"

#include <mutex>
#include <string>

#include "server/transport/DeltaSyncWorkflow.h"
#include "server/transport/FullSyncDiskWorkflow.h"

namespace TavTransport {

namespace {

std::mutex gLock;
FullSyncDiskFactory gFullSync;
DeltaSyncFactory gDelta;

} // namespace

Kernix::Ref<SyncWorkflow> CreateFullSyncDiskWorkflow(const FullSyncDiskParams& params)
{
   {
      std::lock_guard<std::mutex> g(gLock);
      if (gFullSync) {
         // The factory runs with gLock held, so it must not call back into this file's functions.
         return gFullSync(params);
      }
   }
   return CreateFullSyncDiskWorkflowImpl(params);
}

Kernix::Ref<SyncWorkflow> CreateDeltaSyncWorkflow(const DeltaSyncParams& params)
{
   {
      std::lock_guard<std::mutex> g(gLock);
      if (gDelta) {
         return gDelta(params);
      }
   }
   return CreateDeltaSyncWorkflowImpl(params);
}

void SetSubWorkflowFactories(FullSyncDiskFactory fullSync, DeltaSyncFactory delta)
{
   std::lock_guard<std::mutex> g(gLock);
   gFullSync = std::move(fullSync);
   gDelta = std::move(delta);
}

} // namespace TavTransport
