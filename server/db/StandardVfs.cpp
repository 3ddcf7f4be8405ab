#include "server/db/StandardVfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex gVfsMutex;
constexpr uint64_t kNoFileToken = UINT64_MAX;

TavError RegisterCopy(const char* name, const char* parentName) {
   std::lock_guard<std::mutex> g(gVfsMutex);
   if (sqlite3_vfs_find(name)) return TavError::NONE;
   sqlite3_vfs* parent = sqlite3_vfs_find(parentName);
   if (!parent) {
      TavError err = TavError::New();
      return err.Comment("While registering vfs '%1'", name);
   }
   // Registered layers must outlive every connection: never freed.
   auto* vfs = new sqlite3_vfs(*parent);
   vfs->zName = strdup(name);
   vfs->pNext = nullptr;
   int rc = sqlite3_vfs_register(vfs, 0);
   if (rc != SQLITE_OK) {
      TavError err = TavError::NewSQLite(rc, nullptr);
      return err.Comment("While registering vfs '%1'", name);
   }
   return TavError::NONE;
}

}  // namespace

namespace StandardVfs {
TavError Register(const char* name) {
   sqlite3_vfs* dflt = sqlite3_vfs_find(nullptr);
   return RegisterCopy(name, dflt ? dflt->zName : "unix");
}
}  // namespace StandardVfs

namespace NfsVfs {

TavError Register(const char* name, const char* parent) {
   TavError err = RegisterCopy(name, parent);
   if (err) err.Comment("While registering vfs '%1' with parent vfs '%2'", name, parent);
   return err;
}

TavError LockPath(const std::string& path, uint64_t& token) {
   token = 0;
   int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0 && errno == ENOENT) {
      // Nothing to lock yet; the token stands for "no file".
      token = kNoFileToken;
      return TavError::NONE;
   }
   if (fd < 0) {
      TavError err = TavError::NewErrno(errno);
      return err.Comment("While attempting to lock nfs path '%1'", path);
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(7000);
   struct flock fl {};
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   for (;;) {
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
      int e = errno;
      if ((e != EAGAIN && e != EACCES) || std::chrono::steady_clock::now() >= deadline) {
         ::close(fd);
         TavError err = TavError::NewErrno(e);
         return err.Comment("While attempting to lock nfs path '%1'", path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   token = static_cast<uint64_t>(fd) + 1;
   return TavError::NONE;
}

TavError UnlockToken(uint64_t token) {
   if (token == kNoFileToken) return TavError::NONE;
   if (token == 0 || ::close(static_cast<int>(token - 1)) != 0) {
      TavError err = TavError::NewErrno(token == 0 ? EINVAL : errno);
      return err.Comment("While attempting to unlock token '%1'", static_cast<int64_t>(token));
   }
   return TavError::NONE;
}

}  // namespace NfsVfs
