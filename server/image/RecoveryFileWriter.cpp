/*
 * Puts a group's recovery text on disk and counts the datastore references held while that goes
 * on. A RecoveryFileWriter carries the state from open through write to close: open takes the
 * reference and empties the temporary file, writes advance the offset, and close syncs, renames
 * and flushes the folder before the reference goes. The storage hooks and the reference count are
 * process-wide, each under its own mutex, and no hook is called with either mutex held. A stop
 * closes the count to new references and waits for it to reach zero.
 */
#include "server/image/RecoveryFileWriter.h"

#include <condition_variable>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/nep/Nep.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/RecoveryReader.h"
#include "shared/TavLogger.h"

using Kernix::Service::Logger;

namespace TavServer {

namespace {

std::mutex gHooksLock;
RecoveryStorageHooks gHooks;

// The configured-datastore references the recovery files hold, and whether
// the storage manager still takes new ones (not once a stop drops the
// datastores).
std::mutex gHeldLock;
std::condition_variable gHeldReleased;
int gHeld = 0;
bool gHeldClosed = false;

// Returns a copy, so callers run the hooks with no lock held: a slow move does not block other
// writers, and a later install does not change a function while it runs.
RecoveryStorageHooks Hooks()
{
   std::lock_guard<std::mutex> g(gHooksLock);
   return gHooks;
}

} // namespace

void InstallRecoveryStorageHooks(const RecoveryStorageHooks& hooks)
{
   std::lock_guard<std::mutex> g(gHooksLock);
   if (hooks.addConfiguredDatastore)
      gHooks.addConfiguredDatastore = hooks.addConfiguredDatastore;
   if (hooks.removeConfiguredDatastore)
      gHooks.removeConfiguredDatastore = hooks.removeConfiguredDatastore;
   if (hooks.moveFile)
      gHooks.moveFile = hooks.moveFile;
}

bool AddStorageDatastore(const std::string& datastore)
{
   RecoveryStorageHooks hooks = Hooks();
   // False also means uncounted; DatastoreReference then skips the release, which keeps gHeld from
   // going below zero.
   if (datastore.empty() || !hooks.addConfiguredDatastore)
      return false;
   {
      // The closed check and the increment share one lock hold, or a stop could find gHeld at zero
      // between them. Counting before the hook runs makes a stop wait for an add still in
      // progress.
      std::lock_guard<std::mutex> g(gHeldLock);
      if (gHeldClosed)
         return false;
      ++gHeld;
   }
   hooks.addConfiguredDatastore(datastore);
   return true;
}

void ReleaseStorageDatastore(const std::string& datastore)
{
   RecoveryStorageHooks hooks = Hooks();
   if (datastore.empty() || !hooks.removeConfiguredDatastore)
      return;
   // The removal runs before the count drops, so once a stop sees gHeld at 0 no removal is still
   // running beside it.
   hooks.removeConfiguredDatastore(datastore);
   std::lock_guard<std::mutex> g(gHeldLock);
   --gHeld;
   gHeldReleased.notify_all();
}

bool CloseStorageDatastoreReferences(std::chrono::milliseconds within)
{
   std::unique_lock<std::mutex> g(gHeldLock);
   // Nothing here sets this back, so later adds return false for the rest of the process.
   gHeldClosed = true;
   if (gHeld > 0) {
      Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_INFO,
                           "Waiting for %1 recovery file writes to release their datastores", gHeld);
   }
   // The wait gives up the lock so that releases can get in. With gHeld at 0 it returns true at
   // once; with 2 it needs both releases within the limit.
   return gHeldReleased.wait_for(g, within, [] { return gHeld == 0; });
}

} // namespace TavServer

namespace BackupRecoveryUtil {

using namespace TavServer;

namespace {

template <class... A>
void Trace(std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::RecoverLog(), Logger::LEVEL_TRIVIA, fmt, args...);
}

} // namespace

