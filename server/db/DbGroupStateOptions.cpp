#include "server/db/DbGroupStateOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DbGroupStateOptions {

int dirCreateRetryCount = 10;
long dirCreateRetrySleepUs = 800000L;
int dirCreateBackoffRate = 50;
int fileOpRetryCount = 5;
long fileOpRetrySleepUs = 300000L;
int fileOpBackoffRate = 20;
long serviceIdMappingLogThrottleUs = 300000000L;
unsigned int backupNumRetries = 5u;
unsigned int backupRetrySleepTimeUs = 3000u;
TavFaultPoint errorsGetAllDisksForGroup;
TavFaultPoint errorsGetCTIInProgress;
TavFaultPoint errorsGetCTIOpGroupKey;

} // namespace TavServer::DbGroupStateOptions

namespace {

using namespace TavServer::DbGroupStateOptions;
using namespace TavOptionTable;

const Row kDirectory[] = {
   Runtime(&dirCreateRetryCount, "dirCreateRetryCount", "int",
           "Number of times to retry a directory create op after a retriable error"),
   Runtime(&dirCreateRetrySleepUs, "dirCreateRetrySleepUs", "Long",
           "How long to sleep between directory create retries"),
   Runtime(&dirCreateBackoffRate, "dirCreateBackoffRate", "int", "Rate of backoff for directory create retries"),
};

const Row kFile[] = {
   Runtime(&fileOpRetryCount, "fileOpRetryCount", "int",
           "Number of times to retry a file based op after a retriable error"),
   Runtime(&fileOpRetrySleepUs, "fileOpRetrySleepUs", "Long", "How long to sleep between file op retries"),
   Runtime(&fileOpBackoffRate, "fileOpBackoffRate", "int", "Rate of backoff for file op retries"),
   Runtime(&serviceIdMappingLogThrottleUs, "serviceIdMappingLogThrottleUs", "Long",
           "Time interval for which a service Id mapping will be log throttled"),
};

const Row kRecoveryFile[] = {
   Boot(&backupNumRetries, "backupNumRetries", "uint32",
        "The maximum number of retries done during recovery file update.Used by the group backup feature. Default "
        "value is 5.Note, setting big value here might make the server slow."),
   Boot(&backupRetrySleepTimeUs, "backupRetrySleepTimeUs", "uint32",
        "The sleep time interval in microseconds.This determines the sleep interval between retriesdone during "
        "recovery file update. Used by the group backup feature.Default value is 3 * 1000 (3 milliseconds).Note, "
        "setting big value here might make the server slow."),
   Fault(&errorsGetAllDisksForGroup, "errors.getAllDisksForGroup", 10000, "Inject db errors when GetAllDisksForGroup"),
   Fault(&errorsGetCTIInProgress, "errors.getCTIInProgress", 10000, "Inject db errors when GetCTIInProgress"),
   Fault(&errorsGetCTIOpGroupKey, "errors.getCTIOpGroupKey", 10000, "Inject db errors when GetCTIOpGroupKeyInternal"),
};

const bool sDirectory = Register("Directory", kDirectory);
const bool sFile = Register("File", kFile);
const bool sRecoveryFile = Register("Recovery File", kRecoveryFile);

} // namespace
