#include "server/lro/PersistentCleanupWork.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/db/DistDb.h"
#include "server/lro/PersistentCleanupLog.h"
#include "server/lro/PersistentCleanupOptions.h"
#include "server/storage/MoCallContext.h"
#include "server/storage/ObjectStoreNamespace.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

using PersistentCleanupLogging::Log;

constexpr int64_t kUsPerSec = 1000000;

void StressSleep(const Kernix::Ref<Kernix::StressOption>& point, const char* when, const std::string& text)
{
   if (!Kernix::GetRandomStressOptionHit(point))
      return;
   const long seconds = PersistentCleanupOptions::cleanupPrePostStressDelaySec;
   Log(Logger::LEVEL_INFO, std::string("STRESS: Delaying %1 seconds ") + when + " cleaning up %2", seconds, text);
   ::sleep(static_cast<unsigned>(std::max(0L, seconds)));
}

} // namespace

PersistentCleanupWork::PersistentCleanupWork(const Tav_UUID& groupId, const Path& path, CleanupType type,
                                             const Path& childPath, uint32_t diskHostReq, bool useNativeSnapshots,
                                             std::optional<std::string> snapshotCookie)
   : _groupId(groupId),
     _path(path),
     _type(type),
     _storedInDb(false),
     _retriesLeft(static_cast<uint32_t>(std::max(0, PersistentCleanupOptions::cleanupMaxRetries))),
     _delayUs(PersistentCleanupOptions::cleanupInitialDelaySec * kUsPerSec),
     _diskHostReq(diskHostReq),
     _useNativeSnapshots(useNativeSnapshots),
     _childPath(childPath),
     _snapshotCookie(std::move(snapshotCookie)),
     _logContext(Kernix::Service::GetLogContextItems())
{}

PersistentCleanupWork::PersistentCleanupWork(const Tav_UUID& groupId, const Path& path, CleanupType type,
                                             const Path& childPath, uint32_t diskHostReq, bool useNativeSnapshots,
                                             std::optional<std::string> snapshotCookie, const DbKey& key)
   : PersistentCleanupWork(groupId, path, type, childPath, diskHostReq, useNativeSnapshots, std::move(snapshotCookie))
{
   _key = key;
   _storedInDb = true;
}

std::string PersistentCleanupWork::Text() const
{
   const std::string type = CleanupTypeName(static_cast<uint32_t>(_type));
   const std::string path = _path.IsValid() ? _path.FullPath() : std::string("<invalid path>");
   if (_storedInDb)
      return type + " '" + path + "' (key=" + _key.ToSql() + ")";
   return type + " '" + path + "' (key=<not in DB>)";
}

TavError PersistentCleanupWork::Run(bool stressDelays, bool doubleDelay)
{
   MoCallContext call;
   if (stressDelays)
      StressSleep(PersistentCleanupOptions::delayPreCleanup, "before", Text());
   TavError err;
   {
      Kernix::System::ScopedLock lock(*this);
      if (_cancelWaiter) {
         Log(Logger::LEVEL_TRIVIA, "Detected cancellation on %1. Exiting.", Text());
         _cancelWaiter = false;
         Broadcast();
         return TavError::NONE;
      }
      // CheckPending may have run this item already while its retry or its
      // restart was still queued.
      if (_finished)
         return TavError::NONE;
      Log(Logger::LEVEL_TRIVIA, "Doing work for %1", Text());
      Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::Get();
      if (_type == CleanupType::Directory && pending->HasPendingUnder(FullPath())) {
         Log(Logger::LEVEL_VERBOSE, "Found pending cleanup running for: %1. Delay deletion of the directory",
             _path.FullPath());
         Defer(doubleDelay);
         return TavError::NONE;
      }
      if (_childPath.IsValid() && PersistentCleanup::CheckPending(_childPath).IsError()) {
         Log(Logger::LEVEL_VERBOSE, "Found pending cleanup running for parent: %1. Delaying removal of %2",
             _childPath.FullPath(), _path.FullPath());
         Defer(doubleDelay);
         return TavError::NONE;
      }
      bool finished = false;
      _retriesLeft = _retriesLeft > 0 ? _retriesLeft - 1 : 0;
      if (_retriesLeft < 1) {
         Log(Logger::LEVEL_WARNING, "Giving up on cleanup of %1 after %2 retries.", Text(),
             PersistentCleanupOptions::cleanupMaxRetries);
         finished = true;
      } else {
         err = Attempt();
         if (err) {
            TavError logged = err;
            logged.Comment("Will retry later.").Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
            Defer(doubleDelay);
         } else {
            finished = true;
         }
      }
      if (finished) {
         _finished = true;
         _timer = nullptr;
         pending->Remove(*this);
      }
   }
   if (stressDelays)
      StressSleep(PersistentCleanupOptions::delayPostCleanup, "after", Text());
   return err;
}

