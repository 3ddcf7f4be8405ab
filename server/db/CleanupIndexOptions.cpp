/*
 * Defines the runtime options with their defaults and registers their addresses as one table while
 * the program loads.
 */
#include "server/db/CleanupIndexOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::CleanupIndexOptions {

// Constant initialisers, so the defaults are in place before any dynamic initialisation runs,
// including the registration below.
long cleanupIndexRetrySleepUs = 200000L;
int cleanupIndexCloseRetryCount = 10;
int cleanupIndexRetryBackoffRate = 20;

} // namespace TavServer::CleanupIndexOptions

namespace {

using namespace TavServer::CleanupIndexOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Runtime(&cleanupIndexRetrySleepUs, "cleanupIndexRetrySleepUs", "Long",
           "How long to sleep between CleanupIndex retries"),
   Runtime(&cleanupIndexCloseRetryCount, "cleanupIndexCloseRetryCount", "int",
           "Number of times to retry a database close op after an error"),
   Runtime(&cleanupIndexRetryBackoffRate, "cleanupIndexRetryBackoffRate", "int",
           "Rate of backoff for CleanupIndex retries"),
};

// Exists for its initialiser, which runs Register; nothing here reads the value.
const bool sRegistered = Register("CleanupIndex", kTable);

} // namespace
