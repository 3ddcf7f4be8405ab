#include "server/storage/test/FlushFaults.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace StorageTest {
namespace {

std::mutex gMutex;
std::function<bool(const std::string&)> gWhich;
int gRefused = 0;

// True when the flush of fd is to fail.
bool Refuse(int fd)
{
   std::lock_guard<std::mutex> g(gMutex);
   if (!gWhich) {
      return false;
   }
   char link[64], target[4096];
   std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   const ssize_t n = ::readlink(link, target, sizeof target - 1);
   if (n <= 0 || !gWhich(std::string(target, static_cast<size_t>(n)))) {
      return false;
   }
   ++gRefused;
   return true;
}

using FlushFn = int (*)(int);

int Flush(FlushFn real, int fd)
{
   if (Refuse(fd)) {
      errno = EIO;
      return -1;
   }
   return real(fd);
}

} // namespace

void FlushFaults::FailWhen(std::function<bool(const std::string& path)> which)
{
   std::lock_guard<std::mutex> g(gMutex);
   gWhich = std::move(which);
}

void FlushFaults::Clear()
{
   std::lock_guard<std::mutex> g(gMutex);
   gWhich = nullptr;
   gRefused = 0;
}

int FlushFaults::Refused()
{
   std::lock_guard<std::mutex> g(gMutex);
   return gRefused;
}

} // namespace StorageTest

extern "C" int fsync(int fd)
{
   static const auto real = reinterpret_cast<StorageTest::FlushFn>(dlsym(RTLD_NEXT, "fsync"));
   return StorageTest::Flush(real, fd);
}

extern "C" int fdatasync(int fd)
{
   static const auto real = reinterpret_cast<StorageTest::FlushFn>(dlsym(RTLD_NEXT, "fdatasync"));
   return StorageTest::Flush(real, fd);
}
