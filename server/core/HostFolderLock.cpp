#include "server/core/HostFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "server/core/CommandLine.h"
#include "server/core/CoreLog.h"
#include "server/core/StartupSequence.h"
#include "shared/HostLayout.h"

namespace TavServer {
namespace HostFolderLock {

namespace {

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

} // namespace

std::string Path() { return TavShared::HostLayout::RunDir() + "/" + kFileName; }

TavError Acquire(const std::string& path)
{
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
      return TavError::NewErrno(EWOULDBLOCK)
         .Comment("Another server is serving this host folder: '%1' is locked%2", path,
                  pid.empty() ? std::string() : " (by process " + pid + ")");
   }
   // Only for the operator's eye: the lock is what counts, so a failed write
   // does not stop the start.
   const std::string text = std::to_string(::getpid()) + "\n";
   if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      CoreLog::Warning("Cannot write the process id into '" + path + "'");
   }
   // The descriptor stays open, and the lock held, until the process ends.
   return TavError::NONE;
}

namespace {

// Before the database engine: from here on the server reaches what the host
// folder's servers share (group databases and mappings, firewall rules,
// sockets), so it must know first that it is the only one.
const StartupStepRegistration sHostFolderLock(
   StartupStep::DbEngine,
   [](StartupContext&) {
      if (TavError err = Acquire(Path())) {
         CoreLog::Error("Not starting: " + err.Summarize());
         return StepOutcome::Exit(ExitCode::Listeners);
      }
      return StepOutcome::Continue();
   },
   -100);

} // namespace

} // namespace HostFolderLock
} // namespace TavServer
