/*
 * Reads the database options by name: each getter passes its option's current value to Value or
 * Text, which return a test override instead when one is stored under that key. Nothing is kept
 * between calls, so two reads within one operation may differ. Counts that drive retry loops are
 * clamped after the lookup, so overrides are bounded in the same way as configured values. The two
 * override maps share one mutex, held just for the lookup or the change.
 */
#include "server/db/DbSettings.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "server/db/BackupModeOptions.h"
#include "server/db/CleanupIndexOptions.h"
#include "server/db/CleanupLeaseOptions.h"
#include "server/db/DbEngineOptions.h"
#include "server/db/DbGroupStateOptions.h"
#include "server/db/DistDbOptions.h"

namespace {

std::mutex gOverrideMutex;
std::map<std::string, int64_t> gOverrides;
std::map<std::string, std::string> gTextOverrides;

// Test overrides first, then the option's current value.
int64_t Value(const char* key, int64_t dflt)
{
   // The caller has already read the option to pass dflt, so no option code runs under this lock.
   std::lock_guard<std::mutex> g(gOverrideMutex);
   auto it = gOverrides.find(key);
   return it == gOverrides.end() ? dflt : it->second;
}

// Returns a copy, so the text stays valid after the override is changed or cleared.
std::string Text(const char* key, const char* dflt)
{
   std::lock_guard<std::mutex> g(gOverrideMutex);
   auto it = gTextOverrides.find(key);
   return it == gTextOverrides.end() ? std::string(dflt) : it->second;
}

} // namespace

namespace DbSettings {

int ExecRetryCount()
{
   // The clamp comes last: a configured or overridden 0 or -3 yields 1, while 5 stays 5.
   return static_cast<int>(std::max<int64_t>(1, Value("dbExecRetryCount", TavConfigOpts::dbExecRetryCount())));
}

int OpenRetryCount(bool qarn)
{
   // The two kinds of open have separate keys, so an override of dbOpenRetryCount does not change
   // the count returned for qarn true.
   int64_t v = qarn ? Value("qarnDbOpenRetryCount", TavConfigOpts::qarnDbOpenRetryCount())
                    : Value("dbOpenRetryCount", TavConfigOpts::dbOpenRetryCount());
   return static_cast<int>(std::max<int64_t>(1, v));
}

int OpenBackoffRate(bool qarn)
{
   return static_cast<int>(qarn ? Value("qarnDbRetryBackoffRate", TavConfigOpts::qarnDbRetryBackoffRate())
                                : Value("dbRetryBackoffRate", TavConfigOpts::dbRetryBackoffRate()));
}

// A negative value becomes 0; 0 itself is passed on.
int64_t RetrySleepUs() { return std::max<int64_t>(0, Value("dbRetrySleepUs", TavConfigOpts::dbRetrySleepUs())); }
bool DisableBuiltinCaches()
{
   // Any nonzero value counts as true.
   return Value("dbDisableBuiltinCaches", TavServer::DbEngineOptions::dbDisableBuiltinCaches) != 0;
}
bool BackupCriticalMode() { return Value("backupCriticalMode", TavServer::DbEngineOptions::backupCriticalMode) != 0; }
uint32_t BackupNumRetries()
{
   // Clamping before the cast matters: -1 cast straight to uint32_t would become 4294967295
   // retries, but here it gives 1.
   return static_cast<uint32_t>(
      std::max<int64_t>(1, Value("backupNumRetries", TavServer::DbGroupStateOptions::backupNumRetries)));
}
uint32_t BackupRetrySleepUs()
{
   return static_cast<uint32_t>(
      Value("backupRetrySleepTimeUs", TavServer::DbGroupStateOptions::backupRetrySleepTimeUs));
}
// Looks in the text map, so a number stored through OverrideForTest under the same key has no
// effect here.
std::string BackupMode() { return Text("backupMode", TavServer::BackupLocalFileOptions::backupMode.c_str()); }

int DirCreateRetryCount()
{
   return static_cast<int>(std::max<int64_t>(1, Value("dirCreateRetryCount", TavConfigOpts::dirCreateRetryCount())));
}
int64_t DirCreateRetrySleepUs() { return Value("dirCreateRetrySleepUs", TavConfigOpts::dirCreateRetrySleepUs()); }
int DirCreateBackoffRate()
{
   return static_cast<int>(Value("dirCreateBackoffRate", TavConfigOpts::dirCreateBackoffRate()));
}
int FileOpRetryCount()
{
   return static_cast<int>(std::max<int64_t>(1, Value("fileOpRetryCount", TavConfigOpts::fileOpRetryCount())));
}
int64_t FileOpRetrySleepUs() { return Value("fileOpRetrySleepUs", TavConfigOpts::fileOpRetrySleepUs()); }
int FileOpBackoffRate() { return static_cast<int>(Value("fileOpBackoffRate", TavConfigOpts::fileOpBackoffRate())); }
int64_t ServiceIdMappingLogThrottleUs()
{
   return Value("serviceIdMappingLogThrottleUs", TavConfigOpts::serviceIdMappingLogThrottleUs());
}

int64_t CleanupIndexRetrySleepUs()
{
   return Value("cleanupIndexRetrySleepUs", TavConfigOpts::cleanupIndexRetrySleepUs());
}
int CleanupIndexCloseRetryCount()
{
   return static_cast<int>(
      std::max<int64_t>(1, Value("cleanupIndexCloseRetryCount", TavConfigOpts::cleanupIndexCloseRetryCount())));
}
int CleanupIndexRetryBackoffRate()
{
   return static_cast<int>(Value("cleanupIndexRetryBackoffRate", TavConfigOpts::cleanupIndexRetryBackoffRate()));
}
int64_t CleanupLeaseRenewWindowSec()
{
   return Value("cleanupLeaseRenewWindowSec", TavServer::PersistentCleanupOptions::cleanupLeaseRenewWindowSec);
}
int64_t CleanupDefaultOwnerLeaseTermSec()
{
   return Value("cleanupDefaultOwnerLeaseTermSec",
                TavServer::PersistentCleanupOptions::cleanupDefaultOwnerLeaseTermSec);
}
int64_t CleanupDefaultLeaseTermSec()
{
   return Value("cleanupDefaultLeaseTermSec", TavServer::PersistentCleanupOptions::cleanupDefaultLeaseTermSec);
}

uint32_t IdleDbCheckSeconds()
{
   return static_cast<uint32_t>(Value("idleDbCheckSeconds", TavConfigOpts::idleDbCheckSeconds()));
}
uint32_t MaxDbIdleTimeSec()
{
   return static_cast<uint32_t>(Value("maxDbIdleTimeSec", TavConfigOpts::maxDbIdleTimeSec()));
}

// A second call for the same key replaces the first value. The key is not checked, so a misspelt
// one is stored but no getter finds it.
void OverrideForTest(const std::string& key, int64_t value)
{
   std::lock_guard<std::mutex> g(gOverrideMutex);
   gOverrides[key] = value;
}

void OverrideTextForTest(const std::string& key, const std::string& value)
{
   std::lock_guard<std::mutex> g(gOverrideMutex);
   gTextOverrides[key] = value;
}

void ClearOverridesForTest()
{
   // One lock covers both clears, so another thread cannot find the numbers gone and a text
   // override still in place.
   std::lock_guard<std::mutex> g(gOverrideMutex);
   gOverrides.clear();
   gTextOverrides.clear();
}

} // namespace DbSettings
