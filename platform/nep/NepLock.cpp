#include "platform/nep/NepLock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

struct NepLock_Token {
   int fd;
};

namespace {

std::string LockPath(const char* path) { return std::string(path) + ".lck"; }

uint64_t NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void SleepMs(unsigned ms)
{
   struct timespec ts {
      static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
   };
   while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void SetErr(int* err, int v)
{
   if (err)
      *err = v;
}

} // namespace

extern "C" {

NepLock_Token* NepLock_Lock(const char* path, int readOnly, uint32_t maxWaitMs, int* err, void*)
{
   SetErr(err, 0);
   if (!path || !*path) {
      SetErr(err, EINVAL);
      return nullptr;
   }
   std::string lp = LockPath(path);
   int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      SetErr(err, errno);
      return nullptr;
   }
   struct flock fl {};
   fl.l_type = readOnly ? F_RDLCK : F_WRLCK;
   fl.l_whence = SEEK_SET;
   const uint64_t deadline = NowMs() + maxWaitMs;
   unsigned backoff = 1;
   while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      int e = errno;
      if (e == EINTR)
         continue;
      if (e != EAGAIN && e != EACCES) {
         ::close(fd);
         SetErr(err, e);
         return nullptr;
      }
      uint64_t now = NowMs();
      if (now >= deadline) {
         ::close(fd);
         SetErr(err, EAGAIN);
         return nullptr;
      }
      uint64_t left = deadline - now;
      SleepMs(static_cast<unsigned>(left < backoff ? left : backoff));
      if (backoff < 20)
         backoff *= 2;
   }
   auto* t = new (std::nothrow) NepLock_Token{fd};
   if (!t) {
      ::close(fd);
      SetErr(err, ENOMEM);
   }
   return t;
}

int NepLock_Unlock(NepLock_Token* token, int* err, void*)
{
   SetErr(err, 0);
   if (!token) {
      SetErr(err, EINVAL);
      return 0;
   }
   // Closing the only descriptor of the open file description drops the lock.
   int rc = ::close(token->fd);
   int e = errno;
   delete token;
   if (rc != 0 && e != EINTR) {
      SetErr(err, e);
      return 0;
   }
   return 1;
}

int NepLock_IsLocked(const char* path, int* err, void*)
{
   SetErr(err, 0);
   if (!path || !*path) {
      SetErr(err, EINVAL);
      return 0;
   }
   std::string lp = LockPath(path);
   int fd = ::open(lp.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      if (errno == ENOENT)
         return 0;
      SetErr(err, errno);
      return 0;
   }
   struct flock fl {};
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
   int e = errno;
   ::close(fd);
   if (rc != 0) {
      SetErr(err, e);
      return 0;
   }
   return fl.l_type != F_UNLCK ? 1 : 0;
}

} // extern "C"