void PersistentCleanupWork::Defer(bool doubleDelay)
{
   const int64_t d = _delayUs;
   if (doubleDelay)
      _delayUs = std::min(2 * d, PersistentCleanupOptions::cleanupMaxDelaySec * kUsPerSec);
   Log(Logger::LEVEL_TRIVIA, "Deferring cleanup of %1 for %2 seconds", Text(), d / kUsPerSec);
   // Every retry runs in the context of the request, so its operation id
   // does not grow with each deferral.
   Kernix::Ref<PersistentCleanupWork> self(this);
   _timer = PersistentCleanupServices::Get().schedule(static_cast<uint64_t>(std::max<int64_t>(0, d)), [self] {
      Kernix::Service::LogContextSaver saved;
      Kernix::Service::SetLogContextItems(self->_logContext);
      (void)self->Run(true, true);
   });
}

bool PersistentCleanupWork::Cancel()
{
   Kernix::System::ScopedLock lock(*this);
   Log(Logger::LEVEL_INFO, "Cancelling pending cleanup for %1", Text());
   if (_timer) {
      if (_timer->Cancel()) {
         Log(Logger::LEVEL_TRIVIA, "Cleanup for %1 hadn't yet run. Cancellation complete!", Text());
      } else {
         Log(Logger::LEVEL_TRIVIA, "Cleanup for %1 is in progress. Waiting for it to complete.", Text());
         _cancelWaiter = true;
         while (_cancelWaiter)
            Wait();
         Log(Logger::LEVEL_TRIVIA, "Cleanup for %1 completed. Cancellation complete!", Text());
      }
      // The fired run has left; a later cancel must not wait for it again.
      _timer = nullptr;
   }
   return _completed;
}

TavError PersistentCleanupWork::DeleteLeftoverDataFiles(const PersistentCleanupServices& services) const
{
   // A deletion cut short past the descriptor leaves the data files alone.
   // Only the two names the disk library gives them go: another disk's
   // files can share the stem.
   std::string stem;
   if (TavError err = Path::StripExtension(_path.Basename(), stem)) {
      return err;
   }
   for (const char* suffix : {"-sparse.zimg", "-map.zimg"}) {
      TavError err = services.deleteFile(_path.Dirname().Join(stem + suffix), false);
      if (err && !err.IsTavCode(TavErrorCode::FileNotFound)) {
         return err;
      }
   }
   return TavError::NONE;
}

