// File operations of a host that run on this server's own view of the
// datastores.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernix/Logger.h"
#include "server/host/HostImpl.h"
#include "server/storage/LocalFile.h"
#include "shared/TavLogger.h"

namespace TavServer {

// rmdir removes only an empty directory; a full one fails and is reported with its errno.
TavError HostImpl::DeleteViaFileSystem(const Path& path, bool isDirectory)
{
   const std::string full = path.FullPath();
   const int rc = isDirectory ? ::rmdir(full.c_str()) : ::unlink(full.c_str());
   if (rc == 0)
      return TavError::NONE;
   // errno is saved at once because building the error may make library calls that overwrite it.
   // ENOENT gets its own code so that callers can tell a file that is already gone from a real
   // failure.
   const int e = errno;
   TavError err = e == ENOENT ? TavError::NewTav(TavErrorCode::FileNotFound) : TavError::NewErrno(e);
   return err.Comment("On deleting via file system").SetPath(path);
}

TavError HostImpl::ReplaceFile(const Path& source, const Path& destination)
{
   Kernix::Service::Log(TavLogger::StorageManagerLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                        "Replacing %1 with a copy of %2 on host %3", destination.BracketPath(), source.BracketPath(),
                        _hostId);
   return LocalFile::ReplaceWithCopy(source, destination);
}

TavError HostImpl::CheckFileExists(const Path& path)
{
   const std::string full = path.FullPath();
   struct stat st;
   // stat follows symbolic links and accepts directories, so success means that something exists
   // at the path, not that it is a regular file.
   if (::stat(full.c_str(), &st) != 0)
      return TavError::New().Comment("File %1 does not exist", full);
   return TavError::NONE;
}

} // namespace TavServer
