// The pending set and the scheduling entry points of the persistent
// cleanups; the index bookkeeping, rescans and timers are in
// PersistentCleanupIndexes.cpp.
#include "server/lro/PersistentCleanup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/db/DistDb.h"
#include "server/lro/PersistentCleanupLog.h"
#include "server/lro/PersistentCleanupWork.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

using PersistentCleanupLogging::Log;

// Default deletion on the local file system. A directory goes with everything inside it; a file is
// unlinked. A missing target comes back as FileNotFound rather than success, so the caller can
// tell the two apart.
TavError LocalDelete(const Path& path, bool directory)
{
   const std::string full = path.FullPath();
   if (directory) {
      std::error_code ec;
      // remove_all treats a missing path as success and returns a count of 0, so absence has to be
      // tested beforehand to be reported.
      if (!std::filesystem::exists(full, ec))
         return TavError::NewTav(TavErrorCode::FileNotFound).SetPath(path);
      std::filesystem::remove_all(full, ec);
      if (ec)
         return TavError::NewErrno(ec.value()).Comment("On deleting directory").SetPath(path);
      return TavError::NONE;
   }
   if (::unlink(full.c_str()) == 0)
      return TavError::NONE;
   // Saved at once, because building the error below may make calls that change errno.
   const int e = errno;
   TavError err = e == ENOENT ? TavError::NewTav(TavErrorCode::FileNotFound) : TavError::NewErrno(e);
   return err.Comment("On deleting file").SetPath(path);
}

// Fills each empty member, so users of the table can call any member without testing it. The
// argument is a copy; the caller's table keeps its empty members.
PersistentCleanupServices WithDefaults(PersistentCleanupServices s)
{
   if (!s.deleteFile)
      s.deleteFile = [](const Path& p, bool) { return LocalDelete(p, false); };
   if (!s.deleteDirectory)
      s.deleteDirectory = [](const Path& p, bool fsOnly) {
         if (!fsOnly)
            return LocalDelete(p, true);
         // rmdir removes only an empty directory. One that still has entries gives an errno error
         // here, whereas the branch above deletes the whole tree.
         if (::rmdir(p.FullPath().c_str()) == 0)
            return TavError::NONE;
         const int e = errno;
         return (e == ENOENT ? TavError::NewTav(TavErrorCode::FileNotFound) : TavError::NewErrno(e)).SetPath(p);
      };
   if (!s.deleteDisk)
      s.deleteDisk = [](const Path& p, uint32_t, bool keepBacking, const std::optional<std::string>& cookie) {
         // Tested first so that a missing disk gives DiskNotFound, the disk counterpart of
         // FileNotFound, without entering the disk layer. The host requirement argument is ignored
         // by this default.
         if (::access(p.FullPath().c_str(), F_OK) != 0)
            return TavError::NewTav(TavErrorCode::DiskNotFound).SetPath(p);
         FileSystemDisk::DeleteDiskParams params;
         params.keepBackingObject = keepBacking;
         params.snapshotCookie = cookie;
         return FileSystemDisk::DeleteDisk(p, params);
      };
   if (!s.getDiskHostRequirement)
      s.getDiskHostRequirement = [](const Path&, bool, uint32_t& req) {
         req = 0;
         return TavError::NONE;
      };
   if (!s.localDatastores)
      s.localDatastores = [](std::set<std::string>& out) {
         // Adds to the set; names already in out stay there.
         out.merge(Path::MountedDatastores());
         return TavError::NONE;
      };
   if (!s.localHostUsable)
      s.localHostUsable = [] { return true; };
   if (!s.holdDatastore)
      s.holdDatastore = [](const std::string&) {};
   if (!s.releaseDatastore)
      s.releaseDatastore = [](const std::string&) {};
   if (!s.schedule)
      s.schedule = [](uint64_t delayUs, std::function<void()> f) {
         // The timer hands its item to the callback, which f does not take, hence the wrapper. The
         // returned item is what a caller needs to cancel the timer.
         return Kernix::System::GetThreadPool()->ScheduleTimer(
            delayUs, [f = std::move(f)](Kernix::System::ScheduledItem*) { f(); });
      };
   if (!s.queue)
      s.queue = [](std::function<void()> f) { Kernix::System::GetThreadPool()->Queue(std::move(f)); };
   return s;
}

std::mutex g_servicesLock;
// Tables are never freed: a caller may still be using the one a later Install replaced.
const PersistentCleanupServices* g_services = nullptr;

// Guards only the pointer g_pending. The contents of the set are guarded by the set's own lock.
std::mutex g_pendingLock;
Kernix::Ref<PersistentCleanupsPending> g_pending;

