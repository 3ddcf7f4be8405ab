// The lease terms of persistent cleanups, registered with the option
// registry while the program loads. They live with the database because the
// cleanup index grants and renews its leases with them; the persistent-cleanup
// unit above reads the same variables.
//
// Every variable holds its default until main loads the configuration; the
// options are boot-scoped, so code reads the variables directly.
#pragma once

namespace TavServer::PersistentCleanupOptions {

extern long cleanupDefaultOwnerLeaseTermSec;
extern long cleanupDefaultLeaseTermSec;
extern long cleanupLeaseRenewWindowSec;

} // namespace TavServer::PersistentCleanupOptions
