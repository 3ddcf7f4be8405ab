#include "server/mgmt/StatSvcOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::StatSvcOptions {

bool statServiceEnabled = true;
unsigned int maxEventCache = 128u;
unsigned int threadMonitorIntervalMin = 15u;
unsigned int dsIoControlMonitorIntervalMin = 1u;
unsigned int IOMemoryControlMonitorIntervalMin = 1u;
unsigned int missedEventThreshold = 100u;
unsigned int dbMemMonitorIntervalMin = 1u;
unsigned int queuesStatsIntervalMin = 1u;
unsigned int posixStatsIntervalMin = 5u;

} // namespace TavServer::StatSvcOptions

namespace {

using namespace TavServer::StatSvcOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&statServiceEnabled, "statServiceEnabled", "bool", "Control whether Stat service is enabled."),
   Boot(&maxEventCache, "maxEventCache", "uint32", "Maximum number of cached events."),
   Runtime(&threadMonitorIntervalMin, "threadMonitorIntervalMin", "uint32",
           "Interval (in minutes) to report thread usage.", &NonZero<unsigned int>),
   Boot(&dsIoControlMonitorIntervalMin, "dsIoControlMonitorIntervalMin", "uint32",
        "Interval (in minutes) to report datastore control stats.", &NonZero<unsigned int>),
   Boot(&IOMemoryControlMonitorIntervalMin, "IOMemoryControlMonitorIntervalMin", "uint32",
        "Interval (in minutes) to report IO memory control stats.", &NonZero<unsigned int>),
   Boot(&missedEventThreshold, "missedEventThreshold", "uint32", "Threshold at which we will report missed events."),
   Boot(&dbMemMonitorIntervalMin, "dbMemMonitorIntervalMin", "uint32",
        "Interval (in minutes) to report DB memory usage.", &NonZero<unsigned int>),
   Boot(&queuesStatsIntervalMin, "queuesStatsIntervalMin", "uint32",
        "Interval (in minutes) to report stats on the various queues we have.", &NonZero<unsigned int>),
   Runtime(&posixStatsIntervalMin, "posixStatsIntervalMin", "uint32", "Interval (in minutes) to report Posix IO stats.",
           &NonZero<unsigned int>),
};

const bool sRegistered = Register("StatSvc", kTable);

} // namespace