// Common path of the cleanups without a batch: makes a work item that has no row key yet and runs
// its first attempt before returning. If the path is already pending, Add drops the new item and
// nothing runs.
void Schedule(const Tav_UUID& group, CleanupType type, const Path& path, const Path& childPath, uint32_t diskHostReq,
              bool useNativeSnapshots, const std::optional<std::string>& cookie)
{
   Kernix::Ref<PersistentCleanupWork> work(
      new PersistentCleanupWork(group, path, type, childPath, diskHostReq, useNativeSnapshots, cookie));
   PersistentCleanupsPending::Get()->Add(work, true);
}

// Rebuilds a work item from a stored row. Passing the row's key ties the item to that row, which
// is the difference from the items made by Schedule. An empty childPath column becomes a default
// Path instead of being parsed as one.
Kernix::Ref<PersistentCleanupWork> WorkOfRow(const Tav_UUID& group, const DbPersistentCleanup& row)
{
   const Path childPath = row.childPath.empty() ? Path() : Path(row.childPath);
   return Kernix::Ref<PersistentCleanupWork>(new PersistentCleanupWork(
      group, Path(row.dsPath, row.relPath), static_cast<CleanupType>(row.cleanupType), childPath,
      static_cast<uint32_t>(row.diskHostReq), row.useNativeSnapshots, row.snapshotCookie, row.key));
}

} // namespace

// ---- services -------------------------------------------------------------------

void PersistentCleanupServices::Install(const PersistentCleanupServices& services)
{
   // Built before the lock is taken, so the lock covers only the change of pointer and a
   // concurrent Get sees either the whole old table or the whole new one.
   const auto* installed = new PersistentCleanupServices(WithDefaults(services));
   std::lock_guard<std::mutex> g(g_servicesLock);
   g_services = installed;
}

const PersistentCleanupServices& PersistentCleanupServices::Get()
{
   // The first call without an earlier Install puts an all-default table in place. A caller that
   // keeps the returned reference goes on using that table after a later Install; calling Get
   // again picks up the new one.
   std::lock_guard<std::mutex> g(g_servicesLock);
   if (g_services == nullptr)
      g_services = new PersistentCleanupServices(WithDefaults(PersistentCleanupServices()));
   return *g_services;
}

// ---- the pending set ------------------------------------------------------------

PersistentCleanupsPending::PersistentCleanupsPending()
   : RankLockableObjectImpl(LockRank::PERSISTENTCLEANUP)
{}

PersistentCleanupsPending::~PersistentCleanupsPending() = default;

Kernix::Ref<PersistentCleanupsPending> PersistentCleanupsPending::Get()
{
   std::lock_guard<std::mutex> g(g_pendingLock);
   if (!g_pending)
      g_pending = Kernix::Ref<PersistentCleanupsPending>(new PersistentCleanupsPending());
   return g_pending;
}

// For callers that only look something up, such as CheckPending: asking does not create the set.
Kernix::Ref<PersistentCleanupsPending> PersistentCleanupsPending::GetIfCreated()
{
   std::lock_guard<std::mutex> g(g_pendingLock);
   return g_pending;
}

void PersistentCleanupsPending::Add(const Kernix::Ref<PersistentCleanupWork>& work, bool runNow)
{
   {
      // The test and the insertion share one locked section, so of two threads adding the same
      // path exactly one gets past it and runs its work.
      Kernix::System::ScopedLock lock(*this);
      // The key is the full path alone. A cleanup of another type for the same path also counts as
      // redundant and is dropped, along with its own parameters.
      if (_pending.count(work->FullPath()) != 0) {
         Log(Logger::LEVEL_INFO, "Ignoring redundant cleanup for %1", work->Text());
         return;
      }
      _pending[work->FullPath()] = work;
      // A deferred item is already in _pending, so Find, HasPendingUnder and the duplicate test
      // see it before it has started.
      if (!runNow)
         _deferredStart.push_back(work);
   }
   Log(Logger::LEVEL_TRIVIA, "Adding %1 to pending cleanups.", work->Text());
   // Reached with the lock released, since the attempt may block on storage. The result is dropped
   // because a failed attempt is retried later.
   if (runNow)
      (void)work->Run(false, true);
}

void PersistentCleanupsPending::Remove(PersistentCleanupWork& work)
{
   Log(Logger::LEVEL_TRIVIA, "Removing %1 from pending cleanups.", work.Text());
   Kernix::System::ScopedLock lock(*this);
   auto it = _pending.find(work.FullPath());
   // Compares identity as well as path, so a work item that is not the registered one cannot
   // remove another item's entry. Erasing drops the set's reference; a caller that goes on using
   // the work must hold its own.
   if (it != _pending.end() && it->second.get() == &work)
      _pending.erase(it);
}

