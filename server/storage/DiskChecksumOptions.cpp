/*
 * Defines the checksum read fault point and registers it during static initialisation.
 */
#include "server/storage/DiskChecksumOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DiskChecksumOptions {

TavFaultPoint stressChecksumFailRead;

} // namespace TavServer::DiskChecksumOptions

namespace {

using namespace TavServer::DiskChecksumOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&stressChecksumFailRead, "stress.checksumFailRead", "Simulate failed read IO during checksumming"),
};

// Defined after kTable so that the table is built before it is registered.
const bool sRegistered = Register(kTable);

} // namespace
