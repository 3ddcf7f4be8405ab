/*
 * Sorts what a host-agent call threw into an error code and a decision on whether a retry makes
 * sense. The exception is first reduced to the fault it carries, if it has one; file faults then
 * go through an ordered rule table, and the remaining kinds are tested one by one. MapToDiskError
 * is a separate, later step that disk operations apply to their results.
 */
#include "server/host/HostFaults.h"

#include "platform/kernix/Exception.h"
#include "platform/orv/FileFault.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/MethodFault.h"

namespace TavServer {

namespace {

// One row of the table: the first row whose matches returns true decides both the code and the
// retry flag. The test is a dynamic_cast, so a row also catches subclasses of its fault.
struct FileFaultRule {
   bool (*matches)(const Zulat::MethodFault*);
   TavErrorCode::ErrNum code;
   bool retriable;
};

template <class F>
bool Is(const Zulat::MethodFault* f)
{
   return dynamic_cast<const F*>(f) != nullptr;
}

// In the order of the tests: a subclass must come before its base.
const FileFaultRule kFileRules[] = {
   {Is<Orv::Fault::FileNotFound>, TavErrorCode::FileNotFound, false},
   {Is<Orv::Fault::IncorrectFileType>, TavErrorCode::FileWrongType, false},
   {Is<Orv::Fault::FileLocked>, TavErrorCode::StorageLocked, true},
   {Is<Orv::Fault::NoDiskSpace>, TavErrorCode::InsufficientSpace, false},
   {Is<Orv::Fault::FileNotWritable>, TavErrorCode::InsufficientPermission, false},
   {Is<Orv::Fault::FileAlreadyExists>, TavErrorCode::AlreadyExists, false},
   {Is<Orv::Fault::FileTooLarge>, TavErrorCode::DiskTooBig, false},
   {Is<Orv::Fault::CannotAccessFile>, TavErrorCode::StorageNotAccessible, true},
   {Is<Orv::Fault::NetworkCopyFault>, TavErrorCode::HostConnectError, true},
   {Is<Orv::Fault::FileFault>, TavErrorCode::StorageError, true},
};

} // namespace

TavError ErrorFromHostFault(const Kernix::Exception& e, const std::function<void()>& onConnectionError)
{
   TavError err = TavError::New(e);
   const auto* fe = dynamic_cast<const Zulat::MethodFault::Exception*>(&e);
   const Zulat::MethodFault* fault = fe ? fe->GetFault() : nullptr;
   if (fault && Is<Zulat::Fault::NotSupported>(fault))
      return err.SetCode(TavErrorCode::HostUnableToProcess);
   // This covers exceptions of other types as well as a fault exception that carries no fault. The
   // callback runs before this function returns, so it may capture the caller's locals.
   if (!fault) {
      err.SetCode(TavErrorCode::HostConnectError).SetFlag(TavErrorFlag::Retriable);
      if (onConnectionError)
         onConnectionError();
      return err;
   }
   if (const auto* file = dynamic_cast<const Orv::Fault::FileFault*>(fault)) {
      if (file->file.IsSet())
         err.SetFullBracketPath(file->file.GetValue());
      // A FileLocked fault fails the first two rows and matches the third, giving StorageLocked,
      // retriable. The last row matches any FileFault, so a file fault never leaves this loop
      // without a code.
      for (const auto& rule : kFileRules) {
         if (rule.matches(fault)) {
            err.SetCode(rule.code);
            if (rule.retriable)
               err.SetFlag(TavErrorFlag::Retriable);
            return err;
         }
      }
   }
   if (Is<Orv::Fault::InvalidDatastore>(fault))
      return err.SetCode(TavErrorCode::StorageError).SetFlag(TavErrorFlag::Retriable);
   return err.SetFlag(TavErrorFlag::Retriable);
}

TavError MapToDiskError(TavError err)
{
   if (err.IsTavCode(TavErrorCode::FileNotFound))
      return err.SetCode(TavErrorCode::DiskNotFound);
   if (err.IsTavCode(TavErrorCode::FileWrongType))
      return err.SetCode(TavErrorCode::DiskWrongType);
   return err;
}

} // namespace TavServer