TavError OpenRecoveryFile(const DbGroupInfo& group, bool useTemporary, RecoveryFileWriter& writer)
{
   writer.useTemporary = useTemporary;
   writer.offset = 0;
   writer.groupID = group.groupID;
   writer.file = nullptr;
   Trace("Started writing group %1 recovery state", ::ToString(group.groupID));
   writer.datastore = std::make_shared<DatastoreReference>(group.configDirDsPath);
   writer.finalPath = RecoveryFilePath(group, "");
   writer.tempPath = RecoveryFilePath(group, "temp");
   if (!writer.finalPath.IsValid())
      return writer.finalPath.GetError();
   // Written in place, a failure part-way would destroy the only good
   // copy, so both forms go through the temporary file.
   Kernix::Ref<LocalFile> file(new BackupLocalFile(writer.tempPath));
   TavError err = file->OpenClear(0);
   if (err) {
      TavError closeErr = file->Close();
      if (closeErr) {
         err.Comment("Executing close file failed with %1", closeErr.Summarize());
      }
      Trace("Error writing group recovery state for group - %1, close file error is - %2", ::ToString(group.groupID),
            closeErr.Summarize());
      // Dropped here rather than with the writer, so a failed open does not keep a stop waiting.
      writer.datastore.reset();
      return err;
   }
   writer.file = file;
   return TavError::NONE;
}

TavError WriteRecoveryContent(RecoveryFileWriter& writer, const std::string& text)
{
   if (text.empty())
      return TavError::NONE;
   const uint64_t total = writer.offset + text.size();
   // The sum over the pieces counts, not the single piece: at offset 4194000 a piece of 304 bytes
   // just fits and one of 305 is refused. The bound also keeps the size within the 32-bit cast
   // below.
   if (total > GroupRecovery::kMaxRecoveryFileSize) {
      return TavError::New().Comment("Recovery file is too big (%1 bytes, max %2).  Will not be read back in.", total,
                                     GroupRecovery::kMaxRecoveryFileSize);
   }
   if (!writer.file)
      return TavError::New().Comment("Recovery file %1 is not open", writer.tempPath.FullPath());
   Trace("Updating recovery file with content: %1\n content length %2\n", text, text.size());
   TavError err = writer.file->WriteBuffer(writer.offset, static_cast<uint32_t>(text.size()),
                                           reinterpret_cast<const uint8_t*>(text.data()));
   // A failed piece leaves the offset where it was, so a repeated call writes over the same place.
   if (!err)
      writer.offset = total;
   return err;
}

TavError CloseRecoveryFile(RecoveryFileWriter& writer, Path& finalPath)
{
   finalPath = writer.finalPath;
   // The datastore stays configured until the file is in place.
   std::shared_ptr<DatastoreReference> held = std::move(writer.datastore);
   if (!writer.file)
      return TavError::New().Comment("Recovery file %1 is not open", writer.tempPath.FullPath());
   // The rename must never reach the disk before the text it names.
   TavError err = writer.file->Sync();
   TavError closeErr = writer.file->Close();
   // Cleared on failure too, so a second close reports that the file is not open instead of
   // renaming again.
   writer.file = nullptr;
   if (!err)
      err = closeErr;
   if (err)
      return err;
   const std::string from = writer.tempPath.FullPath(), to = writer.finalPath.FullPath();
   Trace("Renaming recovery file from %1 to %2.", from, to);
   const RecoveryStorageHooks hooks = Hooks();
   if (writer.useTemporary && hooks.moveFile) {
      err = hooks.moveFile(writer.tempPath, writer.finalPath);
   } else if (Nep_Rename(from.c_str(), to.c_str()) != 0) {
      err = TavError::NewErrno(errno);
   }
   if (err)
      return err.Comment("Moving file from %1 to %2", from, to);
   // Until its folder is flushed a power loss may bring the old file back
   // under the name, behind the database that the caller writes next.
   const std::string folder = writer.finalPath.Dirname().FullPath();
   // The rename has already happened here: on this error the final name holds the new text, though
   // a power loss may still undo it.
   if (Nep_SyncDirectory(folder.c_str()) != 0) {
      return TavError::NewErrno(errno).Comment("While flushing folder %1 after moving file from %2 to %3", folder, from,
                                               to);
   }
   Trace("Renamed recovery file from %1 to %2.", from, to);
   Trace("Successfully updated recovery file for group - %1.", ::ToString(writer.groupID));
   return TavError::NONE;
}

TavError WriteRecoveryFile(const DbGroupInfo& group, const std::string& text, bool useTemporary, Path& finalPath)
{
   RecoveryFileWriter writer;
   TavError err = OpenRecoveryFile(group, useTemporary, writer);
   // The caller names the file in what it reports, whichever step failed.
   finalPath = writer.finalPath;
   if (err)
      return err.Comment("Error opening recovery file.");
   err = WriteRecoveryContent(writer, text);
   if (err)
      return err.Comment("Error writing recovery file.");
   return CloseRecoveryFile(writer, finalPath).Comment("Error closing recovery file.");
}

} // namespace BackupRecoveryUtil
