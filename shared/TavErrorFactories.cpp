// Errors made from the codes of libraries, of the operating system and of
// the platform, and the mapping of those codes onto the system's own codes
// and flags, so callers decide on retries and faults by the system's codes.
#include <sqlite3.h>

#include <typeinfo>

#include "platform/kernix/Exception.h"
#include "platform/orv/Fault.h"
#include "platform/zulat/Format.h"
#include "platform/zulat/MethodFault.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUtil.h"

// Wraps a code from a library, the operating system or the platform in a TavError and records its
// text as comments. The TrusLib, ParvLib, NepIO and OLT factories also set a flag naming the
// source and pass the raw code to a Classify method, which sets the system's code and flags on
// that same error. These codes nest: an OLT error can carry a ParvLib, TrusLib or NepIO one,
// ParvLib can carry the other two or an errno, and TrusLib a NepIO result or an errno, so the
// classifiers call one another. The errno, SQLite, UQ and HVK factories keep the raw code and
// classify nothing.
TavError TavError::NewTav(TavErrorCode::ErrNum code)
{
   TavError err(new TavErrorObj(TavErrorClass::Tav, code));
   return err.Comment(err._obj->GetCodeString());
}

// Keeps the errno as the error's own code. A caller who wants a system code or the Retriable flag
// must call ClassifyErrno as well.
TavError TavError::NewErrno(int errnum)
{
   TavError err(new TavErrorObj(TavErrorClass::Errno, errnum));
   return err.Comment(err._obj->GetCodeString());
}

TavError TavError::NewSQLite(int rc, sqlite3* db)
{
   TavError err(new TavErrorObj(TavErrorClass::SQLite, rc));
   // sqlite3_errmsg describes the latest call on the connection, so build the error before using
   // db again. A null db is what sqlite3_open leaves when it cannot allocate the handle, hence the
   // fixed text.
   return err.Comment("SQLite error %1: %2", rc, db != nullptr ? sqlite3_errmsg(db) : "(no memory)");
}

TavError TavError::NewUq(int status)
{
   TavError err(new TavErrorObj(TavErrorClass::Uq, status));
   return err.Comment("UQ error %1: %2", status, UqTransport_StatusToString(status));
}

TavError TavError::NewHvk(HVK_ReturnStatus status)
{
   TavError err(new TavErrorObj(TavErrorClass::Hvk, status));
   return err.Comment("HVK error %1: %2", status, HVK_ReturnStatusToString(status));
}

TavError TavError::New(const Kernix::Exception& e)
{
   TavError err = New();
   // A fault wrapped in an exception holds more than what() tells, so the fault object itself is
   // written out. A bad datastore path needs only its message.
   if (const auto* fe = dynamic_cast<const Zulat::MethodFault::Exception*>(&e)) {
      Zulat::MethodFault* fault = fe->GetFault();
      if (const auto* ds = dynamic_cast<const Orv::Fault::InvalidDatastorePath*>(fault)) {
         return err.Comment("%1: %2", e.what(), ds->GetMessage());
      }
      return err.Comment("Fault: %1", Zulat::SerializeFormatter::Format(fault));
   }
   std::string name;
   // typeid on a reference to a polymorphic object gives the thrown class, not Kernix::Exception.
   // GCC may put a '*' before the name; it is no part of the mangled name and would spoil
   // demangling.
   const char* mangled = typeid(e).name();
   if (*mangled == '*') {
      ++mangled;
   }
   DemangleTypeName(mangled, name);
   return err.Comment("Exception %1: %2", name, e.what());
}

TavError TavError::New(const boost::system::error_code& ec, const std::string& context)
{
   // An error_code of value zero means success, so the result is NONE and the context is dropped.
   // Otherwise the value survives only in the comment text, not as the error's code.
   if (!ec) {
      return NONE;
   }
   TavError err = New();
   err.Comment("Boost error %1: %2", ec.value(), ec.category().message(ec.value()));
   return err.Comment(context);
}

TavError TavError::NewMissingImpl() { return New().Comment("Implementation incomplete."); }

