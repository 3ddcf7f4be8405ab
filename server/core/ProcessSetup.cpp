/*
 * Prepares the process around the server's life: system log, detaching, output redirection, pid
 * file and the closing of the logger child. Run detaches first and redirects afterwards, because
 * daemon(0, 0) forks and points the standard streams at /dev/null. Without a log file the output
 * goes through a pipe to a logger process, which CloseLoggerChild ends.
 */
#include "server/core/ProcessSetup.h"

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace TavServer {
namespace ProcessSetup {
namespace {

// The pipe of the system-logger child, kept until shutdown.
std::FILE* loggerChild = nullptr;

void RedirectTo(int fd)
{
   if (dup2(fd, STDOUT_FILENO) < 0) {
      syslog(LOG_ERR, "Failed to redirect stdout (%s). Leaving stdout at /dev/null.", std::strerror(errno));
   }
   if (dup2(fd, STDERR_FILENO) < 0) {
      syslog(LOG_ERR, "Failed to redirect stderr (%s). Leaving stderr at /dev/null.", std::strerror(errno));
   }
}

void RedirectStdio(const CommandLineSettings& settings)
{
   if (!settings.stdoutLog) {
      // Text still buffered would otherwise come out through the new descriptors.
      std::fflush(nullptr);
      std::string cmd = LoggerCommand(static_cast<int>(getpid()));
      std::FILE* child = popen(cmd.c_str(), "w");
      if (child == nullptr) {
         syslog(LOG_ERR, "Failed to open logger (%s). Leaving stdout/stderr at /dev/null.", std::strerror(errno));
         return;
      }
      loggerChild = child;
      RedirectTo(fileno(child));
      return;
   }
   const std::string& path = *settings.stdoutLog;
   int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
   if (fd < 0) {
      syslog(LOG_ERR, "Failed to open log file (%s: %s). Leaving stdout/stderr at /dev/null.", path.c_str(),
             std::strerror(errno));
      return;
   }
   RedirectTo(fd);
   // The duplicates on stdout and stderr stay open without this descriptor.
   close(fd);
   char when[128] = "<unknown>";
   std::time_t now = std::time(nullptr);
   struct tm local;
   // When strftime returns 0 the buffer's contents are unspecified, so the placeholder is written
   // again.
   if (localtime_r(&now, &local) == nullptr || std::strftime(when, sizeof when, "%a %d %b %Y %T", &local) == 0) {
      std::snprintf(when, sizeof when, "<unknown>");
   }
   std::fprintf(stderr, "%s tavd: [pid %d] Start of stdout/stderr log.\n", when, static_cast<int>(getpid()));
   std::fflush(stderr);
}

} // namespace

void OpenSystemLog() { openlog("tavd", LOG_PID | LOG_CONS, LOG_DAEMON); }

void SyslogError(const char* text) { syslog(LOG_ERR, "%s", text); }

std::string LoggerCommand(int pid) { return "/usr/bin/logger -p 'daemon.err' -t tavd -n " + std::to_string(pid); }

// Returns nothing on success, else the failed step and its reason. It records the calling process,
// so a daemon must call it after detaching.
std::optional<std::string> WritePidFile(const std::string& path)
{
   auto failure = [&](const char* step, int err) {
      return "Failed to write to pid file (" + path + "): " + step + ": " + std::strerror(err);
   };
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      return failure("open", errno);
   }
   char text[32];
   int len = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
   ssize_t n = write(fd, text, static_cast<size_t>(len));
   if (n < 0) {
      // Saved because close may overwrite errno.
      int err = errno;
      close(fd);
      return failure("write", err);
   }
   if (n != len) {
      close(fd);
      // A short write sets no errno, so it is reported as a full disk.
      return failure("write-all", ENOSPC);
   }
   if (close(fd) != 0) {
      return failure("close", errno);
   }
   return std::nullopt;
}

// An empty result means carry on; a value is the exit code to stop with. Failed redirection is
// only logged.
std::optional<int> Run(const CommandLineSettings& settings)
{
   if (settings.daemon && daemon(0, 0) != 0) {
      syslog(LOG_ERR, "Failed to daemonize: %s", std::strerror(errno));
      return ExitCode::Daemon;
   }
   if (settings.RedirectsStdio()) {
      RedirectStdio(settings);
   }
   syslog(LOG_NOTICE, "================= TAV Server Starting =================");
   return std::nullopt;
}

void CloseLoggerChild()
{
   if (loggerChild == nullptr) {
      return;
   }
   std::fflush(nullptr);
   // Both descriptors are copies of the pipe's write end. Left open, they would keep the logger
   // from seeing end of file, and pclose would wait for it forever.
   close(STDOUT_FILENO);
   close(STDERR_FILENO);
   if (pclose(loggerChild) == -1) {
      syslog(LOG_ERR, "Trouble terminating child process (%s).", std::strerror(errno));
   }
   loggerChild = nullptr;
}

} // namespace ProcessSetup
} // namespace TavServer
