/*
 * Defines the concurrency limits of the group operations and hands a table describing them to the
 * option registry during static initialization.
 */
#include "server/lro/TavLroOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavLroOptions {

// These are constant-initialized, so they hold 8 before any dynamic initializer runs.
unsigned int createGroupConcurrency = 8u;
unsigned int loadGroupConcurrency = 8u;
unsigned int recoverGroupConcurrency = 8u;
unsigned int removeGroupConcurrency = 8u;
unsigned int releaseGroupConcurrency = 8u;
unsigned int unconfigureGroupConcurrency = 8u;

} // namespace TavServer::TavLroOptions

namespace {

using namespace TavServer::TavLroOptions;
using namespace TavOptionTable;

// A row ties a variable's address to its option name, type text, description and NonZero check; a
// new option needs a variable, its extern declaration and a row.
const Row kTable[] = {
   Boot(&createGroupConcurrency, "createGroupConcurrency", "uint32",
        "Maximum number of parallel create replication group operations.", &NonZero<unsigned int>),
   Boot(&loadGroupConcurrency, "loadGroupConcurrency", "uint32",
        "Maximum number of parallel load replication group operations.", &NonZero<unsigned int>),
   Boot(&recoverGroupConcurrency, "recoverGroupConcurrency", "uint32",
        "Maximum number of parallel recover replication group operations.", &NonZero<unsigned int>),
   Boot(&removeGroupConcurrency, "removeGroupConcurrency", "uint32",
        "Maximum number of parallel remove replication group operations.", &NonZero<unsigned int>),
   Boot(&releaseGroupConcurrency, "releaseGroupConcurrency", "uint32",
        "Maximum number of parallel release replication group operations.", &NonZero<unsigned int>),
   Boot(&unconfigureGroupConcurrency, "unconfigureGroupConcurrency", "uint32",
        "Maximum number of parallel unconfigure replication group operations.", &NonZero<unsigned int>),
};

// The variable exists for its initializer's side effect. It must stay below kTable, because
// initialization within a source file follows the order of definition.
const bool sRegistered = Register("Lro", kTable);

} // namespace
