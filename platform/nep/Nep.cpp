/*
 * Wraps POSIX calls for removing, renaming, copying, splitting and measuring paths, with results
 * given as return codes and errno. The functions keep no state between calls except for the
 * file-system type overrides: Nep_SetFsTypeOverride writes them, OverrideFor reads them under the
 * same mutex, and Nep_GetKVOLAttributes lets a match replace the type name that statfs yields.
 * Nep_SplitName and Nep_GetPathName share Split and differ only in whether the directory keeps its
 * slash.
 */
#include "platform/nep/Nep.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::mutex gOverrideMutex;
std::map<std::string, std::string> gOverrides;

// Matches whole path components: prefix /mnt/a covers /mnt/a and /mnt/a/x but not /mnt/ab.
// Trailing slashes of the prefix are ignored, and the root needs its own test because the
// character after it is not a slash.
bool UnderPrefix(std::string_view path, std::string_view prefix)
{
   while (prefix.size() > 1 && prefix.back() == '/')
      prefix.remove_suffix(1);
   if (path.substr(0, prefix.size()) != prefix)
      return false;
   return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/";
}

// The longest matching prefix wins. Entries set by Nep_SetFsTypeOverride come first; the
// environment is read only when they give no type. An empty result means no override.
std::string OverrideFor(const char* path)
{
   std::string best, bestPrefix;
   {
      std::lock_guard<std::mutex> g(gOverrideMutex);
      for (const auto& [prefix, type] : gOverrides)
         if (UnderPrefix(path, prefix) && prefix.size() >= bestPrefix.size()) {
            best = type;
            bestPrefix = prefix;
         }
   }
   if (!best.empty())
      return best;
   if (const char* env = std::getenv("TAVD_NEP_FSTYPE")) {
      std::string_view all(env);
      while (!all.empty()) {
         size_t semi = all.find(';');
         std::string_view item = all.substr(0, semi);
         size_t eq = item.find('=');
         if (eq != std::string_view::npos && UnderPrefix(path, item.substr(0, eq)) && eq >= bestPrefix.size()) {
            bestPrefix = std::string(item.substr(0, eq));
            best = std::string(item.substr(eq + 1));
         }
         if (semi == std::string_view::npos)
            break;
         all.remove_prefix(semi + 1);
      }
   }
   return best;
}

const char* TypeName(long magic)
{
   switch (magic) {
      case NFS_SUPER_MAGIC: return "NFS";
      case EXT4_SUPER_MAGIC: return "EXT4";
      case XFS_SUPER_MAGIC: return "XFS";
      case BTRFS_SUPER_MAGIC: return "BTRFS";
      case TMPFS_MAGIC: return "TMPFS";
      default: return "OTHER";
   }
}

int Split(const char* path, char** dir, char** base, bool keepSlash)
{
   if (dir)
      *dir = nullptr;
   if (base)
      *base = nullptr;
   std::string_view p(path ? path : "");
   size_t slash = p.rfind('/');
   std::string d, b;
   if (slash == std::string_view::npos) {
      b = p;
   } else {
      // With keepSlash false, /a/b gives /a and b; with it true, /a/ and b. For /f the slash is
      // kept in both cases, since the root would otherwise become an empty string.
      d = p.substr(0, keepSlash || slash == 0 ? slash + 1 : slash);
      b = p.substr(slash + 1);
   }
   char* dd = dir ? strdup(d.c_str()) : nullptr;
   char* bb = base ? strdup(b.c_str()) : nullptr;
   if ((dir && !dd) || (base && !bb)) {
      std::free(dd);
      std::free(bb);
      errno = ENOMEM;
      return -1;
   }
   if (dir)
      *dir = dd;
   if (base)
      *base = bb;
   return 0;
}

} // namespace

extern "C" {

int Nep_Unlink(const char* path)
{
   // lstat does not follow links, so a symbolic link to a directory is removed and not refused.
   struct stat st;
   if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
   }
   if (::unlink(path) == 0)
      return 0;
   if (errno == ENOENT)
      return 0;
   return -1;
}

int Nep_UnlinkIfExists(const char* path) { return Nep_Unlink(path); }

