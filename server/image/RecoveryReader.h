// Reading a group recovery file back: loading it from its datastore, the
// reader context that every parse step reads from, the header checks that
// decide whether the file is usable and whether it belongs to the group it
// is read for, and the parsed records of the body.
//
// Nothing here writes the database: every failure refuses the whole
// recovery before its rebuild starts. Identity refusals (retention-policy
// kind, group id, machine count and id, configuration directory, group found
// at its move destination) carry RecoveryFileMismatch, so that a file that
// belongs elsewhere can be told from a damaged one.
//
// Every count read from the file is bounded before anything is sized by it,
// and names and identifiers taken from it are checked, so a damaged or
// hostile file gives an error and nothing else. The group's own file is read
// strictly (TavDict::Reading): a value that is not of its key's type, a key
// given twice, a time outside kEarliestTime..kLatestTime or a zero byte
// refuses the whole file, each with the key it concerns; a file of 1.18.1 or
// later must match its checksum, which finds a value damaged into another
// valid one.
//
// Calling order: LoadRecoveryFile, InitReader, CheckReaderGroupInfo, then
// ReadGroup, ReadInstances, ReadDisks, then CheckRecoveryChecksum.
//
// Threads: a reader and its records belong to the one thread that recovers
// the group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/db/RetentionPolicy.h"
#include "server/image/TavDict.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer::GroupRecovery {

inline constexpr uint64_t kMaxRecoveryFileSize = 4194304;
inline constexpr uint32_t kMaxGroupInstances = 1024;
inline constexpr uint32_t kMaxInstanceFiles = 1024;
inline constexpr uint32_t kMaxDisks = 1024;
inline constexpr uint32_t kMaxInstanceDisks = 4096;
// A disk's chain holds at most one record per group instance and a few
// helpers; the full form's own count is held to the same bound.
inline constexpr uint32_t kMaxDiskInstances = 4096;
// Every time a recovery file holds, its own and those it rebuilds, lies in
// this range (2000-01-01 to 2200-01-01, UTC seconds): no file was written
// before, and outside it a value is damage, which the arithmetic on times
// would also overflow.
inline constexpr int64_t kEarliestTime = 946684800;
inline constexpr int64_t kLatestTime = 7258118400;

struct RecoveryReader {
   explicit RecoveryReader(Kernix::Ref<TavDict> d)
      : dict(std::move(d))
   {}

   // Whether the file is of version 1.minor or later.
   bool AtLeast(int32_t minor) const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= minor); }
   bool IndependentPolicy() const;
   // Whether the file carries "state.checksum".
   bool HasChecksum() const;
   // A stored age (seconds before the file was written) under key; the time
   // it gives must lie in kEarliestTime..kLatestTime.
   TavError GetRelativeTime(const std::string& key, Timestamp& out) const;

   Kernix::Ref<TavDict> dict;
   int64_t createdValue = 0;
   Timestamp created;
   int32_t versionMajor = 0, versionMinor = 0, versionPatch = 0;
   bool backupMode = false;
   RetentionPolicyRef retentionPolicy;
};

// Loads the file at path into a reader dictionary. Files above
// kMaxRecoveryFileSize are refused. The group's own file is read strictly
// and refused when it holds a zero byte; the file at a move destination
// (moveDestination), which only decides whether the group lives there, is
// read as before: leniently, up to its first zero byte, and logged louder.
TavError LoadRecoveryFile(const Path& path, bool moveDestination, Kernix::Ref<TavDict>& out);

TavError InitReader(RecoveryReader& reader);
TavError CheckRequiredKeys(const RecoveryReader& reader);
TavError CheckRecoveryVersion(RecoveryReader& reader);
TavError CheckReaderGroupInfo(const RecoveryReader& reader, const DbGroupInfo& group);
// Refuses a file whose entries do not match its "state.checksum"; files
// older than 1.18.1 carry none and pass.
TavError CheckRecoveryChecksum(const RecoveryReader& reader);

struct SavedGroup {
   Tav_UUID groupID = {};
   bool paused = false;
   bool instanceAborted = false;
   int64_t rpo = 0;
   std::string retentionPolicy;
   bool clientEncryptionReq = false;
   std::string trustedSite;
   std::string moveDsPath, moveRelPath;
   std::string lastMoveTaskId;
   std::string lastMoveTaskStatus;
   bool lastMoveAllowCrossHost = false;
   uint32_t maxIncrementalSnapshots = 0;
   bool autoPin = false;
   std::string archivalGroupID;
   std::string sourceGroupID;
   std::optional<int64_t> instanceSeq;
};

