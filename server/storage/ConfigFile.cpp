/*
 * Keeps the configuration files of a group instance in step with their database rows. Create adds
 * a row and reads it back, and Open turns a row into an object with an open LocalFile. Write
 * passes pieces to that file and, at the last one, syncs and closes it before it updates the row.
 * Removal goes the other way: PruneInstanceFiles walks an instance's rows, and RemoveInstanceFile
 * drops the row before it unlinks the file. The _complete flag decides whether pieces are still
 * written and whether the destructor has a file to close.
 */
#include "server/storage/ConfigFile.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/db/DistDb.h"
#include "server/storage/ConfigFileOptions.h"
#include "server/storage/GroupState.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

using Kernix::Service::Log;

const char* ConfigFileTypeName(uint32_t type) { return TavWireFileTypeName(type); }

namespace {

std::string KeyText(const DbKey& k) { return k.Valid() ? std::to_string(k.value) : "NULL"; }

} // namespace

ConfigFileImpl::ConfigFileImpl(const DbFileInfo& row, const Path& path)
   : _fileKey(row.fileKey),
     _type(static_cast<uint32_t>(row.fileType)),
     _identifier(row.identifier),
     _file(new LocalFile(path)),
     _complete(row.isComplete),
     _startTime(row.startTime)
{}

// An incomplete file was left open by Open, so it is closed here. A destructor has nobody to
// return an error to, which is why the error is logged and dropped.
ConfigFileImpl::~ConfigFileImpl()
{
   if (!_complete && _file) {
      TavError err = _file->Close();
      if (err) {
         err.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
   }
}

// A null key matches only another null key, and its value is then left out of the comparison.
bool ConfigFileImpl::Matches(const DbKey& instanceKey, uint32_t type, const std::string& identifier) const
{
   return instanceKey.isNull == _instanceKey.isNull &&
          (instanceKey.isNull || instanceKey.value == _instanceKey.value) && type == _type && identifier == _identifier;
}

Path ConfigFileImpl::GetPath() const { return _file->GetPath(); }

TavError ConfigFileImpl::Write(const Tav_UUID& groupId, const FileWrite& piece, const Clock& clock, bool& complete)
{
   complete = false;
   // A sender that repeats pieces after the end gets success, but complete stays false, so a
   // repeat does not report the completion a second time.
   if (_complete) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING, "Allowing redundant file update (%1 id %2)",
          piece.ToString(), _identifier);
      return TavError::NONE;
   }
   TavError err = _file->Write(piece);
   if (err) {
      return err.Comment("Failed to write to file (instanceKey=%1) (type=%2) (identifier=%3)", KeyText(_instanceKey),
                         ConfigFileTypeName(_type), _identifier);
   }
   // Earlier pieces touch neither the clock nor the database; the file stays open for the next
   // one.
   if (!piece.endOfFile) {
      return TavError::NONE;
   }
   // The row will say the file is whole: its bytes must be on disk first.
   err = _file->Sync();
   if (err) {
      return err.Comment("Failed to flush file (instanceKey=%1) (type=%2) (identifier=%3)", KeyText(_instanceKey),
                         ConfigFileTypeName(_type), _identifier);
   }
   err = _file->Close();
   if (err) {
      return err.Comment("Failed to close file (instanceKey=%1) (type=%2) (identifier=%3)", KeyText(_instanceKey),
                         ConfigFileTypeName(_type), _identifier);
   }
   Timestamp now;
   err = clock(now);
   if (err) {
      return err;
   }
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      // The size comes from the last piece alone: offset 65536 with length 1000 gives 66536, and
      // an empty last piece at 65536 gives 65536. The end-of-file piece must therefore be the one
      // that ends furthest into the file.
      const int64_t size = static_cast<int64_t>(piece.offset + piece.length);
      // The injected error returns before the update and leaves _complete false, just as a failed
      // update does.
      if (Kernix::GetRandomStressOptionHit(ConfigFileOptions::errorsFileCompleteDbUpdate)) {
         return TavError::New().Comment("Injected failure marking file %1 complete", _identifier);
      }
      TavError err = db.MarkFileComplete(groupId, _fileKey, size, now);
      if (err) {
         return err;
      }
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "File transfer for '%1' completed after %2 seconds (%3 bytes).", _identifier,
          now.Internal() - _startTime.Internal(), size);
      // Set only after the row was updated, because from then on further pieces are ignored and
      // the destructor no longer closes the file.
      _complete = true;
      complete = true;
      return TavError::NONE;
   });
}

// A complete row yields an object whose LocalFile is not opened, which is enough because Write
// ignores pieces for it. out is filled in at the very end, so a failure leaves it empty.
TavError GenericConfigFileImpl::Open(const DbFileInfo& row, const Path& configDir, Kernix::Ref<ConfigFile>& out,
                                     bool create)
{
   out = Kernix::Ref<ConfigFile>();
   Path path = configDir.Join(row.basename);
   if (!path.IsValid()) {
      return path.GetError().Comment("Failed to open config file (type=%1) (identifier=%2)",
                                     ConfigFileTypeName(static_cast<uint32_t>(row.fileType)), row.identifier);
   }
   Kernix::Ref<GenericConfigFileImpl> file(new GenericConfigFileImpl(row, path));
   if (!row.isComplete) {
      TavError err = file->_file->OpenCreate(create);
      if (err) {
         file->_complete = true; // nothing open to close
         return err.Comment("Failed to open config file (type=%1) (identifier=%2)",
                            ConfigFileTypeName(static_cast<uint32_t>(row.fileType)), row.identifier);
      }
   }
   out = file;
   return TavError::NONE;
}

