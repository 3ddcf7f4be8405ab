// ImageMgmt: the images of a group instance (failover and test-bubble
// images): their identifier, the image disks of each replicated disk, the
// base-disk stamp of tools version and geometry, and the helpers that image
// creation, deletion and re-attachment share.
//
// CreateDiskImages keeps going past a failed disk: every disk that failed
// puts exactly one error into errors, every disk that succeeded one element
// into diskImages, in disk order. Nothing it made is removed here; a caller
// that sees errors deletes the whole image.
//
// Threads: everything runs on the caller's thread and keeps no state
// between calls; host work is synchronous (ImageStorageServices).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer::ImageMgmt {

// "%016lx/<name>:1" with the key's number.
std::string MakeImageId(const std::string& name, const DbKey& key);

// Attach the id to the error, if one is set, when the guard ends. The
// guarded error must outlive the guard: never return it by name (the move
// out of it would leave the guard an empty error).
class TagErrorWithDiskId {
public:
   TagErrorWithDiskId(TavError& err, const std::optional<Tav_DiskUUID>& id)
      : _err(err),
        _id(id)
   {}
   ~TagErrorWithDiskId();
   TagErrorWithDiskId(const TagErrorWithDiskId&) = delete;
   TagErrorWithDiskId& operator=(const TagErrorWithDiskId&) = delete;

private:
   TavError& _err;
   std::optional<Tav_DiskUUID> _id;
};
class TagErrorWithGroupId {
public:
   TagErrorWithGroupId(TavError& err, const std::optional<Tav_UUID>& id)
      : _err(err),
        _id(id)
   {}
   ~TagErrorWithGroupId();
   TagErrorWithGroupId(const TagErrorWithGroupId&) = delete;
   TagErrorWithGroupId& operator=(const TagErrorWithGroupId&) = delete;

private:
   TavError& _err;
   std::optional<Tav_UUID> _id;
};

using DescriptorKeys = std::map<std::string, std::optional<std::string>>;
// Tools version and the six geometry values; keys already in keys stay.
void AddDiskGeometryKeys(const DbDiskInstance& row, DescriptorKeys& keys);
// Stamps each row's tools version and geometry into its disk's base disk;
// stops at the first failure (later rows are not stamped).
TavError SetBaseDiskGeometry(DistDb& db, const std::vector<DbDiskInstance>& rows);

std::string InstanceDiskToString(const DbDiskInstance& row);
// The disk instance's file in directory.
Path DiskInstancePath(const Path& directory, const DbDiskInstance& row);
// The disk's directory on its datastore.
Path DiskDirectory(const DbDiskInfo& disk);

// The directory of an independent instance's image: the volumes path of the
// group's configuration datastore, "PG-<provider uuid>", the machine's BIOS
// UUID in 8-4-4-4-12 form, then the label. Throws the platform's type
// mismatch when the group's policy is not an independent-instances one.
Path GetIndependentImageDir(const DbGroupInfo& group, const std::string& label);
// The 8-4-4-4-12 form of the letters and digits of text.
std::string UuidText(const std::string& text);

// Removes the directory with its content when the operation's error is set
// as the guard ends; a failed removal adds its cause to the error. As with
// the tags above, the error must not be returned by name inside the guard.
class CleanupDirOnError {
public:
   CleanupDirOnError(std::string directory, TavError& err)
      : _directory(std::move(directory)),
        _err(err)
   {}
   ~CleanupDirOnError();
   CleanupDirOnError(const CleanupDirOnError&) = delete;
   CleanupDirOnError& operator=(const CleanupDirOnError&) = delete;
   // The directory stays whatever happens.
   void Disarm() { _armed = false; }

private:
   std::string _directory;
   TavError& _err;
   bool _armed = true;
};

// Index of the first entry of that type, or -1.
int FindConfigFileOfType(const std::vector<DbFileInfo>& files, int32_t type);

using Progress = std::function<bool(int percent)>;
// Item i of n: a percentage p is passed on as (i * 100 + p) / n; without a
// callback the answer is to continue.
Progress ScaleProgress(const Progress& progress, int item, int count);

Kernix::Ref<Tav::Replica::IdentSpec> MakeIdentSpec(const std::string& id, Tav::Replica::Location* location);
Kernix::Ref<Tav::Replica::ConfigFileImage> MakeConfigFileImage(int32_t fileType, const std::string& name);

// "tavimagedisk.<disk id>.zimg".
std::string ImageDiskName(const Tav_DiskUUID& disk);
// "tav-persistent-state-<disk id, at most 63 characters>.psf".
std::string PsfFileName(const Tav_DiskUUID& disk);
// "psfCleanup_" and the instance key ("NULL" for a null key).
std::string PsfCleanupBatch(const DbKey& instanceKey);

// The image disks of an instance (diskInstances and disks at the same
// positions). dormant may be null.
struct DiskImageRequest {
   bool isTestBubble = false;
   bool reattach = false;
   bool snapshotPITImages = false;
   bool forceInPlace = false;
   bool fullClone = false;
   const Tav::Replica::DormantRepSpec* dormant = nullptr;
};
void CreateDiskImages(const Tav_UUID& groupId, const std::vector<DbDiskInstance>& diskInstances,
                      const std::vector<DbDiskInfo>& disks, const Path& imageDir, const DiskImageRequest& request,
                      Zulat::DataArray<Tav::Replica::DiskImage>& diskImages, TavErrorSet& errors);

} // namespace TavServer::ImageMgmt
