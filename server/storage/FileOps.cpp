#include "server/storage/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "platform/kernix/Logger.h"
#include "platform/nep/Nep.h"
#include "platform/nep/NepIO.h"
#include "platform/trus/TrusDescLib.h"
#include "platform/trus/TrusLib.h"
#include "server/core/RetryHelper.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Log;

constexpr uint64_t kCloneBuffer = 262144;

class RawFile : public FileOps {
public:
   explicit RawFile(const Path& path)
      : FileOps(path)
   {
      NepIO_Invalidate(&_fd);
   }
   ~RawFile() override
   {
      TavError err = Close();
      if (err) {
         err.Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
   }

   TavError Open(const FileOpenMode& mode) override
   {
      if (mode.action >= 5) {
         return TavError::NewNepIO(NEPIO_ERROR, _path).Comment("Invalid argument action argument: %1", mode.action);
      }
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "Opening file '%1', access: '%2', action '%3', readonly: '%4'", _path.BracketPath(), mode.access, mode.action,
          (mode.access & 0x2) == 0 ? "true" : "false");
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
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Got EOF while '%1' left to read",
             length - bytesRead);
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
         return TavError::NewErrno(EIO)
            .Comment("Wrote only %1 of %2 bytes to the file.", written, length)
            .SetPath(_path);
      }
      if (r != NEPIO_SUCCESS) {
         return TavError::NewNepIO(r, _path).Comment("Failed to write %1 bytes to the file.", length);
      }
      return TavError::NONE;
   }

   TavError Clone(const Path& destination, uint32_t action) override
   {
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Cloning file '%1' to '%2'",
          _path.BracketPath(), destination.BracketPath());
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
         err.Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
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


// An object on object storage, read and written at its own position. The
// size is the stored size for a read-only open, else the size the caller
// gave (grown by writes past it), and reads stop there.
class ObjectFile : public FileOps {
public:
   explicit ObjectFile(const Path& path)
      : FileOps(path)
   {}
   ~ObjectFile() override
   {
      TavError err = Close();
      if (err) {
         err.Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
   }

   TavError Open(const FileOpenMode& mode) override
   {
      const std::string full = _path.FullPath();
      const bool descriptor = TrusDescLib_IsSupported(full.c_str()) != 0;
      const uint32_t openMode = (mode.access & 0x2) != 0 ? TRUSLIB_OPEN_READ_WRITE : TRUSLIB_OPEN_READ;
      const uint32_t objClass = TrusDescLib_PathToClass(full.c_str());
      if ((mode.action & 0x7) != 0) {
         TavError err = CreateObject(mode, descriptor, objClass);
         if (err) {
            return err.Comment("Cannot create object descriptor");
         }
      }
      TrusLibHandle handle = 0;
      TrusLibError rc;
      if (descriptor) {
         rc = TrusDescLib_Open(full.c_str(), openMode, &handle);
      } else {
         TrusLibOpenRecord rec{};
         rec.path = full.c_str();
         rec.openMode = openMode;
         rec.objClass = objClass;
         rc = TrusLib_Open(&rec, &handle);
      }
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, _path).Comment("Failed to open object").Comment("Cannot open object file");
      }
      _handle = handle;
      _position = 0;
      if ((mode.access & 0x2) == 0) {
         uint64_t size = 0;
         rc = TrusLib_GetSize(_handle, &size);
         if (rc != TRUSLIB_SUCCESS) {
            // The handle stays open; the destructor or the caller's Close
            // releases it.
            return TavError::NewTrusLib(rc, _path).Comment("Failed to get object size");
         }
         _size = size;
      } else {
         _size = mode.size;
      }
      return TavError::NONE;
   }

   TavError Close() override
   {
      if (_handle == 0) {
         return TavError::NONE;
      }
      TrusLibHandle handle = _handle;
      TrusLibError rc = TrusLib_Close(&handle);
      if (rc != TRUSLIB_SUCCESS && TrusLib_GetErrorType(rc) != TRUSLIB_ERR_BAD_HANDLE) {
         return TavError::NewTrusLib(rc, _path).Comment("Failed to close object handle");
      }
      _handle = 0;
      return TavError::NONE;
   }

   TavError Read(uint8_t* buffer, uint64_t length, uint64_t& bytesRead) override
   {
      const uint64_t n = _position >= _size ? 0 : std::min(_size - _position, length);
      bytesRead = n;
      TrusLibError rc = TrusLib_Pread(_handle, buffer, n, _position);
      if (rc != TRUSLIB_SUCCESS) {
         bytesRead = 0;
         return TavError::NewTrusLib(rc, _path).Comment("Failed to read object, offset: %1,  bytes: %2", _position, n);
      }
      _position += n;
      return TavError::NONE;
   }

   TavError Write(const uint8_t* buffer, uint64_t length) override
   {
      TrusLibError rc = TrusLib_Pwrite(_handle, buffer, length, _position);
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, _path).Comment("Failed to write object, offset %1, bytes %2", _position,
                                                        length);
      }
      _position += length;
      _size = std::max(_size, _position);
      return TavError::NONE;
   }

   TavError Clone(const Path& destination, uint32_t action) override
   {
      const std::string src = _path.FullPath();
      const std::string dst = destination.FullPath();
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Cloning object file '%1' to '%2'",
          _path.BracketPath(), destination.BracketPath());
      const uint32_t allocType = TrusDescLib_ClassToAllocType(TrusDescLib_PathToClass(dst.c_str()));
      TrusLibError rc = TrusDescLib_Clone(src.c_str(), dst.c_str(), 0, allocType, 0);
      if (rc == TRUSLIB_SUCCESS) {
         return TavError::NONE;
      }
      TavError::NewTrusLib(rc, _path)
         .Comment("Failed to natively clone '%1' to destination '%2'", _path.BracketPath(), destination.BracketPath())
         .Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);

      Kernix::Ref<FileOps> dest = FileOps::Create(destination);
      FileOpenMode mode;
      mode.access = 0x2;
      mode.action = action;
      mode.size = _size;
      TavError err = dest->Open(mode);
      if (err) {
         return err.Comment("Failed to open destination file for cloning");
      }

      // The data mover works inside object storage only; a destination that
      // is a plain file is copied through memory.
      auto* destObject = dynamic_cast<ObjectFile*>(dest.get());
      if (destObject != nullptr) {
         err = MoveData(*destObject);
         if (!err) {
            return TavError::NONE;
         }
         err.Comment("Failed to clone using data mover, falling back to slow copy, destination: '%1'",
                     destination.BracketPath())
            .Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
      err = SlowCopy(*dest, destination);
      if (err) {
         return err.Comment("Failed to clone file to destination: '%1'", destination.BracketPath());
      }
      return TavError::NONE;
   }

   TavError Delete() override
   {
      TavError err = Close();
      if (err) {
         err.Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
      const std::string full = _path.FullPath();
      TrusLibError rc = TrusDescLib_IsSupported(full.c_str()) ? TrusDescLib_Unlink(full.c_str(), 1, 0)
                                                              : TrusLib_Unlink(full.c_str(), 0, 0);
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, _path).Comment("On delete");
      }
      return TavError::NONE;
   }

