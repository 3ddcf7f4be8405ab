// The host services' part of start-up and shutdown that belongs to no one
// unit: hooks the process front end calls without knowing the host services.

#include "server/core/NetworkListeners.h"
#include "server/storage/GroupState.h"

namespace {

// Shutdown returns only once every group's work inside the group lock is out.
const struct GroupLockDrain {
   GroupLockDrain()
   {
      TavServer::NetworkListeners::SetGroupLockDrain(
         &TavServer::ObjectRegistry<TavServer::GroupState>::GrabAndReleaseAll);
   }
} sGroupLockDrain;

} // namespace
