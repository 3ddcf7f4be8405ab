#include "server/storage/LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/storage/LocalFileOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Log;

std::string FileWrite::ToString() const
{
   return "file update (id '" + fileId + "' type " + std::to_string(fileType) + " offset " + std::to_string(offset) +
          " length " + std::to_string(length) + (endOfFile ? " eof)" : ")");
}

LocalFile::LocalFile(const Path& path)
   : _path(path)
{}

LocalFile::~LocalFile()
{
   if (_fd >= 0) {
      ::close(_fd);
   }
}

TavError LocalFile::Open() { return OpenFileInt(kOpenExisting); }

TavError LocalFile::OpenCreate(bool plainCreate) { return OpenFileInt(plainCreate ? kCreate : kCreateSafe); }

TavError LocalFile::OpenClear(uint64_t) { return OpenFileInt(kClear); }

uint64_t LocalFile::GetCachedSize() const
{
   std::lock_guard<std::recursive_mutex> g(_lock);
   return _size;
}

TavError LocalFile::OpenFileInt(int mode)
{
   std::lock_guard<std::recursive_mutex> g(_lock);
   RetryHelper retry;
   RetryHelper::Init(retry);
   TavError err;
   do {
      err = OpenAttemptLocked(mode);
   } while (RetryHelper::Retry(retry, err));
   return err;
}

TavError LocalFile::OpenAttemptLocked(int mode)
{
   const std::string file = _path.FullPath();
   if (_fd >= 0) {
      return TavError::New().Comment("File (%1) is already opened", file);
   }
   int flags = O_RDWR | O_CLOEXEC;
   const char* text = nullptr;
   switch (mode) {
      case kOpenExisting: text = "Local file open of '%1'"; break;
      case kCreate:
         flags |= O_CREAT;
         text = "Local file open with create of '%1'";
         break;
      case kCreateSafe:
         flags |= O_CREAT | O_EXCL;
         text = "Local file open with create safe of '%1'";
         break;
      case kClear:
         flags |= O_CREAT | O_TRUNC;
         text = "Local file open with clear of '%1'";
         break;
      default:
         Log(TavLogger::StorageManagerLog(), Kernix::Service::Logger::LEVEL_ERROR, "NOT_REACHED: open mode %1", mode);
         std::abort();
   }
   Log(TavLogger::StorageManagerLog(), Kernix::Service::Logger::LEVEL_INFO, text, file);
   TavError err;
   if (Kernix::GetRandomStressOptionHit(LocalFileOptions::errorsFailNepIOs)) {
      err = TavError::NewErrno(EIO).Comment("Injected file IO failure");
   } else {
      int fd = ::open(file.c_str(), flags, 0600);
      if (fd < 0) {
         err = TavError::NewErrno(errno).Comment("While opening '%1'", file);
      } else {
         struct stat st = {};
         if (::fstat(fd, &st) != 0) {
            err = TavError::NewErrno(errno).Comment("Couldn't get file size for file '%1'", file);
            ::close(fd);
         } else {
            _fd = fd;
            _size = static_cast<uint64_t>(st.st_size);
         }
      }
   }
   if (err) {
      _size = 0;
      StorageManagerHooks::ForgetHostAffinityOnError(err, _path);
   }
   return err;
}

void LocalFile::CloseAfterFailureLocked()
{
   TavError err = CloseLocked();
   if (err) {
      err.Ignored(TavLogger::StorageManagerLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
}

TavError LocalFile::RetryOnOpenFile(const char* what, const std::function<TavError()>& io)
{
   std::lock_guard<std::recursive_mutex> g(_lock);
   RetryHelper retry;
   RetryHelper::Init(retry);
   TavError err;
   do {
      err = TavError::NONE;
      if (_fd < 0) {
         err = OpenAttemptLocked(kOpenExisting);
         if (err) {
            err.Comment("ReOpening file %1 for %2 operation", _path.FullPath(), what);
            continue;
         }
      }
      err = io();
      if (err) {
         StorageManagerHooks::ForgetHostAffinityOnError(err, _path);
         CloseAfterFailureLocked();
      }
   } while (RetryHelper::Retry(retry, err));
   return err;
}

TavError LocalFile::Write(const FileWrite& piece)
{
   return RetryOnOpenFile("write", [&]() -> TavError {
      uint32_t done = 0;
      while (done < piece.length) {
         ssize_t n = ::pwrite(_fd, piece.data + done, piece.length - done, static_cast<off_t>(piece.offset + done));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            // A write that stores nothing and reports no error would loop
            // forever: treat it as the device being full.
            return TavError::NewErrno(n < 0 ? errno : ENOSPC)
               .Comment("While writing %1 bytes at %2 of '%3'", piece.length, piece.offset, _path.FullPath());
         }
         done += static_cast<uint32_t>(n);
      }
      return TavError::NONE;
   });
}

TavError LocalFile::Sync()
{
   std::lock_guard<std::recursive_mutex> g(_lock);
   if (_fd < 0) {
      TavError err = OpenAttemptLocked(kOpenExisting);
      if (err) {
         return err.Comment("ReOpening file %1 for sync operation", _path.FullPath());
      }
   }
   if (::fsync(_fd) != 0) {
      TavError err = TavError::NewErrno(errno).Comment("While flushing '%1'", _path.FullPath());
      StorageManagerHooks::ForgetHostAffinityOnError(err, _path);
      CloseAfterFailureLocked();
      return err;
   }
   const std::string dir = _path.Dirname().FullPath();
   const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0) {
      return TavError::NewErrno(errno).Comment("While opening folder '%1' to flush it", dir);
   }
   const int rc = ::fsync(dirFd);
   const int e = errno;
   ::close(dirFd);
   if (rc != 0) {
      return TavError::NewErrno(e).Comment("While flushing folder '%1'", dir);
   }
   return TavError::NONE;
}

