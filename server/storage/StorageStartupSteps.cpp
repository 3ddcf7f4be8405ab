// The storage layer's rows of the server's start-up and shutdown sequences.

#include "server/core/CoreLog.h"
#include "server/core/StartupSequence.h"
#include "server/db/DbServices.h"
#include "server/storage/AsyncCombineRegistry.h"
#include "server/storage/GroupState.h"
#include "server/storage/HvkEventListener.h"
#include "server/storage/ObjectStoreNamespace.h"

namespace {

using namespace TavServer;

// Before the group databases are read: their stored times are kept from
// lying ahead of their group's clock.
const StartupStepRegistration sTimeCorrection(
   StartupStep::GroupDbLayer,
   [](StartupContext&) {
      DbServices::Hooks hooks = DbServices::Get();
      hooks.ensureNotInFuture = &EnsureGroupTimeNotInFuture;
      // The service directories on object-store datastores are namespace
      // objects, listed and deleted through the object-store clients.
      hooks.deleteNamespaceObject = &DeleteNamespaceObject;
      hooks.findClusterObjects = &FindClusterObjects;
      hooks.queryConfigNBoxs = &QueryConfigNBoxs;
      DbServices::Install(hooks);
      return StepOutcome::Continue();
   },
   -10);

// The kernel's "tav" event channel; the mirror driver's requests and its end
// of copy arrive there.
const StartupStepRegistration sKernelEventListener(StartupStep::KernelEventListener, [](StartupContext&) {
   TavError err = HvkEventListener::Create();
   if (err) {
      CoreLog::Error("Failed to create the kernel event listener: " + err.Summarize());
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

// After the listener: a combine names the listener's channel in every device
// it makes.
const StartupStepRegistration sMirrorControlNode(StartupStep::MirrorControlNode, [](StartupContext&) {
   TavError err = AsyncCombineRegistry::OpenControlNode();
   if (err) {
      CoreLog::Error("Failed to open the mirror driver's control node: " + err.Summarize());
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

// Between the active disks' clean-up and the database engine cache.
const MainShutdownStepRegistration sListeners(
   MainShutdownStep::StorageInfrastructure, [] { HvkEventListener::CleanupAll(); }, 50);

} // namespace
