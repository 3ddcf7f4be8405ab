/*
 * Keeps a replication group's errors in three kinds of slot and works out the last error from them
 * on each read. The setters take the write lock, carry out a clear that SetNeedsClear left
 * pending, then pass through UpdateLocked, which decides whether the slot changes and whether
 * OnErrorChanged runs. A hold refuses new errors but lets clears through.
 */
#include "server/wire/GroupErrorReporter.h"

#include "platform/kernix/ThreadPool.h"

namespace TavServer {

namespace {
int CodeOf(const TavError& err) { return err.IsError() ? err.GetBody()->code : 0; }
bool SameCode(const TavError& a, const TavError& b)
{
   // Two successes do not count as the same code, and equal codes of different error classes
   // differ too.
   return a.IsError() && b.IsError() && a.GetBody()->errorClass == b.GetBody()->errorClass && CodeOf(a) == CodeOf(b);
}
} // namespace

void GroupErrorReporter::PostSessionReset(std::function<void()> fn)
{
   Kernix::System::GetThreadPool()->Queue(std::move(fn));
}

TavError GroupErrorReporter::LastErrorLocked() const
{
   if (_groupError) {
      return _groupError;
   }
   if (!_diskErrors.empty()) {
      // First means lowest disk id, not earliest report: after errors on "b" and then "a", the one
      // on "a" is shown.
      return _diskErrors.begin()->second;
   }
   return _secondaryError;
}

TavError GroupErrorReporter::GetLastError() const
{
   std::shared_lock<std::shared_mutex> g(_lock);
   return LastErrorLocked();
}

bool GroupErrorReporter::UpdateLocked(TavError& slot, const TavError& err, Priority priority)
{
   if (err && (_hold || err.HasFlag(TavErrorFlag::DoNotReport))) {
      return false;
   }
   if (!err && !slot) {
      return false;
   }
   // Compared before the assignment below overwrites the old error.
   const bool sameCode = SameCode(slot, err);
   slot = err;
   if (sameCode) {
      return true;
   }
   // A disk error that arrives while a group error is set is stored but not published; a secondary
   // error also needs the disk map to be empty.
   const bool shown = priority == kGroup || (priority == kDisk && !_groupError) ||
                      (priority == kSecondary && !_groupError && _diskErrors.empty());
   if (shown) {
      OnErrorChanged();
   }
   return true;
}

void GroupErrorReporter::ClearAllLocked()
{
   // Read before the slots are emptied, so clearing a reporter without errors publishes nothing.
   const bool wasSet = LastErrorLocked().IsError();
   _groupError = TavError::NONE;
   _secondaryError = TavError::NONE;
   _diskErrors.clear();
   if (wasSet) {
      OnErrorChanged();
   }
}

void GroupErrorReporter::ClearIfNeededLocked()
{
   if (_needsClear) {
      _needsClear = false;
      ClearAllLocked();
   }
}

void GroupErrorReporter::SetError(const TavError& err)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   ClearIfNeededLocked();
   if (!err && !_groupError) {
      return;
   }
   UpdateLocked(_groupError, err, kGroup);
}

void GroupErrorReporter::SetSecondaryError(const TavError& err)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   ClearIfNeededLocked();
   UpdateLocked(_secondaryError, err, kSecondary);
}

void GroupErrorReporter::ClearErrorIfSame(const TavError& code, const TavError& replacement)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   ClearIfNeededLocked();
   if (SameCode(_groupError, code)) {
      UpdateLocked(_groupError, replacement, kGroup);
   }
}

void GroupErrorReporter::ReportDiskError(const TavError& err, const std::string& diskId, bool fromIo)
{
   if (err.HasFlag(TavErrorFlag::DoNotReport)) {
      return;
   }
   bool reset = false;
   {
      std::unique_lock<std::shared_mutex> g(_lock);
      ClearIfNeededLocked();
      if (!err && _diskErrors.empty()) {
         return;
      }
      if (err && _hold) {
         return;
      }
      // The lookup has to follow the pending clear, which empties the map and would invalidate an
      // earlier iterator.
      auto it = _diskErrors.find(diskId);
      TavError current = it == _diskErrors.end() ? TavError::NONE : it->second;
      // If the disk holds InsufficientSpace, a success with fromIo false stops here and the error
      // stays; with fromIo true it is erased.
      if (!err && !fromIo && current.IsTavCode(TavErrorCode::InsufficientSpace)) {
         return;
      }
      // The map entry goes before a clear is published, so the published
      // last error is already the new one.
      TavError slot = current;
      if (!err) {
         if (it != _diskErrors.end()) {
            _diskErrors.erase(it);
         }
      } else {
         _diskErrors[diskId] = err;
      }
      // UpdateLocked gets a local copy as its slot, because the map itself was already changed
      // above.
      if (!UpdateLocked(slot, err, kDisk)) {
         // Refused: restore what was there.
         if (current) {
            _diskErrors[diskId] = current;
         } else {
            _diskErrors.erase(diskId);
         }
      }
      // Set even when the code is unchanged and nothing was published; the posting waits until the
      // lock is released.
      reset = err.HasFlag(TavErrorFlag::OnDiskOpen);
   }
   if (reset) {
      PostSessionResetNotification();
   }
}

void GroupErrorReporter::PostSessionResetNotification()
{
   // The notification may run after the caller let go of the group object.
   Kernix::Ref<GroupErrorReporter> self(this);
   PostSessionReset([self] { self->OnSessionReset(); });
}

void GroupErrorReporter::ClearAll()
{
   std::unique_lock<std::shared_mutex> g(_lock);
   // A clear already pending is left to the next update, so the old errors stay readable until
   // then.
   if (_needsClear) {
      return;
   }
   ClearAllLocked();
}

void GroupErrorReporter::SetHold(bool hold)
{
   std::unique_lock<std::shared_mutex> g(_lock);
   _hold = hold;
}

void GroupErrorReporter::SetNeedsClear()
{
   std::unique_lock<std::shared_mutex> g(_lock);
   _needsClear = true;
}

} // namespace TavServer
