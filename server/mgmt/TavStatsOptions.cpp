/*
 * Defines the statistics options with their defaults and enters them in the option registry as
 * boot options. The defaults are constants, in place before any code runs; the table rows then
 * take the variables' addresses, and the Register calls at the end hand the tables over while the
 * program loads.
 */
#include "server/mgmt/TavStatsOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TavStatsOptions {

long statsFlushCycleMicroSec = 1000000L;
// 10 MiB: 10 * 1024 * 1024 bytes.
long statsFlushBytes = 10485760L;
bool enableStatsLogging = false;
bool enableStatsFiles = false;
// Seconds, while the StatsBase constructor takes microseconds: 10 here has to reach it as
// 10000000.
int serverStatsReportingInterval = 10;
int groupStatsReportingInterval = 10;
int hostStatsReportingInterval = 10;
long serverStatsLogPeriodMins = 15L;
long groupStatsLogPeriodMins = 15L;
long hostStatsLogPeriodMins = 15L;

} // namespace TavServer::TavStatsOptions

namespace {

using namespace TavServer::TavStatsOptions;
using namespace TavOptionTable;

const Row kStatsControls[] = {
   Boot(&statsFlushCycleMicroSec, "statsFlushCycleMicroSec", "Long", ""),
   Boot(&statsFlushBytes, "statsFlushBytes", "Long", ""),
   Boot(&enableStatsLogging, "enableStatsLogging", "bool", ""),
   Boot(&enableStatsFiles, "enableStatsFiles", "bool", "Enable/Disable stats files"),
};

const Row kStatsPropertyUpdateIntervals[] = {
   Boot(&serverStatsReportingInterval, "serverStatsReportingInterval", "int", "In seconds."),
   Boot(&groupStatsReportingInterval, "groupStatsReportingInterval", "int", "In seconds."),
   Boot(&hostStatsReportingInterval, "hostStatsReportingInterval", "int", "In seconds."),
};

const Row kStatsLoggingPeriods[] = {
   Boot(&serverStatsLogPeriodMins, "serverStatsLogPeriodMins", "Long", "In minutes."),
   Boot(&groupStatsLogPeriodMins, "groupStatsLogPeriodMins", "Long", "In minutes."),
   Boot(&hostStatsLogPeriodMins, "hostStatsLogPeriodMins", "Long", "In minutes."),
};

// The bools exist to make the calls run during static initialisation; they stand below the tables
// because initialisation follows the order of definition.
const bool sStatsControls = Register("Stats Controls", kStatsControls);
const bool sStatsPropertyUpdateIntervals = Register("Stats Property Update Intervals", kStatsPropertyUpdateIntervals);
const bool sStatsLoggingPeriods = Register("Stats Logging Periods", kStatsLoggingPeriods);

} // namespace
