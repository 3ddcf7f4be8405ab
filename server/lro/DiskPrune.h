// DiskPrune: the removal of the backing files of disk instances: the
// leftover file of a collapsed (zombie) instance, a key range of a disk's
// instances, every instance of a removed disk, the file an extension
// replaced and promoted-instance snapshots; plus two look-ups of the image
// code (the tip of an instance's hierarchy, the re-parenting of image
// disks).
//
// The range of instances is chosen in the disk's sorted instance list (key
// order, which is chain order): files go newest first, a base disk is never
// part of a range, and with stopAtNextBase a later base disk and everything
// after it are kept.
//
// Two interchangeable deleters do the deleting. The storage deleter deletes
// at once and stops the loop at its first failure, so instances not reached
// keep their files. The cleanup deleter records each file as a persistent
// cleanup of the group's database before deleting it and drops the record
// once the file is gone; a file that cannot go now keeps its record for the
// cleanup service to retry, and is no error here.
//
// Errors: every entry point returns a TavError carrying the group and disk
// ids and its own "While ..." comment; the errors of one range are folded
// into one (TavErrorSet).
//
// Threads: plain functions on the caller's thread; they block on storage
// calls, open the group database themselves and take no lock of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

// What every disk-instance prune and instance-disk removal is told.
struct PruneInstanceParams {
   bool syncConsolidation = false;
   bool independentInstance = false;
   bool diskRemoval = false;
};

// Reorders the disk's instance records in place into chain order: base
// first, tip last, zombies (prune phase 3) after the tip. Fails, leaving the
// order partly changed, when a chain key is missing or a record left over is
// not a zombie.
TavError OrderInstancesByChain(const DbDiskInfo& disk, std::vector<DbDiskInstance>& instances);

namespace DiskPrune {

// The progress of a deletion in percent; false asks it to stop.
using ProgressFn = std::function<bool(int percent)>;

// Deletes the file of one instance of `count` (this one has `index`, from
// 0). Clearing keepGoing ends the loop of the caller.
using Deleter = std::function<TavError(const Path& path, size_t count, size_t index,
                                       const std::optional<std::string>& cookie, bool& keepGoing)>;

Deleter StorageManagerDeleter(int32_t diskType, ProgressFn progress = {});
Deleter PersistentCleanupDeleter(const DbDiskInfo& disk, const PruneInstanceParams& params, bool keepBacking,
                                 ProgressFn progress = {});

// Sorted by key; a null key first.
TavError GetSortedInstances(const DbDiskInfo& disk, std::vector<DbDiskInstance>& out);

// The range [begin, end) of `sorted` that the key selects. A null key starts
// after the base; inclusive starts at the key's own instance.
TavError SelectRange(const std::vector<DbDiskInstance>& sorted, const DbKey& key, bool inclusive, bool stopAtNextBase,
                     size_t& begin, size_t& end);

TavError RemoveBackingDisks(const DbDiskInfo& disk, std::vector<DbDiskInstance> sorted, const DbKey& key,
                            bool inclusive, bool stopAtNextBase, const Deleter& deleter);

TavError RemoveInstanceDisks(const DbDiskInfo& disk, const DbKey& key, const PruneInstanceParams& params,
                             bool inclusive, bool stopAtNextBase);

struct RemovalOptions {
   bool removeFiles = false;
   bool unused = false;
   bool independentRetention = false;
};
// Deletes the disk's instance files after the group instance's own (after
// the base without one), then its instance rows and its row. The rows stay
// when anything before them fails, so the removal can be repeated.
TavError RemoveDisk(const Tav_UUID& groupId, const DbDiskInfo& disk, const RemovalOptions& options,
                    const std::optional<DbKey>& groupInstanceKey);

TavError RemoveInstanceBacking(const DbDiskInfo& disk, const DbDiskInstance& instance,
                               const PruneInstanceParams& params, bool independentRetention,
                               const ProgressFn& progress);

// After an extension: deletes the file the "-extend.zimg" instance
// replaced. A newest instance without that suffix does nothing.
TavError FinalizeExtendDisk(const DbDiskInfo& disk, bool keepBacking);

TavError FindHierarchyTip(const DbDiskInfo& disk, const DbKey& key, DbDiskInstance& out);

TavError DeletePromotedInstanceSnapshot(const DbDiskInfo& disk, const DbDiskInstance& instance);

// Deletes the data files the disk library gives a descriptor whose own file
// is gone already (a deletion cut short after the descriptor); files that
// are not there are no error.
TavError RemoveLeftoverDataFiles(const Path& descriptor);

// The promoted disk of an instance: "<disk id>-<instance key>-promoted.zimg"
// in the disk's directory.
Path PromotedDiskName(const DbDiskInfo& disk, const DbDiskInstance& instance);

// Makes the disk extension's removals go through FinalizeExtendDisk.
void InstallExtendFinalizer();

} // namespace DiskPrune
} // namespace TavServer
