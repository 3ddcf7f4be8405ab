#include "server/core/HostFolderLock.h"

#include <fcntl.h>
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

#include "server/core/CommandLine.h"
#include "server/core/CoreLog.h"
#include "server/core/ProcessSetup.h"
#include "server/core/StartupSequence.h"
#include "shared/Digest.h"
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

// pid: the live holder's process id, "" when it is not known.
TavError Refusal(const std::string& path, const std::string& pid)
{
   const std::string holder = pid.empty() ? std::string() : " (by process " + pid + ")";
   return TavError::NewErrno(EWOULDBLOCK)
      .Comment("Another server is serving this host folder: '%1' is locked%2", path, holder);
}

// Who holds the folder's name when this process could not take it.
struct NameHolder {
   bool held = false;
   // Known when the holder listens on the name (every server does).
   bool known = false;
   pid_t pid = 0;
   uid_t uid = 0;
};

// The credentials of the process that listens on the name at addr, through
// a connection that is closed at once (no server accepts it).
void ReadHolder(const sockaddr_un& addr, socklen_t length, NameHolder& holder)
{
   const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0)
      return;
   ucred cred{};
   socklen_t credLength = sizeof cred;
   if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 &&
       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0 && cred.pid > 0) {
      holder.known = true;
      holder.pid = cred.pid;
      holder.uid = cred.uid;
   }
   ::close(fd);
}

// Binds the folder's name in the abstract namespace and listens on it, for
// the rest of the process, so that another server can learn who holds it.
// Fills holder when another process holds it.
TavError HoldFolderName(const std::string& path, NameHolder& holder)
{
   holder = NameHolder();
   const std::string folder = path.substr(0, path.rfind('/') + 1);
   char real[PATH_MAX];
   if (::realpath(folder.empty() ? "." : folder.c_str(), real) == nullptr)
      return TavError::NewErrno(errno).Comment("While locking '%1'", path);
   // Not a path: the name has no file, so nothing on disk can take it away.
   // A digest keeps it short whatever the folder's path.
   const std::string name = "tavd-host-folder " + TavShared::Sha512Hex(real).substr(0, 64);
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
         holder.held = true;
         ReadHolder(addr, length, holder);
         return TavError::NONE;
      }
      return TavError::NewErrno(err).Comment("While locking '%1'", path);
   }
   // Nothing is ever accepted: the listen only lets a second server read
   // this one's credentials. The name is held whether or not it succeeds.
   if (::listen(fd, 8) != 0)
      CoreLog::Warning("Cannot listen on the name of host folder '" + folder + "': " + std::strerror(errno));
   // The descriptor stays open, and the name held, until the process ends.
   return TavError::NONE;
}

} // namespace

std::string Path() { return TavShared::HostLayout::RunDir() + "/" + kFileName; }

TavError Acquire(const std::string& path)
{
   NameHolder holder;
   if (TavError err = HoldFolderName(path, holder))
      return err;
   // Abstract names carry no permissions: any local user can bind one. Only
   // a holder of this user stops the start; any other leaves the decision to
   // the lock file, which only this user can lock.
   if (holder.held && holder.known && holder.uid == ::geteuid())
      return Refusal(path, std::to_string(holder.pid));
   if (holder.held && holder.known) {
      CoreLog::Warning("The name of this host folder is held by process " + std::to_string(holder.pid) + " of user " +
                       std::to_string(holder.uid) + ", which is not a server of this user; '" + path +
                       "' alone holds the folder");
   } else if (holder.held) {
      CoreLog::Warning("The name of this host folder is held by a process that does not tell who it is; '" + path +
                       "' alone holds the folder");
   }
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
