#include "server/storage/FileOps.h"

#include <cerrno>
#include <memory>
#include <new>

#include "platform/kernix/Logger.h"
#include "platform/nep/Nep.h"
#include "platform/nep/NepIO.h"
#include "server/core/RetryHelper.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Log;

constexpr uint64_t kCloneBuffer = 262144;

class RawFile : public FileOps {
public:
   explicit RawFile(const Path& path) : FileOps(path) { NepIO_Invalidate(&_fd); }
   ~RawFile() override
   {
      TavError err = Close();
      if (err) {
         err.Ignored(TavLogger::MiscLog(), 5);
      }
   }

   TavError Open(const FileOpenMode& mode) override
   {
      if (mode.action >= 5) {
         return TavError::NewNepIO(NEPIO_ERROR, _path).Comment("Invalid argument action argument: %1", mode.action);
      }
      Log(TavLogger::MiscLog(), 6, "Opening file '%1', access: '%2', action '%3', readonly: '%4'",
          _path.BracketPath(), mode.access, mode.action, (mode.access & 0x2) == 0 ? "true" : "false");
      RetryClassObj critical(kRetryClassCritical);
      RetryHelper retry;
      RetryHelper::Init(retry);
      TavError err;
      do {
         err = TavError::NONE;
         NepIOResult r = NepIO_Open(&_fd, _path.FullPath().c_str(), mode.access, mode.action);
         if (r != NEPIO_SUCCESS) {
            err = TavError::NewNepIO(r, _path).Comment("Error opening file");
         }
      } while (RetryHelper::Retry(retry, err));
      return err;
   }

   TavError Close() override
   {
      if (!NepIO_IsValid(&_fd)) {
         return TavError::NONE;
      }
      NepIOResult r = NepIO_Close(&_fd);
      if (r != NEPIO_SUCCESS) {
         return TavError::NewNepIO(r, _path).Comment("Error closing file");
      }
      NepIO_Invalidate(&_fd);
      return TavError::NONE;
   }

   TavError Read(uint8_t* buffer, uint64_t length, uint64_t& bytesRead) override
   {
      bytesRead = 0;
      NepIOResult r = NepIO_Read(&_fd, buffer, length, &bytesRead);
      if (r == NEPIO_SUCCESS) {
         return TavError::NONE;
      }
      if (r == NEPIO_ERROR_EOF) {
         Log(TavLogger::MiscLog(), 7, "Got EOF while '%1' left to read", length - bytesRead);
         return TavError::NONE;
      }
      return TavError::NewNepIO(r, _path).Comment("Failed to read %1 bytes from file", length);
   }

   TavError Write(const uint8_t* buffer, uint64_t length) override
   {
      uint64_t written = 0;
      NepIOResult r = NepIO_Write(&_fd, buffer, length, &written);
      if (r == NEPIO_SUCCESS && written != length) {
         // Whatever the library says, bytes that did not reach the file are
         // not a successful write.
         return TavError::NewErrno(EIO).Comment("Wrote only %1 of %2 bytes to the file.", written, length).SetPath(
            _path);
      }
      if (r != NEPIO_SUCCESS) {
         return TavError::NewNepIO(r, _path).Comment("Failed to write %1 bytes to the file.", length);
      }
      return TavError::NONE;
   }

   TavError Clone(const Path& destination, uint32_t action) override
   {
      Log(TavLogger::MiscLog(), 6, "Cloning file '%1' to '%2'", _path.BracketPath(), destination.BracketPath());
      Kernix::Ref<FileOps> dest = FileOps::Create(destination);
      FileOpenMode mode;
      mode.access = 0x2;
      mode.action = action;
      TavError err = dest->Open(mode);
      if (err) {
         return err.Comment("Failed to open destination file for cloning, source: '%1'", _path.BracketPath());
      }
      std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCloneBuffer]());
      if (!buf) {
         return TavError::NewErrno(ENOMEM).SetPath(destination).Comment("On clone fast '%1'", _path.BracketPath());
      }
      for (;;) {
         uint64_t n = 0;
         err = Read(buf.get(), kCloneBuffer, n);
         if (err) {
            return err.Comment("Failed to read from source file while cloning, destination: '%1'",
                               destination.BracketPath());
         }
         if (n == 0) {
            return TavError::NONE;
         }
         err = dest->Write(buf.get(), n);
         if (err) {
            return err.Comment("Failed to write %1 bytes to destination while cloning, source: '%2'", n,
                               _path.BracketPath());
         }
      }
   }

   TavError Delete() override
   {
      TavError err = Close();
      if (err) {
         err.Ignored(TavLogger::MiscLog(), 5);
      }
      int rc = Nep_UnlinkNoFollow(_path.FullPath().c_str());
      if (rc != 0) {
         return TavError::NewErrno(rc);
      }
      return TavError::NONE;
   }

private:
   NepIO_FileDescriptor _fd;
};

} // namespace

Kernix::Ref<FileOps> FileOps::Create(const Path& path)
{
   return Kernix::Ref<FileOps>(new RawFile(path));
}

} // namespace TavServer
