/*
 * Opens the path read-only just to tell syncfs which file system to write back.
 */
#include "tests/support/SyncFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

namespace TavTest {

bool SyncFileSystemOf(const std::string& path)
{
   int fd = ::open(path.c_str(), O_RDONLY);
   if (fd < 0) {
      return false;
   }
   const bool ok = ::syncfs(fd) == 0;
   ::close(fd);
   return ok;
}

} // namespace TavTest
