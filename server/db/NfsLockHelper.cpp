/*
 * Ties an NFS path lock to an object's lifetime, with a token of 0 meaning that no lock is held.
 */
#include "server/db/NfsLockHelper.h"

#include "server/db/DbLog.h"
#include "server/db/StandardVfs.h"

NfsLockHelper::NfsLockHelper(NfsLockHelper&& o) noexcept
   : _path(std::move(o._path)),
     _token(o._token),
     _enabled(o._enabled)
{
   o._token = 0;
}

NfsLockHelper& NfsLockHelper::operator=(NfsLockHelper&& o) noexcept
{
   if (this != &o) {
      // Gives up the lock held so far while _path still names it; overwriting the token first
      // would leave that lock held with no way to release it.
      Unlock().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      _path = std::move(o._path);
      _enabled = o._enabled;
      _token = o._token;
      o._token = 0;
   }
   return *this;
}

NfsLockHelper::~NfsLockHelper() { Unlock().Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO); }

TavError NfsLockHelper::Lock()
{
   if (!_enabled || _path.empty() || _token != 0)
      return TavError::NONE;
   TavError err = NfsVfs::LockPath(_path, _token);
   if (err)
      err.Comment("NfsLockHelper: while locking filePath '%1'", _path);
   return err;
}

TavError NfsLockHelper::Unlock()
{
   if (!_enabled || _token == 0)
      return TavError::NONE;
   uint64_t t = _token;
   // Cleared before the call, so a failed unlock is not tried again by the destructor.
   _token = 0;
   TavError err = NfsVfs::UnlockToken(t);
   if (err)
      err.Comment("NfsLockHelper: while unlocking filepath '%1'", _path);
   return err;
}
