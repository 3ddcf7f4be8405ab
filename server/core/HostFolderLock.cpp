#include "server/core/HostFolderLock.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "server/core/CommandLine.h"
#include "server/core/CoreLog.h"
#include "server/core/ProcessSetup.h"
#include "server/core/StartupSequence.h"
#include "shared/HostLayout.h"

namespace TavServer {
namespace HostFolderLock {

namespace {

// How often a lock file replaced between its open and its lock is locked
// afresh before the start gives up.
constexpr int kLockFileTries = 5;

// The process id the holder wrote, or "" when the file names none.
std::string HolderPid(int fd)
{
   char text[32] = {};
   const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
   if (n <= 0)
      return std::string();
   std::string pid(text, static_cast<size_t>(n));
   while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
      pid.pop_back();
   char* end = nullptr;
   const long value = std::strtol(pid.c_str(), &end, 10);
   if (pid.empty() || end == nullptr || *end != '\0' || value <= 0)
      return std::string();
   return pid;
}

// The process id the file at path names ("" for none); nullopt when there
// is no file. Creates nothing.
std::optional<std::string> PidNamedAt(const std::string& path)
{
   const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0)
      return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
   std::string pid = HolderPid(fd);
   ::close(fd);
   return pid;
}

TavError Refusal(const std::string& path, const std::optional<std::string>& pid)
{
   std::string holder;
   if (!pid) {
      holder = " (the file is missing)";
   } else if (!pid->empty()) {
      holder = " (by process " + *pid + ")";
   }
   return TavError::NewErrno(EWOULDBLOCK)
      .Comment("Another server is serving this host folder: '%1' is locked%2", path, holder);
}

std::string Sha512Hex(const std::string& text)
{
   unsigned char md[SHA512_DIGEST_LENGTH];
   SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
   static const char kHex[] = "0123456789abcdef";
   std::string hex;
   for (unsigned char c : md) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
   }
   return hex;
}

// Binds the folder's name in the abstract namespace, for the rest of the
// process. Sets taken when another process holds it.
TavError HoldFolderName(const std::string& path, bool& taken)
{
   taken = false;
   const std::string folder = path.substr(0, path.rfind('/') + 1);
   char real[PATH_MAX];
   if (::realpath(folder.empty() ? "." : folder.c_str(), real) == nullptr)
      return TavError::NewErrno(errno).Comment("While locking '%1'", path);
   // Not a path: the name has no file, so nothing on disk can take it away.
   // A digest keeps it short whatever the folder's path.
   const std::string name = "tavd-host-folder " + Sha512Hex(real).substr(0, 64);
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   std::memcpy(addr.sun_path + 1, name.data(), name.size());
   const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
   const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
      return TavError::NewErrno(errno).Comment("While locking '%1'", path);
   if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EADDRINUSE) {
         taken = true;
         return TavError::NONE;
      }
      return TavError::NewErrno(err).Comment("While locking '%1'", path);
   }
   // The descriptor stays open, and the name held, until the process ends.
   return TavError::NONE;
}

} // namespace

std::string Path() { return TavShared::HostLayout::RunDir() + "/" + kFileName; }

TavError Acquire(const std::string& path)
{
   bool taken = false;
   if (TavError err = HoldFolderName(path, taken))
      return err;
   if (taken)
      return Refusal(path, PidNamedAt(path));
   for (int attempt = 1;; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0)
         return TavError::NewErrno(errno).Comment("While locking '%1'", path);
      int rc;
      while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
      if (rc != 0) {
         const int err = errno;
         if (err != EWOULDBLOCK) {
            ::close(fd);
            return TavError::NewErrno(err).Comment("While locking '%1'", path);
         }
         const std::string pid = HolderPid(fd);
         ::close(fd);
         return Refusal(path, pid);
      }
      // A lock on a file no longer at the path holds nothing: the file was
      // removed (perhaps made again) between the open and the lock.
      struct stat locked;
      struct stat named;
      if (::fstat(fd, &locked) != 0) {
         const int err = errno;
         ::close(fd);
         return TavError::NewErrno(err).Comment("While locking '%1'", path);
      }
      const bool same =
         ::lstat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
      if (!same) {
         ::close(fd);
         if (attempt == kLockFileTries) {
            return TavError::NewErrno(EAGAIN).Comment("While locking '%1': the file was replaced %2 times", path,
                                                      attempt);
         }
         continue;
      }
      // Only for the operator's eye: the lock is what counts, so a failed
      // write does not stop the start.
      const std::string text = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
         CoreLog::Warning("Cannot write the process id into '" + path + "'");
      }
      // The descriptor stays open, and the lock held, until the process ends.
      return TavError::NONE;
   }
}

namespace {

// Before the database engine: from here on the server reaches what the host
// folder's servers share (group databases and mappings, firewall rules,
// sockets), so it must know first that it is the only one. The pid file is
// written only then: a server that is refused leaves the one of the server
// that serves.
const StartupStepRegistration sHostFolderLock(
   StartupStep::DbEngine,
   [](StartupContext& ctx) {
      if (TavError err = Acquire(Path())) {
         CoreLog::Error("Not starting: " + err.Summarize());
         return StepOutcome::Exit(ExitCode::Listeners);
      }
      if (ctx.settings.pidFile) {
         if (auto failure = ProcessSetup::WritePidFile(*ctx.settings.pidFile))
            syslog(LOG_ERR, "%s", failure->c_str());
      }
      return StepOutcome::Continue();
   },
   -100);

} // namespace

} // namespace HostFolderLock
} // namespace TavServer