// The numbers are Linux errno values. A value outside the list, zero included, gets no system code
// here, only Retriable.
void TavError::ClassifyErrno(TavError& err, int errnum)
{
   switch (errnum) {
      case 1:  // EPERM
      case 13: // EACCES
      case 30: // EROFS
         err.SetCode(TavErrorCode::InsufficientPermission);
         break;
      case 2: // ENOENT
      case 6: // ENXIO
         err.SetCode(TavErrorCode::StorageNotFound);
         break;
      case 16: // EBUSY
      case 37: // ENOLCK
         err.SetCode(TavErrorCode::StorageLocked);
         err.SetFlag(TavErrorFlag::Retriable);
         break;
      case 28:  // ENOSPC
      case 122: // EDQUOT
         err.SetCode(TavErrorCode::InsufficientSpace);
         break;
      default: err.SetFlag(TavErrorFlag::Retriable); break;
   }
}

// Shared by the NepIO factory and by the wrapped results of TrusLib, ParvLib and OLT. Changing a
// case here changes the retry decision for all four sources.
void TavError::ClassifyNepIOResult(TavError& err, uint32_t result)
{
   switch (result) {
      case 4:
         err.SetCode(TavErrorCode::StorageLocked);
         err.SetFlag(TavErrorFlag::Retriable);
         break;
      case 6: err.SetCode(TavErrorCode::FileNotFound); break;
      case 7: err.SetCode(TavErrorCode::InsufficientPermission); break;
      case 10:
      case 11: err.SetCode(TavErrorCode::InsufficientSpace); break;
      default: err.SetFlag(TavErrorFlag::Retriable); break;
   }
}

void TavError::ClassifyTrusLibError(TavError& err, uint64_t code)
{
   // The type says how to read the number held from bit 16 up; the cast keeps 32 bits of it. With
   // type 4 and a shifted value of 13, ClassifyErrno sets InsufficientPermission.
   switch (TrusLib_GetErrorType(code)) {
      case 2: ClassifyNepIOResult(err, static_cast<uint32_t>(code >> 16)); break;
      case 4: ClassifyErrno(err, static_cast<int32_t>(static_cast<uint32_t>(code >> 16))); break;
      default: err.SetFlag(TavErrorFlag::Retriable); break;
   }
}

void TavError::ClassifyParvLibError(TavError& err, uint32_t code)
{
   err.Comment("ParvLib error: %1", ParvLib_Err2String(code));
   // The low byte picks the case and the upper bits carry the nested code. 0x4008 gives case 8
   // with NepIO result 4, so StorageLocked and Retriable; 0x1C0009 gives case 9 with errno 28, so
   // InsufficientSpace.
   switch (code & 0xff) {
      case 1: err.SetCode(TavErrorCode::InvalidArgument); break;
      case 8: ClassifyNepIOResult(err, (code >> 12) & 0xf); break;
      case 9: ClassifyErrno(err, static_cast<int>(code >> 16)); break;
      case 13: err.SetCode(TavErrorCode::InsufficientSpace); break;
      case 16:
      case 38:
      case 70: err.SetCode(TavErrorCode::InsufficientPermission); break;
      case 18:
      case 22:
      case 43:
      // These set no system code and leave out Retriable, unlike the default case.
      case 67: err.SetFlag(TavErrorFlag::UnrecoverableParvLibError); break;
      case 24: err.SetCode(TavErrorCode::StorageOpNotSupported); break;
      case 25:
         err.SetCode(TavErrorCode::DiskNotFound);
         err.SetFlag(TavErrorFlag::UnrecoverableParvLibError);
         break;
      case 33: err.SetCode(TavErrorCode::TaskCanceled); break;
      // The shift drops the ParvLib byte, and ClassifyTrusLibError then shifts by 16 more, so its
      // number is the top byte of the original code. 0x0D00004B yields 13, read as an errno if the
      // TrusLib type is 4.
      case 75: ClassifyTrusLibError(err, code >> 8); break;
      default: err.SetFlag(TavErrorFlag::Retriable); break;
   }
}