private:
   TavError CreateObject(const FileOpenMode& mode, bool descriptor, uint32_t objClass)
   {
      const std::string full = _path.FullPath();
      const uint32_t allocType = TrusDescLib_ClassToAllocType(objClass);
      if (descriptor) {
         TrusLibError rc = TrusDescLib_Create(full.c_str(), mode.policy, objClass, allocType, mode.size);
         if (rc != TRUSLIB_SUCCESS && (mode.action & 0x4) != 0 && TrusLib_GetErrorType(rc) == TRUSLIB_ERR_FILEIO &&
             (rc >> 16) == NEPIO_ERROR_FILE_EXISTS) {
            // Replacing: the old descriptor goes, then the object is made anew.
            TrusDescLib_Unlink(full.c_str(), 0, 0);
            rc = TrusDescLib_Create(full.c_str(), mode.policy, objClass, allocType, mode.size);
         }
         if (rc != TRUSLIB_SUCCESS) {
            return TavError::NewTrusLib(rc, _path).Comment("Failed to create descriptor");
         }
         return TavError::NONE;
      }
      TrusLibExtParams* ext = nullptr;
      TrusLibError rc = TrusLib_CreateExtParams(full.c_str(), 1, objClass, TRUSLIB_EXT_PLAIN_FILE, 0, 0, &ext);
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, _path).Comment(
            "Failed to set create params for object backed by TrusLib file backend");
      }
      TrusLibCreateRecord rec{};
      rec.path = full.c_str();
      rec.createMode = (mode.action & 0x4) != 0 ? TRUSLIB_CREATE_REPLACE : TRUSLIB_CREATE_NEW;
      rec.objectKind = 2;
      rec.permissions = 0600;
      rec.extParams = ext;
      rc = TrusLib_Create(&rec);
      TrusLib_FreeExtParams(ext);
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, _path).Comment("Failed to create file");
      }
      return TavError::NONE;
   }

   TavError MoveData(ObjectFile& dest)
   {
      TrusLibError rc = TrusLib_Truncate(dest._handle, dest._size, 0);
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, dest._path).Comment("Failed to truncate destination object");
      }
      TrusLibExtent extent{0, _size, 0};
      rc = TrusLib_MoveData(_handle, dest._handle, &extent, 1, 0, nullptr, 1);
      if (rc != TRUSLIB_SUCCESS) {
         return TavError::NewTrusLib(rc, _path);
      }
      return TavError::NONE;
   }

   // Copies the whole object, from its first byte whatever was read before.
   TavError SlowCopy(FileOps& dest, const Path& destination)
   {
      std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCloneBuffer]());
      if (!buf) {
         return TavError::NewErrno(ENOMEM).Comment("On clone slow '%1' to '%2'", _path.BracketPath(),
                                                   destination.BracketPath());
      }
      _position = 0;
      for (;;) {
         uint64_t n = 0;
         TavError err = Read(buf.get(), kCloneBuffer, n);
         if (err) {
            return err.Comment("Could not read %1 bytes from source file.", kCloneBuffer);
         }
         if (n == 0) {
            return TavError::NONE;
         }
         err = dest.Write(buf.get(), n);
         if (err) {
            return err.Comment("Could not write %1 bytes to destination file while cloning source file: '%2'", n,
                               _path.BracketPath());
         }
      }
   }

   uint64_t _size = 0;
   uint64_t _position = 0;
   TrusLibHandle _handle = 0;
};

} // namespace

Kernix::Ref<FileOps> FileOps::Create(const Path& path)
{
   if (TrusDescLib_IsSupportedEx(path.FullPath().c_str(), 0)) {
      return Kernix::Ref<FileOps>(new ObjectFile(path));
   }
   return Kernix::Ref<FileOps>(new RawFile(path));
}

} // namespace TavServer
