// Which error a group shows, and when a change is published.
#include "server/wire/GroupErrorReporter.h"
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest.h>

using namespace TavServer;

namespace {

// Counts the hook calls. PostSessionReset runs its function inline, so a reset already shows in
// resets when the call that caused it returns.
class Reporter : public Kernix::ObjectImpl, public GroupErrorReporter {
public:
   int published = 0;
   int resets = 0;

protected:
   void OnErrorChanged() override { ++published; }
   void OnSessionReset() override { ++resets; }
   void PostSessionReset(std::function<void()> fn) override { fn(); }
};

TavError Code(TavErrorCode::ErrNum c) { return TavError::NewTav(c); }

TEST(GroupErrorReporter, GroupErrorHidesDiskErrors)
{
   Kernix::Ref<Reporter> ref(new Reporter);
   Reporter& r = *ref;
   r.ReportDiskError(Code(TavErrorCode::StorageError), "d1", true);
   r.ReportDiskError(Code(TavErrorCode::DiskNotFound), "d2", true);
   EXPECT_EQ(r.published, 2);
   r.SetError(Code(TavErrorCode::DiskSetMismatch));
   EXPECT_TAV_CODE(r.GetLastError(), TavErrorClass::Tav, TavErrorCode::DiskSetMismatch);
   EXPECT_EQ(r.published, 3);
   r.ReportDiskError(TavError::NONE, "d2", true); // hidden: silent
   EXPECT_EQ(r.published, 3);
   // The group error goes because its code matches. The success for d2 was taken in while hidden,
   // so what comes to light is d1's StorageError, and that change is the fourth publish.
   r.ClearErrorIfSame(Code(TavErrorCode::DiskSetMismatch), TavError::NONE);
   EXPECT_EQ(r.published, 4);
   EXPECT_TAV_CODE(r.GetLastError(), TavErrorClass::Tav, TavErrorCode::StorageError);
   // Same code again: replaced, not published.
   r.SetError(Code(TavErrorCode::GroupRevoked));
   r.SetError(Code(TavErrorCode::GroupRevoked));
   EXPECT_EQ(r.published, 5);
   r.ClearAll();
   EXPECT_EQ(r.published, 6);
   EXPECT_OK(r.GetLastError());
}

TEST(GroupErrorReporter, OutOfSpaceClearsOnlyThroughIo)
{
   Kernix::Ref<Reporter> ref(new Reporter);
   Reporter& r = *ref;
   r.ReportDiskError(Code(TavErrorCode::InsufficientSpace), "d1", true);
   // The last argument decides: a success passed with false leaves InsufficientSpace standing,
   // while the same success passed with true clears it.
   r.ReportDiskError(TavError::NONE, "d1", false); // a checksum succeeded
   EXPECT_TAV_CODE(r.GetLastError(), TavErrorClass::Tav, TavErrorCode::InsufficientSpace);
   r.ReportDiskError(TavError::NONE, "d1", true); // a write succeeded
   EXPECT_OK(r.GetLastError());
   // One publish for the error and one for its clearing; the checksum success in between added
   // none.
   EXPECT_EQ(r.published, 2);
}

TEST(GroupErrorReporter, HoldDoNotReportAndSessionReset)
{
   Kernix::Ref<Reporter> ref(new Reporter);
   Reporter& r = *ref;
   r.SetError(Code(TavErrorCode::StorageError));
   r.SetHold(true);
   // A hold keeps the error already shown and drops a new one, so GroupRevoked does not replace
   // StorageError.
   r.SetError(Code(TavErrorCode::GroupRevoked));
   EXPECT_TAV_CODE(r.GetLastError(), TavErrorClass::Tav, TavErrorCode::StorageError);
   r.SetError(TavError::NONE); // clearing still works
   EXPECT_OK(r.GetLastError());
   r.SetHold(false);
   TavError quiet = Code(TavErrorCode::GroupHasFailoverImage);
   quiet.SetFlag(TavErrorFlag::DoNotReport);
   r.SetError(quiet);
   EXPECT_OK(r.GetLastError());
   TavError open = Code(TavErrorCode::StorageError);
   open.SetFlag(TavErrorFlag::OnDiskOpen);
   r.ReportDiskError(open, "d1", true);
   // The count covers the whole test: the SetError calls above caused no reset, and the disk error
   // flagged OnDiskOpen caused exactly one.
   EXPECT_EQ(r.resets, 1);
   // The error reported for d1 is dropped by the next update, even by one that carries no error
   // itself.
   r.SetNeedsClear();
   r.SetSecondaryError(TavError::NONE); // the next update clears first
   EXPECT_OK(r.GetLastError());
}

} // namespace
