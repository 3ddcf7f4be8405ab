#include "server/core/TavSignals.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/CoreLog.h"
#include "server/core/HostSSLCertChange.h"
#include "server/core/ServerLifecycle.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace TavServer {
namespace {

int signalPipe[2] = {-1, -1};
std::atomic<uint64_t> termCount{0};
std::atomic<uint64_t> hupCount{0};
std::atomic<bool> threadStarted{false};
std::atomic<bool> fatalReportDone{false};
std::atomic<int> terminateCount{0};
std::function<void()> stopAction;
Kernix::Ref<Kernix::System::Thread> signalThread;

// Async-signal-safe output: a buffer on the stack, filled without allocating.
struct RawLine {
   char buf[256];
   size_t len = 0;

   void Add(const char* text)
   {
      while (*text != '\0' && len < sizeof buf) {
         buf[len++] = *text++;
      }
   }
   // "0x" and upper-case hexadecimal digits without leading zeros.
   void AddHex(uint64_t value)
   {
      char digits[17];
      int n = 0;
      do {
         digits[n++] = "0123456789ABCDEF"[value & 0xF];
         value >>= 4;
      } while (value != 0);
      Add("0x");
      while (n > 0 && len < sizeof buf) {
         buf[len++] = digits[--n];
      }
   }
   void WriteToStderr() const
   {
      size_t off = 0;
      while (off < len) {
         ssize_t n = ::write(STDERR_FILENO, buf + off, len - off);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            return;
         }
         off += static_cast<size_t>(n);
      }
   }
};

const char* SignalName(int signo)
{
   switch (signo) {
      case 3: return " (SIGQUIT)";
      case 4: return " (SIGILL)";
      case 6: return " (SIGABRT)";
      case 8: return " (SIGFPE)";
      case 11: return " (SIGSEGV)";
      default: return " (SIG?\?\?)"; // escaped: not a trigraph
   }
}

void BuildFatalReport(RawLine& line, int signo, int code, const void* address)
{
   line.Add("tavd-bin: Fatal Signal ");
   line.AddHex(static_cast<uint64_t>(signo));
   line.Add(SignalName(signo));
   if (signo == 4 || signo == 7 || signo == 8 || signo == 11) {
      line.Add("; si_code: ");
      line.AddHex(static_cast<uint64_t>(static_cast<uint32_t>(code)));
      line.Add("; si_addr: ");
      line.AddHex(reinterpret_cast<uintptr_t>(address));
   } else {
      line.Add("; <no details>");
   }
   line.Add("\n");
}

// Returns 0 on success, else the errno of the failed write.
int WritePipeByte()
{
   for (;;) {
      ssize_t n = ::write(signalPipe[1], "-", 1);
      if (n == 1) {
         return 0;
      }
      if (n == 0 || errno == EINTR || errno == EAGAIN) {
         continue;
      }
      return errno;
   }
}

void CountingHandler(int signo, siginfo_t*, void*)
{
   int savedErrno = errno;
   if (signo == SIGHUP) {
      hupCount.fetch_add(1);
   } else if (signo == SIGTERM) {
      termCount.fetch_add(1);
   } else {
      RawLine line;
      line.Add("Received unknown signal: ");
      line.AddHex(static_cast<uint64_t>(signo));
      line.Add("\n");
      line.WriteToStderr();
      Kernix::Panic("Received unknown signal.");
   }
   if (threadStarted.load()) {
      if (int err = WritePipeByte()) {
         RawLine line;
         line.Add("Error ");
         line.AddHex(static_cast<uint64_t>(err));
         line.Add(" writing to signal pipe for signal ");
         line.AddHex(static_cast<uint64_t>(signo));
         line.Add("\n");
         line.WriteToStderr();
      }
   }
   errno = savedErrno;
}

void FatalHandler(int signo, siginfo_t* info, void*)
{
   RawLine line;
   BuildFatalReport(line, signo, info != nullptr ? info->si_code : 0, info != nullptr ? info->si_addr : nullptr);
   line.WriteToStderr();
   bool expected = false;
   if (fatalReportDone.compare_exchange_strong(expected, true)) {
      Kernix::Panic("Received fatal signal.");
   }
   RawLine again;
   again.Add("SignalHandler called recursively.\n");
   again.WriteToStderr();
}

void SignalLoop()
{
   for (;;) {
      char buf[16];
      ssize_t n = ::read(signalPipe[0], buf, sizeof buf);
      if (n < 0) {
         int err = errno;
         if (err != EINTR) {
            CoreLog::Error("Error reading from signal pipe: (" + std::to_string(err) + ") " + std::strerror(err));
         }
         continue;
      }
      if (termCount.exchange(0) > 0) {
         CoreLog::Info("Received SIGTERM. Shutting down tavd gracefully.");
         if (stopAction) {
            stopAction();
         } else {
            StopTavServer();
         }
      }
      if (hupCount.exchange(0) > 0) {
         CoreLog::Info("Received SIGHUP. Reloading SSL information.");
         HostSSLCertChange::Post();
      }
   }
}

