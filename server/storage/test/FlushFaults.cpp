/*
 * Defines fsync and fdatasync for the test program, so calls bound to them pass through Flush,
 * which either fails them with EIO or runs the real function. Tests choose files by a predicate on
 * the path. After a successful flush of a file picked for keeping, its whole content is stored,
 * and PowerLoss writes the stored contents back, dropping what was written since. One mutex guards
 * the predicates, the count and the images.
 */
#include "server/storage/test/FlushFaults.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace StorageTest {
namespace {

std::mutex gMutex;
// Runs with gMutex held, so a predicate that flushes a file or calls a FlushFaults method would
// lock the mutex twice.
std::function<bool(const std::string&)> gWhich;
int gRefused = 0;
std::function<bool(const std::string&)> gKeep;
std::map<std::string, std::string> gImages;

std::string PathOf(int fd)
{
   char link[64], target[4096];
   std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   const ssize_t n = ::readlink(link, target, sizeof target - 1);
   // readlink adds no terminator, so the length comes from n; a failed call gives an empty path.
   return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// True when the flush of fd is to fail.
bool Refuse(int fd)
{
   std::lock_guard<std::mutex> g(gMutex);
   if (!gWhich || !gWhich(PathOf(fd))) {
      return false;
   }
   ++gRefused;
   return true;
}

// Read through a descriptor of its own: the flushed one may be unbuffered.
void KeepImage(int fd)
{
   std::lock_guard<std::mutex> g(gMutex);
   const std::string path = gKeep ? PathOf(fd) : std::string();
   if (path.empty() || !gKeep(path)) {
      return;
   }
   const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (in < 0) {
      std::abort();
   }
   std::string image;
   char buf[65536];
   ssize_t n;
   while ((n = ::read(in, buf, sizeof buf)) > 0) {
      image.append(buf, static_cast<size_t>(n));
   }
   ::close(in);
   // A later flush of the same path replaces its image, so only the newest flushed state is kept.
   gImages[path] = std::move(image);
}

using FlushFn = int (*)(int);

int Flush(FlushFn real, int fd)
{
   if (Refuse(fd)) {
      errno = EIO;
      return -1;
   }
   const int rc = real(fd);
   if (rc == 0) {
      KeepImage(fd);
   }
   return rc;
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
   gKeep = nullptr;
   gImages.clear();
}

void FlushFaults::KeepFlushedImages(std::function<bool(const std::string& path)> which)
{
   std::lock_guard<std::mutex> g(gMutex);
   gKeep = std::move(which);
}

void FlushFaults::PowerLoss()
{
   std::lock_guard<std::mutex> g(gMutex);
   for (const auto& [path, image] : gImages) {
      // Without O_CREAT, a file deleted since its flush aborts the run instead of reappearing.
      const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (out < 0 || ::write(out, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
         std::abort();
      }
      ::close(out);
   }
   gImages.clear();
}

int FlushFaults::Refused()
{
   std::lock_guard<std::mutex> g(gMutex);
   return gRefused;
}

} // namespace StorageTest

extern "C" int fsync(int fd)
{
   // RTLD_NEXT looks past this definition, which would otherwise call itself without end.
   static const auto real = reinterpret_cast<StorageTest::FlushFn>(dlsym(RTLD_NEXT, "fsync"));
   return StorageTest::Flush(real, fd);
}

extern "C" int fdatasync(int fd)
{
   static const auto real = reinterpret_cast<StorageTest::FlushFn>(dlsym(RTLD_NEXT, "fdatasync"));
   return StorageTest::Flush(real, fd);
}
