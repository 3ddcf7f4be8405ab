/*
 * Defines the SOAP log-level option with its default and, through a static initialiser, registers
 * its one-row boot-scope table under "SirexServer" before main runs.
 */
#include "server/core/ManagedObjectServerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ManagedObjectServerOptions {

std::string soapLogLevel = "info";

} // namespace TavServer::ManagedObjectServerOptions

namespace {

using namespace TavServer::ManagedObjectServerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&soapLogLevel, "soapLogLevel", "std::string", "Log level for SOAP listeners"),
};

const bool sRegistered = Register("SirexServer", kTable);

} // namespace
