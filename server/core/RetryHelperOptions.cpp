/*
 * Defines the tries and delays that RetryHelper::Init copies, and binds each to a named integer
 * option in a table registered during static initialisation.
 */
#include "server/core/RetryHelperOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::RetryHelperOptions {

// The last failure is not followed by a sleep, so the defaults wait at most 3 x 50 ms = 150 ms, 7
// x 1000 ms = 7 s and 19 x 10000 ms = 190 s.
int hostOpTries = 4;
int hostOpRetryDelayMS = 50;
int hostCriticalOpTries = 8;
int hostCriticalOpRetryDelayMS = 1000;
int hostLongStorageOpTries = 20;
int hostLongStorageOpRetryDelayMS = 10000;

} // namespace TavServer::RetryHelperOptions

namespace {

using namespace TavServer::RetryHelperOptions;
using namespace TavOptionTable;

// Tries carry the Positive check, delays do not: Retry skips the sleep for a delay of 0 or less.
const Row kTable[] = {
   // The key "hostOpTries" belongs to the storage manager's host look-up (default
   // 10); the tries of ordinary remote host operations have a key of their own.
   Boot(&hostOpTries, "hostRemoteOpTries", "int", "Number of times to retry a remote host operation.", &Positive<int>),
   Boot(&hostOpRetryDelayMS, "hostOpRetryDelayMS", "int", "Delay between retries of remote host operations."),
   Boot(&hostCriticalOpTries, "hostCriticalOpTries", "int", "Number of times to retry critical remote host operations.",
        &Positive<int>),
   Boot(&hostCriticalOpRetryDelayMS, "hostCriticalOpRetryDelayMS", "int",
        "Delay between retries of critical remote host operations."),
   Boot(&hostLongStorageOpTries, "hostLongStorageOpTries", "int",
        "The number of times to retry a remote host operation related to potentially long storage operations.",
        &Positive<int>),
   Boot(&hostLongStorageOpRetryDelayMS, "hostLongStorageOpRetryDelayMS", "int",
        "Delay between retries of remote host operations related to potentially long storage operations."),
};

// Must stay below kTable, since initialisers within one source file run in order.
const bool sRegistered = Register("Retry Helper", kTable);

} // namespace
