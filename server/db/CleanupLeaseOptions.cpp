/*
 * Defines the lease terms with their defaults and registers them as boot options while the program
 * loads.
 */
#include "server/db/CleanupLeaseOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::PersistentCleanupOptions {

// In seconds: 43200 is 12 hours for an owner's lease, against 2 seconds for the lease a take-over
// holds on a foreign index.
long cleanupDefaultOwnerLeaseTermSec = 43200L;
long cleanupDefaultLeaseTermSec = 2L;
long cleanupLeaseRenewWindowSec = 5L;

} // namespace TavServer::PersistentCleanupOptions

namespace {

using namespace TavServer::PersistentCleanupOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&cleanupDefaultOwnerLeaseTermSec, "cleanupDefaultOwnerLeaseTermSec", "Long", ""),
   Boot(&cleanupDefaultLeaseTermSec, "cleanupDefaultLeaseTermSec", "Long", ""),
   Boot(&cleanupLeaseRenewWindowSec, "cleanupLeaseRenewWindowSec", "Long", ""),
};

const bool sRegistered = Register("Persistent Cleanup", kTable);

} // namespace
