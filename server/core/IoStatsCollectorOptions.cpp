/*
 * Defines the IO statistics settings with their defaults and registers them as the "IoStats"
 * option group during static initialisation.
 */
#include "server/core/IoStatsCollectorOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::IoStatsCollectorOptions {

bool useIoStatsCollector = true;
bool useLogChannel = true;
unsigned int logChannelPeriodSec = 60u;

} // namespace TavServer::IoStatsCollectorOptions

namespace {

using namespace TavServer::IoStatsCollectorOptions;
using namespace TavOptionTable;

// Each row pairs a variable's address with a type name, so the two must change together.
const Row kTable[] = {
   Boot(&useIoStatsCollector, "useIoStatsCollector", "bool",
        "Control whether to collect statistics for the IO latency.\nWARNING: Turning this option on may result in high "
        "memory usage of the application."),
   Boot(&useLogChannel, "useLogChannel", "bool", "Control whether to use log channel for periodic updates."),
   Boot(&logChannelPeriodSec, "logChannelPeriodSec", "uint32",
        "The rate at which to log intermediate stats in seconds."),
};

// Exists for the call's side effect; must stay below kTable, since initialisation follows
// definition order here.
const bool sRegistered = Register("IoStats", kTable);

} // namespace
