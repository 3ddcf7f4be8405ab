/*
 * Stands in for fsync, fdatasync and rename in the whole program, calls the real function through
 * dlsym, and logs the call or makes it fail on the way. The three entry points at the end hand
 * over to Flush and Rename, which read the settings that the control functions store under one
 * mutex. Prefixes are made canonical because the paths they are compared with come resolved from
 * /proc or from Canonical.
 */
#include "tests/support/FileEvents.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace TavTest::FileEvents {
namespace {

std::mutex gMutex;
bool gRecording = false;
std::string gPrefix;
std::string gFailPrefix;
std::string gFailFilePrefix;
int gFileFlushesToFail = 0; // the Nth file flush below gFailFilePrefix from now on fails
std::vector<std::string> gEvents;

// An empty prefix matches nothing, which is how a setting is switched off. A path shorter than the
// prefix compares unequal.
bool Below(const std::string& path, const std::string& prefix)
{
   return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string PathOf(int fd)
{
   char link[64], target[4096];
   std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   const ssize_t n = ::readlink(link, target, sizeof target - 1);
   // readlink adds no terminator, so its count sets the length. A failure gives an empty path,
   // which Below never matches.
   return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string Names(const std::string& folder)
{
   std::vector<std::string> names;
   if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
         const std::string n = e->d_name;
         if (n != "." && n != "..")
            names.push_back(n);
      }
      ::closedir(d);
   }
   // readdir returns names in no fixed order; sorting gives a test one text to compare with.
   std::sort(names.begin(), names.end());
   std::string out;
   for (const std::string& n : names)
      out += (out.empty() ? "" : " ") + n;
   return out;
}

using FlushFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);

int Flush(FlushFn real, int fd)
{
   struct stat st = {};
   const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
   std::string path;
   {
      std::lock_guard<std::mutex> g(gMutex);
      // The path is looked up only when a setting needs it; otherwise it stays empty and matches
      // no prefix.
      if (gRecording || !gFailPrefix.empty() || gFileFlushesToFail > 0)
         path = PathOf(fd);
      if (folder && Below(path, gFailPrefix)) {
         errno = EIO;
         return -1;
      }
   }
   bool failAfter = false;
   if (!folder) {
      std::lock_guard<std::mutex> g(gMutex);
      // The order of the tests matters: only file flushes below the prefix count down. With nth 2
      // the first takes the count to 1 and passes, the second takes it to 0 and fails, and later
      // ones pass.
      failAfter = gFileFlushesToFail > 0 && Below(path, gFailFilePrefix) && --gFileFlushesToFail == 0;
   }
   const int rc = real(fd);
   if (failAfter) {
      // Flushed, and reported failed all the same.
      errno = EIO;
      return -1;
   }
   // Logging may change errno, so the value the real call left is kept and put back.
   const int e = errno;
   if (rc == 0) {
      std::lock_guard<std::mutex> g(gMutex);
      if (gRecording && Below(path, gPrefix))
         gEvents.push_back(folder ? "flush-folder " + path + ": " + Names(path) : "flush " + path);
   }
   errno = e;
   return rc;
}

int Rename(RenameFn real, const char* from, const char* to)
{
   const int rc = real(from, to);
   const int e = errno;
   if (rc == 0) {
      // Resolved after the rename, when the source name is normally gone; weakly_canonical still
      // resolves the part of the path that exists.
      const std::string source = Canonical(from);
      std::lock_guard<std::mutex> g(gMutex);
      if (gRecording && Below(source, gPrefix))
         gEvents.push_back("rename " + source + " " + Canonical(to));
   }
   errno = e;
   return rc;
}

} // namespace

std::string Canonical(const std::string& path)
{
   std::error_code ec;
   const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
   return ec ? path : p.string();
}

void Record(const std::string& prefix)
{
   const std::string canonical = Canonical(prefix);
   std::lock_guard<std::mutex> g(gMutex);
   gEvents.clear();
   gPrefix = canonical;
   gRecording = true;
}

void Stop()
{
   std::lock_guard<std::mutex> g(gMutex);
   gRecording = false;
}

std::vector<std::string> Events()
{
   std::lock_guard<std::mutex> g(gMutex);
   return gEvents;
}

void FailFileFlushAfterwards(const std::string& prefix, int nth)
{
   const std::string canonical = Canonical(prefix);
   std::lock_guard<std::mutex> g(gMutex);
   gFailFilePrefix = canonical;
   gFileFlushesToFail = nth;
}

int FileFlushesLeftToFail()
{
   std::lock_guard<std::mutex> g(gMutex);
   return gFileFlushesToFail;
}

void FailFolderFlushes(const std::string& prefix)
{
   const std::string canonical = prefix.empty() ? prefix : Canonical(prefix);
   std::lock_guard<std::mutex> g(gMutex);
   gFailPrefix = canonical;
}

} // namespace TavTest::FileEvents

extern "C" int fsync(int fd)
{
   // RTLD_NEXT finds the definition after this one; calling fsync by name would come straight back
   // here.
   static const auto real = reinterpret_cast<TavTest::FileEvents::FlushFn>(dlsym(RTLD_NEXT, "fsync"));
   return TavTest::FileEvents::Flush(real, fd);
}

extern "C" int fdatasync(int fd)
{
   static const auto real = reinterpret_cast<TavTest::FileEvents::FlushFn>(dlsym(RTLD_NEXT, "fdatasync"));
   return TavTest::FileEvents::Flush(real, fd);
}

extern "C" int rename(const char* from, const char* to) noexcept
{
   static const auto real = reinterpret_cast<TavTest::FileEvents::RenameFn>(dlsym(RTLD_NEXT, "rename"));
   return TavTest::FileEvents::Rename(real, from, to);
}