Kernix::Ref<PersistentCleanupWork> PersistentCleanupsPending::Find(const std::string& fullPath)
{
   Kernix::System::ScopedLock lock(*this);
   auto it = _pending.find(fullPath);
   return it == _pending.end() ? Kernix::Ref<PersistentCleanupWork>() : it->second;
}

// Relies on the map's ordering: keys that start with the prefix are contiguous, and lower_bound
// lands on the first of them if there is one. With "/a/b" the prefix is "/a/b/": "/a/b/x" matches,
// while "/a/b" itself sorts before it and "/a/bc" fails the comparison. The directory path must
// not be empty, as back() needs a character.
bool PersistentCleanupsPending::HasPendingUnder(const std::string& dirFullPath)
{
   const std::string prefix = dirFullPath.back() == '/' ? dirFullPath : dirFullPath + "/";
   Kernix::System::ScopedLock lock(*this);
   auto it = _pending.lower_bound(prefix);
   return it != _pending.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void PersistentCleanupsPending::StartDeferred()
{
   std::vector<Kernix::Ref<PersistentCleanupWork>> works;
   {
      Kernix::System::ScopedLock lock(*this);
      // Taking the whole list under the lock means a second call cannot start the same items
      // again, and the attempts below run unlocked. Items deferred while the loop runs wait for
      // the next call.
      works.swap(_deferredStart);
   }
   for (const auto& work : works)
      (void)work->Run(false, true);
}

size_t PersistentCleanupsPending::PendingCount()
{
   Kernix::System::ScopedLock lock(*this);
   return _pending.size();
}

int32_t PersistentCleanupsPending::GroupRefs(const Tav_UUID& group)
{
   Kernix::System::ScopedLock lock(*this);
   // Counts are keyed by the id's text form. A group with no entry has no counted cleanups, hence
   // 0.
   auto it = _groupRefs.find(::ToString(group));
   return it == _groupRefs.end() ? 0 : it->second.count;
}

int32_t PersistentCleanupsPending::DatastoreRefs(const std::string& datastore)
{
   Kernix::System::ScopedLock lock(*this);
   auto it = _datastoreRefs.find(datastore);
   return it == _datastoreRefs.end() ? 0 : it->second;
}

// ---- entry points -----------------------------------------------------------------

void PersistentCleanup::AddCleanup(const Tav_UUID& group, CleanupType type, const Path& path, const Path& childPath,
                                   uint32_t diskHostReq, bool useNativeSnapshots, const std::string& batchId,
                                   bool waitForCommit, const std::optional<std::string>& snapshotCookie)
{
   // An empty batch id means attempt now; waitForCommit plays no part in that case.
   if (batchId.empty()) {
      Schedule(group, type, path, childPath, diskHostReq, useNativeSnapshots, snapshotCookie);
      return;
   }
   DistDb db;
   DistDb::Route(db, group).PanicIfErr();
   // Stays empty when the database has no valid path; the same value must go to both AddGroupRef
   // and DecGroupRef so that the counts balance.
   const std::string datastore = db.GetPath().IsValid() ? db.GetPath().Datastore() : std::string();
   Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::Get();
   // Counted before the row is written, because the first count lists the group in the index.
   // Stopping between the two steps leaves a listed group without a row, which is harmless to a
   // rescan; the reverse order could leave a row that no index leads to.
   pending->AddGroupRef(datastore, group, 1);
   DbKey key;
   TavError err =
      db.AddPersistentCleanup(static_cast<int32_t>(type), path, childPath, static_cast<int32_t>(diskHostReq),
                              useNativeSnapshots, batchId, waitForCommit, snapshotCookie, key);
   if (err) {
      // Nothing was stored, so nothing stays counted.
      pending->DecGroupRef(datastore, group, 1);
      err.Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_WARNING);
   }
}

// Files have no child path, host requirement or snapshot cookie, so neutral values are passed. An
// empty batchId makes this an immediate attempt, as in AddCleanup.
void PersistentCleanup::AddFileCleanup(const Tav_UUID& group, const Path& path, const std::string& batchId,
                                       bool waitForCommit, bool fileSystemOnly)
{
   AddCleanup(group, fileSystemOnly ? CleanupType::FileFs : CleanupType::File, path, Path(), 0, false, batchId,
              waitForCommit, std::nullopt);
}

