#include "server/db/DbGroupStateOptions.h"

#include "server/config/TavConfigManager.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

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
Kernix::Ref<Kernix::StressOption> errorsGetAllDisksForGroup;
Kernix::Ref<Kernix::StressOption> errorsGetCTIInProgress;
Kernix::Ref<Kernix::StressOption> errorsGetCTIOpGroupKey;

} // namespace TavServer::DbGroupStateOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<int> dirCreateRetryCount{&TavServer::DbGroupStateOptions::dirCreateRetryCount};
const TavConfigManager::RuntimeAccessor<long> dirCreateRetrySleepUs{
   &TavServer::DbGroupStateOptions::dirCreateRetrySleepUs};
const TavConfigManager::RuntimeAccessor<int> dirCreateBackoffRate{
   &TavServer::DbGroupStateOptions::dirCreateBackoffRate};
const TavConfigManager::RuntimeAccessor<int> fileOpRetryCount{&TavServer::DbGroupStateOptions::fileOpRetryCount};
const TavConfigManager::RuntimeAccessor<long> fileOpRetrySleepUs{&TavServer::DbGroupStateOptions::fileOpRetrySleepUs};
const TavConfigManager::RuntimeAccessor<int> fileOpBackoffRate{&TavServer::DbGroupStateOptions::fileOpBackoffRate};
const TavConfigManager::RuntimeAccessor<long> serviceIdMappingLogThrottleUs{
   &TavServer::DbGroupStateOptions::serviceIdMappingLogThrottleUs};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::DbGroupStateOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   StressRegisterer* stress = GetStressRegisterer();
   TavConfigManager::RegisterOption(config, &dirCreateRetryCount, "dirCreateRetryCount", "Directory",
                                    "Number of times to retry a directory create op after a retriable error", true,
                                    "int");
   TavConfigManager::RegisterOption(config, &dirCreateRetrySleepUs, "dirCreateRetrySleepUs", "Directory",
                                    "How long to sleep between directory create retries", true, "Long");
   TavConfigManager::RegisterOption(config, &dirCreateBackoffRate, "dirCreateBackoffRate", "Directory",
                                    "Rate of backoff for directory create retries", true, "int");
   TavConfigManager::RegisterOption(config, &fileOpRetryCount, "fileOpRetryCount", "File",
                                    "Number of times to retry a file based op after a retriable error", true, "int");
   TavConfigManager::RegisterOption(config, &fileOpRetrySleepUs, "fileOpRetrySleepUs", "File",
                                    "How long to sleep between file op retries", true, "Long");
   TavConfigManager::RegisterOption(config, &fileOpBackoffRate, "fileOpBackoffRate", "File",
                                    "Rate of backoff for file op retries", true, "int");
   TavConfigManager::RegisterOption(config, &serviceIdMappingLogThrottleUs, "serviceIdMappingLogThrottleUs", "File",
                                    "Time interval for which a service Id mapping will be log throttled", true, "Long");
   TavConfigManager::RegisterOption(
      config, &backupNumRetries, "backupNumRetries", "Recovery File",
      "The maximum number of retries done during recovery file update.Used by the group backup feature. Default value "
      "is 5.Note, setting big value here might make the server slow.",
      false, "uint32");
   TavConfigManager::RegisterOption(
      config, &backupRetrySleepTimeUs, "backupRetrySleepTimeUs", "Recovery File",
      "The sleep time interval in microseconds.This determines the sleep interval between retriesdone during recovery "
      "file update. Used by the group backup feature.Default value is 3 * 1000 (3 milliseconds).Note, setting big "
      "value here might make the server slow.",
      false, "uint32");
   errorsGetAllDisksForGroup =
      stress->NewOption("errors.getAllDisksForGroup", 0, 10000, 0, 0, "Inject db errors when GetAllDisksForGroup");
   errorsGetCTIInProgress =
      stress->NewOption("errors.getCTIInProgress", 0, 10000, 0, 0, "Inject db errors when GetCTIInProgress");
   errorsGetCTIOpGroupKey =
      stress->NewOption("errors.getCTIOpGroupKey", 0, 10000, 0, 0, "Inject db errors when GetCTIOpGroupKeyInternal");
   return true;
}();

} // namespace
