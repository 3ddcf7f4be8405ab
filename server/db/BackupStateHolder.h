// BackupStateHolder: the per-group lock under which every backed-up write of
// the group, and every recovery-file write and removal of the group, runs.
//
// Found through the process-wide registry, created on first use and never
// removed. Once the group's removal sets backupDisabled (under the lock) the
// group's writes are no longer mirrored; it stays set.
// Lock order: this lock before the SQLite connection's mutex.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/kernix/Object.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavUUID.h"

class BackupStateHolder : public RankLockableObjectImpl {
public:
   BackupStateHolder()
      : RankLockableObjectImpl(LockRank::BACKUPSTATELOCK)
   {}

   // REQUIRES: the holder's lock is held (for both).
   bool BackupDisabled() const { return _backupDisabled; }
   void DisableBackup() { _backupDisabled = true; }

   // The group's holder, created when there is none unless noCreate is set
   // (then null). Thread-safe.
   static Kernix::Ref<BackupStateHolder> Get(const Tav_UUID& group, bool noCreate);

private:
   bool _backupDisabled = false;
};

// Scoped hold of a holder's lock.
class BackupStateLock {
public:
   explicit BackupStateLock(BackupStateHolder* h)
      : _h(h)
   {
      _h->Lock();
   }
   ~BackupStateLock() { _h->Unlock(); }
   BackupStateLock(const BackupStateLock&) = delete;
   BackupStateLock& operator=(const BackupStateLock&) = delete;

private:
   BackupStateHolder* _h;
};
