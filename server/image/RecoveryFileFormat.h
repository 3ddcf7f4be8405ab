// RecoveryFileFormat: a group's recovery file, key by key.
//
// The one definition of the file's version and keys, shared by the builder
// (BackupRecoveryUtil) and the reader (RecoveryReader, RecoveryRecords), so
// that what one writes is what the other looks for.
//
// Layout rules the readers rely on:
//  - The file is TavDict text: one `key = "value"` line per entry, numbers
//    and flags written as decimal text (a flag is "0" or "1"), "# " comment
//    lines between sections. The builder writes keys in one fixed order;
//    readers look keys up by name.
//  - A path value under key K is the pair K.ds (datastore) and K.relpath
//    (path relative to it), as TavDict writes it.
//  - A record's keys are its prefix followed by a field: "instance.<n>" for
//    the n-th group instance, "<instance>.file.<m>" and "<instance>.image"
//    below it, "disk.<d>" for the d-th disk and "disk.<d>.instance.<m>" for
//    the m-th record of its chain; n, d and m count from 0 in decimal.
//  - Times of instances and files are ages in whole seconds before
//    "state.created".
//  - A file of version 1.<minor>.<patch> holds the keys of that minor; the
//    reader takes minors kOldestMinor to kVersionMinor and asks for a key
//    only in the minors that write it. The builder always writes the newest.
//  - From 1.18.1 on the file ends with "state.checksum" and then
//    "state.complete": the checksum covers every other entry, so a value
//    damaged into another valid value is found too. It came as a patch, not
//    a minor: readers of 1.18.0 take any patch and pass over a key they do
//    not know, so they still read the newer files.
//
// Everything here is constant data and pure functions: safe on any thread.
// Keys and version numbers are what files on datastores hold and never
// change; a new key comes with a new minor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TavServer::RecoveryFileFormat {

inline constexpr int32_t kVersionMajor = 1;
inline constexpr int32_t kVersionMinor = 18;
inline constexpr int32_t kVersionPatch = 1;
// The oldest minor a reader still takes.
inline constexpr int32_t kOldestMinor = 6;
// The first version whose files carry "state.checksum".
inline constexpr int32_t kChecksumMinor = 18;
inline constexpr int32_t kChecksumPatch = 1;

// The head of the file.
inline constexpr char kEncoding[] = ".encoding";
inline constexpr char kStateVersionMajor[] = "state.version.major";
inline constexpr char kStateVersionMinor[] = "state.version.minor";
inline constexpr char kStateVersionPatch[] = "state.version.patch";
inline constexpr char kStateCreated[] = "state.created";
// 1 for the full form, 0 for the reduced one (since 1.15).
inline constexpr char kStateBackupMode[] = "state.backupmode";
// The checksum (TavDict.h) of every entry but itself and "state.complete",
// as eight lower-case hex digits; written just before "state.complete".
inline constexpr char kStateChecksum[] = "state.checksum";
// Written last: a file without it was cut short.
inline constexpr char kStateComplete[] = "state.complete";

inline std::string ChecksumText(uint32_t crc)
{
   static constexpr char kHex[] = "0123456789abcdef";
   std::string out(8, '0');
   for (int i = 7; i >= 0; --i, crc >>= 4) {
      out[static_cast<size_t>(i)] = kHex[crc & 0xf];
   }
   return out;
}

// Group-wide keys.
namespace Group {
inline constexpr char kConfigDir[] = "group.configDir"; // path
inline constexpr char kId[] = "group.id";
inline constexpr char kRpo[] = "group.rpo";
inline constexpr char kPaused[] = "group.paused";
inline constexpr char kInstanceSeq[] = "group.instanceSeq";
inline constexpr char kInstanceAborted[] = "group.instanceAborted";
inline constexpr char kRetentionPolicy[] = "group.retentionPolicy";
inline constexpr char kClientEncryptionReq[] = "group.clientEncryptionReq";
inline constexpr char kTrustedSite[] = "group.trustedSite";
inline constexpr char kMovePath[] = "group.movePath"; // path
inline constexpr char kLastMoveTaskId[] = "group.lastMoveTaskId";
inline constexpr char kLastMoveTaskStatus[] = "group.lastMoveTaskStatus";
inline constexpr char kLastMoveAllowCrossHost[] = "group.lastMoveAllowCrossHost";
inline constexpr char kMaxIncrementalSnapshots[] = "group.maxIncrementalSnapshots";
inline constexpr char kAutoPin[] = "group.autoPin";
inline constexpr char kArchivalGroupID[] = "group.archivalGroupID";
inline constexpr char kSourceGroupID[] = "group.sourceGroupID";
// The number of machines, always 1, and the one machine's id.
inline constexpr char kVms[] = "group.vms";
inline constexpr char kVm0Id[] = "vm.0.id";
inline constexpr char kInstances[] = "group.instances";
// The operation in progress, and for a changed-block-tracking step the
// position of its instance among the file's instances.
inline constexpr char kOpInProgress[] = "group.opinprogress";
inline constexpr char kOpGik[] = "group.opgik";
inline constexpr char kDiskCount[] = "disk.count";
} // namespace Group