TavError LocalFile::WriteBuffer(uint64_t offset, uint32_t length, const uint8_t* data)
{
   FileWrite piece;
   piece.offset = offset;
   piece.length = length;
   piece.data = data;
   return Write(piece);
}

TavError LocalFile::Read(uint64_t offset, uint8_t* buffer, uint64_t length)
{
   return RetryOnOpenFile("read", [&]() -> TavError {
      uint64_t done = 0;
      while (done < length) {
         ssize_t n = ::pread(_fd, buffer + done, length - done, static_cast<off_t>(offset + done));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         TavError err;
         if (n < 0) {
            err = TavError::NewErrno(errno);
         } else if (n == 0) {
            err = TavError::New().Comment("End of file after %1 bytes", offset + done);
         }
         if (err) {
            return err.Comment("While reading %1 bytes at %2 of '%3'", length, offset, _path.FullPath());
         }
         done += static_cast<uint64_t>(n);
      }
      return TavError::NONE;
   });
}

TavError LocalFile::Close()
{
   std::lock_guard<std::recursive_mutex> g(_lock);
   return CloseLocked();
}

TavError LocalFile::CloseLocked()
{
   if (_fd < 0) {
      return TavError::NONE;
   }
   Log(TavLogger::StorageManagerLog(), Kernix::Service::Logger::LEVEL_INFO, "Local file close of '%1'",
       _path.FullPath());
   TavError err;
   if (::close(_fd) != 0) {
      err = TavError::NewErrno(errno).Comment("Error closing file '%1'", _path.FullPath());
   }
   _fd = -1;
   _size = 0;
   return err;
}

TavError LocalFile::ReplaceWithCopy(const Path& source, const Path& destination)
{
   struct stat st {};
   if (::stat(source.FullPath().c_str(), &st) != 0) {
      return TavError::NewErrno(errno).SetPath(source).Comment("While reading '%1' to copy it", source.FullPath());
   }
   std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
   TavError err;
   {
      LocalFile in(source);
      err = in.Open();
      if (!err && !bytes.empty()) {
         err = in.Read(0, bytes.data(), bytes.size());
      }
      in.Close().Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   if (err) {
      return err.Comment("While reading '%1' to copy it", source.FullPath());
   }
   const Path aside(destination.FullPath() + ".tmp");
   {
      LocalFile out(aside);
      err = out.OpenClear(bytes.size());
      for (size_t at = 0; !err && at < bytes.size();) {
         const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size() - at, 1u << 30));
         err = out.WriteBuffer(at, n, bytes.data() + at);
         at += n;
      }
      if (!err) {
         err = out.Sync();
      }
      TavError closed = out.Close();
      if (!err) {
         err = closed;
      }
   }
   if (!err && ::rename(aside.FullPath().c_str(), destination.FullPath().c_str()) != 0) {
      err =
         TavError::NewErrno(errno).Comment("While renaming '%1' over '%2'", aside.FullPath(), destination.FullPath());
   }
   if (err) {
      ::unlink(aside.FullPath().c_str());
      return err.SetPath(destination)
         .Comment("While replacing '%1' with a copy of '%2'", destination.FullPath(), source.FullPath());
   }
   // The rename is durable once the folder is.
   LocalFile renamed(destination);
   err = renamed.Open();
   if (!err) {
      err = renamed.Sync();
   }
   renamed.Close().Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
   if (err) {
      return err.SetPath(destination).Comment("While flushing '%1' after replacing it", destination.FullPath());
   }
   return TavError::NONE;
}

} // namespace TavServer