struct OpInProgressInfo {
   std::string op; // empty: none
   int32_t instanceIndex = -1;
   DbKey groupInstanceKey;
};

struct SavedImage {
   Path imagePath;
   bool isTestBubble = false, isReapable = false, snapshotPITImages = false, disableNICs = false,
        keepOnlyReplicatedDisks = false, optimizeReprotect = false;
};

struct SavedFile {
   std::string id;
   Path path;
   int32_t fileType = 0;
   int32_t digestType = 0;
   std::string digest;
   bool isComplete = false;
   int64_t sizeBytes = 0;
   Timestamp startTime;
   Timestamp completionTime;
};

struct SavedGroupInstance {
   std::string label;
   Timestamp start;
   Timestamp complete;
   std::string snapshot;
   int64_t transferBytes = 0;
   int32_t diskCount = 0;
   bool isPinned = false, isArchived = false, isPrepared = false, isPromoted = false;
   std::vector<SavedFile> files;
   bool isComplete = false;
   bool hasImage = false;
   SavedImage image;
   bool isPruned = false;
   int32_t rpoViolation = 0;
   bool isCtiTarget = false;
};

struct SavedDiskInstance {
   int32_t groupInstance = -1;
   Path path;
   bool isComplete = false;
   int64_t transferBytes = 0;
   int64_t transferSeconds = 0;
   int32_t quiescedType = 0;
   uint32_t toolsVersion = 0;
   uint32_t cylinders = 0, heads = 0, sectors = 0, biosCylinders = 0, biosHeads = 0, biosSectors = 0;
   DbKey diskInstanceKey;
   std::string deviceNode;
   int32_t depth = 0;
   int32_t diskIndex = 0;
   bool isNonHierarchy = false;
   std::string basename;
   int64_t revertPhase = 0, prunePhase = 0, movePhase = 0;
   bool isDiskMoveHelper = false;
   std::optional<std::string> backingObjectUri;
   std::optional<std::string> promotedName;
};

struct SavedDisk {
   Tav_DiskUUID diskID = {};
   Path path;
   std::string contentId;
   int64_t generation = 0;
   bool isUnconfigured = false;
   bool useNativeSnapshots = false;
   bool fullSync = false;
   bool newBorn = false;
   std::vector<SavedDiskInstance> diskInstances;
   int32_t numDiskInstances = 0;
   std::string sourceDiskID;
   std::string archivalDiskID;
   std::string moveStoragePolicy;
   bool moveUseNativeSnapshots = false;
   std::string moveDsPath, moveRelPath;
   int64_t spaceUsed = 0;
   std::string runningPointObjectUri;
};

TavError ReadGroup(const RecoveryReader& reader, SavedGroup& group, OpInProgressInfo& op);
TavError ReadOpInProgress(const RecoveryReader& reader, const Tav_UUID& group, OpInProgressInfo& op);
TavError ReadInstances(const RecoveryReader& reader, const Tav_UUID& group, const OpInProgressInfo& op,
                       std::vector<SavedGroupInstance>& instances);
TavError ReadInstance(const RecoveryReader& reader, const std::string& prefix, SavedGroupInstance& instance,
                      int64_t& fileCount);
TavError ReadInstanceImage(const RecoveryReader& reader, SavedGroupInstance& instance, const std::string& prefix);
TavError ReadInstanceFiles(const RecoveryReader& reader, const std::string& prefix, SavedGroupInstance& instance,
                           int64_t fileCount);
TavError ReadInstanceFile(const RecoveryReader& reader, const std::string& prefix, SavedFile& file, int64_t& fileType,
                          int64_t& digestType);
TavError ReadDisks(const RecoveryReader& reader, const std::vector<SavedGroupInstance>& instances,
                   std::vector<SavedDisk>& disks);
TavError ReadDisk(const RecoveryReader& reader, size_t diskIndex, SavedDisk& disk);
TavError ReadDiskInstances(const RecoveryReader& reader, uint32_t expected, size_t diskIndex, SavedDisk& disk);
TavError ReadDiskInstance(const RecoveryReader& reader, bool& complete, const std::string& prefix,
                          SavedDiskInstance& di);

} // namespace TavServer::GroupRecovery
