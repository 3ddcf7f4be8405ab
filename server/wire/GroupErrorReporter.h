// GroupErrorReporter: the error state a replication group shows to its
// managers, and the choice of its last error.
//
// Three kinds of slot: the group error (session and group-level failures),
// one error per disk, and a secondary error. The last error is the group
// error when set, else the first disk error, else the secondary error. A
// change of a slot the last error shows is published through
// OnErrorChanged; a slot hidden behind a higher one changes silently, and a
// new error with the same code as the old one replaces it without
// publishing.
//
// The group object (a counted object) derives from this class and implements the two
// notifications. OnErrorChanged runs under the reporter's write lock and
// must not call back into the reporter; OnSessionReset is posted (through
// PostSessionReset) and runs outside the lock.
//
// Threads: every method may be called from any thread. Not copyable.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"

namespace TavServer {

class GroupErrorReporter : public virtual Kernix::Object {
public:
   GroupErrorReporter() = default;
   virtual ~GroupErrorReporter() = default;
   GroupErrorReporter(const GroupErrorReporter&) = delete;
   GroupErrorReporter& operator=(const GroupErrorReporter&) = delete;

   // Records the group error (NONE clears it).
   void SetError(const TavError& err);
   // When the group error has code's error code, replaces it.
   void ClearErrorIfSame(const TavError& code, const TavError& replacement);
   // Records the disk's result. A success that did not come from disk IO
   // leaves an out-of-space error (91) in place: only a write or unmap that
   // succeeds clears it. An error flagged on-disk-open ends the session.
   void ReportDiskError(const TavError& err, const std::string& diskId, bool fromIo);
   // The secondary error (NONE clears it).
   void SetSecondaryError(const TavError& err);
   // Clears every slot (session deactivation); publishes when the last
   // error was set.
   void ClearAll();
   // While held, new errors are not recorded; clearing still is.
   void SetHold(bool hold);
   // At the next update every error is cleared first.
   void SetNeedsClear();

   TavError GetLastError() const;
   // Posts the session-reset notification (a failed instance completion):
   // it runs later, outside every lock of the caller.
   void PostSessionResetNotification();

protected:
   virtual void OnErrorChanged() = 0;
   virtual void OnSessionReset() = 0;
   // How OnSessionReset is run later, outside the lock: by default on the
   // platform thread pool.
   virtual void PostSessionReset(std::function<void()> fn);

private:
   enum Priority { kGroup = 0, kSecondary = 1, kDisk = 2 };
   bool UpdateLocked(TavError& slot, const TavError& err, Priority priority);
   void ClearIfNeededLocked();
   void ClearAllLocked();
   TavError LastErrorLocked() const;

   mutable std::shared_mutex _lock;
   TavError _groupError;
   TavError _secondaryError;
   std::map<std::string, TavError> _diskErrors;
   bool _hold = false;
   bool _needsClear = false;
};

} // namespace TavServer