// Fields of a group instance, after Instance::Prefix(n).
namespace Instance {
inline std::string Prefix(size_t n) { return "instance." + std::to_string(n); }
inline constexpr char kLabel[] = ".label";
inline constexpr char kStart[] = ".start";
inline constexpr char kIsComplete[] = ".isComplete";
inline constexpr char kComplete[] = ".complete";
inline constexpr char kRpoViolation[] = ".rpoViolation";
inline constexpr char kIsPruned[] = ".isPruned";
inline constexpr char kSnapshot[] = ".snapshot";
inline constexpr char kTransferBytes[] = ".transferBytes";
inline constexpr char kIsPinned[] = ".isPinned";
inline constexpr char kIsArchived[] = ".isArchived";
inline constexpr char kIsPrepared[] = ".isPrepared";
// Written only for the promoted instance; an older file has none.
inline constexpr char kIsPromoted[] = ".isPromoted";
inline constexpr char kDiskCount[] = ".diskCount";
inline constexpr char kFileCount[] = ".fileCount";
} // namespace Instance

// Fields of an instance's file, after File::Prefix(instance prefix, m).
namespace File {
inline std::string Prefix(const std::string& instance, size_t m) { return instance + ".file." + std::to_string(m); }
inline constexpr char kId[] = ".id";
inline constexpr char kPath[] = ".path";
inline constexpr char kFileType[] = ".fileType";
inline constexpr char kDigestType[] = ".digestType";
inline constexpr char kDigest[] = ".digest";
inline constexpr char kStartTime[] = ".startTime";
inline constexpr char kIsComplete[] = ".isComplete";
inline constexpr char kCompletionTime[] = ".completionTime";
inline constexpr char kBasename[] = ".basename";
inline constexpr char kSizeBytes[] = ".sizeBytes";
} // namespace File

// Fields of an instance's image, after Image::Prefix(instance prefix).
namespace Image {
inline std::string Prefix(const std::string& instance) { return instance + ".image"; }
inline constexpr char kHasImage[] = ".hasImage";
inline constexpr char kImagePath[] = ".imagePath";
inline constexpr char kIsTestBubble[] = ".isTestBubble";
inline constexpr char kIsReapable[] = ".isReapable";
inline constexpr char kSnapshotPITImages[] = ".snapshotPITImages";
inline constexpr char kDisableNICs[] = ".disableNICs";
inline constexpr char kKeepOnlyReplicatedDisks[] = ".keepOnlyReplicatedDisks";
inline constexpr char kOptimizeReprotect[] = ".optimizeReprotect";
} // namespace Image

// Fields of a disk, after Disk::Prefix(d).
namespace Disk {
inline std::string Prefix(size_t d) { return "disk." + std::to_string(d); }
inline constexpr char kId[] = ".id";
inline constexpr char kPath[] = ".path";
inline constexpr char kCid[] = ".cid";
inline constexpr char kGeneration[] = ".generation";
inline constexpr char kUncnf[] = ".uncnf";
inline constexpr char kNsnap[] = ".nsnap";
inline constexpr char kFullSync[] = ".fullsync";
inline constexpr char kNewBorn[] = ".newBorn";
inline constexpr char kRunningPointObjectUri[] = ".runningPointObjectUri";
inline constexpr char kNumDiskInstances[] = ".numDiskInstances";
inline constexpr char kSpaceUsed[] = ".spaceUsed";
inline constexpr char kMovePath[] = ".movePath"; // path
inline constexpr char kMoveUseNativeSnapshots[] = ".moveUseNativeSnapshots";
inline constexpr char kMoveStoragePolicy[] = ".moveStoragePolicy";
inline constexpr char kArchivalDiskID[] = ".archivalDiskID";
inline constexpr char kSourceDiskID[] = ".sourceDiskID";
} // namespace Disk

// Fields of a record of a disk's chain, after DiskInstance::Prefix(d, m).
namespace DiskInstance {
inline std::string Prefix(size_t d, size_t m) { return Disk::Prefix(d) + ".instance." + std::to_string(m); }
inline constexpr char kIsNonHierarchy[] = ".isNonHierarchy";
inline constexpr char kBasename[] = ".basename";
inline constexpr char kPath[] = ".path";
// The disk's geometry: seven unsigned numbers, written and read in this order.
inline constexpr const char* kGeometry[] = {".toolsVersion",  ".cylinders", ".heads",      ".sectors",
                                            ".biosCylinders", ".biosHeads", ".biosSectors"};
inline constexpr size_t kGeometryFields = sizeof(kGeometry) / sizeof(kGeometry[0]);
inline constexpr char kDeviceNode[] = ".deviceNode";
inline constexpr char kDepth[] = ".depth";
inline constexpr char kRevertPhase[] = ".revertPhase";
inline constexpr char kPrunePhase[] = ".prunePhase";
inline constexpr char kMovePhase[] = ".movePhase";
inline constexpr char kIsDiskMoveHelper[] = ".isDiskMoveHelper";
inline constexpr char kGroupInstance[] = ".groupInstance";
inline constexpr char kTransferBytes[] = ".transferBytes";
inline constexpr char kTransferSeconds[] = ".transferSeconds";
inline constexpr char kQuiescedType[] = ".quiescedType";
inline constexpr char kIsComplete[] = ".isComplete";
inline constexpr char kBackingObjectUri[] = ".backingObjectUri";
// Written only for a disk instance that names a promoted disk.
inline constexpr char kPromotedName[] = ".promotedName";
} // namespace DiskInstance

} // namespace TavServer::RecoveryFileFormat
