/*
 * Throws host faults the way a failed call would and checks the TavError that ErrorFromHostFault
 * makes of them: its code, whether it is retriable, and the datastore taken from the path. A fault
 * the host answered with must not ask for a connection check, while an exception about lost state
 * must ask for exactly one. MapToDiskError is tested apart, on errors that already have a code.
 */
#include "server/host/HostFaults.h"

#include <gtest/gtest.h>

#include "platform/kernix/Exception.h"
#include "platform/orv/FileFault.h"
#include "platform/zulat/Fault.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavServer;

// Takes over the fault passed in, so each pointer may be used only once. ThrowInternal raises the
// fault's own exception type, which is caught by its base as a caller would do. If nothing were
// thrown, NONE would come back and the caller's ASSERT_ERR would fail.
template <class F>
TavError Translate(F* fault, int* connectionChecks)
{
   Kernix::Ref<Zulat::MethodFault> keep(fault);
   try {
      fault->ThrowInternal();
   } catch (const Kernix::Exception& e) {
      return ErrorFromHostFault(e, [connectionChecks] { ++*connectionChecks; });
   }
   return TavError::NONE;
}

TEST(ErrorFromHostFault, TableOfFaults)
{
   const std::string path = "[ds1] g/disk.zimg";
   struct Case {
      const char* name;
      Zulat::MethodFault* fault;
      int code; // 0: none
      bool retriable;
      bool hasPath;
   } cases[] = {
      {"not supported", new Zulat::Fault::NotSupported, TavErrorCode::HostUnableToProcess, false, false},
      {"not found", new Orv::Fault::FileNotFound(path), TavErrorCode::FileNotFound, false, true},
      {"wrong type", new Orv::Fault::IncorrectFileType(path), TavErrorCode::FileWrongType, false, true},
      {"locked", new Orv::Fault::FileLocked(path), TavErrorCode::StorageLocked, true, true},
      {"no space", new Orv::Fault::NoDiskSpace(path), TavErrorCode::InsufficientSpace, false, true},
      {"not writable", new Orv::Fault::FileNotWritable(path), TavErrorCode::InsufficientPermission, false, true},
      {"exists", new Orv::Fault::FileAlreadyExists(path), TavErrorCode::AlreadyExists, false, true},
      {"too large", new Orv::Fault::FileTooLarge(path), TavErrorCode::DiskTooBig, false, true},
      {"no access", new Orv::Fault::CannotAccessFile(path), TavErrorCode::StorageNotAccessible, true, true},
      {"network copy", new Orv::Fault::NetworkCopyFault(path), TavErrorCode::HostConnectError, true, true},
      {"other file fault", new Orv::Fault::FileFault(path), TavErrorCode::StorageError, true, true},
      {"invalid datastore", new Orv::Fault::InvalidDatastore("ds1"), TavErrorCode::StorageError, true, false},
      {"invalid ds state", new Orv::Fault::InvalidDatastoreState("ds1"), TavErrorCode::StorageError, true, false},
      {"other api fault", new Zulat::Fault::RequestCanceled, 0, true, false},
   };
   for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      int checks = 0;
      TavError err = Translate(c.fault, &checks);
      ASSERT_ERR(err);
      if (c.code) {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.code));
      } else {
         // Code 0 in the table means that no specific code is expected, only a generic error.
         EXPECT_TRUE(err.IsGeneric()) << err.Summarize();
      }
      EXPECT_EQ(err.HasFlag(TavErrorFlag::Retriable), c.retriable);
      EXPECT_EQ(checks, 0);
      const auto ds = err.GetPrimitiveArgument<std::string>(TavErrorArg::kDatastore);
      // A path such as "[ds1] g/disk.zimg" must yield the argument "ds1". The two datastore faults
      // also carry "ds1", but as a name and not a path, and no such argument is expected from
      // them.
      EXPECT_EQ(ds.has_value() && *ds == "ds1", c.hasPath);
   }
}

TEST(ErrorFromHostFault, ConnectionLossIsRetriableAndAsksForACheck)
{
   int checks = 0;
   TavError err;
   try {
      throw Kernix::InvalidStateException("Host h1 has been removed");
   } catch (const Kernix::Exception& e) {
      err = ErrorFromHostFault(e, [&] { ++checks; });
   }
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::HostConnectError);
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
   // The text of the exception has to survive the translation, since the code alone does not tell
   // why the connection is gone.
   EXPECT_NE(err.Summarize().find("has been removed"), std::string::npos) << err.Summarize();
   EXPECT_EQ(checks, 1);
}

TEST(MapToDiskError, FileCodesBecomeDiskCodes)
{
   EXPECT_TAV_CODE(MapToDiskError(TavError::NewTav(TavErrorCode::FileNotFound)), TavErrorClass::Tav,
                   TavErrorCode::DiskNotFound);
   EXPECT_TAV_CODE(MapToDiskError(TavError::NewTav(TavErrorCode::FileWrongType)), TavErrorClass::Tav,
                   TavErrorCode::DiskWrongType);
   // A code without a disk counterpart passes through unchanged, and so does success.
   EXPECT_TAV_CODE(MapToDiskError(TavError::NewTav(TavErrorCode::StorageError)), TavErrorClass::Tav,
                   TavErrorCode::StorageError);
   EXPECT_OK(MapToDiskError(TavError::NONE));
}

} // namespace
