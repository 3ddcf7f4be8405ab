// GroupRecovery: keeping a group's recovery file current, and rebuilding a
// group's database rows from it.
//
// Recording (RecordState): with backupMode "backup_mode_on" the full form
// is written under the group's BackupStateHolder lock, the lock the
// database's backed-up writes hold while they rewrite the same file; once
// the group's removal has disabled its backup nothing is written. With
// "backup_mode_off" the reduced form is written, at most
// numRecoveryOpsInParallel recordings and recoveries at a time over all
// groups. Either way the file is replaced whole (RecoveryFileWriter.h): a
// failure keeps the previous file.
//
// Recovery (CheckBackupMode, RecoverGroup): the caller has added the group
// row (with the operation "ADD" in progress) and the configured disks of
// the group description. The whole file is read and checked before anything
// is written (RecoveryReader.h: its values, its checksum; then the disk
// files it names, CheckSavedDiskFiles); then the unconfigured disks, disk
// fixes, instances, group and disk values and the operation in progress are
// written in that order. The
// first failure stops the rebuild; the caller then removes every row of the
// group, so a recovery is all or nothing for the caller. Refusals because
// the file belongs to another group, or does not match the database, carry
// RecoveryFileMismatch. The file itself is only read.
//
// Threads: a recovery and a recording run on the calling thread; their
// records are local to the call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/db/DistDb.h"
#include "server/image/RecoveryReader.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class GroupBackupState;

namespace TavServer {
class GroupState;
}

namespace TavServer::GroupRecovery {

// The recovery semaphore (numRecoveryOpsInParallel permits, 8 when that is
// not positive); replaces an earlier one. Called once at start-up.
void Init();

// Rewrites the group's recovery file now. `allow` lets the reduced form
// take unfinished and partially pruned instances.
TavError RecordState(const Tav_UUID& group, bool allow);
TavError DoRecordState(const Tav_UUID& group, bool useTemporary, bool allow);

// The database backup path's builder and writer (installed as the database
// hooks).
TavError BuildRecoveryText(const Tav_UUID& group, const GroupBackupState& state, std::string& text);
TavError WriteRecoveryText(const DbGroupInfo& group, const std::string& text, std::string& outPath);

// Runs RecoverGroup under the backup-mode policy. `fullForm` tells the
// caller, once the header has been checked, whether the file was of the
// full form.
TavError CheckBackupMode(DistDb& db, const Tav_UUID& group, bool* fullForm);
TavError RecoverGroup(DistDb& db, const Tav_UUID& group, bool* fullForm);
TavError IntegrateRecoveryState(const DbGroupInfo& group, const Kernix::Ref<TavDict>& dict, bool* fullForm);

// The removal of a group: stops the backed-up writes from rewriting the
// file (backup mode), then hands the final and the temporary file to
// `removeFile` (the group's file clean-up).
TavError RemoveRecoveryFile(DistDb& db, const Tav_UUID& group, const std::function<TavError(const Path&)>& removeFile);

// Before anything is written: every disk file the saved chains name must
// exist, and the top of each run of records from a base disk up must open
// as a disk with its whole chain. Refused at the first file that does not,
// naming it. In the full form a record that a prune, move or revert is
// changing, and the record after it, are left to that operation, which the
// group's load resumes. `depths`: the file's records carry their depths
// (1.10 on).
TavError CheckSavedDiskFiles(const std::vector<SavedDisk>& disks, bool full, bool depths);

// Steps of the group-level rebuild.
TavError RecoverUnconfiguredDisks(const DbGroupInfo& group, const std::vector<SavedDisk>& disks);
TavError ValidateSavedDisks(DistDb& db, const DbGroupInfo& group, const std::vector<SavedDisk>& disks, bool full,
                            const OpInProgressInfo& op);
TavError UpdateDiskTypes(const Tav_UUID& group, DistDb& db, const std::vector<SavedDisk>& disks);
TavError RestoreGroupState(const SavedGroup& saved, bool full);
TavError RecoverMoveTask(const SavedGroup& saved);
TavError RestoreDiskState(const std::vector<SavedDisk>& disks, const SavedGroup& saved, bool full);
TavError RecoverOpInProgress(const DbGroupInfo& group, const OpInProgressInfo& op);

// The instance replay, in file order.
TavError RecoverInstances(const DbGroupInfo& group, bool full, const std::vector<SavedGroupInstance>& instances,
                          std::vector<SavedDisk>& disks, OpInProgressInfo& op);
TavError RecoverInstance(DistDb& db, const DbGroupInfo& group, size_t index, bool full,
                         const SavedGroupInstance& instance, std::vector<SavedDisk>& disks, OpInProgressInfo& op);
TavError RecoverInstanceFiles(DistDb& db, bool full, const DbGroupInfo& group, const SavedGroupInstance& instance,
                              const DbKey& key);
TavError RecoverDiskInstances(DistDb& db, bool full, std::vector<SavedDisk>& disks, size_t index, const DbKey& key,
                              int32_t& remaining);
TavError RecoverImage(const DbGroupInfo& group, const DbKey& key, const SavedImage& image);

// The disk type a disk file needs (the storage manager's host requirement),
// installed by the storage services; until then disk types stay as added.
using DiskHostRequirementFn = std::function<TavError(const Path& disk, bool nativeSnapshots, uint32_t& type)>;
void InstallDiskHostRequirement(DiskHostRequirementFn fn);

} // namespace TavServer::GroupRecovery
