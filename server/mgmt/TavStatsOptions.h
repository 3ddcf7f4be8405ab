// Options of TavStats, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
#pragma once

namespace TavServer::TavStatsOptions {

extern long statsFlushCycleMicroSec;
extern long statsFlushBytes;
extern bool enableStatsLogging;
extern bool enableStatsFiles;
extern int serverStatsReportingInterval;
extern int groupStatsReportingInterval;
extern int hostStatsReportingInterval;
extern long serverStatsLogPeriodMins;
extern long groupStatsLogPeriodMins;
extern long hostStatsLogPeriodMins;

} // namespace TavServer::TavStatsOptions