void PersistentCleanup::AddDiskCleanup(const Tav_UUID& group, const Path& path, uint32_t diskHostReq,
                                       bool useNativeSnapshots, const std::optional<std::string>& snapshotCookie)
{
   Schedule(group, CleanupType::Disk, path, Path(), diskHostReq, useNativeSnapshots, snapshotCookie);
}

// Uses the same type as a plain disk cleanup; only the non-empty child path makes the disk wait.
void PersistentCleanup::AddChildDiskCleanup(const Tav_UUID& group, const Path& path, const Path& childPath,
                                            uint32_t diskHostReq, bool useNativeSnapshots,
                                            const std::optional<std::string>& snapshotCookie)
{
   Schedule(group, CleanupType::Disk, path, childPath, diskHostReq, useNativeSnapshots, snapshotCookie);
}

void PersistentCleanup::AddDiskKeepBackingCleanup(const Tav_UUID& group, const Path& path, uint32_t diskHostReq,
                                                  bool useNativeSnapshots,
                                                  const std::optional<std::string>& snapshotCookie)
{
   Schedule(group, CleanupType::DiskKeepBacking, path, Path(), diskHostReq, useNativeSnapshots, snapshotCookie);
}

// Takes no batch id, so a directory cleanup is attempted during the call.
void PersistentCleanup::AddDirectoryCleanup(const Tav_UUID& group, const Path& path, bool fileSystemOnly)
{
   Schedule(group, fileSystemOnly ? CleanupType::DirectoryFs : CleanupType::Directory, path, Path(), 0, false,
            std::nullopt);
}

void PersistentCleanup::RunCleanups(const Tav_UUID& group, const std::string& batchId)
{
   DistDb db;
   DistDb::Route(db, group).PanicIfErr();
   // The commit comes before the read, and a failure of either step ends the call with a warning
   // and no attempt made.
   TavError err = db.CommitPersistentCleanupBatch(batchId);
   std::vector<DbPersistentCleanup> rows;
   if (!err)
      err = db.GetCleanups(batchId, rows);
   if (err) {
      err.Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_WARNING);
      return;
   }
   // Released before the loop so that the database is not held through deletions that may block.
   db.Release();
   Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::Get();
   // Rows whose path is already pending are skipped by Add. Attempts run one after another on this
   // thread, and a failing one does not stop those after it.
   for (const auto& row : rows)
      pending->Add(WorkOfRow(group, row), true);
}

TavError PersistentCleanup::CheckPending(const Path& path)
{
   if (!path.IsValid())
      return TavError::NONE;
   const std::string full = path.FullPath();
   Log(Logger::LEVEL_TRIVIA, "Checking for pending cleanups on %1", full);
   // A null set means no cleanup was ever added in this process, which is treated like a path not
   // found.
   Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::GetIfCreated();
   Kernix::Ref<PersistentCleanupWork> work = pending ? pending->Find(full) : Kernix::Ref<PersistentCleanupWork>();
   if (!work) {
      Log(Logger::LEVEL_INFO, "No pending cleanups running for %1", full);
      return TavError::NONE;
   }
   Log(Logger::LEVEL_TRIVIA, "Found pending cleanup running for %1", full);
   // True means the work had already completed, so nothing is left to do. False means its retry
   // was called off, and the attempt must then be made here or the cleanup would be left without
   // one.
   if (!work->Cancel()) {
      Log(Logger::LEVEL_INFO, "Pending cleanup for %1 now canceled. Re-running cleanup now.", full);
      // Unlike the attempts started by Add and StartDeferred, this one passes false as its second
      // argument and hands its error to the caller.
      return work->Run(false, false);
   }
   Log(Logger::LEVEL_INFO, "Cleanup already completed for %1", full);
   return TavError::NONE;
}

// Looks at the batch's rows without committing them or starting new work. A row that is recorded
// but not yet in the pending set gives NONE from CheckPending and is passed over.
TavError PersistentCleanup::CheckPendingBatch(const Tav_UUID& group, const std::string& batchId)
{
   DistDb db;
   DistDb::Route(db, group).PanicIfErr();
   std::vector<DbPersistentCleanup> rows;
   TavError err = db.GetCleanups(batchId, rows);
   // Done before the error test, so the database is released on both outcomes and is not held
   // while CheckPending deletes.
   db.Release();
   if (err)
      return err;
   for (const auto& row : rows) {
      err = CheckPending(Path(row.dsPath, row.relPath));
      // Stops at the first failure: if the second of three paths fails, the third is not checked
      // and its cleanup stays pending.
      if (err)
         return err;
   }
   return TavError::NONE;
}

} // namespace TavServer