TavError ConfigFile::Create(DistDb& db, const Tav_UUID& groupId, const DbKey& instanceKey, uint32_t type,
                            const std::string& identifier, const Path& configDir, TavShared::Digest* checksum,
                            const Clock& clock, Kernix::Ref<ConfigFile>& out)
{
   out = Kernix::Ref<ConfigFile>();
   // Without a checksum the row gets digest type 0 and an empty digest.
   const int32_t digestType = checksum ? static_cast<int32_t>(checksum->GetType()) : 0;
   const std::string digest = checksum ? checksum->GetDigest() : std::string();
   Timestamp now;
   TavError err = clock(now);
   if (err) {
      return err.Comment("While getting current time for group '%1'", ::ToString(groupId));
   }
   err = db.AddFile(groupId, instanceKey, static_cast<int32_t>(type), identifier, digestType, digest, now);
   if (err) {
      return err;
   }
   DbFileInfo row;
   // Open needs the new row's key and basename, so the row is read back under the same instance
   // key, type and identifier it was added with.
   err = db.GetInstanceFileByIdentifier(instanceKey, static_cast<int32_t>(type), identifier, row);
   if (err) {
      return err;
   }
   err = GenericConfigFileImpl::Open(row, configDir, out, false);
   if (!err) {
      return TavError::NONE;
   }
   // The row stays until the database layer can remove a single file row;
   // a later reload reopens the file in create mode, so nothing is lost.
   return err;
}

TavError ConfigFile::PruneInstanceFiles(GroupState& group, const DbKey& instanceKey, bool scheduleCleanup)
{
   const Tav_UUID& groupId = group.GetGroupId();
   DistDb db;
   TavError err = DistDb::Route(db, groupId);
   DbGroupInfo info;
   if (!err) {
      err = db.GetGroupInfo(groupId, info);
   }
   if (err) {
      return err;
   }
   // Rows hold just a basename, so the directory has to come from the group's own record.
   const Path configDir(info.configDirDsPath, info.configDirRelPath);
   std::vector<DbFileInfo> files;
   err = db.GetInstanceFiles(instanceKey, files);
   if (err) {
      return err.Comment("Prune failed to query database for files (GroupID=%1) (pruneInstanceKey=%2)",
                         TavMsgFmt(groupId), instanceKey.ToSql());
   }
   for (const DbFileInfo& file : files) {
      const Path path = configDir.Join(file.basename);
      // Steady time, so that a change of the system clock cannot distort the duration logged
      // below.
      const auto start = std::chrono::steady_clock::now();
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "Removing (GroupID=%1) (key=%2) (groupInstanceKey=%3) (type=%4) (identifier=%5) (path=%6) (complete=%7)",
          TavMsgFmt(groupId), file.fileKey.ToSql(), instanceKey.ToSql(),
          ConfigFileTypeName(static_cast<uint32_t>(file.fileType)), file.identifier, path.FullPath(),
          file.isComplete ? "TRUE" : "FALSE");
      err = RemoveInstanceFile(groupId, file, instanceKey, configDir, scheduleCleanup);
      if (err) {
         return err.Comment("Prune could not remove file (fileKey=%1) (groupInstanceKey=%2) (type=%3) "
                            "(identifier=%4) (path=%5)",
                            file.fileKey.ToSql(), instanceKey.ToSql(),
                            ConfigFileTypeName(static_cast<uint32_t>(file.fileType)), file.identifier, path.FullPath());
      }
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "Completed file remove (GroupID=%1) (key=%2) after %3 seconds.", TavMsgFmt(groupId), file.fileKey.ToSql(),
          static_cast<int64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()));
   }
   return TavError::NONE;
}

TavError ConfigFile::RemoveInstanceFile(const Tav_UUID& groupId, const DbFileInfo& file, const DbKey& instanceKey,
                                        const Path& configDir, bool scheduleCleanup)
{
   DistDb db;
   TavError err = DistDb::Route(db, groupId);
   // This list decides the fate of the file below. With users 7 and 9 the file stays when 7 is
   // removed; with 7 alone it is the last use; an empty list also counts as last, because no
   // instance refers to the file.
   std::vector<DbGroupInstance> users;
   if (!err) {
      err = db.GetInstancesOfFile(file.fileKey, users);
   }
   if (err) {
      return err;
   }
   // The file goes with its last instance. Its deletion is recorded before
   // the row is removed, so that a crash between the two leaves a file the
   // persistent cleanup still finds; the record goes once the file is gone.
   const bool last = users.empty() || (users.size() == 1 && users[0].groupInstanceKey == instanceKey);
   const Path path = configDir.Join(file.basename);
   DbKey cleanupKey;
   bool recorded = false;
   if (last && scheduleCleanup) {
      TavError cleanup = db.AddPersistentCleanup(0, path, Path(), 0, false, "", false, std::nullopt, cleanupKey);
      // A failure to record does not stop the removal, but recorded stays false and the unlink
      // below is skipped.
      recorded = !cleanup;
      cleanup.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   err = db.RemoveFile(file.fileKey, instanceKey);
   if (err) {
      if (recorded) {
         // The row could not be removed and may still name the file, so the record has to go too;
         // left behind, it would let the cleanup delete a file in use.
         db.RemovePersistentCleanup(cleanupKey).Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
      return err;
   }
   // ENOENT counts as success because the file is already gone. After another unlink error the
   // record stays, which leaves the file to the persistent cleanup.
   if (recorded && (::unlink(path.FullPath().c_str()) == 0 || errno == ENOENT)) {
      db.RemovePersistentCleanup(cleanupKey).Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   return TavError::NONE;
}

} // namespace TavServer