// Whether the disk's descriptor is known to be gone: its name is missing
// from a folder that is there, on a datastore the local host reaches. A
// datastore that is not mounted shows no folder at all, and a descriptor
// that cannot be seen there is not taken for one that is gone.
bool PersistentCleanupWork::DescriptorGone(const PersistentCleanupServices& services) const
{
   std::set<std::string> reachable;
   if (services.localDatastores(reachable) || reachable.count(_path.Datastore()) == 0) {
      return false;
   }
   struct stat st;
   if (::lstat(_path.Dirname().FullPath().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
   }
   return ::lstat(_path.FullPath().c_str(), &st) != 0 && errno == ENOENT;
}

TavError PersistentCleanupWork::DeleteTarget(bool descriptorGone)
{
   const PersistentCleanupServices& services = PersistentCleanupServices::Get();
   const std::string datastore = _path.Datastore();
   services.holdDatastore(datastore);
   TavError err;
   switch (_type) {
      case CleanupType::File:
      case CleanupType::FileFs: err = services.deleteFile(_path, _type == CleanupType::FileFs); break;
      case CleanupType::Directory:
      case CleanupType::DirectoryFs: err = services.deleteDirectory(_path, _type == CleanupType::DirectoryFs); break;
      case CleanupType::Disk:
      case CleanupType::DiskKeepBacking:
         err = descriptorGone
                  ? TavError::NewTav(TavErrorCode::DiskNotFound).SetPath(_path)
                  : services.deleteDisk(_path, _diskHostReq, _type == CleanupType::DiskKeepBacking, _snapshotCookie);
         if (_type == CleanupType::Disk && err.IsTavCode(TavErrorCode::DiskNotFound)) {
            err = DeleteLeftoverDataFiles(services).Comment("While removing the data files of %1", Text());
            if (!err) {
               err = TavError::NewTav(TavErrorCode::DiskNotFound).SetPath(_path);
            }
         }
         break;
   }
   services.releaseDatastore(datastore);
   return err;
}

TavError PersistentCleanupWork::Attempt()
{
   if (!_path.IsValid())
      return _path.GetError().Comment("Couldn't do cleanup for %1.", Text());
   DistDb db;
   TavError err = DistDb::Route(db, _groupId);
   if (err) {
      if (!err.IsTavCode(TavErrorCode::DbObjectNotFound))
         return err;
      // The group and its database are gone: nothing to keep track of.
      TavError gone = err;
      gone.Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
      return DeleteTarget();
   }
   Kernix::Ref<PersistentCleanupsPending> pending = PersistentCleanupsPending::Get();
   const std::string dbDatastore = db.GetPath().IsValid() ? db.GetPath().Datastore() : std::string();
   // A disk whose descriptor is gone needs no host to delete it: only its
   // data files may be left, and they go through the file system.
   bool descriptorGone = false;
   if (_type == CleanupType::Disk && _diskHostReq == 0) {
      const PersistentCleanupServices& services = PersistentCleanupServices::Get();
      err = services.getDiskHostRequirement(_path, _useNativeSnapshots, _diskHostReq);
      if (err && !DescriptorGone(services))
         return err.Comment("Failed to determine host requirements for cleanup %1", Text());
      if (err) {
         Log(Logger::LEVEL_INFO, "The %1 has no descriptor left; only its data files are removed.", Text());
         descriptorGone = true;
      }
   }
   if (!_storedInDb) {
      pending->AddGroupRef(dbDatastore, _groupId, 1);
      err = db.AddPersistentCleanup(static_cast<int32_t>(_type), _path, _childPath, static_cast<int32_t>(_diskHostReq),
                                    _useNativeSnapshots, "", false, _snapshotCookie, _key);
      _storedInDb = !err;
      if (err) {
         pending->DecGroupRef(dbDatastore, _groupId, 1);
         err.PrintMessages(TavLogger::PersistentCleanupLog(), Logger::LEVEL_WARNING);
      } else {
         Log(Logger::LEVEL_TRIVIA, "Stored cleanup for %1 in database.", Text());
      }
   }
   if (Kernix::GetRandomStressOptionHit(PersistentCleanupOptions::errorsFailCleanup)) {
      err = TavError::New().Comment("STRESS: Tripped stress option to fail cleanup for %1", Text());
   } else {
      err = DeleteTarget(descriptorGone);
   }
   if (!err) {
      Log(Logger::LEVEL_INFO, "The %1 was cleaned up successfully.", Text());
   } else if (err.IsTavCode(TavErrorCode::FileNotFound) || err.IsTavCode(TavErrorCode::DiskNotFound)) {
      Log(Logger::LEVEL_INFO, "The %1 not found during cleanups. Assuming successful cleanup.", Text());
      err = TavError::NONE;
   } else {
      return err.Comment("Couldn't do cleanup for %1.", Text());
   }
   if (!_storedInDb) {
      Log(Logger::LEVEL_TRIVIA, "The %1 was not stored in the cleanup database. Cleanup complete!", Text());
   } else {
      err = db.RemovePersistentCleanup(_key);
      if (!err) {
         const std::string text = Text();
         pending->DecGroupRef(dbDatastore, _groupId, 1);
         _storedInDb = false;
         Log(Logger::LEVEL_TRIVIA, "The %1 was removed from the cleanup database. Cleanup complete!", text);
      } else {
         err.Comment("When attempting to remove for %1", Text());
         err.PrintMessages(TavLogger::PersistentCleanupLog(), Logger::LEVEL_WARNING);
      }
   }
   _completed = true;
   return err;
}

} // namespace TavServer