std::string CurrentExceptionTypeName()
{
   std::type_info* type = abi::__cxa_current_exception_type();
   if (type == nullptr) {
      return "";
   }
   const char* raw = type->name();
   if (*raw == '*') {
      ++raw;
   }
   return Kernix::Demangle(raw);
}

[[noreturn]] void EndUnlogged(const std::string& text)
{
   if (LoggingReady()) {
      Kernix::PanicExit(text);
   }
   std::string line = text + "\n";
   ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
   (void)ignored;
   std::abort();
}

} // namespace

std::string TavSignals_FatalReport(int signo, int code, const void* address)
{
   RawLine line;
   BuildFatalReport(line, signo, code, address);
   return std::string(line.buf, line.len);
}

bool TavSignals_InitFatalHandlers()
{
   if (pipe(signalPipe) != 0) {
      syslog(LOG_ERR, "Failed to create signal pipe: (%d) %s", errno, std::strerror(errno));
      return false;
   }
   enum Kind { Ignore, Fatal, Counting };
   const struct {
      int signo;
      Kind kind;
   } table[] = {
      {SIGPIPE, Ignore}, {SIGQUIT, Fatal}, {SIGILL, Fatal},     {SIGFPE, Fatal},
      {SIGSEGV, Fatal},  {SIGBUS, Fatal},  {SIGTERM, Counting}, {SIGHUP, Counting},
   };
   for (const auto& row : table) {
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      sigemptyset(&action.sa_mask);
      if (row.kind == Ignore) {
         action.sa_handler = SIG_IGN;
      } else if (row.kind == Fatal) {
         action.sa_sigaction = FatalHandler;
         action.sa_flags = SA_SIGINFO | SA_RESETHAND;
      } else {
         action.sa_sigaction = CountingHandler;
         action.sa_flags = SA_SIGINFO;
      }
      if (sigaction(row.signo, &action, nullptr) != 0) {
         syslog(LOG_ERR, "Failed to install signal %d handler: %s", row.signo, std::strerror(errno));
         return false;
      }
   }
   return true;
}

void TavSignals_SetStopAction(std::function<void()> stop) { stopAction = std::move(stop); }

bool TavSignals_StartHandlerThread()
{
   try {
      signalThread = Kernix::System::GetThreadPool()->CreateThread("tavd-signal", SignalLoop);
   } catch (const Kernix::Throwable& e) {
      CoreLog::Panic(std::string("Cannot start the signal thread: ") + e.what());
      return false;
   }
   threadStarted.store(true);
   if (int err = WritePipeByte()) {
      CoreLog::Verbose("Couldn't write to signal pipe when starting signal handling thread: (" + std::to_string(err) +
                       ") " + std::strerror(err));
      return false;
   }
   return true;
}

void TavTerminateHandler()
{
   int count = ++terminateCount;
   if (count == 2) {
      Kernix::Panic("terminate called recursively (out of memory?)");
   }
   if (count > 2) {
      std::abort();
   }
   const char* sentence = "C++ run-time terminate handler invoked.";
   std::fprintf(stderr, "ERROR: %s. Check syslog or logfile for details\n", sentence);
   syslog(LOG_ERR, "ERROR: %s. Check syslog or logfile for details", sentence);
   if (LoggingReady()) {
      CoreLog::Error(std::string("ERROR: ") + sentence + ". Check syslog or logfile for details");
   }
   const std::string type = CurrentExceptionTypeName();
   try {
      throw; // with no current exception this re-enters the handler: the recursive panic
   } catch (const Kernix::Throwable& e) {
      std::string text = "Unhandled exception '" + type + "': " + e.what();
      syslog(LOG_ERR, "%s", text.c_str());
      if (LoggingReady()) {
         CoreLog::Error(text);
      }
      if (!e.Where().empty()) {
         syslog(LOG_ERR, "  %s", e.Where().c_str());
      }
      Kernix::PanicThrowable(e);
   } catch (const std::exception& e) {
      std::string text = "Unhandled std exception '" + type + "': " + e.what();
      syslog(LOG_ERR, "%s", text.c_str());
      EndUnlogged(text);
   } catch (...) {
      if (type.empty()) {
         Kernix::Panic("Unhandled exception of unknown type.");
      }
      std::string text = "Unhandled instance of type '" + type + "'";
      syslog(LOG_ERR, "%s", text.c_str());
      EndUnlogged(text);
   }
}

} // namespace TavServer
