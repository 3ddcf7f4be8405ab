// The option values the database units read, in one place.
//
// Runtime options are read at each use, so a change through the server
// manager applies to the next open, statement or retry loop. Values that
// would turn a retry loop into "no attempt" or "no limit" are clamped here:
// a write must never be skipped or applied unmirrored because a count is
// below 1, and no open, directory, file or close loop may retry forever
// (a count of 0 would mean "no limit" to the retry policy).
#pragma once

#include <cstdint>
#include <string>

namespace DbSettings {

int ExecRetryCount();           // dbExecRetryCount, at least 1
int OpenRetryCount(bool qarn);  // dbOpenRetryCount / qarnDbOpenRetryCount, at least 1
int OpenBackoffRate(bool qarn); // dbRetryBackoffRate / qarnDbRetryBackoffRate
int64_t RetrySleepUs();         // dbRetrySleepUs
bool DisableBuiltinCaches();    // dbDisableBuiltinCaches
bool BackupCriticalMode();      // backupCriticalMode
uint32_t BackupNumRetries();    // backupNumRetries, at least 1
uint32_t BackupRetrySleepUs();  // backupRetrySleepTimeUs
std::string BackupMode();       // backupMode: "backup_mode_on" / "backup_mode_off"

int DirCreateRetryCount();
int64_t DirCreateRetrySleepUs();
int DirCreateBackoffRate();
int FileOpRetryCount();
int64_t FileOpRetrySleepUs();
int FileOpBackoffRate();
int64_t ServiceIdMappingLogThrottleUs();

int64_t CleanupIndexRetrySleepUs();
int CleanupIndexCloseRetryCount();
int CleanupIndexRetryBackoffRate();
int64_t CleanupLeaseRenewWindowSec();
int64_t CleanupDefaultOwnerLeaseTermSec();
int64_t CleanupDefaultLeaseTermSec();

uint32_t IdleDbCheckSeconds();
uint32_t MaxDbIdleTimeSec();

// Test hooks: override one value by key until cleared. Only tests call these.
void OverrideForTest(const std::string& key, int64_t value);
void OverrideTextForTest(const std::string& key, const std::string& value);
void ClearOverridesForTest();

} // namespace DbSettings
