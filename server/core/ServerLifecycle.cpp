#include "server/core/ServerLifecycle.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/core/CoreLog.h"
#include "server/core/StartupSequence.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace TavServer {
namespace {
std::atomic<bool> startupComplete{false};
std::atomic<bool> loggingReady{false};
std::atomic<bool> stopInProgress{false};

int Stop(std::chrono::milliseconds wait)
{
   bool expected = false;
   if (!stopInProgress.compare_exchange_strong(expected, true)) {
      static const char text[] = "StopTavServer called recursively.\n";
      ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
      (void)ignored;
      return -1;
   }
   if (!startupComplete.load()) {
      CoreLog::Info("Got shutdown request while starting up");
      int remaining = 10;
      while (remaining > 0 && !startupComplete.load()) {
         std::this_thread::sleep_for(wait);
         --remaining;
      }
      if (!startupComplete.load()) {
         remaining = 0;
      }
      CoreLog::Info("Remaining retries to complete startup on shutdown: " + std::to_string(remaining));
   }
   StartupContext ctx;
   StopSequence().Run(ctx);
   return 0;
}
} // namespace

void SetStartupComplete() { startupComplete.store(true, std::memory_order_seq_cst); }
bool StartupComplete() { return startupComplete.load(); }
bool StopInProgress() { return stopInProgress.load(); }
void SetLoggingReady() { loggingReady.store(true); }
bool LoggingReady() { return loggingReady.load(); }

void StopTavServer()
{
   if (Stop(std::chrono::seconds(1)) < 0) {
      return;
   }
   Kernix::Service::LogManager::sInstance->Flush();
   std::fflush(nullptr);
   Kernix::QuickExit(0);
}

int StopTavServerForTest(std::chrono::milliseconds wait) { return Stop(wait); }

int MainShutdown()
{
   StartupContext ctx;
   MainShutdownSequence().Run(ctx);
   return 0;
}

} // namespace TavServer
