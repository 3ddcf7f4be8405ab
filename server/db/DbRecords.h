// Row records of the per-group database and their row readers.
//
// Each reader fills one record from a result row, looking columns up by
// name (a row may hold further columns, e.g. of a join). Integers are read
// in decimal, booleans are true for the text "1", identifiers are copied
// into 64-byte arrays (empty when NULL or longer than 63 characters).
// Records are plain values; they own their strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/db/DbRow.h"
#include "shared/TavUUID.h"
#include "server/db/RetentionPolicy.h"
#include "server/core/Timestamp.h"

struct DbGroupInfo {
   Tav_UUID groupID = {};
   int64_t sessionID = 0;
   int64_t instanceSeq = 0;
   DbKey currentInstanceKey;
   int32_t currentDisksRemaining = 0;
   int32_t currentFilesRemaining = 0;
   bool instanceAborted = false;
   std::string configDirDsPath;
   std::string configDirRelPath;
   int64_t rpo = 0;
   bool pauseRpoViolationReporting = false;
   RetentionPolicyRef retentionPolicy;
   std::string moveDsPath, moveRelPath, lastMoveTaskId, lastMoveTaskStatus;
   bool lastMoveAllowCrossHost = true;
   std::string trustedSite;
   int32_t maxIncrementalSnapshots = 30;
   bool autoPin = false;
   Tav_UUID archivalGroupID = {};
   Tav_UUID sourceGroupID = {};
   bool clientEncryptionReq = false;
   std::string serializedGroupStats;
   std::optional<std::string> biosUuid;
};

struct DbGroupInstance {
   DbKey groupInstanceKey;
   Tav_UUID groupID = {};
   std::string instanceLabel;
   Timestamp startTime;
   Timestamp completionTime;
   int32_t rpoViolation = -1;
   int64_t counterValue = 0;
   int64_t transferBytes = 0;
   int64_t transferSeconds = 0;
   bool isPruned = false;
   std::string snapshotTime;
   bool isPinned = false, isArchived = false, isPrepared = false, isPromoted = false, isReleased = false;
};

struct DbDiskInstance {
   DbKey diskInstanceKey;
   std::string basename;
   Tav_DiskUUID diskID = {};
   DbKey parentInstanceKey, childInstanceKey, groupInstanceKey;
   bool isComplete = false, isDiskMoveHelper = false;
   int64_t transferBytes = 0, transferSeconds = 0;
   int32_t quiescedType = 0;
   int32_t toolsVersion = 0, cylinders = 0, heads = 0, sectors = 0, biosCylinders = 0, biosHeads = 0, biosSectors = 0,
           prunePhase = 0, movePhase = 0;
   std::string deviceNode;
   int32_t revertPhase = 0;
   int32_t depth = 0;
   std::optional<std::string> backingObjectUri, snapshotCookie, promotedName;
};

struct DbGroupImage {
   DbKey groupInstanceKey;
   Tav_UUID groupID = {};
   std::string dsPath, relPath;
   bool isTestBubble = false, isReapable = false, snapshotPITImages = false, disableNICs = false,
        keepOnlyReplicatedDisks = false, optimizeReprotect = false;
};

struct DbFileInfo {
   DbKey fileKey;
   int32_t fileType = 0;
   std::string identifier, basename;
   bool isComplete = false;
   Timestamp startTime, completionTime;
   int64_t sizeBytes = 0;
   int32_t digestType = 0;
   std::string digest;
};

struct DbDiskInfo {
   Tav_DiskUUID diskID = {};
   Tav_UUID groupID = {};
   std::string dsPath, relPath;
   DbKey baseInstanceKey, currentInstanceKey, tempInstanceKey;
   std::string longContentId;
   int64_t generation = 0;
   bool isUnconfigured = false;
   int32_t diskType = 0;
   std::string moveDsPath, moveRelPath;
   int64_t spaceUsed = 0;
   bool useNativeSnapshots = false, moveUseNativeSnapshots = false;
   Tav_DiskUUID archivalDiskID = {};
   std::string moveStoragePolicy;
   Tav_DiskUUID sourceDiskID = {};
   bool fullSync = false, newBorn = false;
   std::optional<int64_t> capacity;
   std::optional<std::string> allocationType, runningPointObjectUri;
};

struct DbOpInProgress {
   Tav_UUID groupID = {};
   DbKey groupInstanceKey;
   std::string op;
};

struct DbPersistentCleanup {
   DbKey key;
   int32_t cleanupType = 0;
   std::string dsPath, relPath, childPath;
   int32_t diskHostReq = 0;
   bool useNativeSnapshots = false;
   std::string batchID;
   bool waitCommit = false;
   bool cleanupOnInit = false;
   std::optional<std::string> snapshotCookie;
};

struct DbGlobalInt {
   std::string key;
   int64_t value = 0;
};

struct DbGroupInstanceFile {
   DbKey groupInstanceKey;
   DbKey fileKey;
};

void ReadGroupRow(const DbRow& row, DbGroupInfo& out);
void ReadGroupInstanceRow(const DbRow& row, DbGroupInstance& out);
void ReadDiskInstanceRow(const DbRow& row, DbDiskInstance& out);
void ReadGroupImageRow(const DbRow& row, DbGroupImage& out);
void ReadFileRow(const DbRow& row, DbFileInfo& out);
void ReadDiskRow(const DbRow& row, DbDiskInfo& out);
void ReadOpInProgressRow(const DbRow& row, DbOpInProgress& out);
void ReadPersistentCleanupRow(const DbRow& row, DbPersistentCleanup& out);
void ReadGlobalIntRow(const DbRow& row, DbGlobalInt& out);
void ReadGroupInstanceFileRow(const DbRow& row, DbGroupInstanceFile& out);