TavError TavError::NewTrusLib(uint64_t code, const Path& path)
{
   // Only the low 32 bits fit the error's code: 0x100020003 is kept as 0x20003. The text and the
   // classification below therefore use the full 64-bit value.
   TavError err(new TavErrorObj(TavErrorClass::TrusLib, static_cast<int32_t>(static_cast<uint32_t>(code))));
   err.SetPath(path);
   err.SetFlag(TavErrorFlag::TrusLibError);
   err.Comment(err._obj->GetCodeString());
   err.Comment("TrusLib error: %1", TrusLib_Err2String(code));
   ClassifyTrusLibError(err, code);
   return err;
}

TavError TavError::NewParvLib(uint32_t code, const Path& path)
{
   TavError err(new TavErrorObj(TavErrorClass::ParvLib, static_cast<int32_t>(code)));
   err.SetPath(path);
   err.SetFlag(TavErrorFlag::ParvLibError);
   // Only the code string is added here, because ClassifyParvLibError adds the ParvLib text
   // itself; adding it here too would show it twice.
   err.Comment(err._obj->GetCodeString());
   ClassifyParvLibError(err, code);
   return err;
}

TavError TavError::NewNepIO(NepIOResult result, const Path& path)
{
   TavError err(new TavErrorObj(TavErrorClass::NepIO, static_cast<int32_t>(result)));
   err.SetPath(path);
   err.SetFlag(TavErrorFlag::NepIOError);
   err.Comment(err._obj->GetCodeString());
   err.Comment("NepIO error: %1", NepIO_ErrorEnglish(result));
   ClassifyNepIOResult(err, result);
   return err;
}

TavError TavError::NewOLT(OltErrorCode code, uint64_t extended, const std::string& host)
{
   TavError err(new TavErrorObj(TavErrorClass::OLT, code));
   err.Comment(err._obj->GetCodeString());
   if (extended != 0) {
      err.Comment("OLT error: %1 (%2)", Olt_ErrCodeToString(code), Olt_ErrExToString(extended));
   } else {
      err.Comment("OLT error: %1", Olt_ErrCodeToString(code));
   }
   err.SetHostID(host);
   // The extended code decides first. Only type 0 looks at the plain code; types 1 to 3 unpack the
   // nested library's code and ignore the plain one. Any other type sets no system code, and the
   // error gets just the OltError flag below.
   switch (Olt_ErrExType(extended)) {
      case 0:
         switch (code) {
            case 3:
            case 9:
               err.SetCode(TavErrorCode::HostConnectError);
               err.SetFlag(TavErrorFlag::Retriable);
               break;
            case 4: err.SetCode(TavErrorCode::StorageError); break;
            case 5:
               err.SetFlag(TavErrorFlag::OltNoMemory);
               err.SetCode(TavErrorCode::HostUnableToProcess);
               err.SetFlag(TavErrorFlag::Retriable);
               // PickNewHost goes with Retriable where the host itself cannot serve the request;
               // the connection errors above get Retriable alone.
               err.SetFlag(TavErrorFlag::PickNewHost);
               break;
            case 8:
            case 12:
               err.SetCode(TavErrorCode::HostUnableToProcess);
               err.SetFlag(TavErrorFlag::Retriable);
               err.SetFlag(TavErrorFlag::PickNewHost);
               break;
            case 11: err.SetCode(TavErrorCode::InsufficientPermission); break;
            case 13: err.SetCode(TavErrorCode::StorageLocked); break;
            case 14: err.SetCode(TavErrorCode::InsufficientSpace); break;
            case 16: err.SetCode(TavErrorCode::StorageNotFound); break;
            default:
               err.SetCode(TavErrorCode::StorageError);
               err.SetFlag(TavErrorFlag::Retriable);
               break;
         }
         break;
      case 1: ClassifyParvLibError(err, Olt_OltErrExToParvLibErr(extended)); break;
      case 2: ClassifyTrusLibError(err, Olt_OltErrExToTrusLibErr(extended)); break;
      case 3: ClassifyNepIOResult(err, Olt_OltErrExToFileErr(extended)); break;
      default: break;
   }
   err.SetFlag(TavErrorFlag::OltError);
   return err;
}
