// The configuration files of an image: whole-file reads bounded by
// maxConfigFileSize, whole-file writes, and the rewrite of an instance's
// main configuration file so that its disks point at the image's disk
// files and its settings fit the image kind.
//
// At most numQcfSnapshotsInParallel rewrites of main configuration files run
// at once in the process (the snapshot semaphore); a caller waits for a free
// slot. Everything else runs on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace TavServer::ImageMgmt {

// Creates the process-wide snapshot semaphore once, with
// numQcfSnapshotsInParallel slots; a second call leaves the first one.
void InitSnapshotSemaphore();

// Holds one slot of the snapshot semaphore for its lifetime.
class SnapshotSlot {
public:
   SnapshotSlot();
   ~SnapshotSlot();
   SnapshotSlot(const SnapshotSlot&) = delete;
   SnapshotSlot& operator=(const SnapshotSlot&) = delete;
};

struct DatasetFiles {
   bool dsd = false; // an "other" file ending ".dsd"
   bool dsv = false; // an "other" file ending ".dsv"
};
DatasetFiles FindDatasetFiles(const std::vector<DbFileInfo>& configFiles);

// Fails for a file larger than maxConfigFileSize.
TavError ReadConfigFile(const Path& path, std::vector<uint8_t>& bytes);
// Creates or empties the file, then writes the buffer from offset 0.
TavError WriteConfigFile(const Path& path, const uint8_t* buffer, uint32_t length);

// What the rewrite reads of the instance: its configuration files (for the
// dataset flags) and its disk instances (the disk files of an image made
// without disk images).
struct QcfInstance {
   const std::vector<DbFileInfo>* configFiles = nullptr;
   const std::vector<DbDiskInstance>* diskInstances = nullptr;
};

struct QcfRewrite {
   bool disableNICs = false;
   bool keepOnlyReplicatedDisks = false;
   bool snapshotPITImages = false;
   bool isTestBubble = false;
   bool optimizeReprotect = false;
   // The image's disk files by base name only, not by full path.
   bool useBaseNames = false;
};

// Rewrites the main configuration file at source into out; deviceMap gets
// the device node and disk file of every disk placed. diskImages and
// dormant may be null.
//
// With a second input (an image's own main configuration file, for its
// repair) the output is that file, rewritten by the same rules, with the
// disks the source names by id pointed at their files: what the image's
// machine changed stays, only its disks are put right. Its other disks are
// then kept as they are (keepOnlyReplicatedDisks does not apply) and no
// disk file name is made unique.
TavError RewriteQcfContent(DistDb& db, const QcfInstance& instance, const Path& source,
                           const Zulat::DataArray<Tav::Replica::DiskImage>* diskImages, const QcfRewrite& options,
                           const Tav::Replica::DormantRepSpec* dormant, std::vector<uint8_t>& out,
                           std::map<std::string, std::string>& deviceMap, const Path* secondInput = nullptr);

// RewriteQcfContent into the file at destination, under a slot of the
// snapshot semaphore.
TavError RewriteQcfFile(DistDb& db, const QcfInstance& instance, const Path& source, const Path& destination,
                        const Zulat::DataArray<Tav::Replica::DiskImage>* diskImages, const QcfRewrite& options,
                        const Tav::Replica::DormantRepSpec* dormant);

// The configuration files of an image: each of the instance's files copied
// from the group's configuration directory into the image directory under
// its identifier (the main one rewritten for the image), listed in
// configFileImages; a test bubble, or an image that surfaces instances as
// snapshots, also gets its snapshot metadata (CreateSnapshotConfigFiles). A
// failed file goes into errors and is not listed; the others go on. With
// reattach nothing is written, only listed.
//
// A repair rewrites the image's existing main configuration file in place
// (RewriteQcfContent with it as second input, under a slot of the snapshot
// semaphore): the file is emptied only once both files were read and
// rewritten, so a repair that fails leaves it as it was.
struct ConfigCopyRequest {
   bool reattach = false;
   bool repair = false;
   QcfRewrite rewrite;
   const Tav::Replica::DormantRepSpec* dormant = nullptr;
   // The image's instance; the snapshot metadata reads it and the group's
   // earlier instances.
   DbKey instanceKey;
};
void CopyConfigFiles(DistDb& db, const Tav_UUID& groupId, const Path& configDir, const QcfInstance& instance,
                     const Path& imageDir, const ConfigCopyRequest& request,
                     const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages,
                     Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages, TavErrorSet& errors);

// The snapshot metadata of an image, in imageDir: the snapshot dictionary
// (B.zsnd, B the main configuration file's identifier without ".qcf") and,
// with snapshotPITImages, one snapshot state file "B-SnapshotK.zsnp" per
// surfaced instance: the group's instances up to the image's one, from the
// newest that has a base disk on, K = 1 the oldest. Each state file embeds
// a rewrite of its instance's own configuration (disks at that instance's
// files) and NVRAM; the dictionary names them, the image's instance being
// the current snapshot. Every file made is listed in configFileImages as it
// is made; with reattach nothing is written, every name is listed.
//
// Holds one slot of the snapshot semaphore for the whole call. The
// intermediate files of one snapshot (its rewritten configuration in
// configDir) are recorded for cleanup before they are made and gone when
// the call returns. On failure the files made so far stay listed (the
// image's deletion removes them) and the dictionary is not written.
TavError CreateSnapshotConfigFiles(DistDb& db, const Tav_UUID& groupId, const Path& configDir, const Path& imageDir,
                                   const ConfigCopyRequest& request,
                                   const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages,
                                   Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages);

} // namespace TavServer::ImageMgmt
