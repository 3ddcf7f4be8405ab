/*
 * Moves a group's state between the database and its recovery file, in both directions. Recording
 * reads the group's rows, builds the whole text in memory and then writes it through the recovery
 * file writer. Recovery loads the file, parses every section and verifies the checksum before it
 * changes a row, then restores disks, instances, group settings and the operation in progress in
 * that order. The backup mode chooses the form of the file and the throttle: with the mode off,
 * recordings and recoveries share one process-wide semaphore, while with it on they take no unit
 * of it. The semaphore and the installed disk type function are the shared state here, each behind
 * its own mutex.
 */
#include "server/image/GroupRecovery.h"

#include <memory>
#include <mutex>
#include <set>

#include "platform/kernix/Logger.h"
#include "server/db/BackupStateHolder.h"
#include "server/db/DbSettings.h"
#include "server/db/GroupBackupState.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/GroupRecoveryOptions.h"
#include "server/image/RecoveryFileFormat.h"
#include "server/image/RecoveryFileWriter.h"
#include "server/image/RecoveryLog.h"
#include "server/storage/GroupState.h"
#include "shared/Semaphore.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace Rf = TavServer::RecoveryFileFormat;

using Kernix::Service::Logger;

namespace TavServer::GroupRecovery {

namespace {

// These are compared with the configured mode as exact text. Recording treats any value other than
// this one as off, whereas CheckBackupMode refuses a value that is neither of the two.
constexpr const char* kBackupOn = "backup_mode_on";
constexpr const char* kBackupOff = "backup_mode_off";

// Guards the pointer only. Waiting for a unit happens outside this mutex, so a full semaphore does
// not block Init or other callers fetching it.
std::mutex gSemaphoreLock;
Kernix::Ref<Semaphore> gSemaphore;

std::mutex gDiskTypeLock;
DiskHostRequirementFn gDiskHostRequirement;

using BackupRecoveryUtil::IsCtiStep;
using RecoveryLogging::Log;

std::string Id(const Tav_UUID& g) { return ::ToString(g); }
std::string Id(const Tav_DiskUUID& d) { return ::ToString(d); }

// Gives the shared semaphore and creates it on first use if Init has not run. The first lookup has
// its own scope because Init locks the same non-recursive mutex; calling it with the lock held
// would deadlock.
Kernix::Ref<Semaphore> RecoverySemaphore()
{
   {
      std::lock_guard<std::mutex> g(gSemaphoreLock);
      if (gSemaphore)
         return gSemaphore;
   }
   Init();
   std::lock_guard<std::mutex> g(gSemaphoreLock);
   return gSemaphore;
}

// One unit of the recovery semaphore for the holder's lifetime.
class SemaphoreHold {
public:
   // The constructor waits until a unit is free, so a hold should be taken before any lock that
   // others need in the meantime.
   SemaphoreHold()
      : _sem(RecoverySemaphore())
   {
      _sem->Acquire();
   }
   ~SemaphoreHold() { _sem->Post(); }
   // A copy would give back the same unit twice and let more operations run than the limit allows.
   SemaphoreHold(const SemaphoreHold&) = delete;
   SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
   // Own reference to the semaphore the unit came from. If Init replaces the shared one meanwhile,
   // the unit still goes back to the right object.
   Kernix::Ref<Semaphore> _sem;
};

// The one code for a recovery file that contradicts the database or lacks something it must name;
// callers add the detail as a comment.
TavError Mismatch() { return TavError::NewTav(TavErrorCode::RecoveryFileMismatch); }

bool HasMovePath(const SavedDisk& d) { return !d.moveDsPath.empty() || !d.moveRelPath.empty(); }

// The callback keeps a reference to `db`, so `db` must outlive the clock. DoRecordState ensures
// this by declaring `db` first.
Kernix::Ref<TimestampState> GroupClock(DistDb& db, TavError& err)
{
   return TimestampState::Create([&db](int64_t& adjustment) { return db.GetTimeAdjustment(adjustment); }, err);
}

} // namespace

// Calling this again installs a fresh semaphore with all units free; operations holding units of
// the old one are not counted against it.
void Init()
{
   const int permits = GroupRecoveryOptions::numRecoveryOpsInParallel;
   // A setting of zero or less falls back to 8 units: 3 gives 3, while 0 and -1 both give 8.
   // Without the fallback, zero units would leave each operation waiting for good.
   Kernix::Ref<Semaphore> sem(new Semaphore(permits > 0 ? static_cast<uint32_t>(permits) : 8u));
   std::lock_guard<std::mutex> g(gSemaphoreLock);
   gSemaphore = sem;
}

void InstallDiskHostRequirement(DiskHostRequirementFn fn)
{
   std::lock_guard<std::mutex> g(gDiskTypeLock);
   gDiskHostRequirement = std::move(fn);
}

// ---- recording -------------------------------------------------------------

TavError RecordState(const Tav_UUID& group, bool allow)
{
   // Front door for recording: it checks that the group exists, takes the locks the mode calls for
   // and leaves the work to DoRecordState. The row read here serves only as that check.
   DistDb db;
   if (TavError err = db.Route(group))
      return err;
   DbGroupInfo row;
   if (TavError err = db.GetGroupInfo(group, row))
      return err.Comment("Error getting group info for recording group state.");
   // The temporary file is one per group, so the writers of one group take
   // turns in both modes; in backup mode the lock is also the one the
   // database's backed-up writes hold while they rewrite the file.
   Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(group, false);
   if (DbSettings::BackupMode() == kBackupOn) {
      BackupStateLock hold(holder.get());
      // Asked under the lock because RemoveRecoveryFile sets the flag under the same lock. A
      // recording that was waiting while the file's removal began ends here as a success and does
      // not write the file anew.
      if (holder->BackupDisabled())
         return TavError::NONE;
      return DoRecordState(group, true, allow)
         .Comment("Error recording group state for backed up group %1.", Id(group));
   }
   // The unit is taken before the group's lock, so a recording queued for a unit does not keep the
   // group's other writers waiting. Destruction runs in reverse: lock first, then unit.
   SemaphoreHold permit;
   BackupStateLock hold(holder.get());
   return DoRecordState(group, false, allow).Comment("Error recording group state for group %1.", Id(group));
}

// Reads, builds and writes one recovery file. The caller must already hold the group's backup
// lock, as this takes none. `useTemporary` has two effects: it is handed to the builder as its
// `full` argument, so backup mode records the full form, and it tells the file writer which way to
// open the file.
TavError DoRecordState(const Tav_UUID& group, bool useTemporary, bool allow)
{
   DistDb db;
   if (TavError err = db.Route(group))
      return err;
   TavError err;
   Kernix::Ref<TimestampState> clock = GroupClock(db, err);
   if (err)
      return err;
   Kernix::Ref<GroupBackupState> state;
   if (TavError e = db.SelectGroupState(group, state))
      return e;
   Log(Logger::LEVEL_TRIVIA, "Writing group %1 recovery state", Id(group));
   Kernix::Ref<TavDict> dict;
   if (TavError e = TavDict::Create(nullptr, dict))
      return e;
   // The build comes before the file is opened, so a group refused in the reduced form leaves the
   // existing file untouched.
   if (TavError e = BackupRecoveryUtil::BuildRecoveryDict(*state, *clock, useTemporary, *dict, allow))
      return e;
   RecoveryFileWriter writer;
   if (TavError e = BackupRecoveryUtil::OpenRecoveryFile(state->group, useTemporary, writer))
      return e.Comment("Error opening recovery file.");
   // One write of the whole text: the same bytes as a write per piece, without
   // a system call for every line and line feed of the file.
   std::string text;
   err = dict->ForEachLine([&text](const char* piece) {
      text += piece;
      return TavError::NONE;
   });
   if (!err)
      err = BackupRecoveryUtil::WriteRecoveryContent(writer, text);
   if (err)
      return err.Comment("Error writing recovery file.");
   // Filled in by the close, which is reached only after the whole text was written without error.
   Path finalPath;
   if (TavError e = BackupRecoveryUtil::CloseRecoveryFile(writer, finalPath))
      return e.Comment("Error closing recovery file.");
   Log(Logger::LEVEL_TRIVIA, "Wrote group %1 recovery state to %2", Id(group), finalPath.FullPath());
   return TavError::NONE;
}

// Gives the full form as text from a state the caller has already read, without querying the
// database for rows. RecordState is the path that writes a file in one go; here the text and its
// writing are separate steps, the second being WriteRecoveryText.
TavError BuildRecoveryText(const Tav_UUID& group, const GroupBackupState& state, std::string& text)
{
   Kernix::Ref<TimestampState> clock;
   // Prefers the clock of the loaded group, which carries that group's adjustment of the creation
   // time. A group that is not loaded, or has no clock yet, gets the default one.
   if (Kernix::Ref<GroupState> gs = ObjectRegistry<GroupState>::Get(group, true))
      clock = gs->GetClockState();
   if (!clock)
      clock = TavTimeUtil::CreateDefaultTimestampState();
   Kernix::Ref<TavDict> dict;
   if (TavError err = TavDict::Create(nullptr, dict))
      return err;
   // `allow` matters only to the reduced form, so false refuses nothing here.
   if (TavError err = BackupRecoveryUtil::BuildRecoveryDict(state, *clock, true, *dict, false))
      return err;
   return dict->ToString(text);
}

// Writes text made beforehand. `outPath` is set on failure too whenever the path is known, so the
// caller can name the file in its error.
TavError WriteRecoveryText(const DbGroupInfo& group, const std::string& text, std::string& outPath)
{
   Path finalPath;
   TavError err = BackupRecoveryUtil::WriteRecoveryFile(group, text, true, finalPath);
   // A row whose folder gives no path has none to name.
   outPath = finalPath.IsValid() ? finalPath.FullPath() : std::string();
   return err;
}

// ---- recovery --------------------------------------------------------------

TavError CheckBackupMode(DistDb& db, const Tav_UUID& group, bool* fullForm)
{
   // Entry point for recovery. An unknown mode is refused before the group's row or file is looked
   // at, since it would be unclear whether the operation is to be throttled.
   const std::string mode = DbSettings::BackupMode();
   if (mode == kBackupOff) {
      SemaphoreHold permit;
      return RecoverGroup(db, group, fullForm);
   }
   if (mode == kBackupOn)
      return RecoverGroup(db, group, fullForm);
   Log(Logger::LEVEL_ERROR, "Invalid backup mode.");
   return TavError::New().Comment(
      "Invalid backup mode! Valid backupMode values are backup_mode_on and backup_mode_off. Update tavd.xml.");
}

// Locates the group's file through its database row, loads it and applies it. The row must
// therefore exist already: recovery refills a known group and does not create one.
TavError RecoverGroup(DistDb& db, const Tav_UUID& group, bool* fullForm)
{
   DbGroupInfo row;
   if (TavError err = db.GetGroupInfo(group, row))
      return err.Comment("Cannot recover a group that doesn't exist in the database.");
   // Held to the end of the function, so it covers both loading the file and integrating it.
   DatastoreReference reference(row.configDirDsPath);
   const Path path = RecoveryFilePath(row, "");
   Log(Logger::LEVEL_TRIVIA, "Recovering group %1 from %2", Id(group), path.FullPath());
   TavError err;
   if (!path.IsValid()) {
      err = path.GetError();
   } else {
      Kernix::Ref<TavDict> dict;
      err = LoadRecoveryFile(path, false, dict);
      if (!err) {
         err = IntegrateRecoveryState(row, dict, fullForm);
         Log(Logger::LEVEL_INFO, "Recovery complete for group %1.", Id(group));
      }
   }
   return err.Comment("Loading recovery file: %1", path.FullPath());
}

// Applies a loaded file to the database. The steps up to the disk file check parse and verify; row
// changes begin with the unconfigured disks. These changes are separate calls with no rollback
// here, so a later failure leaves the earlier ones in place.
TavError IntegrateRecoveryState(const DbGroupInfo& group, const Kernix::Ref<TavDict>& dict, bool* fullForm)
{
   const std::string gid = Id(group.groupID);
   RecoveryReader reader(dict);
   SavedGroup saved;
   OpInProgressInfo op;
   std::vector<SavedGroupInstance> instances;
   std::vector<SavedDisk> disks;
   DistDb db;
   auto fail = [&group](TavError err) {
      err.Comment("On integrate recovery state");
      err.SetGroupID(group.groupID);
      return err;
   };
   if (TavError err = InitReader(reader))
      return fail(err.Comment("On initializing reader"));
   // Reported as soon as the reader knows the form, so the caller learns it even if a later step
   // fails. The pointer may be null.
   if (fullForm)
      *fullForm = reader.backupMode;
   const bool full = reader.backupMode;
   if (TavError err = CheckReaderGroupInfo(reader, group))
      return fail(err.Comment("On checking reader group info"));
   // The identity comes from the database row, already compared with the file, and the restore
   // steps below route and write by it.
   saved.groupID = group.groupID;
   op = OpInProgressInfo();
   if (TavError err = ReadGroup(reader, saved, op))
      return fail(err.Comment("On reading group"));
   if (TavError err = ReadInstances(reader, group.groupID, op, instances))
      return fail(err.Comment("Reading recovery state group instances"));
   if (instances.empty())
      Log(Logger::LEVEL_INFO, "Group has no instances to recover.");
   if (TavError err = ReadDisks(reader, instances, disks))
      return fail(err.Comment("Reading recovery disk state"));
   // Checked after the sections are read but before the first row is changed, so a damaged file is
   // turned away with the database as it was.
   if (TavError err = CheckRecoveryChecksum(reader))
      return fail(err.Comment("On checking the recovery file's checksum"));
   Log(Logger::LEVEL_VERBOSE, "Extracted basic recovery state.");
   if (TavError err = CheckSavedDiskFiles(disks, full, reader.AtLeast(10)))
      return fail(err.Comment("On checking the disk files of the recovery file"));
   // Must precede the validation, which looks up a row for each saved disk and compares the number
   // of disks. An unconfigured disk not yet added would fail both.
   if (TavError err = RecoverUnconfiguredDisks(group, disks))
      return fail(err.Comment("Error recovering unconfigured disks for group %1.", gid));
   if (TavError err = db.Route(group.groupID))
      return fail(err.Comment("On dist db routing"));
   if (TavError err = ValidateSavedDisks(db, group, disks, full, op))
      return fail(err.Comment("Validating recovery disk state"));
   if (TavError err = UpdateDiskTypes(group.groupID, db, disks))
      return fail(err.Comment("Updating disks during recovery of disk state"));
   if (TavError err = RecoverInstances(group, full, instances, disks, op))
      return fail(err.Comment("Error recovering group instances for group %1", gid));
   if (TavError err = RestoreGroupState(saved, full))
      return fail(err.Comment("Error recovering group %1.", gid));
   if (TavError err = RestoreDiskState(disks, saved, full))
      return fail(err.Comment("Error recovering disks for group %1.", gid));
   Log(Logger::LEVEL_VERBOSE, "Pushed updated disk CIDs into database.");
   // Runs for both forms and before the saved operation is put back, so that an "ADD" named in the
   // file is not cleared again right after being restored.
   if (TavError err = db.ClearOpInProgress(group.groupID, "ADD"))
      return fail(err.Comment("Error clearing add in progress operation for group %1.", gid));
   // Comes last, so the operation is marked as in progress only once the instances and disks it
   // concerns have been restored.
   if (full) {
      if (TavError err = RecoverOpInProgress(group, op))
         return fail(err.Comment("Error recovering an operation in progress for group %1.", gid));
   }
   return TavError::NONE;
}

// Adds the rows of disks the file marks as unconfigured; configured disks are skipped, and their
// rows must already exist. The first listed disk instance is taken as the base and gives the disk
// its path.
TavError RecoverUnconfiguredDisks(const DbGroupInfo& group, const std::vector<SavedDisk>& disks)
{
   DistDb db;
   if (TavError err = db.Route(group.groupID))
      return err;
   for (const SavedDisk& d : disks) {
      if (!d.isUnconfigured)
         continue;
      const std::string did = Id(d.diskID);
      if (d.diskInstances.empty())
         return Mismatch().Comment("Unconfigured disk %1 has no disk instances", did);
      if (!d.diskInstances.front().path.IsValid()) {
         // The disk's index is found by pointer distance from the start of the vector: for the
         // third disk it is 2, and the message then names the key of disk 2, disk instance 0.
         return Mismatch().Comment(
            "Recovery file names no base disk file for unconfigured disk %1 (expecting '%2')", did,
            Rf::DiskInstance::Prefix(static_cast<size_t>(&d - disks.data()), 0) + Rf::DiskInstance::kPath);
      }
      // An empty text in the file means there is no object URI, which the database call takes as
      // an absent value, not as an empty one.
      std::optional<std::string> uri;
      if (!d.runningPointObjectUri.empty())
         uri = d.runningPointObjectUri;
      TavError err = db.AddDisk(group.groupID, d.diskID, d.diskInstances.front().path, d.contentId,
                                d.useNativeSnapshots, d.generation, d.fullSync, uri);
      if (err) {
         // Adding a disk that is already known means that file and database disagree, so the error
         // is given the code of other mismatches.
         if (err.IsTavCode(TavErrorCode::DiskAlreadyExists))
            err.SetCode(TavErrorCode::RecoveryFileMismatch);
         return err.Comment("Recovering unconfigured disk %1", did);
      }
      if (TavError e = db.SetDiskUnconfigured(d.diskID, true))
         return e.Comment("Recovering unconfigured disk %1", did);
      Log(Logger::LEVEL_VERBOSE, "Recovered (unconfigured) disk %1", did);
   }
   return TavError::NONE;
}

// Compares the saved disks with the database and also brings some rows into line. Group, base
// path, configured state and native snapshot use must agree or recovery stops; the path of a
// moving disk and the fullSync and newBorn flags are instead taken over from the file.
TavError ValidateSavedDisks(DistDb& db, const DbGroupInfo& group, const std::vector<SavedDisk>& disks, bool full,
                            const OpInProgressInfo& op)
{
   for (const SavedDisk& d : disks) {
      const std::string did = Id(d.diskID);
      DbDiskInfo row;
      if (TavError err = db.GetDiskInfo(d.diskID, row)) {
         if (err.IsTavCode(TavErrorCode::NoSuchReplicatedDisk))
            err.SetCode(TavErrorCode::RecoveryFileMismatch);
         return err.Comment("Looking for existing disk info for disk %1", did);
      }
      if (!(row.groupID == group.groupID)) {
         return Mismatch().Comment("Recovery file says disk %1 part of group %2, but db says group %3", did,
                                   Id(group.groupID), Id(row.groupID));
      }
      DbDiskInstance base;
      if (TavError err = db.GetDiskInstance(row.baseInstanceKey, base))
         return err.Comment("Reading base disk instance to compare with recovery info");
      if (d.diskInstances.empty())
         return Mismatch().Comment("Recovery file lists no disk instances for disk %1", did);
      // While a disk is being moved, the database may still hold the other location, so comparing
      // paths could refuse a good file. The folder of the saved path is written to the row
      // instead. The reduced form carries no move state and always takes the comparison.
      if (full && HasMovePath(d)) {
         const Path diskDir = d.path.Dirname();
         if (TavError err = db.FixDiskPath(d.diskID, diskDir)) {
            return err.Comment("Fixing disk path of moved disk. (diskID=%1) (diskPath=%2)", did, diskDir.FullPath());
         }
      } else {
         // The row stores the path in three parts. They are joined before comparing, because the
         // saved path names the whole file and not just its folder.
         const Path dbPath = Path(row.dsPath, row.relPath).Join(base.basename);
         const Path& savedPath = d.diskInstances.front().path;
         if (!savedPath.IsValid()) {
            return Mismatch().Comment("Recovery file names no base disk file for disk %1 (expecting '%2')", did,
                                      Rf::DiskInstance::Prefix(static_cast<size_t>(&d - disks.data()), 0) +
                                         Rf::DiskInstance::kPath);
         }
         if (dbPath != savedPath) {
            return Mismatch().Comment("Recovery file base path for disk %1 is %2, but database says %3", did,
                                      savedPath.FullPath(), dbPath.FullPath());
         }
      }
      if (d.isUnconfigured != row.isUnconfigured) {
         return Mismatch().Comment(
            "Recovery and database mismatch about disk configure state %1 (recovery flag %2, db flag %3)", did,
            d.isUnconfigured, row.isUnconfigured);
      }
      if (d.useNativeSnapshots != row.useNativeSnapshots) {
         return Mismatch().Comment(
            "Recovery and database mismatch about disk native snapshot usage %1 (recovery flag %2, db flag %3)", did,
            d.useNativeSnapshots, row.useNativeSnapshots);
      }
      // Written only when different, which spares a database write for each disk that already
      // agrees.
      if (d.fullSync != row.fullSync) {
         if (TavError err = db.SetDiskFullSync(d.diskID, d.fullSync))
            return err.Comment("Filling fullSync state for disk %1", did);
      }
      if (d.newBorn != row.newBorn) {
         if (TavError err = db.SetDiskNewBorn(d.diskID, d.newBorn))
            return err.Comment("Filling newBorn state for disk %1", did);
      }
   }
   std::vector<DbDiskInfo> rows;
   if (TavError err = db.GetAllDisksForGroup(group.groupID, rows))
      return err;
   // The loop has shown that each saved disk has a row in this group, so equal counts mean equal
   // sets as long as the file lists no disk twice. With 3 rows and 2 saved disks recovery is
   // refused, unless a full file was written during "FinalizingCTI", when the counts may differ.
   if (!(full && op.op == "FinalizingCTI") && rows.size() != disks.size()) {
      return Mismatch().Comment("Disk set mismatch.  Database has %1 disks, recovery file has %2", rows.size(),
                                disks.size());
   }
   return TavError::NONE;
}

// Asks the installed function for each disk's type and stores the answer. Failing to find a type
// is logged and the disk keeps its stored one, but failing to store a type that was found stops
// the recovery.
TavError UpdateDiskTypes(const Tav_UUID& group, DistDb& db, const std::vector<SavedDisk>& disks)
{
   DiskHostRequirementFn requirement;
   {
      // The function is copied out under the lock and called after it is released, so a slow
      // storage query does not hold up InstallDiskHostRequirement.
      std::lock_guard<std::mutex> g(gDiskTypeLock);
      requirement = gDiskHostRequirement;
   }
   // One reference per datastore, kept until all disks are done. Three disks on two datastores
   // take two references, as the set lets only the first path of a datastore through.
   std::vector<std::unique_ptr<DatastoreReference>> references;
   std::set<std::string> registered;
   for (const SavedDisk& d : disks) {
      const Path* path = nullptr;
      // Searches from the last listed disk instance backwards and takes the first one with a valid
      // path, so entries without a usable file at the end of the list are passed over.
      for (auto it = d.diskInstances.rbegin(); it != d.diskInstances.rend(); ++it) {
         if (it->path.IsValid()) {
            path = &it->path;
            break;
         }
      }
      if (!path) {
         TavError err = TavError::New();
         err.Comment("No valid disk instances, cannot update disk host req.").Comment("On recovering group");
         err.SetGroupID(group).SetDiskID(d.diskID);
         err.Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
         return TavError::NONE;
      }
      if (registered.insert(path->Datastore()).second)
         references.push_back(std::make_unique<DatastoreReference>(path->Datastore()));
      uint32_t type = 0;
      // With no function installed an error is made up here, which sends the disk down the same
      // logged and tolerated path as a failed query.
      TavError err = requirement ? requirement(*path, d.useNativeSnapshots, type)
                                 : TavError::NewMissingImpl().Comment("No storage manager to ask");
      if (err) {
         err.Comment("Updating disk type for disk %1", path->FullPath());
         err.SetGroupID(group).SetDiskID(d.diskID);
         err.Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
         continue;
      }
      if (TavError e = db.SetDiskType(d.diskID, type)) {
         e.SetDiskID(d.diskID).SetPath(*path);
         return e.Comment("Updating disk type in database for disk");
      }
   }
   return TavError::NONE;
}

// Writes the group's settings back. Those above the `full` check are restored from either form;
// the move task, snapshot limit, auto pin and archival links need the full one.
TavError RestoreGroupState(const SavedGroup& saved, bool full)
{
   const Tav_UUID& g = saved.groupID;
   const std::string gid = Id(g);
   DistDb db;
   if (TavError err = db.Route(g))
      return err;
   RetentionPolicyRef policy;
   if (TavError err = ParseRetentionPolicy(saved.retentionPolicy, policy))
      return err.Comment("Parsing 'group.retentionPolicy'");
   if (TavError err = db.SetGroupRetentionPolicy(g, policy))
      return err;
   if (TavError err = db.SetGroupRpo(g, saved.rpo))
      return err;
   if (TavError err = db.SetGroupClientEncryptionReq(g, saved.clientEncryptionReq))
      return err;
   if (TavError err = db.SetGroupTrustedSite(g, saved.trustedSite))
      return err;
   // A file that gives no sequence leaves the database's own number in place; writing a default
   // would set the numbering back.
   if (saved.instanceSeq) {
      if (TavError err = db.SetGroupInstanceSeq(g, *saved.instanceSeq))
         return err.Comment("Restoring the instance sequence.");
   }
   if (saved.instanceAborted) {
      if (TavError err = db.AbortCurrentInstance(g))
         return err.Comment("Aborting current instance (to set instanceAborted).");
   }
   if (saved.paused) {
      if (TavError err = db.SetGroupPauseRpoViolationReporting(g, true))
         return err.Comment("Restoring pause state for group.");
   }
   // The reduced form does not carry the values below, so going on would overwrite the rows with
   // defaults.
   if (!full)
      return TavError::NONE;
   if (TavError err = RecoverMoveTask(saved))
      return err.Comment("Error recovering group move task for %1.", gid);
   if (TavError err = db.SetGroupMaxIncrementalSnapshots(g, static_cast<int32_t>(saved.maxIncrementalSnapshots)))
      return err.Comment("Error recovering max incremental snapshots for %1.", gid);
   if (TavError err = db.SetGroupAutoPin(g, saved.autoPin))
      return err.Comment("Error recovering autoPin for %1.", gid);
   if (!saved.archivalGroupID.empty()) {
      Tav_UUID archival{};
      TavError err = StringToGroupID(saved.archivalGroupID, archival);
      if (!err)
         err = db.SetGroupArchivalIds(g, archival);
      if (err)
         return err.Comment("Error recovering archival id for %1.", gid);
   }
   // The call takes the source first and the archival group second. Above, this group is the
   // source; here it is the archival copy of the saved source group, hence the swapped arguments.
   if (!saved.sourceGroupID.empty()) {
      Tav_UUID source{};
      TavError err = StringToGroupID(saved.sourceGroupID, source);
      if (!err)
         err = db.SetGroupArchivalIds(source, g);
      if (err)
         return err.Comment("Error recovering source id for %1.", gid);
   }
   return TavError::NONE;
}

// Rebuilds the move task in three steps: the id is stored with status "ongoing", the target path
// is added if the move was still running, and the saved status is written last. A task saved with
// another status thus passes through "ongoing" briefly, skips the path and ends with its own
// status.
TavError RecoverMoveTask(const SavedGroup& saved)
{
   const Tav_UUID& g = saved.groupID;
   const std::string gid = Id(g);
   DistDb db;
   if (TavError err = db.Route(g))
      return err;
   if (!saved.lastMoveTaskId.empty()) {
      if (TavError err = db.SetGroupLastMoveTask(g, saved.lastMoveTaskId, "ongoing", saved.lastMoveAllowCrossHost)) {
         return err.Comment(
            "Setting ongoing move task for group %1. lastMoveTaskId is %2, lastMoveAllowCrossHost is %3.", gid,
            saved.lastMoveTaskId, saved.lastMoveAllowCrossHost);
      }
   }
   // A running move without a task id is contradictory and stops the recovery. A running move
   // without a target path is accepted, and no path is set.
   if (saved.lastMoveTaskStatus == "ongoing") {
      if (saved.lastMoveTaskId.empty())
         return TavError::New().Comment("lastMoveTaskId is empty for group %1", gid);
      if (!saved.moveDsPath.empty()) {
         const Path movePath(saved.moveDsPath, saved.moveRelPath);
         if (!movePath.IsValid())
            return movePath.GetError().Comment("Invalid movePath for group %1.", gid);
         if (TavError err = db.SetGroupMovePath(g, movePath))
            return err.Comment("Setting movePath for group %1.", gid);
      }
   }
   if (!saved.lastMoveTaskId.empty()) {
      if (TavError err = db.SetGroupLastMoveTaskStatus(g, saved.lastMoveTaskStatus))
         return err.Comment("Setting movePath for group %1.", gid);
   }
   return TavError::NONE;
}

// Restores the values held per disk. Content id and generation come from either form; move path,
// space used and archival links only from the full one.
TavError RestoreDiskState(const std::vector<SavedDisk>& disks, const SavedGroup& saved, bool full)
{
   DistDb db;
   if (TavError err = db.Route(saved.groupID))
      return err;
   for (const SavedDisk& d : disks) {
      const std::string did = Id(d.diskID);
      if (TavError err = db.SetDiskLongContentId(d.diskID, d.contentId))
         return err.Comment("Restoring CID from recovery file for %1", did);
      if (TavError err = db.SetDiskGeneration(d.diskID, d.generation))
         return err.Comment("Restoring generation for disk %1", did);
      if (!full)
         continue;
      // The group's status decides, not the disk's: a move path left over in the file from a move
      // that has ended is not put back.
      if (saved.lastMoveTaskStatus == "ongoing" && !d.moveDsPath.empty()) {
         const Path movePath(d.moveDsPath, d.moveRelPath);
         if (TavError err = movePath.IsValidDiskPath())
            return err.Comment("Invalid movePath for disk %1.", did);
         // No saved policy is passed on as absent, which keeps it distinct from a policy with an
         // empty name.
         std::optional<std::string> policy;
         if (!d.moveStoragePolicy.empty())
            policy = d.moveStoragePolicy;
         if (TavError err = db.SetDiskMovePath(d.diskID, movePath, d.moveUseNativeSnapshots, policy))
            return err.Comment("Setting disk move path.");
      }
      if (TavError err = db.SetDiskSpaceUsed(d.diskID, d.spaceUsed))
         return err.Comment("Setting disk space usage.");
      if (!d.archivalDiskID.empty()) {
         Tav_DiskUUID archival{};
         TavError err = StringToDiskID(d.archivalDiskID, archival);
         if (!err)
            err = db.SetDiskArchivalIds(d.diskID, archival);
         if (err)
            return err.Comment("Setting disk archival disk id.");
      }
      // Mirrors the block above with the roles swapped: the saved disk is the source and this disk
      // its archival copy.
      if (!d.sourceDiskID.empty()) {
         Tav_DiskUUID source{};
         TavError err = StringToDiskID(d.sourceDiskID, source);
         if (!err)
            err = db.SetDiskArchivalIds(source, d.diskID);
         if (err)
            return err.Comment("Setting disk archival disk id.");
      }
   }
   return TavError::NONE;
}

// Puts back the operation that was running when the file was written; an empty name means there
// was none. Ordinary operations are recorded by name, while the steps of a changed-block-tracking
// instance are replayed through their own calls, since they also need the instance's key.
TavError RecoverOpInProgress(const DbGroupInfo& group, const OpInProgressInfo& op)
{
   if (op.op.empty())
      return TavError::NONE;
   const std::string gid = Id(group.groupID);
   DistDb db;
   if (TavError err = db.Route(group.groupID))
      return err;
   if (!IsCtiStep(op.op)) {
      Log(Logger::LEVEL_VERBOSE, "Resuming operation %1 for group %2", op.op, gid);
      if (TavError err = db.AddOpInProgress(group.groupID, op.op))
         return err.Comment("Starting operation %1 for group %2", op.op, gid);
      return TavError::NONE;
   }
   // Each step builds on the one before, so the sequence is replayed up to the saved one:
   // "FinalizingCTI" makes all three calls, "PreparedCTI" the first two and any other such step
   // only this one. The first failure skips the rest.
   TavError err = db.SetPreparingCommitToImage(group.groupID, op.groupInstanceKey);
   if (!err && (op.op == "PreparedCTI" || op.op == "FinalizingCTI"))
      err = db.SetPreparedCommitToImage(group.groupID);
   if (!err && op.op == "FinalizingCTI")
      err = db.SetFinalizingCommitToImage(group.groupID);
   if (err)
      return err.Comment("Setting operation %1 for group %2, instance key - %3", op.op, gid,
                         op.groupInstanceKey.ToSql());
   return TavError::NONE;
}

// Deletes the final file and then the temporary one through the caller's function, which decides
// how a missing file is treated. If the first removal fails, the temporary file is left alone.
TavError RemoveRecoveryFile(DistDb& db, const Tav_UUID& group, const std::function<TavError(const Path&)>& removeFile)
{
   DbGroupInfo row;
   if (TavError err = db.GetGroupInfo(group, row))
      return err;
   const Path finalPath = RecoveryFilePath(row, ""), tempPath = RecoveryFilePath(row, "temp");
   Log(Logger::LEVEL_INFO, "Removing recovery file %1 for group %2", finalPath.FullPath(), Id(group));
   // Backup is disabled before anything is deleted. Taking the lock waits for a recording in
   // progress to finish, and later ones see the flag and write nothing; in the other order a
   // recording could bring the file back after its removal.
   if (DbSettings::BackupMode() == kBackupOn) {
      Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(group, false);
      BackupStateLock hold(holder.get());
      holder->DisableBackup();
   }
   if (TavError err = removeFile(finalPath))
      return err;
   Log(Logger::LEVEL_INFO, "Removing temporary recovery file %1 for group %2", tempPath.FullPath(), Id(group));
   return removeFile(tempPath);
}

} // namespace TavServer::GroupRecovery
