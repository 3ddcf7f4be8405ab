// Writing a group's recovery file to its datastore.
//
// The text always goes to the group's temporary file first ("tavgrp_<group>.
// temp.txt"), which is flushed to disk and then renamed over the final file
// ("tavgrp.<group>.txt"): in backup mode (the full form) by a host's move
// through the storage manager, which every server sharing the datastore
// sees; otherwise by a rename on this host. The folder is flushed after the
// rename. A crash or failure at any point before the rename leaves the last
// complete final file as it was; readers never see a file half written. A
// temporary file left by a failure is emptied by the next open. The writer
// holds its datastore configured from the open to the close, so that a host
// is found for the move.
//
// Texts above kMaxRecoveryFileSize are refused before anything is written,
// since the reader would refuse them.
//
// Threads: one writer belongs to one thread. Two writers of the same group
// share the temporary file, so callers serialise the writes of one group
// (the group's BackupStateHolder lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/kernix/Object.h"
#include "server/db/DbRecords.h"
#include "server/storage/LocalFile.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

// The temporary recovery file; a LocalFile of its own kind so that it is
// told apart from the group's other files in traces.
class BackupLocalFile : public LocalFile {
public:
   explicit BackupLocalFile(const Path& path)
      : LocalFile(path)
   {}

protected:
   ~BackupLocalFile() override = default;
};

// What the recovery files need from the storage manager, which sits above
// this layer; installed at start-up. Until installed, no datastore
// reference is taken and the temporary file is renamed in place.
struct RecoveryStorageHooks {
   std::function<void(const std::string& datastore)> addConfiguredDatastore;
   std::function<void(const std::string& datastore)> removeConfiguredDatastore;
   // Moves a file over another through a host that reaches both.
   std::function<TavError(const Path& source, const Path& destination)> moveFile;
};
// Replaces the members that are set; empty members leave the installed ones.
void InstallRecoveryStorageHooks(const RecoveryStorageHooks& hooks);
// Takes one configured-datastore reference; false when none was taken (an
// empty name, no hooks, or the datastores are being dropped by a stop).
bool AddStorageDatastore(const std::string& datastore);
// Drops one configured-datastore reference taken by AddStorageDatastore.
void ReleaseStorageDatastore(const std::string& datastore);
// For a stop, before it drops the configured datastores: no new reference
// is taken from now on, and the references held are waited for, at most
// `within`; false when some are still held then.
bool CloseStorageDatastoreReferences(std::chrono::milliseconds within);

// The configured-datastore reference taken for the length of one operation.
class DatastoreReference {
public:
   explicit DatastoreReference(const std::string& datastore)
      : _datastore(datastore),
        _held(AddStorageDatastore(_datastore))
   {}
   ~DatastoreReference()
   {
      if (_held)
         ReleaseStorageDatastore(_datastore);
   }
   DatastoreReference(const DatastoreReference&) = delete;
   DatastoreReference& operator=(const DatastoreReference&) = delete;

private:
   const std::string _datastore;
   const bool _held;
};

} // namespace TavServer

struct RecoveryFileWriter {
   std::shared_ptr<TavServer::DatastoreReference> datastore;
   Path tempPath;
   Path finalPath;
   Kernix::Ref<TavServer::LocalFile> file;
   uint64_t offset = 0;
   // The full form of backup mode; the file goes through the temporary
   // file either way.
   bool useTemporary = false;
   Tav_UUID groupID = {};
};

namespace BackupRecoveryUtil {

// Opens (creates or empties) the group's temporary file. On failure the
// writer holds no file and the final file is untouched.
TavError OpenRecoveryFile(const DbGroupInfo& group, bool useTemporary, RecoveryFileWriter& writer);
// Appends one piece; a text that would grow past the reader's limit is
// refused and nothing of the piece is written.
TavError WriteRecoveryContent(RecoveryFileWriter& writer, const std::string& text);
// Flushes and closes the temporary file, renames it over the final one and
// flushes their folder: on success the new text survives a power loss.
// `finalPath` is set in any case.
TavError CloseRecoveryFile(RecoveryFileWriter& writer, Path& finalPath);
// Open, one piece, close: the database backup path's writer.
TavError WriteRecoveryFile(const DbGroupInfo& group, const std::string& text, bool useTemporary, Path& finalPath);

} // namespace BackupRecoveryUtil