int Nep_UnlinkNoFollow(const char* path)
{
   // unlink() removes a symbolic link itself; this only refuses directories.
   return Nep_Unlink(path) == 0 ? 0 : errno;
}

int Nep_Rename(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : -1; }

int Nep_SyncDirectory(const char* path)
{
   if (!path) {
      errno = EINVAL;
      return -1;
   }
   // An empty path means the current directory, which fits the empty dir that Nep_SplitName gives
   // for a bare file name.
   const int fd = ::open(path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0)
      return -1;
   const int rc = ::fsync(fd);
   const int e = errno;
   ::close(fd);
   if (rc != 0 && e != EINVAL) {
      errno = e;
      return -1;
   }
   return 0;
}

int Nep_Exists(const char* path)
{
   struct stat st;
   return path && ::lstat(path, &st) == 0;
}

int Nep_IsDirectory(const char* path)
{
   struct stat st;
   return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t Nep_GetSize(const char* path)
{
   struct stat st;
   if (::stat(path, &st) != 0)
      return -1;
   return st.st_size;
}

int Nep_IsFullPath(const char* path) { return path && path[0] == '/'; }

int Nep_SplitName(const char* path, char** dir, char** base) { return Split(path, dir, base, false); }

int Nep_GetPathName(const char* path, char** dir, char** base) { return Split(path, dir, base, true); }

int Nep_Copy(const char* src, const char* dst, int overwrite)
{
   int in = ::open(src, O_RDONLY | O_CLOEXEC);
   if (in < 0)
      return 0;
   // If this open fails, dst is left alone; with O_EXCL it may be a file that was there before.
   int out = ::open(dst, O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0600);
   if (out < 0) {
      int e = errno;
      ::close(in);
      errno = e;
      return 0;
   }
   static constexpr size_t kChunk = 1 << 20;
   char* buf = static_cast<char*>(std::malloc(kChunk));
   int err = buf ? 0 : ENOMEM;
   while (!err) {
      ssize_t n = ::read(in, buf, kChunk);
      if (n < 0) {
         if (errno == EINTR)
            continue;
         err = errno;
         break;
      }
      if (n == 0)
         break;
      for (ssize_t off = 0; off < n;) {
         ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
         if (w < 0) {
            if (errno == EINTR)
               continue;
            err = errno;
            break;
         }
         off += w;
      }
   }
   std::free(buf);
   if (!err && ::fsync(out) != 0)
      err = errno;
   // A failed close can be the first report of a lost write, so it counts as a copy failure unless
   // an earlier error is already held.
   if (::close(out) != 0 && !err)
      err = errno;
   ::close(in);
   if (err) {
      ::unlink(dst);
      errno = err;
      return 0;
   }
   return 1;
}

int Nep_GetKVOLAttributes(const char* path, Nep_KvolAttributes** rec)
{
   *rec = nullptr;
   struct statfs fs;
   // statfs runs before the override lookup, so the path must exist even when its type is
   // overridden.
   if (!path || ::statfs(path, &fs) != 0) {
      if (!path)
         errno = EINVAL;
      return -1;
   }
   auto* r = static_cast<Nep_KvolAttributes*>(std::calloc(1, sizeof(Nep_KvolAttributes)));
   if (!r) {
      errno = ENOMEM;
      return -1;
   }
   r->version = 1;
   std::string type = OverrideFor(path);
   if (type.empty())
      type = TypeName(static_cast<long>(fs.f_type));
   // calloc zeroed the record, so copying at most 30 characters leaves the terminator in place.
   std::strncpy(r->fsType, type.c_str(), sizeof r->fsType - 1);
   r->blockSize = static_cast<uint64_t>(fs.f_bsize);
   r->totalBytes = static_cast<uint64_t>(fs.f_blocks) * r->blockSize;
   r->freeBytes = static_cast<uint64_t>(fs.f_bavail) * r->blockSize;
   *rec = r;
   return 0;
}

// Removal needs the prefix spelled as it was when set: /a and /a/ are separate keys.
void Nep_SetFsTypeOverride(const char* prefix, const char* fsType)
{
   std::lock_guard<std::mutex> g(gOverrideMutex);
   if (fsType)
      gOverrides[prefix] = fsType;
   else
      gOverrides.erase(prefix);
}

} // extern "C"
